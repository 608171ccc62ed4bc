"""Opening the device: a path that cannot be opened is named with the system's reason, on
standard error and in the log, and its error number stays the status; where a sandbox refuses
io_uring's submissions, or the kernel's io_uring has no read and write operations, the volume is
read and written all the same."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import ZDMFIX
from zdmimage import SUPER_A, SUPER_B, build_volume

NO_URING_ENTER = os.environ.get("ZDMFIX_NO_URING_ENTER")


def run(zdmfix, device, action="scan", target="super", engine="libaio", options="nolock", **kw):
    return zdmfix("-i", engine, "-p", device, "-t", target, "-a", action, "-o", options, **kw)


@pytest.mark.parametrize("action", ["scan", "repair"])
@pytest.mark.parametrize("where, rc, reason", [
    ("missing.img", 2, "No such file or directory"),
    ("no/such/folder/vol.img", 2, "No such file or directory"),
    ("vol.img/vol.img", 20, "Not a directory"),
])
def test_a_device_that_cannot_be_opened_is_named(zdmfix, workdir, action, where, rc, reason):
    build_volume(workdir / "vol.img")
    device = workdir / where
    r = run(zdmfix, device, action)
    line = f"open {device} failed. errno: {reason}"
    assert (r.rc, r.out, r.err) == (rc, "", line + "\n")
    assert "[ERROR]" in r.log and line in r.log
    assert not device.exists(), "the device is never created"


def test_an_unknown_engine_is_named_instead_of_the_path(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image)
    r = run(zdmfix, image, engine="nvme")
    assert (r.rc, r.out, r.err) == (22, "", "Unsupported ioengine: nvme\n")
    assert "Unsupported ioengine: nvme" in r.log


def refused_ring_transfers(how):
    """How a run gets the ring's transfers refused: io_uring_enter refused by a seccomp filter or
    by the test build's hook, or the hook playing a kernel whose io_uring has no read and write
    operations and no list of its operations (Linux 5.1 to 5.5), which fails each transfer."""
    if how == "hook":
        return {"env": {"ZDMFIX_TEST_URING_ENTER": "1"}}
    if how == "kernel without read/write":
        return {"env": {"ZDMFIX_TEST_URING_MISSING": "probe"}}
    if not NO_URING_ENTER:
        pytest.skip("no seccomp helper in this build")
    probe = subprocess.run([NO_URING_ENTER, "/bin/true"], capture_output=True, text=True)
    if probe.returncode == 77:
        pytest.skip(probe.stderr.strip())
    return {"wrapper": NO_URING_ENTER}


def run_wrapped(zdmfix, workdir, wrapper, *args):
    """zdmfix started by the seccomp helper, with the log in the work folder."""
    log = workdir / "zdmfix.log"
    p = subprocess.run([wrapper, ZDMFIX, *map(str, args), "-l", str(log)], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=120)
    text = log.read_text()
    log.unlink()
    return p.returncode, p.stdout, text


@pytest.mark.parametrize("how", ["seccomp", "hook", "kernel without read/write"])
def test_refused_ring_submissions_fall_back_to_libaio(zdmfix, workdir, how):
    image = workdir / "vol.img"
    vol = build_volume(image, super_a="bad_checksum", gen_a=3, gen_b=5)
    way = refused_ring_transfers(how)
    tasks = [("super", "scan", "nolock"), ("itable", "scan", "nolock"), ("metadata", "scan", "nolock"),
             ("super", "backup", f"nolock,dst={workdir / 'super.bak'}")]
    for target, action, options in tasks:
        plain = run(zdmfix, image, action, target, options=options)
        if action == "backup":
            (workdir / "super.bak").unlink()
        if "wrapper" in way:
            rc, out, _ = run_wrapped(zdmfix, workdir, way["wrapper"], "-i", "libaio", "-p", image, "-t", target,
                                     "-a", action, "-o", options)
        else:
            r = run(zdmfix, image, action, target, options=options, env=way["env"])
            rc, out = r.rc, r.out
        assert (rc, out) == (plain.rc, plain.out), f"{target} {action}"
        assert "ERROR_IO" not in out and "Skipped" not in out
    # Writes too: the repair copies the good replica over the damaged one.
    if "wrapper" in way:
        rc, _, log = run_wrapped(zdmfix, workdir, way["wrapper"], "-i", "libaio", "-p", image, "-t", "super",
                                 "-a", "repair", "-o", "nolock")
    else:
        r = run(zdmfix, image, "repair", env=way["env"])
        rc, log = r.rc, r.log
    assert rc == 0, log
    assert vol.read(SUPER_A, 4096) == vol.read(SUPER_B, 4096)
