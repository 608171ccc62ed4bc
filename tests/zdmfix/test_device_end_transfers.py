"""Transfers made from block numbers that a damaged map may point past the device's end: each
transfer is bounded on its own (a page, a piece), so that what lies on the device is still
read, copied and judged, and only what lies past its end is lost. The data backup reports such
a piece as a failed copy; the whole-metadata scan reports such an extent-map page unreadable."""

import pytest

from data_kit import ALL, GFID, data_block, piece
from image_state import image_state
from zdmimage import (BLKMAP_MAPPED, BLOCK, EXTENT_PAGE, I_NORMAL, MIB, Inode, Superblock, Volume, extent_entry,
                      extent_page)


def bits(*numbers):
    out = bytearray(32)
    for n in numbers:
        out[n // 8] |= 1 << (n % 8)
    return bytes(out)


class ShortDevice:
    """A volume of 23 blocks whose device ends `tail` bytes into block 23, and an inode 7 whose
    map names data blocks at and past that end (as a damaged map may)."""

    def __init__(self, workdir, tail, engine="libaio"):
        self.engine = engine
        self.vol = Volume(workdir / "vol.img", sb=Superblock(s_blocks_count=23), pblk=engine == "pblk")
        self.vol.put_super()
        self.vol.put_itable()
        self.vol.put_zmap()
        for block in (5, 23):
            self.vol.write(block * MIB, data_block(block))
        self.vol.truncate(23 * MIB + tail)
        self.vol.write(4 * MIB, extent_page() * 128)

    def inode(self, extents, size=4 * MIB):
        ext = list(extents) + [0] * (16 - len(extents))
        self.vol.put_inode(Inode(i_no=7, i_state=I_NORMAL, i_uuid=GFID.bytes, i_size=size, i_extents=ext))

    def backup(self, zdmfix, dst):
        return zdmfix("-i", self.engine, "-p", self.vol.path, "-t", "data", "-a", "backup", "-o",
                      f"nolock,ino=7,dst={dst}")


HEAD = f"Backuping inode {GFID}(7) ...... \n"


@pytest.mark.parametrize("tail", [64 * BLOCK, 64 * BLOCK + 100])
@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_data_pages_on_the_device_are_copied_and_only_those_past_its_end_skipped(zdmfix, workdir, tail, engine):
    dev = ShortDevice(workdir, tail, engine)
    dev.inode([4])
    dev.vol.put_extent_page(4, 0, extent_page({
        0: extent_entry(BLKMAP_MAPPED, 23, ALL),                   # cut by the end after 64 pieces
        1: extent_entry(BLKMAP_MAPPED, 23, bits(0, 63, 64, 255)),  # two pieces on it, two past it
        2: extent_entry(BLKMAP_MAPPED, 24, ALL),                   # wholly past the end
        3: extent_entry(BLKMAP_MAPPED, 0, bits(1)),                # block 0 is never file data
        4: extent_entry(BLKMAP_MAPPED, 5, ALL),                    # after all that, still copied
    }))
    before = image_state(dev.vol.path)
    dst = workdir / "data.bak"
    r = dev.backup(zdmfix, dst)
    skipped = [64 * BLOCK, MIB + 64 * BLOCK, MIB + 255 * BLOCK, 2 * MIB]
    assert (r.rc, r.err) == (0, "")
    assert r.out == (HEAD + "".join(f"Skipped inode offset: {o}\n" for o in skipped)
                     + f"Invalid block(0), skipped inode offset: {3 * MIB}\n" + f"backup to {dst}, 5 area skipped\n")
    want = bytearray(5 * MIB)
    want[0:64 * BLOCK] = data_block(23, range(64))
    want[MIB:MIB + BLOCK] = piece(23, 0)
    want[MIB + 63 * BLOCK:MIB + 64 * BLOCK] = piece(23, 63)
    want[4 * MIB:5 * MIB] = data_block(5)
    assert dst.read_bytes() == bytes(want)
    assert image_state(dev.vol.path) == before
    for iblock, pblock in ((0, 23), (1, 23), (2, 24), (4, 5)):
        assert f"gfid:{GFID} iblock:{iblock} state:2 pblock:{pblock}" in r.log
    assert "read metadata" not in r.log, "nothing is read past the device's end"


@pytest.mark.parametrize("tail", [64 * EXTENT_PAGE, 64 * EXTENT_PAGE + BLOCK])  # page 64 half there: unreadable
def test_extent_map_pages_on_the_device_are_judged_and_only_those_past_its_end_fail(zdmfix, workdir, tail):
    dev = ShortDevice(workdir, tail)
    # The map block straddles the end: 64 whole pages on the device, one entry of page 5 broken.
    page5 = bytearray(extent_page())
    page5[9 * 64 + 8] ^= 1
    dev.vol.put_extent_page(23, 5, bytes(page5))
    for j in range(64):
        if j != 5:
            dev.vol.put_extent_page(23, j, extent_page())
    dev.inode([23])
    before = image_state(dev.vol.path)
    r = zdmfix("-i", "libaio", "-p", dev.vol.path, "-t", "metadata", "-a", "scan", "-o", "nolock")
    gfid = str(GFID)
    bad = f"entry: inode_extent 7, result: ERROR_CHECKSUM, offset: {23 * MIB + 5 * EXTENT_PAGE + 9 * 64}, iblock 649\n"
    io = "".join(f"entry: inode_extent 7, gfid:{gfid}, result: ERROR_IO, offset: {23 * MIB + j * EXTENT_PAGE}, "
                 f"iblock: {j * 128}\n" for j in range(64, 128))
    summary = f"Scanned zdm extent, ino 7 ({gfid}) with {1 + 64 * 128} brocken extent map of 262144 iblock\n"
    assert r.rc == 1
    assert r.out.endswith("Scanning zdm itable ...... \n" + bad * 3 + io + summary + "Scanned zdm itable all good\n")
    assert r.out.count("ERROR_IO") == 64
    assert "pages 64-127 lie past the end of the device" in r.log
    assert "read metadata" not in r.log, "nothing is read past the device's end"
    assert image_state(dev.vol.path) == before
