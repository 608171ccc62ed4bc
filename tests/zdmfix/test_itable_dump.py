"""Inode dump: every row of one inode, replica A as it is, B only when A cannot be read."""

import uuid

import pytest

from image_state import image_state
from itable_kit import damaged_volume, gfid_bytes, itable, rep_a, rep_b
from zdm_dbg_stub import local_time_text
from zdmimage import Inode, build_volume, fault_ranges, inode_block, xxh64

EXTENTS = [5, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1 << 40, 0, 0, 77]


def expected_dump(inode, generation=1, magic="_ZDMINO_", checksum=None):
    block = inode_block(inode, generation=generation)
    checksum = xxh64(block[8:]) if checksum is None else checksum
    rows = [
        "[====================head=====================",
        f"magic:               {magic}",
        f"generation:          {generation}",
        "length:              464",
        "type:                2",
        "version:             1",
        f"checksum:            {checksum}",
        "[====================data=====================",
        f"i_uuid:              {uuid.UUID(bytes=inode.i_uuid)}",
    ]
    for name in ("i_uid", "i_type", "i_state", "i_size", "i_no", "i_mode", "i_gid", "i_blocks", "i_flags",
                 "lba_start", "lba_len"):
        rows.append(f"{name + ':':<21}{getattr(inode, name)}")
    rows += [f"i_extents[{k}]:        {v}" for k, v in enumerate(inode.i_extents) if v]
    for name in ("i_atime", "i_mtime", "i_ctime", "i_dtime", "i_ntime"):
        rows.append(f"{name + ':':<21}{local_time_text(getattr(inode, name))}")
    rows.append("[====================end=====================")
    return "".join(r + "\n" for r in rows)


def rich_inode(ino):
    return Inode(i_no=ino, i_state=2, i_uuid=gfid_bytes(ino), i_uid=1001, i_gid=1002, i_size=123456789,
                 i_blocks=42, i_flags=0x80, lba_start=17, lba_len=3, i_dtime=1_712_345_678_999_999_999,
                 i_extents=EXTENTS)


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_every_row(zdmfix, workdir, engine):
    image = workdir / "vol.img"
    vol = build_volume(image, pblk=engine == "pblk")
    inode = rich_inode(42)
    vol.put_inode(inode, gen_a=6, gen_b=6)
    r = itable(zdmfix, image, "dump", "ino=42", engine=engine)
    assert (r.rc, r.err) == (0, "")
    assert r.out == expected_dump(inode, generation=6)
    assert r.out.splitlines()[22] == "i_extents[12]:        1099511627776", "two-digit index, one column later"
    assert "i_extents[1]" not in r.out, "empty slots print nothing"


def test_garbage_in_a_is_shown_as_it_is(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image)
    inode = rich_inode(7)
    vol.put_inode(inode, a="bad_magic", b="good", gen_b=9)
    r = itable(zdmfix, image, "dump", "ino=7")
    bad = inode_block(inode, "bad_magic")
    assert (r.rc, r.out) == (0, expected_dump(inode, magic="_BROKEN_", checksum=int.from_bytes(bad[:8], "little")))


def test_zeroed_a_shows_zeros(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image)
    vol.write(rep_a(7), bytes(4096))
    r = itable(zdmfix, image, "dump", "ino=7")
    assert r.rc == 0
    assert "magic:               \n" in r.out and "i_no:                0\n" in r.out


def test_unreadable_a_shows_b(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image)
    inode = rich_inode(7)
    vol.put_inode(inode, gen_a=3, gen_b=4)
    r = itable(zdmfix, image, "dump", "ino=7", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", rep_a(7), 4096))})
    assert (r.rc, r.out) == (0, expected_dump(inode, generation=4))
    assert f"read metadata at {rep_a(7)} failed: -5(Input/output error)" in r.log


def test_both_unreadable(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image)
    r = itable(zdmfix, image, "dump", "ino=7", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", rep_a(7), 8192))})
    assert (r.rc, r.out) == (5, "")
    assert f"read metadata at {rep_b(7)} failed: -5(Input/output error)" in r.log


@pytest.mark.parametrize("action", ["dump", "reset"])
@pytest.mark.parametrize("option, out", [
    ("", "Please provide ino by adding argument: -o ino=<ino>\n"),
    ("ino", "Please provide ino by adding argument: -o ino=<ino>\n"),
    ("ino=", "Please provide ino by adding argument: -o ino=<ino>\n"),
    ("ino=abc", "Invalid ino: abc\n"),
    ("ino=128", "Invalid ino: 128\n"),
    ("ino=0x80", "Invalid ino: 128\n"),
    ("ino=999999", "Invalid ino: 999999\n"),
    ("ino=-2", "Invalid ino: -2\n"),
])
def test_ino_is_required_and_checked(zdmfix, workdir, action, option, out):
    image = workdir / "vol.img"
    damaged_volume(image, {3: ("good", "good")})
    before = image_state(image)
    r = itable(zdmfix, image, action, option)
    assert (r.rc, r.out) == (22, out)
    assert image_state(image) == before
