"""Standard output that cannot take what zdmfix prints: a full disk, a reader that went away
(a pipe into a program that has ended), or none at all (started with it closed). The task still
runs to its end, and the run ends with 5 and one line on standard error and in the log that
names the reason; a scan's verdict or the task's own failure stays the status."""

import os
import re
import subprocess

import pytest

from conftest import ZDMFIX, Run, program_err
from image_state import image_state
from itable_kit import gfid_bytes
from zdmimage import SUPER_A, SUPER_B, Inode, build_volume, zmap_page

REASONS = {"full disk": "No space left on device", "closed pipe": "Broken pipe"}


def run_into(sink, workdir, *args):
    """Runs zdmfix with its standard output on a full disk or on a pipe nobody reads."""
    log = workdir / "zdmfix.log"
    argv = [ZDMFIX, *map(str, args), "-l", str(log)]
    if sink == "full disk":
        with open("/dev/full", "wb") as out:
            p = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                               timeout=120)
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            # As a shell starts it: a write into the pipe raises SIGPIPE unless zdmfix handles it.
            p = subprocess.run(argv, stdout=write_end, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               text=True, timeout=120, restore_signals=True)
        finally:
            os.close(write_end)
    err = program_err(p.stderr)
    text = log.read_text() if log.exists() else ""
    return Run(p.returncode, "", err, text)


def lost_output_line(sink):
    return f"write output <stdout> failed:{REASONS[sink]}"


@pytest.fixture
def volume(workdir):
    vol = build_volume(workdir / "vol.img", super_a="bad_checksum", gen_a=3, gen_b=5)
    vol.put_inode(Inode(i_no=42, i_state=2, i_uuid=gfid_bytes(42), i_size=4096), gen_a=2, gen_b=2)
    return vol


@pytest.mark.parametrize("sink", ["full disk", "closed pipe"])
@pytest.mark.parametrize("target, action, options, status", [
    ("super", "dump", "nolock", 5),
    ("itable", "dump", "nolock,ino=42", 5),
    ("itable", "scan", "nolock", 5),        # the scan ends with 0 whatever it found
    ("super", "scan", "nolock", 1),         # the verdict stays the status
    ("itable", "dump", "nolock,ino=999999", 22),  # and so does the task's own failure
])
def test_lost_output_is_a_failed_run(workdir, volume, sink, target, action, options, status):
    before = image_state(volume.path)
    r = run_into(sink, workdir, "-i", "libaio", "-p", volume.path, "-t", target, "-a", action, "-o", options)
    assert (r.rc, r.err) == (status, lost_output_line(sink) + "\n")
    last = r.log.rstrip().splitlines()[-1]
    assert "[ERROR]" in last and last.endswith(lost_output_line(sink))
    assert image_state(volume.path) == before, "reads only"


@pytest.mark.parametrize("sink", ["full disk", "closed pipe"])
def test_a_repair_is_not_cut_short_by_its_lost_output(workdir, volume, sink):
    # Ended by the signal at its first line, a repair would leave the volume half done.
    b = volume.read(SUPER_B, 4096)
    r = run_into(sink, workdir, "-i", "libaio", "-p", volume.path, "-t", "super", "-a", "repair", "-o", "nolock")
    assert (r.rc, r.err) == (5, lost_output_line(sink) + "\n")
    assert volume.read(SUPER_A, 4096) == b, "replica A was repaired from B"
    assert "Done" in r.log


# ---- started with standard descriptors closed ----------------------------------------------

LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \[[A-Z]+\] ")
BAD_FD = "write output <stdout> failed:Bad file descriptor"
ZMAP_REPAIR = "Repairing zdm zmap ...... \n"


def run_closed(workdir, closed, *args):
    """zdmfix started by a shell with the descriptors of `closed` (shell redirections) closed."""
    log = workdir / "zdmfix.log"
    argv = ["/bin/sh", "-c", f'exec "$0" "$@" {closed}', ZDMFIX, *map(str, args), "-l", str(log)]
    p = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    err = program_err(p.stderr)
    text = log.read_text() if log.exists() else ""
    return Run(p.returncode, p.stdout, err, text)


def damaged_bitmap(path):
    vol = build_volume(path)
    vol.put_zmap({4: zmap_page(variant="zero")})
    return vol


@pytest.mark.parametrize("closed, status, out, err", [
    (">&-", 5, "", BAD_FD + "\n"),
    ("<&- >&-", 5, "", BAD_FD + "\n"),
    ("<&- >&- 2>&-", 5, "", ""),
    ("2>&-", 0, None, ""),
    ("<&-", 0, None, ""),
], ids=["stdout", "stdin_stdout", "all_three", "stderr", "stdin"])
def test_closed_standard_descriptors_take_nothing_written(zdmfix, workdir, closed, status, out, err):
    """The device, opened read-write for the repair, and the log never stand in for a closed
    descriptor: the volume ends as a run with every descriptor open leaves it, the log holds log
    lines only, and output that had nowhere to go fails the run."""
    twin = damaged_bitmap(workdir / "twin.img")
    normal = zdmfix("-i", "libaio", "-p", twin.path, "-t", "zmap", "-a", "repair", "-o", "nolock")
    assert normal.rc == 0 and normal.out.startswith(ZMAP_REPAIR)

    vol = damaged_bitmap(workdir / "vol.img")
    r = run_closed(workdir, closed, "-i", "libaio", "-p", vol.path, "-t", "zmap", "-a", "repair", "-o", "nolock")
    assert (r.rc, r.out, r.err) == (status, normal.out if out is None else out, err)
    assert image_state(vol.path) == image_state(twin.path)
    assert r.log and all(LOG_LINE.match(line) for line in r.log.splitlines()), r.log
    if status == 5:
        assert r.log.rstrip().endswith(BAD_FD)


def test_a_scan_with_standard_output_closed_keeps_its_verdict(workdir, volume):
    before = image_state(volume.path)
    r = run_closed(workdir, ">&-", "-i", "libaio", "-p", volume.path, "-t", "super", "-a", "scan", "-o", "nolock")
    assert (r.rc, r.err) == (1, BAD_FD + "\n")
    assert all(LOG_LINE.match(line) for line in r.log.splitlines())
    assert image_state(volume.path) == before
