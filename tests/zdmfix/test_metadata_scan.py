"""Whole-metadata scan: superblock replicas, block bitmap, both replicas of every inode and the
extent-map entries of every inode in use, on built volumes; exit status and exact lines."""

import uuid

import pytest

from image_state import image_state
from itable_kit import gfid_bytes
from zdmimage import (BLOCK, EXTENT_PAGE, I_ERROR, I_FREE, I_INIT, I_NORMAL, I_PBLOCK_FREE, I_UNLINK, MIB,
                      SUPER_A, SUPER_B, BLKMAP_MAPPED, Inode, Superblock, build_volume, extent_entry, extent_page,
                      fault_ranges, inode_block, zmap_page)

SUPER_HEAD = "Scanning zdm superblock ...... \n"
SUPER_GOOD = SUPER_HEAD + "Scanned zdm superblock rep_A:OK, rep_B:OK, result:Good\n"
ZMAP_GOOD = "Scanning zdm zmap ...... \nScanned zdm zmap all good\n"
ITABLE_HEAD = "Scanning zdm itable ...... \n"
ITABLE_GOOD = "Scanned zdm itable all good\n"
CLEAN = SUPER_GOOD + ZMAP_GOOD + ITABLE_HEAD + ITABLE_GOOD
LOAD_FAILED = "Load superblock failed, please repair superblock first\n"


def layout_refused(why):
    """Both replicas carry a layout the area targets refuse: the superblock scan reports them,
    then the walk is refused before any area is read."""
    entries = "".join(f"entry: super_{r}, result: ERROR_LAYOUT, offset: {o}, layout: {why}\n"
                      for r, o in (("a", 65536), ("b", 73728)))
    return (SUPER_HEAD + entries + "Scanned zdm superblock rep_A:ERROR_LAYOUT, rep_B:ERROR_LAYOUT, "
            "result:Bad and cannot repair\n"
            f"Invalid superblock layout: {why}, please repair superblock first (-t super -a repair)\n")
ITABLE = MIB  # where the default superblock puts the inode table
ZMAP = 2 * MIB


def scan(zdmfix, image, engine="libaio", env=None):
    return zdmfix("-i", engine, "-p", image, "-t", "metadata", "-a", "scan", "-o", "nolock", env=env)


def rep_a(ino, size=4096):
    return ITABLE + 2 * ino * size


def gfid(ino):
    return str(uuid.UUID(bytes=gfid_bytes(ino)))


class Fs:
    """A clean volume (inode table all FREE, bitmap good) to put inodes and extent maps on."""

    def __init__(self, workdir, engine="libaio", sb=None, **super_kw):
        self.engine = engine
        self.vol = build_volume(workdir / "vol.img", pblk=engine == "pblk", sb=sb, **super_kw)
        self.path = self.vol.path

    def inode(self, ino, state=I_NORMAL, extents=(), a="good", b="good", gen_a=1, gen_b=1):
        slots = list(extents) + [0] * (16 - len(extents))
        self.vol.put_inode(Inode(i_no=ino, i_state=state, i_uuid=gfid_bytes(ino), i_size=MIB, i_extents=slots),
                           a=a, b=b, gen_a=gen_a, gen_b=gen_b)

    def extent_map(self, block, bad=()):
        """An extent-map block of good entries (one MAPPED) but for the entries in `bad`:
        (page, entry) pairs whose checksum is wrong."""
        pages = {0: extent_page({0: extent_entry(BLKMAP_MAPPED, block=5, bitmaps=b"\xff" * 32)})}
        for page, entry in bad:
            entries = {0: extent_entry(BLKMAP_MAPPED, block=5, bitmaps=b"\xff" * 32)} if page == 0 else {}
            for p, e in bad:
                if p == page:
                    entries[e] = extent_entry(BLKMAP_MAPPED, block=6, bad_checksum=True)
            pages[page] = extent_page(entries)
        self.vol.put_extent_map(block, pages)

    def scan(self, zdmfix, env=None):
        return scan(zdmfix, self.path, self.engine, env)


def bad_entry_line(ino, block, page, entry, iblock):
    offset = block * MIB + page * EXTENT_PAGE + entry * 64
    return f"entry: inode_extent {ino}, result: ERROR_CHECKSUM, offset: {offset}, iblock {iblock}\n"


def extent_summary(ino, broken):
    return f"Scanned zdm extent, ino {ino} ({gfid(ino)}) with {broken} brocken extent map of 262144 iblock\n"


# ---- clean volumes -------------------------------------------------------------------------------

@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_clean_volume_with_files_in_use(zdmfix, workdir, engine):
    fs = Fs(workdir, engine)
    fs.inode(5, extents=[4, 0, 5])
    fs.extent_map(4)
    fs.extent_map(5)
    fs.inode(6, extents=[])  # in use, no extent maps: nothing to check
    before = image_state(fs.path)
    r = fs.scan(zdmfix)
    assert (r.rc, r.out, r.err) == (0, CLEAN, "")
    assert image_state(fs.path) == before, "a scan writes nothing"
    assert "[ERROR]" not in r.log


# ---- damage, each alone and combined ------------------------------------------------------------

def super_lines(a="OK", b="OK", result="Good"):
    out = SUPER_HEAD
    if a != "OK":
        out += f"entry: super_a, result: {a}, offset: {SUPER_A}\n"
    if b != "OK":
        out += f"entry: super_b, result: {b}, offset: {SUPER_B}\n"
    return out + f"Scanned zdm superblock rep_A:{a}, rep_B:{b}, result:{result}\n"


DAMAGE = {
    "super_b": (dict(super_b="bad_magic"),
                super_lines(b="ERROR_MAGIC", result="Bad and needs repair") + ZMAP_GOOD + ITABLE_HEAD + ITABLE_GOOD),
    "super_a": (dict(super_a="bad_checksum"),
                super_lines(a="ERROR_CHECKSUM", result="Bad and needs repair") + ZMAP_GOOD + ITABLE_HEAD
                + ITABLE_GOOD),
    "zmap": (dict(zmap={7: "bad_checksum"}),
             SUPER_GOOD + "Scanning zdm zmap ...... \n"
             + f"entry: zmap 7, result: ERROR_CHECKSUM, offset: {ZMAP + 7 * BLOCK}\n"
             + "Scanned zdm zmap 1 zmap page need repair\n" + ITABLE_HEAD + ITABLE_GOOD),
    "inode_a": (dict(inode={9: ("bad_checksum", "good")}),
                SUPER_GOOD + ZMAP_GOOD + ITABLE_HEAD
                + f"entry: inode_a 9, result: ERROR_CHECKSUM, offset: {rep_a(9)}\n"
                + "Scanned zdm itable 1 broken inodes, 1 need repair, 0 cannot repair\n"),
    "inode_both": (dict(inode={9: ("bad_length", "zero")}),
                   SUPER_GOOD + ZMAP_GOOD + ITABLE_HEAD
                   + f"entry: inode_a 9, result: ERROR_LENGTH, offset: {rep_a(9)}\n"
                   + f"entry: inode_b 9, result: ERROR_MAGIC, offset: {rep_a(9) + 4096}\n"
                   + "Scanned zdm itable 1 broken inodes, 0 need repair, 1 cannot repair\n"),
    "extent": (dict(extent=[(1, 3)]),
               SUPER_GOOD + ZMAP_GOOD + ITABLE_HEAD + bad_entry_line(5, 4, 1, 3, 131) * 3 + extent_summary(5, 1)
               + ITABLE_GOOD),
}


def damaged(workdir, engine="libaio", super_a="good", super_b="good", zmap=None, inode=None, extent=()):
    fs = Fs(workdir, engine, super_a=super_a, super_b=super_b)
    fs.vol.put_zmap({p: zmap_page(variant=v) for p, v in (zmap or {}).items()})
    for ino, (a, b) in (inode or {}).items():
        fs.inode(ino, state=I_FREE, a=a, b=b)
    fs.inode(5, extents=[4])
    fs.extent_map(4, bad=extent)
    return fs


@pytest.mark.parametrize("case", DAMAGE)
def test_one_kind_of_damage_ends_with_1(zdmfix, workdir, case):
    damage, out = DAMAGE[case]
    fs = damaged(workdir, **damage)
    before = image_state(fs.path)
    r = fs.scan(zdmfix)
    assert (r.rc, r.out, r.err) == (1, out, "")
    assert image_state(fs.path) == before


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_all_kinds_of_damage_together(zdmfix, workdir, engine):
    fs = damaged(workdir, engine, super_b="zero", zmap={0: "bad_magic", 255: "zero"},
                 inode={3: ("good", "bad_checksum"), 127: ("zero", "zero")}, extent=[(0, 0), (127, 127)])
    before = image_state(fs.path)
    r = fs.scan(zdmfix)
    assert (r.rc, r.err) == (1, "")
    assert r.out == (
        super_lines(b="ERROR_MAGIC", result="Bad and needs repair")
        + "Scanning zdm zmap ...... \n"
        + f"entry: zmap 0, result: ERROR_MAGIC, offset: {ZMAP}\n"
        + f"entry: zmap 255, result: ERROR_MAGIC, offset: {ZMAP + 255 * BLOCK}\n"
        + "Scanned zdm zmap 2 zmap page need repair\n"
        + ITABLE_HEAD
        + f"entry: inode_b 3, result: ERROR_CHECKSUM, offset: {rep_a(3) + 4096}\n"
        + bad_entry_line(5, 4, 0, 0, 0) * 3 + bad_entry_line(5, 4, 127, 127, 16383) * 3 + extent_summary(5, 2)
        + f"entry: inode_a 127, result: ERROR_MAGIC, offset: {rep_a(127)}\n"
        + f"entry: inode_b 127, result: ERROR_MAGIC, offset: {rep_a(127) + 4096}\n"
        + "Scanned zdm itable 2 broken inodes, 1 need repair, 1 cannot repair\n")
    assert image_state(fs.path) == before


def test_checks_are_tried_three_times_and_read_errors_once(zdmfix, workdir):
    fs = damaged(workdir, inode={9: ("bad_checksum", "good")})
    fs.inode(20, state=I_FREE)
    env = {"ZDMFIX_TEST_FAULTS": fault_ranges(("r", fs.vol.device_offset(rep_a(20) + 4096), 4096))}
    r = fs.scan(zdmfix, env=env)
    assert r.rc == 1
    assert f"entry: inode_b 20, result: ERROR_IO, offset: {rep_a(20) + 4096}\n" in r.out
    assert r.out.endswith("Scanned zdm itable 2 broken inodes, 2 need repair, 0 cannot repair\n")
    assert r.log.count(f"error checksum at {rep_a(9)}:") == 3
    # The table read fails, so its inodes are read replica by replica; the unreadable replica once.
    assert r.log.count(f"read metadata at {ITABLE} failed") == 1
    assert r.log.count(f"read metadata at {rep_a(20) + 4096} failed") == 1
    assert r.log.count(f"read metadata at {rep_a(19)} failed") == 0


# ---- the superblock decides what can be walked -----------------------------------------------

@pytest.mark.parametrize("a, b, faults, rc, lines", [
    ("bad_magic", "zero", None, 117, super_lines("ERROR_MAGIC", "ERROR_MAGIC", "Bad and cannot repair")),
    ("bad_length", "bad_checksum", None, 117, super_lines("ERROR_LENGTH", "ERROR_CHECKSUM", "Bad and cannot repair")),
    ("good", "good", [("r", SUPER_A, 4096), ("r", SUPER_B, 4096)], 5,
     super_lines("ERROR_IO", "ERROR_IO", "Bad and cannot repair")),
])
@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_unloadable_superblock_ends_with_the_librarys_number(zdmfix, workdir, engine, a, b, faults, rc, lines):
    fs = Fs(workdir, engine, super_a=a, super_b=b)
    env = {"ZDMFIX_TEST_FAULTS": fault_ranges(*[(k, fs.vol.device_offset(o), n) for k, o, n in faults])} \
        if faults else None
    r = fs.scan(zdmfix, env=env)
    assert (r.rc, r.out) == (rc, lines + LOAD_FAILED)


def test_an_inode_table_that_cannot_be_addressed_is_not_walked(zdmfix, workdir):
    fs = Fs(workdir, sb=Superblock(s_inode_size=2048))
    r = fs.scan(zdmfix)
    assert r.rc == 117
    assert r.out == layout_refused("s_inode_size 2048 is below 4096")
    assert "read metadata" not in r.log


# ---- inode states and the replica that speaks for the inode -----------------------------------

@pytest.mark.parametrize("state_a, state_b, gen_a, gen_b, name", [
    (I_UNLINK, I_UNLINK, 1, 1, "UNLINK"),
    (I_ERROR, I_ERROR, 1, 1, "ERROR"),
    (I_PBLOCK_FREE, I_PBLOCK_FREE, 1, 1, "PBLOCK_FREE"),
    (6, 6, 1, 1, "UNKNOWN"),
    (2 ** 40, 2 ** 40, 1, 1, "UNKNOWN"),
    (I_FREE, I_FREE, 1, 1, None),
    (I_INIT, I_INIT, 1, 1, None),
    (I_ERROR, I_FREE, 7, 7, None),      # a tie: B decides
    (I_FREE, I_ERROR, 7, 7, "ERROR"),
    (I_ERROR, I_FREE, 8, 7, "ERROR"),   # A is newer
    (I_FREE, I_ERROR, 8, 7, None),
    (I_FREE, I_ERROR, 7, 8, "ERROR"),
])
def test_inode_states(zdmfix, workdir, state_a, state_b, gen_a, gen_b, name):
    fs = Fs(workdir)
    # The replicas differ in state; an inode not in use has its extent map left unchecked.
    off_a = rep_a(12)
    for state, offset, gen in ((state_a, off_a, gen_a), (state_b, off_a + 4096, gen_b)):
        fs.vol.write(offset, inode_block(Inode(i_no=12, i_state=state, i_uuid=gfid_bytes(12), i_extents=[6] + [0] * 15),
                                         generation=gen))
    r = fs.scan(zdmfix)
    line = f"entry: inode 12 {gfid(12)}, result: {name}, offset: {off_a}\n" if name else ""
    assert (r.rc, r.out) == (0, SUPER_GOOD + ZMAP_GOOD + ITABLE_HEAD + line + ITABLE_GOOD)


def test_states_do_not_replace_the_superblock_verdict(zdmfix, workdir):
    fs = Fs(workdir, super_a="bad_magic")
    fs.inode(4, state=I_ERROR)
    r = fs.scan(zdmfix)
    assert r.rc == 1
    assert f"entry: inode 4 {gfid(4)}, result: ERROR, offset: {rep_a(4)}\n" in r.out


# ---- extent maps ------------------------------------------------------------------------------

def test_logical_blocks_count_empty_slots_and_every_page(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(5, extents=[4, 0, 5, 0])
    fs.extent_map(4, bad=[(2, 1)])
    fs.extent_map(5, bad=[(0, 127), (1, 0)])
    r = fs.scan(zdmfix)
    assert r.rc == 1
    expected = (bad_entry_line(5, 4, 2, 1, 257) * 3 + bad_entry_line(5, 5, 0, 127, 2 * 16384 + 127) * 3
                + bad_entry_line(5, 5, 1, 0, 2 * 16384 + 128) * 3 + extent_summary(5, 3))
    assert r.out == SUPER_GOOD + ZMAP_GOOD + ITABLE_HEAD + expected + ITABLE_GOOD


def test_unreadable_extent_page_counts_128(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(5, extents=[4])
    fs.extent_map(4, bad=[(2, 9)])
    page1 = 4 * MIB + EXTENT_PAGE
    env = {"ZDMFIX_TEST_FAULTS": fault_ranges(("r", page1, EXTENT_PAGE))}
    r = fs.scan(zdmfix, env=env)
    assert r.rc == 1
    assert r.out == SUPER_GOOD + ZMAP_GOOD + ITABLE_HEAD + (
        f"entry: inode_extent 5, gfid:{gfid(5)}, result: ERROR_IO, offset: {page1}, iblock: 128\n"
        + bad_entry_line(5, 4, 2, 9, 265) * 3 + extent_summary(5, 129)) + ITABLE_GOOD
    # The block read fails, so every page is read on its own; the failing one once.
    assert r.log.count(f"read metadata at {page1} failed") == 1


def test_extent_map_block_past_any_device(zdmfix, workdir):
    fs = Fs(workdir)
    far = 1 << 50
    fs.inode(5, extents=[far])
    r = fs.scan(zdmfix)
    assert r.rc == 1
    io_lines = [l for l in r.out.splitlines() if "result: ERROR_IO" in l]
    assert len(io_lines) == 128
    assert io_lines[1] == (f"entry: inode_extent 5, gfid:{gfid(5)}, result: ERROR_IO, "
                           f"offset: {((far << 20) + EXTENT_PAGE) % 2 ** 64}, iblock: 128")
    assert f"with 16384 brocken extent map of 262144 iblock" in r.out
    assert "lies beyond the addressable range" in r.log


# ---- table shapes ---------------------------------------------------------------------------------

@pytest.mark.parametrize("per_group, groups, inode_size, ino", [
    (100, 2, 4096, 199),     # a partial last read of 72 inodes
    (64, 1, 8192, 63),       # 64 inodes per 1 MiB read
    (40, 1, 12288, 39),      # pairs that do not tile 1 MiB: replica by replica
])
def test_table_shapes(zdmfix, workdir, per_group, groups, inode_size, ino):
    sb = Superblock(s_inode_per_group=per_group, s_inode_active_group=groups, s_inode_size=inode_size,
                    s_first_bitmap_block=3, s_first_data_block=4)
    fs = Fs(workdir, sb=sb)
    fs.inode(ino, state=I_FREE, a="good", b="bad_checksum")
    # Nothing past the table's end is read: a read there would fail and be logged.
    end = rep_a(per_group * groups, inode_size)
    r = fs.scan(zdmfix, env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", end, 4096))})
    b = rep_a(ino, inode_size) + inode_size
    assert (r.rc, r.out) == (1, SUPER_GOOD + ZMAP_GOOD + ITABLE_HEAD
                             + f"entry: inode_b {ino}, result: ERROR_CHECKSUM, offset: {b}\n"
                             + "Scanned zdm itable 1 broken inodes, 1 need repair, 0 cannot repair\n")
    assert "read metadata at" not in r.log


def test_a_bitmap_area_that_cannot_exist_ends_the_scan_before_any_area_is_read(zdmfix, workdir):
    sb = Superblock(s_bitmap_blocks=2 ** 62)
    fs = Fs(workdir, sb=sb, full=False)
    fs.vol.put_itable()
    fs.inode(8, state=I_FREE, a="zero")
    r = fs.scan(zdmfix)
    assert r.out == layout_refused(f"data area blocks 3-7 overlap the bitmap area (blocks 2-{2 ** 62 + 1})")
    assert r.rc == 117, "the superblock's verdict gives way to the refusal"
