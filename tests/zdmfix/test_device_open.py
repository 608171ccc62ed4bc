"""Opening the device: a path that cannot be opened is named with the system's reason, on
standard error and in the log, and its error number stays the status."""

import pytest

from zdmimage import build_volume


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
