"""Inode table scan: verdict lines, one inode or the whole table, and the refusals."""

import pytest

from image_state import image_state
from itable_kit import damaged_volume, itable, rep_a
from zdmimage import Superblock, build_volume, fault_ranges

HEAD = "Scanning zdm itable ...... \n"
DAMAGE = {3: ("bad_magic", "good"), 7: ("good", "bad_checksum"), 9: ("zero", "zero"),
          11: ("bad_length", "good"), 127: ("bad_checksum", "bad_length")}


def broken(ino, a, b, result, size=4096):
    return f"inode ino:{ino} at {rep_a(ino, size)} is broken, rep_A:{a}, rep_B:{b}, result:{result}\n"


NEED = "Bad and needs repair"
CANNOT = "Bad and cannot repair"
DAMAGED_LINES = (broken(3, "ERROR_MAGIC", "OK", NEED) + broken(7, "OK", "ERROR_CHECKSUM", NEED)
                 + broken(9, "ERROR_MAGIC", "ERROR_MAGIC", CANNOT) + broken(11, "ERROR_LENGTH", "OK", NEED)
                 + broken(127, "ERROR_CHECKSUM", "ERROR_LENGTH", CANNOT))


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_whole_table(zdmfix, workdir, engine):
    image = workdir / "vol.img"
    build_volume(image, pblk=engine == "pblk")
    r = itable(zdmfix, image, "scan", engine=engine)
    assert (r.rc, r.out, r.err) == (0, HEAD + "all good\n", "")
    assert r.log.count("Scanning zdm itable ino:") == 128

    damaged_volume(image, DAMAGE, pblk=engine == "pblk")
    before = image_state(image)
    r = itable(zdmfix, image, "scan", engine=engine)
    assert (r.rc, r.out) == (0, HEAD + DAMAGED_LINES + "5 broken inodes, 3 need repair, 2 cannot repair\n"), \
        "the scan reports, it does not judge the run"
    assert image_state(image) == before


@pytest.mark.parametrize("option, out", [
    ("ino=3", HEAD + broken(3, "ERROR_MAGIC", "OK", NEED) + "1 broken inodes, 1 need repair, 0 cannot repair\n"),
    ("ino=5", HEAD + "all good\n"),
    ("ino=0x9", HEAD + broken(9, "ERROR_MAGIC", "ERROR_MAGIC", CANNOT)
     + "1 broken inodes, 0 need repair, 1 cannot repair\n"),
    # Past the table the slot is read as given: here the block bitmap lies there.
    ("ino=128", HEAD + broken(128, "ERROR_MAGIC", "ERROR_MAGIC", CANNOT)
     + "1 broken inodes, 0 need repair, 1 cannot repair\n"),
    ("ino", HEAD + DAMAGED_LINES + "5 broken inodes, 3 need repair, 2 cannot repair\n"),
    ("ino=", HEAD + DAMAGED_LINES + "5 broken inodes, 3 need repair, 2 cannot repair\n"),
])
def test_one_inode_or_all(zdmfix, workdir, option, out):
    image = workdir / "vol.img"
    damaged_volume(image, DAMAGE)
    r = itable(zdmfix, image, "scan", option)
    assert (r.rc, r.out) == (0, out)


def test_unreadable_replica_is_an_io_error(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image)
    r = itable(zdmfix, image, "scan", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", rep_a(4) + 4096, 4096))})
    assert (r.rc, r.out) == (0, HEAD + broken(4, "OK", "ERROR_IO", NEED)
                             + "1 broken inodes, 1 need repair, 0 cannot repair\n")
    assert f"read metadata at {rep_a(4) + 4096} failed: -5(Input/output error)" in r.log


def test_slot_beyond_any_device_is_not_read(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image)
    ino = 1 << 50
    r = itable(zdmfix, image, "scan", f"ino={ino}")
    wrapped = (rep_a(0) + 2 * ino * 4096) % (1 << 64)
    assert (r.rc, r.out) == (0, HEAD + f"inode ino:{ino} at {wrapped} is broken, rep_A:ERROR_IO, rep_B:ERROR_IO, "
                             f"result:{CANNOT}\n1 broken inodes, 0 need repair, 1 cannot repair\n")
    assert "beyond the addressable range" in r.log


@pytest.mark.parametrize("option, rc, out", [
    ("ino=abc", 22, "Invalid ino: abc\n"),
    ("ino=-1", 22, "Invalid ino: -1\n"),
    ("ino=3x", 22, "Invalid ino: 3x\n"),
])
def test_invalid_ino(zdmfix, workdir, option, rc, out):
    image = workdir / "vol.img"
    build_volume(image)
    r = itable(zdmfix, image, "scan", option)
    assert (r.rc, r.out) == (rc, out)
    assert "read metadata" not in r.log


LOAD_FAILED = "Load superblock failed, please repair superblock first\n"


@pytest.mark.parametrize("action, option", [
    ("scan", ""), ("backup", "dst={dst}"), ("repair", ""), ("dump", "ino=1"), ("reset", "ino=1"),
])
def test_superblock_that_cannot_be_loaded(zdmfix, workdir, action, option):
    """Both replicas bad: the library's EUCLEAN, except dump and reset, which end with 5."""
    image = workdir / "vol.img"
    build_volume(image, super_a="bad_magic", super_b="bad_checksum")
    before = image_state(image)
    r = itable(zdmfix, image, action, option.format(dst=workdir / "t.bak"))
    assert (r.rc, r.out) == (5 if action in ("dump", "reset") else 117, LOAD_FAILED)
    assert image_state(image) == before
    assert not (workdir / "t.bak").exists()


@pytest.mark.parametrize("field, value, why", [
    ("s_inode_size", 2048, "s_inode_size 2048 is below 4096"),
    ("s_inode_size", 6144, "s_inode_size 6144 is not a multiple of 4096"),
    ("s_inode_size", 0, "s_inode_size 0 is below 4096"),
    ("s_inode_per_group", 1 << 63,
     f"s_inode_active_group 4 x s_inode_per_group {1 << 63} inodes overflow 64 bits"),
    ("s_first_inode_block", 1 << 50,
     f"inode table blocks {1 << 50}-{1 << 50} end past the end of the device (8 blocks)"),
])
@pytest.mark.parametrize("action, option", [
    ("scan", ""), ("backup", "dst={dst}"), ("repair", ""), ("dump", "ino=1"), ("reset", "ino=1"),
])
def test_superblock_with_an_unusable_table(zdmfix, workdir, field, value, why, action, option):
    sb = Superblock()
    setattr(sb, field, value)
    if field == "s_inode_per_group":
        sb.s_inode_active_group = 4
    image = workdir / "vol.img"
    build_volume(image, sb=sb, full=False)
    before = image_state(image)
    r = itable(zdmfix, image, action, option.format(dst=workdir / "t.bak"))
    assert (r.rc, r.out) == (117, f"Invalid superblock layout: {why}, please repair superblock first "
                                  "(-t super -a repair)\n")
    assert image_state(image) == before
    assert not (workdir / "t.bak").exists()
    assert "read metadata" not in r.log
