"""A backup whose destination is a symbolic link: the link is followed to what it names.

A file there is replaced whole with "overwrite": the new backup is made beside that file, in its
folder, and renamed over it when complete, and the link stays a link to it. Without "overwrite"
it is refused as existing. Anything else that the link names is refused with the lines that the
same thing named directly gets, and a link that leads nowhere with a line that names the link and
where it points. A refused run makes nothing and changes nothing."""

import os
import socket
import stat

import pytest

from image_state import image_state
from zdmimage import MIB, SUPER_A, SUPER_B, build_volume

OPEN = "Backuping zdm superblock ...... \n"
OLD = bytes(range(251)) * 9000  # an older backup, larger than the new one


def backup(zdmfix, image, dst, overwrite, **how):
    """`how`: what else the zdmfix fixture takes (wrap, cwd)."""
    return zdmfix("-i", "libaio", "-p", image, "-t", "super", "-a", "backup", "-o",
                  f"nolock,dst={dst}" + (",overwrite" if overwrite else ""), **how)


def expected_backup(vol):
    data = bytearray(MIB)
    for offset in (SUPER_A, SUPER_B):
        data[offset:offset + 4096] = vol.read(offset, 4096)
    return bytes(data)


def folder_state(*folders):
    """What each folder holds: every name with its kind and what matters of it (a link's text,
    a file's bytes, mode and link count, a folder's names, a device's number)."""
    state = {}
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            path = folder / name
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                what = ("file", path.read_bytes() if name != "vol.img" else image_state(path),
                        stat.S_IMODE(st.st_mode), st.st_nlink)
            elif stat.S_ISDIR(st.st_mode):
                what = ("folder", sorted(os.listdir(path)))
            else:
                what = (stat.S_IFMT(st.st_mode), st.st_rdev)
            state[str(path)] = what
    return state


@pytest.fixture
def scene(workdir):
    """The volume in the work folder, a second folder beside it, and the sockets made there."""
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    other = workdir / "other"
    other.mkdir()
    sockets = []
    yield vol, image, other, sockets
    for s in sockets:
        s.close()


# ---- a link to a file ----------------------------------------------------------------------

def link_to_file(workdir, other, how):
    """An older backup and the link(s) that lead to it; returns (destination, file)."""
    dst = workdir / "super.bak"
    if how == "absolute to another folder":
        target = other / "old.bak"
        dst.symlink_to(target)
    elif how == "relative in the same folder":
        target = workdir / "old.bak"
        dst.symlink_to("old.bak")
    elif how == "relative to another folder":
        target = other / "old.bak"
        dst.symlink_to("other/old.bak")
    else:
        assert how == "through a second link"
        target = other / "old.bak"
        (other / "hop").symlink_to(target)
        dst.symlink_to(other / "hop")
    target.write_bytes(OLD)
    os.chmod(target, 0o644)
    return dst, target


FILE_LINKS = ["absolute to another folder", "relative in the same folder", "relative to another folder",
              "through a second link"]


# With "overwrite" the file is replaced by a new one, whole; without it, it is refused as existing.
@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("how", FILE_LINKS)
def test_a_link_to_a_file_leads_the_backup_to_that_file(zdmfix, workdir, scene, how, overwrite):
    vol, image, other, _ = scene
    dst, target = link_to_file(workdir, other, how)
    before = folder_state(workdir, other)
    r = backup(zdmfix, image, dst, overwrite)
    after = folder_state(workdir, other)
    if overwrite:
        assert (r.rc, r.out, r.err) == (0, OPEN + f"successfully backup to {dst}\n", "")
        assert after.pop(str(target)) == ("file", expected_backup(vol), 0o600, 1), "a new file, whole, in place"
        before.pop(str(target))
    else:
        assert (r.rc, r.out, r.err) == (5, f"Target file {dst} already exists, abort\n", "")
    assert after == before, "every link as it was, and nothing left beside the file"


# ---- a link to anything else: the lines of that thing named directly -------------------------

def plant(kind, workdir, other, sockets):
    """The thing of `kind` a link may name; returns its path."""
    path = other / "thing"
    if kind == "block device":
        try:
            # An unassigned device number: even a wrong open could reach no disk.
            os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(240, 254))
        except OSError:
            pytest.skip("cannot create a block device node here")
    elif kind == "character device":
        return "/dev/null"
    elif kind == "folder":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        sockets.append(s)
        cwd = os.getcwd()
        os.chdir(other)  # a socket's full path may be too long to bind
        try:
            s.bind("thing")
        finally:
            os.chdir(cwd)
    else:
        assert kind == "the device itself"
        return workdir / "vol.img"
    return path


# What "overwrite" gets from each: the open's reason, or the line for the device itself.
OTHER_KINDS = {
    "block device": "No such device or address",
    "character device": "Invalid argument",
    "folder": "Is a directory",
    "fifo": "Invalid argument",
    "socket": "No such device or address",
    "the device itself": None,
}


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("kind", OTHER_KINDS)
def test_a_link_to_anything_but_a_file_is_refused_as_that_thing_is(zdmfix, workdir, scene, kind, overwrite):
    _, image, other, sockets = scene
    thing = plant(kind, workdir, other, sockets)
    dst = workdir / "super.bak"
    dst.symlink_to(thing)
    before = folder_state(workdir, other)

    r = backup(zdmfix, image, dst, overwrite)
    reason = OTHER_KINDS[kind]
    if not overwrite:
        want = (f"Target file {dst} already exists, abort\n", "")
    elif reason is None:
        want = (f"Target file {dst} is the device {image} itself, abort\n", "")
    else:
        want = (f"ioengine_init failed: {dst}\n", f"open {dst} failed. errno: {reason}\n")
    assert (r.rc, r.out, r.err) == (5, *want)
    assert folder_state(workdir, other) == before, "the link, what it names, and nothing made"

    direct = backup(zdmfix, image, thing, overwrite)
    assert (direct.rc, direct.out, direct.err) == (r.rc, r.out.replace(str(dst), str(thing)),
                                                   r.err.replace(str(dst), str(thing)))


# A link that cannot be followed to anything: refused in either case, naming where it points.
@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("kind, reason", [
    ("nothing", "No such file or directory"),
    ("nothing through a second link", "No such file or directory"),
    ("a missing folder", "No such file or directory"),
    ("a loop", "Too many levels of symbolic links"),
    ("standard output as a pipe", "No such file or directory"),
])
def test_a_link_that_leads_nowhere_is_refused(zdmfix, workdir, scene, kind, reason, overwrite):
    _, image, other, _ = scene
    dst = workdir / "super.bak"
    points = {
        "nothing": str(other / "gone.bak"),
        "nothing through a second link": str(other / "hop"),
        "a missing folder": "no/such/folder/super.bak",
        "a loop": str(other / "loop"),
        "standard output as a pipe": "/dev/stdout",
    }[kind]
    if kind == "nothing through a second link":
        (other / "hop").symlink_to(other / "gone.bak")
    if kind == "a loop":
        (other / "loop").symlink_to(dst)
    dst.symlink_to(points)
    before = folder_state(workdir, other)
    r = backup(zdmfix, image, dst, overwrite)
    assert (r.rc, r.out, r.err) == (
        5, f"Target file {dst} is a link to {points}, which cannot be followed: {reason}, abort\n", "")
    assert folder_state(workdir, other) == before, "nothing is made where the link points"
