"""Paths that name something other than a device or a plain file: a FIFO (which would hold
open() until a writer came), a folder, a character device. Each is refused at once with the
line and status that kind of file has always had, and nothing on the volume changes."""

import os

import pytest

from conftest import lock_file_for
from image_state import image_state
from zdmimage import build_volume


def planted(workdir, kind):
    """A path of the given kind; "fifo" and "folder" are made in the work folder."""
    if kind == "fifo":
        path = workdir / "planted"
        os.mkfifo(path)
        return path
    if kind == "folder":
        path = workdir / "planted"
        path.mkdir()
        return path
    return kind  # a path that already exists, such as /dev/null


def run(zdmfix, device, action, options="nolock", target="super"):
    return zdmfix("-i", "libaio", "-p", device, "-t", target, "-a", action, "-o", options)


# The device: the engine opens it read-only for a scan and read-write for a repair. The open's
# failure is named on standard error; the status is its error number (22: no direct I/O on
# such a file, 21: a folder cannot be opened for writing).
@pytest.mark.parametrize("kind, action, rc, reason", [
    ("fifo", "scan", 22, "Invalid argument"), ("fifo", "repair", 22, "Invalid argument"),
    ("folder", "scan", 22, "Invalid argument"), ("folder", "repair", 21, "Is a directory"),
    ("/dev/null", "scan", 22, "Invalid argument"), ("/dev/null", "repair", 22, "Invalid argument"),
])
def test_device_of_another_kind(zdmfix, workdir, kind, action, rc, reason):
    device = planted(workdir, kind)
    r = run(zdmfix, device, action)
    assert (r.rc, r.out, r.err) == (rc, "", f"open {device} failed. errno: {reason}\n")
    assert "Scanning zdm superblock" not in r.log


def src_lines(src):
    return f"Repairing superblock by src:{src} ......\nrepair superblock by src:{src} failed\n"


# The superblock's JSON source ("src"): refused unread, with the line each kind always got.
@pytest.mark.parametrize("kind, log_line", [
    ("fifo", "file size of {} is zero"),
    ("folder", "fread file {} failed: Is a directory"),
    ("/dev/null", "file size of {} is zero"),
    ("/dev/zero", "file size of {} is zero"),
])
def test_json_source_of_another_kind(zdmfix, workdir, kind, log_line):
    image = workdir / "vol.img"
    build_volume(image, super_a="bad_checksum", full=False)
    before = image_state(image)
    src = planted(workdir, kind)
    r = run(zdmfix, image, "repair", f"nolock,src={src}")
    assert (r.rc, r.out) == (5, src_lines(src))
    assert log_line.format(src) in r.log
    assert "file loaded" not in r.log
    assert image_state(image) == before


# The device lock file: only a regular file is opened and locked; no task runs otherwise.
@pytest.mark.parametrize("kind, rc, reason", [
    ("fifo", 22, "Invalid argument"),
    ("folder", 21, "Is a directory"),
])
def test_lock_file_of_another_kind(zdmfix, workdir, kind, rc, reason):
    image = workdir / "vol.img"
    build_volume(image, super_a="bad_checksum", full=False)
    before = image_state(image)
    lock = lock_file_for(image)
    if kind == "fifo":
        os.mkfifo(lock)
    else:
        lock.mkdir()
    try:
        r = run(zdmfix, image, "repair", options="")
        assert (r.rc, r.out) == (rc, "Failed to lock zdm disk\n")
        assert f"zdm try open lockfile {lock} failed: {reason}" in r.log
        assert "Scanning zdm superblock" not in r.log and "Repairing" not in r.log
        assert image_state(image) == before
    finally:
        lock.rmdir() if kind == "folder" else lock.unlink()


# The backup file ("dst"): an existing one is refused as ever; with "overwrite" the engine
# refuses to open anything but a regular file or a block device, and no new file is made
# beside it.
@pytest.mark.parametrize("kind, reason", [("fifo", "Invalid argument"), ("folder", "Is a directory"),
                                          ("/dev/null", "Invalid argument")])
@pytest.mark.parametrize("overwrite", [False, True])
def test_backup_destination_of_another_kind(zdmfix, workdir, kind, reason, overwrite):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    before = image_state(image)
    dst = planted(workdir, kind)
    r = run(zdmfix, image, "backup", f"nolock,dst={dst}" + (",overwrite" if overwrite else ""))
    line = f"ioengine_init failed: {dst}" if overwrite else f"Target file {dst} already exists, abort"
    assert (r.rc, r.out) == (5, line + "\n")
    assert r.err == (f"open {dst} failed. errno: {reason}\n" if overwrite else "")
    assert image_state(image) == before
    assert sorted(os.listdir(workdir)) == sorted(["vol.img"] + (["planted"] if kind != "/dev/null" else []))
    if kind == "folder":
        assert os.listdir(dst) == []
