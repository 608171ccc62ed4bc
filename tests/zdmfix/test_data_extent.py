"""Extent-map dump ("-t extent -a dump") and file data backup ("-t data -a backup") of one inode."""

import os
import uuid

import pytest

from image_state import image_state
from zdmimage import (BLKMAP_DELETED, BLKMAP_ERROR, BLKMAP_INIT, BLKMAP_MAPPED, BLOCK, EXTENT_PAGE, I_FREE, I_NORMAL,
                      I_UNLINK, MIB, Inode, Superblock, build_volume, extent_entry, extent_page, fault_ranges,
                      inode_block)

GFID = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
ALL = b"\xff" * 32


def bits(*numbers):
    """An entry's 32-byte bitmap with the given pieces set (bit i: bit i%8 of byte i//8)."""
    out = bytearray(32)
    for n in numbers:
        out[n // 8] |= 1 << (n % 8)
    return bytes(out)


def piece(block, l):
    """What the fixture stores in piece l of data block `block`: recognisable bytes."""
    return bytes([block & 0xff, l]) * (BLOCK // 2)


class Fs:
    """A 24 MiB volume (data blocks 3..23) with one inode of our choosing."""

    def __init__(self, workdir, engine="libaio"):
        self.engine = engine
        self.vol = build_volume(workdir / "vol.img", pblk=engine == "pblk", sb=Superblock(s_blocks_count=24))
        for block in range(3, 24):
            self.vol.write(block * MIB, b"".join(piece(block, l) for l in range(256)))
        self.maps = set()

    def inode(self, ino=7, state=I_NORMAL, size=8 * MIB, extents=(), a="good", b="good"):
        ext = list(extents) + [0] * (16 - len(extents))
        self.vol.put_inode(Inode(i_no=ino, i_state=state, i_uuid=GFID.bytes, i_size=size, i_extents=ext), a, b)

    def map_page(self, map_block, page, entries):
        if map_block not in self.maps:  # a fresh map block: every entry unused
            self.maps.add(map_block)
            self.vol.write(map_block * MIB, extent_page() * 128)
        self.vol.put_extent_page(map_block, page, extent_page(entries))

    def fault(self, kind, offset, length):
        return {"ZDMFIX_TEST_FAULTS": fault_ranges((kind, self.vol.device_offset(offset), length))}


def run(zdmfix, fs, target, action, options, env=None):
    return zdmfix("-i", fs.engine, "-p", fs.vol.path, "-t", target, "-a", action, "-o", "nolock," + options, env=env)


def dump(zdmfix, fs, ino=7, env=None):
    return run(zdmfix, fs, "extent", "dump", f"ino={ino}", env)


def line(iblock, pblock, state):
    return f"iblock:{iblock}, pblock:{pblock}, state:{state}, map:{iblock * MIB} --> {pblock * MIB}\n"


# ---- extent dump ---------------------------------------------------------------------------

@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_dump_prints_every_entry_in_use_by_logical_block(zdmfix, workdir, engine):
    fs = Fs(workdir, engine)
    fs.inode(extents=[4])
    fs.map_page(4, 0, {0: extent_entry(BLKMAP_MAPPED, 5, ALL), 1: extent_entry(BLKMAP_INIT, 6, ALL),
                       2: extent_entry(BLKMAP_DELETED, 6, bits(3)), 3: extent_entry(BLKMAP_ERROR, 0),
                       127: extent_entry(BLKMAP_MAPPED, 9, bad_checksum=True, magic=0xdead)})
    fs.map_page(4, 1, {0: extent_entry(BLKMAP_MAPPED, 7, bits(0))})
    fs.map_page(4, 127, {127: extent_entry(7, 12)})   # a state no entry should have, shown as found
    r = dump(zdmfix, fs)
    assert (r.rc, r.err) == (0, "")
    assert r.out == (line(0, 5, 2) + line(2, 6, 3) + line(3, 0, 4) + line(127, 9, 2) + line(128, 7, 2)
                     + line(16383, 12, 7))


def test_dump_passes_over_empty_slots_and_unreadable_pages(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(extents=[4, 0, 9])
    fs.map_page(4, 0, {5: extent_entry(BLKMAP_MAPPED, 10, ALL)})
    fs.map_page(4, 2, {0: extent_entry(BLKMAP_MAPPED, 11, ALL)})
    fs.map_page(9, 0, {0: extent_entry(BLKMAP_MAPPED, 12, ALL)})
    r = dump(zdmfix, fs, env=fs.fault("r", 4 * MIB + EXTENT_PAGE, EXTENT_PAGE))
    assert (r.rc, r.out) == (0, line(5, 10, 2) + "skip extent page 1 of block 4\n" + line(256, 11, 2)
                             + line(16384, 12, 2))


def test_dump_of_an_inode_without_extent_maps_prints_nothing(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(extents=[])
    r = dump(zdmfix, fs)
    assert (r.rc, r.out, r.err) == (0, "", "")


def test_dump_takes_replica_b_when_a_cannot_be_read(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(extents=[4])
    fs.map_page(4, 0, {0: extent_entry(BLKMAP_MAPPED, 5, ALL)})
    a, b = fs.vol.sb.inode_offsets(7)
    fs.vol.write(b + 208, (6).to_bytes(8, "little"))   # B names another map, unchecked
    fs.map_page(6, 0, {1: extent_entry(BLKMAP_MAPPED, 8, ALL)})
    assert dump(zdmfix, fs).out == line(0, 5, 2), "A as it is, whatever B says"
    r = dump(zdmfix, fs, env=fs.fault("r", a, BLOCK))
    assert (r.rc, r.out) == (0, line(1, 8, 2))


def test_a_map_block_out_of_reach_is_skipped_page_by_page(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(extents=[2**60, 4])
    fs.map_page(4, 0, {0: extent_entry(BLKMAP_MAPPED, 5, ALL)})
    r = dump(zdmfix, fs)
    skips = "".join(f"skip extent page {j} of block {2**60}\n" for j in range(128))
    assert (r.rc, r.out) == (0, skips + line(16384, 5, 2))


def put_replicas(fs, a_extents, b_extents, a, b, size=2 * MIB):
    """Inode 7 with replicas that differ: A maps one extent-map block, B another."""
    off_a, off_b = fs.vol.sb.inode_offsets(7)
    for offset, extents, variant in ((off_a, a_extents, a), (off_b, b_extents, b)):
        ext = list(extents) + [0] * (16 - len(extents))
        fs.vol.write(offset, inode_block(Inode(i_no=7, i_state=I_NORMAL, i_uuid=GFID.bytes, i_size=size,
                                               i_extents=ext), variant))
    return off_a, off_b


# A's map names data block 5 at logical block 0; B's names block 8 at logical block 1.
@pytest.mark.parametrize("a, b, unreadable, chosen", [
    ("good", "good", None, "A"),
    ("bad_checksum", "good", None, "B"),
    ("bad_magic", "good", None, "B"),
    ("bad_length", "good", None, "B"),
    ("zero", "good", None, "B"),
    ("bad_checksum", "bad_magic", None, "A"),   # neither passes: A as read
    ("bad_checksum", "good", "B", "A"),         # B cannot be read: A as read
    ("good", "bad_checksum", "A", "B"),         # A cannot be read: B as read
])
def test_the_inode_replica_that_passes_its_check_is_followed(zdmfix, workdir, a, b, unreadable, chosen):
    fs = Fs(workdir)
    off_a, off_b = put_replicas(fs, [4], [6], a, b)
    fs.map_page(4, 0, {0: extent_entry(BLKMAP_MAPPED, 5, ALL)})
    fs.map_page(6, 0, {1: extent_entry(BLKMAP_MAPPED, 8, ALL)})
    env = fs.fault("r", off_a if unreadable == "A" else off_b, BLOCK) if unreadable else None
    before = image_state(fs.vol.path)

    r = dump(zdmfix, fs, env=env)
    assert (r.rc, r.out) == (0, line(0, 5, 2) if chosen == "A" else line(1, 8, 2))

    dst = workdir / "data.bak"
    r = backup(zdmfix, fs, dst, env=env)
    assert (r.rc, r.out) == (0, head() + f"successfully backup to {dst}\n")
    want = Expected(2 * MIB)
    if chosen == "A":
        want.block(0, 5)
    else:
        want.block(1, 8)
    assert dst.read_bytes() == bytes(want.data)
    assert image_state(fs.vol.path) == before


# ---- refusals common to both tasks ---------------------------------------------------------

PROVIDE = "Please provide ino by adding argument: -o ino=<ino>\n"


@pytest.mark.parametrize("option, out", [
    ("", PROVIDE), ("ino", PROVIDE), ("ino=", PROVIDE),
    ("ino=abc", "Invalid ino: abc\n"), ("ino=-1", "Invalid ino: -1\n"),
    ("ino=128", "Invalid ino: 128\n"),        # the inode count: one past the last
    ("ino=0x1000", "Invalid ino: 4096\n"),
    ("ino=-2", "Invalid ino: -2\n"),          # wraps to 2^64 - 2, printed signed
])
@pytest.mark.parametrize("target, action", [("extent", "dump"), ("data", "backup")])
def test_ino_is_required_and_must_name_an_inode(zdmfix, workdir, target, action, option, out):
    fs = Fs(workdir)
    fs.inode(extents=[4])
    dst = workdir / "data.bak"
    r = run(zdmfix, fs, target, action, f"dst={dst}," + option if option else f"dst={dst}")
    assert (r.rc, r.out) == (22, out)
    assert not dst.exists()


@pytest.mark.parametrize("target, action", [("extent", "dump"), ("data", "backup")])
def test_no_superblock_no_inode(zdmfix, workdir, target, action):
    fs = Fs(workdir)
    fs.inode(extents=[4])
    fs.vol.put_super("zero", "bad_checksum")
    dst = workdir / "data.bak"
    r = run(zdmfix, fs, target, action, f"ino=7,dst={dst}")
    assert (r.rc, r.out) == (5, "Load superblock failed, please repair superblock first\n")

    fs.vol.put_super()
    a, b = fs.vol.sb.inode_offsets(7)
    r = run(zdmfix, fs, target, action, f"ino=7,dst={dst}", env={"ZDMFIX_TEST_FAULTS": fault_ranges(
        ("r", a, BLOCK), ("r", b, BLOCK))})
    assert (r.rc, r.out) == (5, "")
    assert f"read metadata at {a} failed: -5(Input/output error)" in r.log
    assert not dst.exists()


# ---- data backup ---------------------------------------------------------------------------

def backup(zdmfix, fs, dst, ino=7, env=None, extra=""):
    return run(zdmfix, fs, "data", "backup", f"ino={ino},dst={dst}" + extra, env)


def head(ino=7):
    return f"Backuping inode {GFID}({ino}) ...... \n"


class Expected:
    """The backup file a person expects: zeros, with pieces placed at the file's offsets."""

    def __init__(self, size):
        self.data = bytearray(size)

    def put(self, offset, data):
        end = offset + len(data)
        if end > len(self.data):
            self.data.extend(bytes(end - len(self.data)))
        self.data[offset:end] = data

    def block(self, iblock, pblock, pieces=range(256)):
        for l in pieces:
            self.put(iblock * MIB + l * BLOCK, piece(pblock, l))


def mixed_map(fs):
    fs.map_page(4, 0, {
        0: extent_entry(BLKMAP_MAPPED, 5, ALL),
        1: extent_entry(BLKMAP_MAPPED, 6, bits(0, 255)),
        2: extent_entry(BLKMAP_DELETED, 7, ALL),
        3: extent_entry(BLKMAP_INIT, 8, ALL),
        4: extent_entry(BLKMAP_MAPPED, 0, bits(9)),
        5: extent_entry(BLKMAP_MAPPED, 9, bytes(32)),
        6: extent_entry(BLKMAP_ERROR, 10, bits(1)),
    })


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_backup_of_a_file_in_use_copies_what_it_maps(zdmfix, workdir, engine):
    fs = Fs(workdir, engine)
    size = 3 * MIB + 100
    fs.inode(size=size, extents=[4])
    mixed_map(fs)
    dst = workdir / "data.bak"
    before = image_state(fs.vol.path)
    r = backup(zdmfix, fs, dst)
    assert (r.rc, r.err) == (0, "")
    assert r.out == head() + f"Invalid block(0), skipped inode offset: {4 * MIB}\n" + \
        f"backup to {dst}, 1 area skipped\n"
    want = Expected(size)
    want.block(0, 5)
    want.block(1, 6, [0, 255])
    assert dst.read_bytes() == bytes(want.data)
    assert image_state(fs.vol.path) == before
    # A whole block is one request; a partly used one goes piece by piece.
    assert f"copy src_off:{5 * MIB}, dst_off:0, size:{MIB}" in r.log
    assert f"copy src_off:{6 * MIB + 255 * BLOCK}, dst_off:{MIB + 255 * BLOCK}, size:4096" in r.log
    assert r.log.count("copy src_off:") == 3
    assert f"gfid:{GFID} iblock:1 state:2 pblock:6" in r.log


@pytest.mark.parametrize("state", [I_FREE, I_UNLINK])
def test_backup_of_a_deleted_file_takes_everything_ever_mapped(zdmfix, workdir, state):
    fs = Fs(workdir)
    fs.inode(state=state, size=MIB, extents=[4])
    mixed_map(fs)
    dst = workdir / "data.bak"
    r = backup(zdmfix, fs, dst)
    assert r.out == head() + f"Invalid block(0), skipped inode offset: {4 * MIB}\n" + \
        f"backup to {dst}, 1 area skipped\n"
    want = Expected(MIB)
    want.block(0, 5)
    want.block(1, 6, [0, 255])
    want.block(2, 7)
    want.block(6, 10, [1])
    assert dst.read_bytes() == bytes(want.data), "copies past i_size lengthen the file"


def test_backup_stops_at_the_first_empty_slot_and_places_data_after_unreadable_pages(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(size=MIB, extents=[4, 0, 9])
    fs.map_page(4, 0, {3: extent_entry(BLKMAP_MAPPED, 5, bits(2))})
    fs.map_page(4, 1, {0: extent_entry(BLKMAP_MAPPED, 6, ALL)})        # unreadable below
    fs.map_page(4, 2, {1: extent_entry(BLKMAP_MAPPED, 7, bits(255))})
    fs.map_page(9, 0, {0: extent_entry(BLKMAP_MAPPED, 8, ALL)})        # after the empty slot
    dst = workdir / "data.bak"
    r = backup(zdmfix, fs, dst, env=fs.fault("r", 4 * MIB + EXTENT_PAGE, EXTENT_PAGE))
    assert (r.rc, r.out) == (0, head() + "skip extent page 1 of block 4\n" + f"backup to {dst}, 1 area skipped\n")
    assert dst.stat().st_size == 258 * MIB, "entry 1 of the third page is logical block 257"
    with open(dst, "rb") as f:
        assert f.read(4 * MIB) == bytes(3 * MIB + 2 * BLOCK) + piece(5, 2) + bytes(MIB - 3 * BLOCK)
        f.seek(257 * MIB)
        assert f.read(MIB - BLOCK) == bytes(MIB - BLOCK)
        assert f.read() == piece(7, 255)
    assert "copy src_off:" + str(8 * MIB) not in r.log


def test_failed_copies_are_skipped_and_the_copy_goes_on(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(size=2 * MIB, extents=[4])
    fs.map_page(4, 0, {0: extent_entry(BLKMAP_MAPPED, 5, ALL), 1: extent_entry(BLKMAP_MAPPED, 6, bits(0, 1, 2)),
                       2: extent_entry(BLKMAP_MAPPED, 2**50, bits(0))})
    dst = workdir / "data.bak"
    env = {"ZDMFIX_TEST_FAULTS": fault_ranges(("r", 5 * MIB + 7 * BLOCK, 1), ("r", 6 * MIB + BLOCK, BLOCK))}
    r = backup(zdmfix, fs, dst, env=env)
    assert (r.rc, r.out) == (0, head() + f"Skipped inode offset: 0\nSkipped inode offset: {MIB + BLOCK}\n"
                             + f"Skipped inode offset: {2 * MIB}\n"
                             + f"backup to {dst}, 3 area skipped\n")
    want = Expected(2 * MIB)
    want.block(1, 6, [0, 2])
    assert dst.read_bytes() == bytes(want.data)
    # A block past the device is a copy that failed, not block 0's "Invalid block".
    assert f"gfid:{GFID} iblock:2 state:2 pblock:0" in r.log


@pytest.mark.parametrize("extents, faults, lines, skipped", [
    # One unreadable page: whatever it maps is missing, and the summary says so.
    ([4], [(4 * MIB + 3 * EXTENT_PAGE, EXTENT_PAGE)], ["skip extent page 3 of block 4"], 1),
    # Two unreadable pages and one failed copy: each is one area.
    ([4], [(4 * MIB + EXTENT_PAGE, EXTENT_PAGE), (4 * MIB + 5 * EXTENT_PAGE, EXTENT_PAGE), (5 * MIB, BLOCK)],
     ["Skipped inode offset: 0", "skip extent page 1 of block 4", "skip extent page 5 of block 4"], 3),
    # A map block beyond any device: each of its pages is one area; the next slot is still copied.
    ([2**60, 4], [], [f"skip extent page {j} of block {2**60}" for j in range(128)], 128),
], ids=["one page", "pages and a copy", "map out of reach"])
def test_unreadable_extent_pages_count_as_skipped_areas(zdmfix, workdir, extents, faults, lines, skipped):
    fs = Fs(workdir)
    fs.inode(size=MIB, extents=extents)
    fs.map_page(4, 0, {0: extent_entry(BLKMAP_MAPPED, 5, ALL)})
    fs.map_page(4, 2, {0: extent_entry(BLKMAP_MAPPED, 6, bits(1))})
    dst = workdir / "data.bak"
    env = {"ZDMFIX_TEST_FAULTS": fault_ranges(*(("r", fs.vol.device_offset(o), n) for o, n in faults))}
    r = backup(zdmfix, fs, dst, env=env)
    assert (r.rc, r.err) == (0, "")
    assert r.out == head() + "".join(f"{x}\n" for x in lines) + f"backup to {dst}, {skipped} area skipped\n"
    first = 0 if extents[0] == 4 else 16384  # logical block of the first entry of map block 4
    copied = (5 * MIB, BLOCK) not in faults
    with open(dst, "rb") as f:  # sparse: the map out of reach puts the data 16 GiB in
        f.seek(first * MIB)
        assert f.read(MIB) == (b"".join(piece(5, l) for l in range(256)) if copied else bytes(MIB))
        f.seek((first + 256) * MIB)
        assert f.read() == bytes(BLOCK) + piece(6, 1)


def test_a_file_without_extent_maps_gives_a_backup_of_zeros(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(size=5000, extents=[])
    dst = workdir / "data.bak"
    r = backup(zdmfix, fs, dst)
    assert (r.rc, r.out) == (0, head() + f"successfully backup to {dst}\n")
    assert dst.read_bytes() == bytes(5000)


def test_an_empty_file_makes_no_backup(zdmfix, workdir):
    fs = Fs(workdir)
    fs.inode(size=0, extents=[4])
    dst = workdir / "data.bak"
    r = backup(zdmfix, fs, dst)
    assert (r.rc, r.out) == (5, "inode 7 is empty, nothing to backup\n")
    assert not dst.exists()


def test_the_backup_frame_refuses_an_existing_file_and_names_its_default(zdmfix, workdir):
    from conftest import BACKUP_DIR
    fs = Fs(workdir)
    fs.inode(size=MIB, extents=[4])
    fs.map_page(4, 0, {0: extent_entry(BLKMAP_MAPPED, 5, ALL)})
    dst = workdir / "data.bak"
    dst.write_bytes(b"older")
    r = backup(zdmfix, fs, dst)
    assert (r.rc, r.out) == (5, f"Target file {dst} already exists, abort\n")
    assert dst.read_bytes() == b"older"
    r = backup(zdmfix, fs, dst, extra=",overwrite")
    assert r.rc == 0 and dst.read_bytes() == b"".join(piece(5, l) for l in range(256))

    r = run(zdmfix, fs, "data", "backup", "ino=7")
    path = r.out.removeprefix(head()).removeprefix("successfully backup to ").rstrip("\n")
    try:
        assert r.rc == 0
        name = str(fs.vol.path).replace("/", "_")
        assert path.startswith(f"{BACKUP_DIR}/zdm_{name}_data_0_") and path.endswith(".bak")
    finally:
        if path.startswith(str(BACKUP_DIR)) and os.path.exists(path):
            os.unlink(path)
