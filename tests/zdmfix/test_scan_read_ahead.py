"""The scans read their areas ahead in large pieces: a piece that cannot be read is looked at
block by block, so every verdict and line is the one the block-by-block reads give; nothing
outside the area a scan walks is read; the extent maps of inodes in use are read ahead."""

import pytest

from test_metadata_scan import (ITABLE_HEAD, SUPER_GOOD, ZMAP_GOOD, Fs, bad_entry_line, extent_summary, gfid,
                                rep_a)
from zdmimage import BLOCK, EXTENT_PAGE, I_NORMAL, MIB, Superblock, fault_ranges, zmap_page

# Four 1 MiB pieces of inode table (512 inodes), then two of block bitmap, then extent maps.
TABLE_INODES = 512
BITMAP = 5 * MIB
ZMAP_PAGES = 512


def big_fs(workdir, engine="libaio"):
    sb = Superblock(s_inode_per_group=128, s_inode_active_group=4, s_first_bitmap_block=5, s_bitmap_blocks=2,
                    s_first_data_block=16, s_blocks_count=16)
    fs = Fs(workdir, engine, sb=sb)
    return fs


def faults(fs, *ranges):
    return {"ZDMFIX_TEST_FAULTS": fault_ranges(*[("r", fs.vol.device_offset(o), n) for o, n in ranges])}


def run(zdmfix, fs, target, env=None):
    return zdmfix("-i", fs.engine, "-p", fs.path, "-t", target, "-a", "scan", "-o", "nolock", env=env)


def page_at(p):
    return BITMAP + p * BLOCK


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_bitmap_piece_that_cannot_be_read_is_checked_page_by_page(zdmfix, workdir, engine):
    fs = big_fs(workdir, engine)
    fs.vol.put_zmap({310: zmap_page(variant="bad_checksum"), 400: zmap_page(variant="bad_magic")})
    # Page 300 fails, and with it the read of the piece it lies in (pages 256 to 511).
    r = run(zdmfix, fs, "zmap", faults(fs, (page_at(300), BLOCK)))
    assert (r.rc, r.err) == (1, "")
    assert r.out == ("Scanning zdm zmap ...... \n"
                     f"entry: zmap 300, result: ERROR_IO, offset: {page_at(300)}\n"
                     f"entry: zmap 310, result: ERROR_CHECKSUM, offset: {page_at(310)}\n"
                     f"entry: zmap 400, result: ERROR_MAGIC, offset: {page_at(400)}\n"
                     "Scanned zdm zmap 3 zmap page need repair\n")
    # One read of the failing page, three looks at each damaged one.
    assert r.log.count(f"read metadata at {page_at(300)} failed") == 1
    assert r.log.count(f"error checksum at {page_at(310)}:") == 3
    assert r.log.count(f"error magic at {page_at(400)}:") == 3
    assert r.log.count("read metadata at") == 1


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_inode_table_piece_that_cannot_be_read_is_checked_replica_by_replica(zdmfix, workdir, engine):
    fs = big_fs(workdir, engine)
    fs.inode(201, state=I_NORMAL, a="good", b="bad_magic")
    fs.inode(450, a="bad_length", b="zero")
    r = run(zdmfix, fs, "itable", faults(fs, (rep_a(200), BLOCK)))
    assert (r.rc, r.err) == (0, "")
    assert r.out == (ITABLE_HEAD
                     + f"inode ino:200 at {rep_a(200)} is broken, rep_A:ERROR_IO, rep_B:OK, "
                       "result:Bad and needs repair\n"
                     + f"inode ino:201 at {rep_a(201)} is broken, rep_A:OK, rep_B:ERROR_MAGIC, "
                       "result:Bad and needs repair\n"
                     + f"inode ino:450 at {rep_a(450)} is broken, rep_A:ERROR_LENGTH, rep_B:ERROR_MAGIC, "
                       "result:Bad and cannot repair\n"
                     + "3 broken inodes, 2 need repair, 1 cannot repair\n")
    assert r.log.count(f"read metadata at {rep_a(200)} failed") == 1
    assert r.log.count("read metadata at") == 1
    assert r.log.count("Scanning zdm itable ino:") == TABLE_INODES


# Byte ranges of big_fs that each scan reads: the superblock replicas and its areas.
SUPER = [(0x10000, BLOCK), (0x12000, BLOCK)]
WALKED = {
    "itable": SUPER + [(MIB, 4 * MIB)],
    "zmap": SUPER + [(BITMAP, 2 * MIB)],
    "metadata": SUPER + [(MIB, 4 * MIB), (BITMAP, 2 * MIB), (8 * MIB, MIB)],
}


def traced(zdmfix, fs, target, workdir):
    """Runs a scan and returns its transfers: (kind, volume byte, length)."""
    trace = workdir / "io.trace"
    r = run(zdmfix, fs, target, {"ZDMFIX_TEST_IO_TRACE": str(trace)})
    assert r.rc == 0 and "ERROR" not in r.out, r.out
    ios = []
    for line in trace.read_text().splitlines():
        kind, at, length = line.split()
        ios.append((kind, int(at) - fs.vol.device_offset(0), int(length)))
    return ios


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
@pytest.mark.parametrize("target", sorted(WALKED))
def test_reads_stay_in_the_walked_areas_and_are_large(zdmfix, workdir, target, engine):
    fs = big_fs(workdir, engine)
    fs.inode(100, extents=[8])
    fs.extent_map(8)
    ios = traced(zdmfix, fs, target, workdir)
    assert all(kind == "r" for kind, _, _ in ios), "a scan never writes"
    for _, at, length in ios:
        assert any(start <= at and at + length <= start + size for start, size in WALKED[target]), (at, length)
    # Each area is read in 1 MiB requests, and only once.
    big = sorted((at, length) for _, at, length in ios if length > BLOCK)
    expected = sorted((start + k * MIB, MIB) for start, size in WALKED[target] if size >= MIB
                      for k in range(size // MIB))
    assert big == expected


def test_extent_maps_read_ahead_and_not(zdmfix, workdir):
    """Inodes in use across all four pieces, one of them in a piece that cannot be read (its maps
    are read when their turn comes), a map block named by two inodes and one whose read fails:
    the lines are those of reading everything in turn."""
    fs = big_fs(workdir)
    fs.inode(3, extents=[7, 0, 8])
    fs.inode(130, extents=[9])      # in the piece that fails
    fs.inode(131, extents=[7])      # in the piece that fails, a map also named by inode 3
    fs.inode(300, extents=[0, 10])  # its map's read fails at one page
    fs.inode(511, extents=[8, 9, 10, 11])
    fs.extent_map(7)
    fs.extent_map(8, bad=[(2, 5)])
    fs.extent_map(9)
    fs.extent_map(10)
    fs.extent_map(11, bad=[(127, 127)])
    bad_page = 10 * MIB + 3 * EXTENT_PAGE
    r = fs.scan(zdmfix, env=faults(fs, (rep_a(140), BLOCK), (bad_page, EXTENT_PAGE)))

    ino3 = bad_entry_line(3, 8, 2, 5, 2 * 16384 + 2 * 128 + 5) * 3 + extent_summary(3, 1)
    io_line = (f"entry: inode_extent 300, gfid:{gfid(300)}, result: ERROR_IO, offset: {bad_page}, "
               f"iblock: {16384 + 3 * 128}\n")
    ino300 = io_line + extent_summary(300, 128)
    ino511 = (bad_entry_line(511, 8, 2, 5, 2 * 128 + 5) * 3
              + f"entry: inode_extent 511, gfid:{gfid(511)}, result: ERROR_IO, offset: {bad_page}, "
                f"iblock: {2 * 16384 + 3 * 128}\n"
              + bad_entry_line(511, 11, 127, 127, 3 * 16384 + 127 * 128 + 127) * 3 + extent_summary(511, 130))
    assert (r.rc, r.err) == (1, "")
    assert r.out == (SUPER_GOOD + ZMAP_GOOD + ITABLE_HEAD + ino3
                     + f"entry: inode_a 140, result: ERROR_IO, offset: {rep_a(140)}\n"
                     + ino300 + ino511
                     + "Scanned zdm itable 1 broken inodes, 1 need repair, 0 cannot repair\n")
    # The piece of inodes 128 to 255 is read once as a whole, then replica by replica.
    assert r.log.count(f"read metadata at {rep_a(128)} failed") == 1
    assert r.log.count(f"read metadata at {rep_a(140)} failed") == 1
    assert r.log.count(f"read metadata at {10 * MIB} failed") == 2
    assert r.log.count(f"read metadata at {bad_page} failed") == 2
