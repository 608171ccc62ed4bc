"""Volumes whose superblock was edited and resealed (a valid checksum over numbers that misplace
an area), and volumes on a device shorter than their superblock says: every target but "super"
refuses them with one line, which names the command that mends them, before it reads or writes
any area, and the image stays as it was. The superblock target reports such replicas as needing
repair and still dumps and backs them up, so that the admin can see and mend them."""

import os

import pytest

from image_state import image_state
from itable_kit import gfid_bytes
from zdmimage import (BLKMAP_MAPPED, BLOCK, I_NORMAL, MIB, SUPER_A, SUPER_B, Inode, Superblock,
                      build_volume, extent_entry, extent_page, superblock_block, zmap_page)

REFUSED = 117  # EUCLEAN, as for a superblock that cannot be loaded

# Every action of every target that works on an area, with the options it needs to get there.
AREA_TASKS = [
    ("itable", "scan", ""), ("itable", "dump", "ino=1"), ("itable", "backup", "dst={dst}"),
    ("itable", "repair", ""), ("itable", "reset", "ino=1"),
    ("zmap", "scan", ""), ("zmap", "backup", "dst={dst}"), ("zmap", "repair", ""),
    ("metadata", "scan", ""), ("metadata", "repair", ""),
    ("extent", "dump", "ino=1"), ("data", "backup", "ino=1,dst={dst}"),
]
SUPER_SCAN_GOOD = "Scanning zdm superblock ...... \nScanned zdm superblock rep_A:OK, rep_B:OK, result:Good\n"


def refused(why):
    return f"Invalid superblock layout: {why}, please repair superblock first (-t super -a repair)\n"


def super_scan_refused(why, b="ERROR_LAYOUT"):
    """What the superblock scan says of replica A, and of B, when A's layout breaks `why`."""
    b_line = f", layout: {why}" if b == "ERROR_LAYOUT" else ""
    return ("Scanning zdm superblock ...... \n"
            f"entry: super_a, result: ERROR_LAYOUT, offset: {SUPER_A}, layout: {why}\n"
            f"entry: super_b, result: {b}, offset: {SUPER_B}{b_line}\n"
            f"Scanned zdm superblock rep_A:ERROR_LAYOUT, rep_B:{b}, result:Bad and cannot repair\n")


def run(zdmfix, image, target, action, options="", engine="libaio", workdir=None):
    """One run; a reset is answered yes to both of its questions."""
    dst = workdir / "area.bak" if workdir else None
    opts = "nolock" + ("," + options.format(dst=dst) if options else "")
    argv = ("-i", engine, "-p", image, "-t", target, "-a", action, "-o", opts)
    if action != "reset":
        return zdmfix(*argv)
    feed = os.path.join(os.path.dirname(image), "answers.txt")
    with open(feed, "wb") as f:
        f.write(b"yes\nyes\n")
    with open(feed, "rb") as stdin:
        return zdmfix(*argv, stdin=stdin)


def damaged_volume(path, sb, pblk=False):
    """A volume laid out by `sb`, with damage that any repair would want to mend: inode 1 in use
    (its extent map in block 4, its data in block 3) with a bad replica B, and a bad bitmap page."""
    vol = build_volume(path, sb=sb, pblk=pblk)
    inode = Inode(i_no=1, i_state=I_NORMAL, i_uuid=gfid_bytes(1), i_size=MIB, i_extents=[4] + [0] * 15)
    vol.put_inode(inode, b="bad_checksum")
    vol.put_extent_map(4, {0: extent_page({0: extent_entry(BLKMAP_MAPPED, block=3, bitmaps=b"\xff" * 32)})})
    vol.write(3 * MIB, b"file data" * 100)
    vol.put_zmap({0: zmap_page(variant="bad_magic")})
    return vol


def resealed(vol, **fields):
    """Writes both superblock replicas again with `fields` changed and valid checksums."""
    for name, value in fields.items():
        setattr(vol.sb, name, value)
    vol.put_super()
    return vol


ZMAP_WRITERS = ["zmap-repair", "metadata-repair"]
SCANS = ["itable-scan", "zmap-scan", "metadata-scan"]

# (what, superblock of the volume as built, fields edited afterwards, line printed, the tasks
# that must refuse it: those that would write into another area, or walk for days, first)
EDITS = [
    ("bitmap grown over the data", {}, {"s_bitmap_blocks": 3},
     "data area blocks 3-7 overlap the bitmap area (blocks 2-4)", ZMAP_WRITERS + ["zmap-scan", "zmap-backup"]),
    ("bitmap moved into the inode table",
     {"s_inode_active_group": 2, "s_first_bitmap_block": 3, "s_first_data_block": 4},
     {"s_first_bitmap_block": 2}, "bitmap area blocks 2-2 overlap the inode table (blocks 1-2)",
     ZMAP_WRITERS + ["itable-repair"]),
    ("bitmap past a 16-block volume", {"s_blocks_count": 16}, {"s_first_bitmap_block": 55},
     "bitmap area blocks 55-55 end past the end of the device (16 blocks)", ZMAP_WRITERS + ["zmap-backup"]),
    ("a bitmap of 2^32 blocks", {}, {"s_bitmap_blocks": 2 ** 32},
     "data area blocks 3-7 overlap the bitmap area (blocks 2-4294967297)", ZMAP_WRITERS + ["zmap-scan"]),
    ("inode table over the superblock", {}, {"s_first_inode_block": 0},
     "inode table blocks 0-0 overlap the superblock replicas (blocks 0-0)",
     ["itable-repair", "itable-reset", "metadata-repair", "itable-dump", "data-backup"]),
    ("2^31 inodes on a 16 MiB volume", {"s_blocks_count": 16},
     {"s_inode_per_group": 2 ** 24, "s_inode_active_group": 128},
     "bitmap area blocks 2-2 overlap the inode table (blocks 1-16777216)", SCANS + ["itable-backup"]),
    ("2^31 inodes past the device", {"s_blocks_count": 16},
     {"s_inode_per_group": 2 ** 24, "s_inode_active_group": 128, "s_first_inode_block": 20,
      "s_first_bitmap_block": 1, "s_first_data_block": 2},
     "inode table blocks 20-16777235 end past the end of the device (16 blocks)",
     ["itable-scan", "itable-backup", "itable-repair", "metadata-scan"]),
    ("bitmap end overflows", {}, {"s_first_bitmap_block": 2 ** 64 - 1},
     "s_first_bitmap_block 18446744073709551615 + s_bitmap_blocks 1 overflows 64 bits", ZMAP_WRITERS + SCANS),
    ("inode count overflows", {}, {"s_inode_active_group": 2 ** 40, "s_inode_per_group": 2 ** 30},
     f"s_inode_active_group {2 ** 40} x s_inode_per_group {2 ** 30} inodes overflow 64 bits",
     ["itable-scan", "itable-backup", "extent-dump"]),
    ("inode table size overflows", {}, {"s_inode_per_group": 2 ** 50, "s_inode_size": 2 ** 14},
     f"inode table of {2 ** 50} inodes x 2 x s_inode_size 16384 bytes overflows 64 bits",
     ["itable-scan", "metadata-scan", "data-backup"]),
    ("data starts past the volume", {}, {"s_first_data_block": 9}, "s_first_data_block 9 is past s_blocks_count 8",
     ["metadata-scan", "extent-dump"]),
    ("a volume longer than the device", {}, {"s_blocks_count": 9},
     "s_blocks_count 9 is past the end of the device (8 blocks)", ["data-backup", "extent-dump", "zmap-repair"]),
]
TASK = {f"{t}-{a}": (t, a, o) for t, a, o in AREA_TASKS}
EDIT_RUNS = [(what, built, edits, line, task) for what, built, edits, line, tasks in EDITS for task in tasks]


@pytest.mark.parametrize("what, built, edits, line, task", EDIT_RUNS, ids=[f"{r[0]}-{r[4]}" for r in EDIT_RUNS])
def test_a_misplaced_area_is_refused_before_anything_is_touched(zdmfix, workdir, what, built, edits, line, task):
    target, action, options = TASK[task]
    vol = resealed(damaged_volume(workdir / "vol.img", Superblock(**built)), **edits)
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, target, action, options, workdir=workdir)
    # The whole-metadata scan checks the replicas first, as it always has.
    head = super_scan_refused(line) if (target, action) == ("metadata", "scan") else ""
    assert (r.rc, r.out) == (REFUSED, head + refused(line))
    assert image_state(vol.path) == before, "the image is not changed"
    assert not (workdir / "area.bak").exists()
    assert "read metadata" not in r.log and "write metadata" not in r.log


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
@pytest.mark.parametrize("target, action, options", AREA_TASKS, ids=[f"{t}-{a}" for t, a, _ in AREA_TASKS])
def test_a_device_shorter_than_its_volume_is_refused(zdmfix, workdir, engine, target, action, options):
    vol = damaged_volume(workdir / "vol.img", Superblock(), pblk=engine == "pblk")
    vol.truncate(6 * MIB + 4096)  # replicas, inode table, bitmap and some data are still there
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, target, action, options, engine=engine, workdir=workdir)
    why = "s_blocks_count 8 is past the end of the device (6 blocks)"
    head = super_scan_refused(why) if (target, action) == ("metadata", "scan") else ""
    assert (r.rc, r.out) == (REFUSED, head + refused(why))
    assert image_state(vol.path) == before
    assert not (workdir / "area.bak").exists()


def test_the_superblock_target_sees_such_a_superblock(zdmfix, workdir):
    vol = resealed(damaged_volume(workdir / "vol.img", Superblock()), s_first_inode_block=0)
    # Replica B damaged as well: neither replica can be copied over the other.
    good_a = vol.read(SUPER_A, BLOCK)
    vol.write(SUPER_B, superblock_block(vol.sb, variant="bad_checksum"))
    why = "inode table blocks 0-0 overlap the superblock replicas (blocks 0-0)"
    r = run(zdmfix, vol.path, "super", "scan")
    assert (r.rc, r.out) == (2, super_scan_refused(why, b="ERROR_CHECKSUM"))
    r = run(zdmfix, vol.path, "super", "dump")
    assert r.rc == 0 and "s_first_inode_block: 0\n" in r.out
    dst = workdir / "super.bak"
    r = run(zdmfix, vol.path, "super", "backup", f"dst={dst}")
    assert (r.rc, r.out) == (0, f"Backuping zdm superblock ...... \nsuccessfully backup to {dst}\n")
    assert open(dst, "rb").read(SUPER_A + BLOCK)[SUPER_A:] == good_a

    before = image_state(vol.path)
    r = run(zdmfix, vol.path, "super", "repair")
    assert (r.rc, r.out) == (5, f"entry: super_a, result: ERROR_LAYOUT, offset: {SUPER_A}, layout: {why}\n"
                                "Superblock is impossible to repair, god bless you\n")
    assert image_state(vol.path) == before

    # Mended by hand (here: resealed with the right block), the inode table is reachable again.
    resealed(vol, s_first_inode_block=1)
    r = run(zdmfix, vol.path, "itable", "repair")
    assert r.rc == 0 and r.out.endswith("1 success, 0 failed, 0 skipped\n")


def test_the_reset_of_an_inode_over_the_superblock_asks_nothing(zdmfix, workdir):
    # Inode 8's replica A would lie at 0x10000, on superblock replica A.
    vol = resealed(damaged_volume(workdir / "vol.img", Superblock()), s_first_inode_block=0)
    replicas = vol.read(SUPER_A, BLOCK), vol.read(SUPER_B, BLOCK)
    why = "inode table blocks 0-0 overlap the superblock replicas (blocks 0-0)"
    r = run(zdmfix, vol.path, "itable", "reset", "ino=8")
    assert (r.rc, r.out) == (REFUSED, refused(why))
    assert (vol.read(SUPER_A, BLOCK), vol.read(SUPER_B, BLOCK)) == replicas
    r = run(zdmfix, vol.path, "super", "scan")
    assert (r.rc, r.out) == (2, super_scan_refused(why)), "both replicas as they were"


# ---- no inode group in use ------------------------------------------------------------------------

@pytest.mark.parametrize("target, action, options, rc, out", [
    ("itable", "scan", "", 0, "Scanning zdm itable ...... \nall good\n"),
    ("itable", "repair", "", 0, "Repairing zdm itable ...... \n0 success, 0 failed, 0 skipped\n"),
    ("itable", "dump", "ino=0", 22, "Invalid ino: 0\n"),
    ("itable", "reset", "ino=0", 22, "Invalid ino: 0\n"),
    # As for a bitmap of no blocks: a backup of nothing is no backup.
    ("itable", "backup", "dst={dst}", 5, "zdm itable is empty, nothing to backup\n"),
    ("metadata", "scan", "", 0, SUPER_SCAN_GOOD + "Scanning zdm zmap ...... \nScanned zdm zmap all good\n"
                                "Scanning zdm itable ...... \nScanned zdm itable all good\n"),
    ("extent", "dump", "ino=0", 22, "Invalid ino: 0\n"),
    ("data", "backup", "ino=0,dst={dst}", 22, "Invalid ino: 0\n"),
])
def test_no_inode_group_in_use(zdmfix, workdir, target, action, options, rc, out):
    vol = build_volume(workdir / "vol.img", sb=Superblock(s_inode_active_group=0))
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, target, action, options, workdir=workdir)
    assert (r.rc, r.out) == (rc, out)
    assert image_state(vol.path) == before
    assert not (workdir / "area.bak").exists()
    assert "read metadata at 1048576" not in r.log
