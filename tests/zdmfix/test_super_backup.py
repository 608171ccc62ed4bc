"""Superblock backup: file naming, exclusive creation, "overwrite", skipped replicas."""

import os
import re
import stat
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import BACKUP_DIR, private_mount_namespace
from image_state import image_state
from zdmimage import MIB, SUPER_A, SUPER_B, build_volume, fault_ranges

OPEN = "Backuping zdm superblock ...... \n"
SKIP_A = "Skipped superblock rep_A at offset:65536, size: 4096\n"
SKIP_B = "Skipped superblock rep_B at offset:73728, size: 4096\n"


def backup(zdmfix, image, options, engine="libaio", env=None, wrap=()):
    return zdmfix("-i", engine, "-p", image, "-t", "super", "-a", "backup", "-o", "nolock," + options if options
                  else "nolock", env=env, wrap=wrap)


def expected_backup(vol, skipped=()):
    """A 1 MiB file: the replicas at their own offsets, zeros elsewhere (and where skipped)."""
    data = bytearray(MIB)
    for offset in (SUPER_A, SUPER_B):
        if offset not in skipped:
            data[offset:offset + 4096] = vol.read(offset, 4096)
    return bytes(data)


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
@pytest.mark.parametrize("rep_a, rep_b", [("good", "good"), ("bad_checksum", "zero")])
def test_backup_copies_both_replicas_as_they_are(zdmfix, workdir, engine, rep_a, rep_b):
    image = workdir / "vol.img"
    vol = build_volume(image, pblk=engine == "pblk", super_a=rep_a, super_b=rep_b, full=False)
    dst = workdir / "super.bak"
    before = image_state(image)
    r = backup(zdmfix, image, f"dst={dst}", engine)
    assert (r.rc, r.out, r.err) == (0, OPEN + f"successfully backup to {dst}\n", "")
    assert dst.read_bytes() == expected_backup(vol)
    assert stat.S_IMODE(dst.stat().st_mode) == 0o600, "a backup is readable by its owner only"
    assert image_state(image) == before
    assert f"copy src_off:65536, dst_off:65536, size:4096" in r.log


@pytest.mark.parametrize("faults, skipped, lines", [
    ([("r", SUPER_A, 4096)], (SUPER_A,), SKIP_A),
    ([("r", SUPER_B, 4096)], (SUPER_B,), SKIP_B),
    ([("r", SUPER_A, 0x3000)], (SUPER_A, SUPER_B), SKIP_A + SKIP_B),
])
def test_unreadable_replicas_are_skipped_and_read_as_zeros(zdmfix, workdir, faults, skipped, lines):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    dst = workdir / "super.bak"
    r = backup(zdmfix, image, f"dst={dst}", env={"ZDMFIX_TEST_FAULTS": fault_ranges(*faults)})
    assert (r.rc, r.out) == (0, OPEN + lines + f"backup to {dst}, {len(skipped)} area skipped\n")
    assert dst.read_bytes() == expected_backup(vol, skipped)
    assert "read metadata at %d failed: -5(Input/output error)" % skipped[0] in r.log


def test_failed_write_to_the_backup_fails_it(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    dst = workdir / "super.bak"
    r = backup(zdmfix, image, f"dst={dst}", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", SUPER_B, 4096))})
    assert (r.rc, r.out) == (5, OPEN + f"write backup file {dst} failed: Input/output error\n")
    assert "write metadata at 73728 failed: -5(Input/output error)" in r.log
    assert not dst.exists(), "the incomplete file this run made is removed"


def test_existing_destination_is_refused_and_left_alone(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    dst = workdir / "super.bak"
    dst.write_bytes(b"keep me")
    r = backup(zdmfix, image, f"dst={dst}")
    assert (r.rc, r.out) == (5, f"Target file {dst} already exists, abort\n")
    assert dst.read_bytes() == b"keep me"


def test_overwrite_discards_the_old_contents(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    dst = workdir / "super.bak"
    dst.write_bytes(b"\xff" * (2 * MIB))  # an older, larger backup
    r = backup(zdmfix, image, f"dst={dst},overwrite", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", SUPER_A, 4096))})
    assert (r.rc, r.out) == (0, OPEN + SKIP_A + f"backup to {dst}, 1 area skipped\n")
    assert dst.read_bytes() == expected_backup(vol, (SUPER_A,)), "the skipped replica reads as zeros"


@pytest.mark.parametrize("how", ["same path", "symlink", "hard link", "pblk view"])
def test_the_device_itself_is_never_a_destination(zdmfix, workdir, how):
    engine = "pblk" if how == "pblk view" else "libaio"
    image = workdir / "vol.img"
    build_volume(image, pblk=engine == "pblk", super_a="bad_checksum", full=False)
    before = image_state(image)
    dst = image
    if how == "symlink":
        dst = workdir / "link.bak"
        dst.symlink_to(image)
    elif how == "hard link":
        dst = workdir / "hard.bak"
        os.link(image, dst)
    r = backup(zdmfix, image, f"dst={dst},overwrite", engine)
    assert (r.rc, r.out) == (5, f"Target file {dst} is the device {image} itself, abort\n")
    assert image_state(image) == before


# Refused before the opening line: nothing is copied for a file that could never take its name.
@pytest.mark.parametrize("overwrite", ["", ",overwrite"])
@pytest.mark.parametrize("name, reason", [
    ("no/such/super.bak", "No such file or directory"),
    ("x" * 256, "File name too long"),
])
def test_a_destination_that_cannot_be_opened(zdmfix, workdir, name, reason, overwrite):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    dst = workdir / name
    r = backup(zdmfix, image, f"dst={dst}{overwrite}")
    assert (r.rc, r.out) == (5, f"ioengine_init failed: {dst}\n")
    assert r.err == f"open {dst} failed. errno: {reason}\n"
    assert f"open {dst} failed. errno: {reason}" in r.log
    assert sorted(os.listdir(workdir)) == ["vol.img"], "nothing made"


def test_the_longest_name_a_folder_takes(zdmfix, workdir):
    """255 characters: the file written beside it has a shortened name of its own."""
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    dst = workdir / ("x" * 255)
    r = backup(zdmfix, image, f"dst={dst}")
    assert (r.rc, r.out) == (0, OPEN + f"successfully backup to {dst}\n")
    assert dst.read_bytes() == expected_backup(vol)
    assert sorted(os.listdir(workdir)) == sorted(["vol.img", dst.name])


NAME = re.compile(r"zdm_(.+)_super_0_(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d)\.bak")


@pytest.mark.parametrize("options", ["", "dst", "dst=", "overwrite"])
def test_default_name_in_the_backup_folder(zdmfix, workdir, options):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    r = backup(zdmfix, image, options)
    assert r.rc == 0, r.out
    path = r.out.removeprefix(OPEN).removeprefix("successfully backup to ").rstrip("\n")
    try:
        assert os.path.dirname(path) == str(BACKUP_DIR)
        m = NAME.fullmatch(os.path.basename(path))
        assert m and m.group(1) == str(image).replace("/", "_")
        assert open(path, "rb").read() == expected_backup(vol)
    finally:
        os.unlink(path)


# ---- the image file behind a loop device is that device ------------------------------------

def losetup(*args):
    return subprocess.run(["losetup", *args], capture_output=True, text=True)


def partitioned(workdir, vol_image):
    """A disk image with an MBR and one partition at 1 MiB holding the volume of `vol_image`."""
    disk = workdir / "disk.img"
    size = os.path.getsize(vol_image)
    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0" * 3, 0x83, b"\0" * 3, MIB // 512, size // 512)
    mbr[510:512] = b"\x55\xaa"
    with open(disk, "wb") as out, open(vol_image, "rb") as src:
        out.truncate(MIB + size)
        out.write(mbr)
        for at in range(0, size, MIB):
            block = src.read(MIB)
            if block.count(0) != len(block):
                out.seek(MIB + at)
                out.write(block)
    os.unlink(vol_image)
    return disk


class Loops:
    """Loop devices for one test, detached at its end. Nodes of partitions (and copies of nodes)
    are made in the work folder: this machine's /dev may not show partitions of loop devices."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.attached = []

    def attach(self, backing):
        """`backing` (a file or a block device) behind a free loop device: its node in /dev."""
        r = losetup("--find", "--show", str(backing))
        if r.returncode != 0:
            pytest.skip(f"no loop device can be made here: {r.stderr.strip()}")
        dev = Path(r.stdout.strip())
        self.attached.append(dev)
        return dev

    def node(self, number, name):
        node = self.workdir / name
        major, minor = map(int, number.split(":"))
        os.mknod(node, stat.S_IFBLK | 0o600, os.makedev(major, minor))
        return node

    def partition(self, dev):
        """A node of the first partition of loop device `dev`."""
        p = subprocess.run(["partx", "--add", str(dev)], capture_output=True, text=True)
        number = Path(f"/sys/block/{dev.name}/{dev.name}p1/dev")
        if p.returncode != 0 or not number.exists():
            pytest.skip(f"no partition of a loop device can be made here: {p.stderr.strip() or 'none shown'}")
        return self.node(number.read_text().strip(), f"{dev.name}p1")

    def copy(self, dev):
        """A node of `dev` in the work folder."""
        return self.node(Path(f"/sys/block/{dev.name}/dev").read_text().strip(), f"{dev.name}.node")

    def detach(self):
        for dev in reversed(self.attached):
            subprocess.run(["partx", "--delete", str(dev)], capture_output=True)
            losetup("--detach", str(dev))


@pytest.fixture
def loops(workdir):
    if os.geteuid() != 0:
        pytest.skip("loop devices need root")
    made = Loops(workdir)
    yield made
    made.detach()


def stack(loops, workdir, how):
    """Builds the volume under the devices of `how`; returns (the image file at the bottom, the
    device to back up, the devices on the way down)."""
    image = workdir / "vol.img"
    build_volume(image, full=False)
    if how == "loop device":
        a = loops.attach(image)
        return image, a, []
    if how == "loop over loop":
        a = loops.attach(image)
        return image, loops.attach(a), [a]
    image = partitioned(workdir, image)
    a = loops.attach(image)
    if how == "partition of a loop device":
        return image, loops.partition(a), []
    if how == "loop over a partition of a loop device":
        part = loops.partition(a)
        return image, loops.attach(part), [part]
    assert how == "partition of a loop over loop"
    b = loops.attach(a)
    return image, loops.partition(b), [b, a]


STACKS = ["loop device", "partition of a loop device", "loop over loop", "loop over a partition of a loop device",
          "partition of a loop over loop"]
# The image file at the bottom of the devices, named or through a link, and, where devices are
# stacked, the lowest device on the way down.
TARGETS = [(how, target) for how in STACKS for target in ["the image", "a link to the image"]
           + (["a device on the way"] if " over " in how else [])]


# Each is the device itself, and stays as it was.
@pytest.mark.parametrize("how, target", TARGETS)
def test_what_lies_under_a_loop_device_is_never_a_destination(zdmfix, workdir, loops, how, target):
    image, device, on_the_way = stack(loops, workdir, how)
    before = image_state(image)
    if target == "the image":
        dst = image
    elif target == "a device on the way":
        dst = on_the_way[-1]
    else:
        dst = workdir / "link.bak"
        dst.symlink_to(image)
    r = backup(zdmfix, device, f"dst={dst},overwrite")
    assert (r.rc, r.out, r.err) == (5, f"Target file {dst} is the device {device} itself, abort\n", "")
    assert image_state(image) == before
    assert stat.S_ISREG(os.lstat(image).st_mode) and os.lstat(image).st_nlink == 1


# Without /dev and /sys (a minimal chroot), the device below a loop device is found only by a node
# in the folder of the device given. Where there is none, nothing tells what lies further down:
# the file is refused, as it may be the image.
@pytest.mark.parametrize("lower_node", [True, False], ids=["lower node beside", "no lower node"])
def test_a_loop_device_whose_lower_device_has_no_node_to_be_found(zdmfix, workdir, loops, lower_node):
    image, top, (lower,) = stack(loops, workdir, "loop over loop")
    device = loops.copy(top)
    if lower_node:
        loops.copy(lower)
    before = image_state(image)
    r = backup(zdmfix, device, f"dst={image},overwrite",
               wrap=private_mount_namespace("mount -t tmpfs none /dev", "mount -t tmpfs none /sys"))
    if lower_node:
        want = f"Target file {image} is the device {device} itself, abort\n"
    else:
        want = (f"Target file {image} may lie under the device {device}, whose loop devices cannot be followed "
                "down, abort\n")
    assert (r.rc, r.out) == (5, want)
    assert image_state(image) == before
