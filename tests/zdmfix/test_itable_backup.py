"""Inode table backup: the file mirrors the table, unreadable replicas are skipped."""

import re

import pytest

from conftest import BACKUP_DIR
from image_state import image_state
from itable_kit import ITABLE, damaged_volume, itable, rep_a, rep_b
from zdmimage import Inode, Superblock, Volume, build_volume, fault_ranges, inode_block

OPEN = "Backuping zdm itable ...... \n"


def expected_file(vol, skipped=()):
    """Every replica's first 4096 bytes at its own offset from the table's start, zeros elsewhere."""
    size = vol.sb.s_inode_size
    data = bytearray(2 * size * vol.sb.inode_count)
    for ino in range(vol.sb.inode_count):
        for off in (rep_a(ino, size), rep_b(ino, size)):
            if off not in skipped:
                data[off - ITABLE:off - ITABLE + 4096] = vol.read(off, 4096)
    return bytes(data)


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_backup_mirrors_the_table_as_it_is(zdmfix, workdir, engine):
    image = workdir / "vol.img"
    vol = damaged_volume(image, {3: ("bad_magic", "good"), 9: ("zero", "bad_checksum")}, pblk=engine == "pblk")
    dst = workdir / "itable.bak"
    before = image_state(image)
    r = itable(zdmfix, image, "backup", f"dst={dst}", engine=engine)
    assert (r.rc, r.out, r.err) == (0, OPEN + f"successfully backup to {dst}\n", "")
    assert dst.read_bytes() == expected_file(vol)
    assert len(dst.read_bytes()) == 128 * 2 * 4096
    assert image_state(image) == before
    assert r.log.count("copy src_off:") == 256


def test_larger_inode_slots_keep_their_offsets(zdmfix, workdir):
    """With 16 KiB slots only each replica's first block is copied; the rest of a slot stays zero."""
    image = workdir / "vol.img"
    vol = Volume(image, sb=Superblock(s_inode_size=16384, s_inode_per_group=16, s_inode_active_group=2))
    vol.put_super()
    for ino in range(32):
        vol.put_inode(Inode(i_no=ino, i_size=ino * 1000))
        vol.write(rep_a(ino, 16384) + 4096, b"\xee" * 4096)  # slot bytes past the inode block
    dst = workdir / "itable.bak"
    r = itable(zdmfix, image, "backup", f"dst={dst}")
    assert (r.rc, r.out) == (0, OPEN + f"successfully backup to {dst}\n")
    data = dst.read_bytes()
    assert data == expected_file(vol)
    assert len(data) == 32 * 2 * 16384
    assert all(data[rel + 4096:rel + 16384] == bytes(12288) for rel in range(0, len(data), 16384))
    assert data[2 * 5 * 16384 + 16384:][:4096] == inode_block(Inode(i_no=5, i_size=5000))


@pytest.mark.parametrize("faults, lines, skipped", [
    ([("r", rep_a(3), 4096)], [f"Skipped ino:3 rep_A at offset:{rep_a(3)}, size: 4096"], [rep_a(3)]),
    ([("r", rep_b(127), 4096)], [f"Skipped ino:127 rep_B at offset:{rep_b(127)}, size: 4096"], [rep_b(127)]),
    ([("r", rep_b(4), 8192)], [f"Skipped ino:4 rep_B at offset:{rep_b(4)}, size: 4096",
                               f"Skipped ino:5 rep_A at offset:{rep_a(5)}, size: 4096"], [rep_b(4), rep_a(5)]),
])
def test_unreadable_replicas_are_skipped(zdmfix, workdir, faults, lines, skipped):
    image = workdir / "vol.img"
    vol = build_volume(image)
    dst = workdir / "itable.bak"
    r = itable(zdmfix, image, "backup", f"dst={dst}", env={"ZDMFIX_TEST_FAULTS": fault_ranges(*faults)})
    assert (r.rc, r.out) == (0, OPEN + "".join(l + "\n" for l in lines)
                             + f"backup to {dst}, {len(skipped)} area skipped\n")
    assert dst.read_bytes() == expected_file(vol, skipped)


def test_default_name_and_existing_file(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image)
    r = itable(zdmfix, image, "backup")
    m = re.fullmatch(OPEN + r"successfully backup to (\S+)\n", r.out)
    assert r.rc == 0 and m, r.out
    made = m.group(1)
    flat = str(image).replace("/", "_")
    assert re.fullmatch(re.escape(f"{BACKUP_DIR}/zdm_{flat}_itable_0_") + r"\d{4}(-\d\d){5}\.bak", made)
    try:
        assert open(made, "rb").read() == expected_file(vol)
    finally:
        import os
        os.unlink(made)

    dst = workdir / "itable.bak"
    dst.write_bytes(b"keep")
    r = itable(zdmfix, image, "backup", f"dst={dst}")
    assert (r.rc, r.out) == (5, f"Target file {dst} already exists, abort\n")
    assert dst.read_bytes() == b"keep"
    r = itable(zdmfix, image, "backup", f"dst={dst},overwrite")
    assert (r.rc, dst.read_bytes()) == (0, expected_file(vol))


def test_ino_is_not_read(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image)
    dst = workdir / "itable.bak"
    r = itable(zdmfix, image, "backup", f"ino=abc,dst={dst}")
    assert (r.rc, r.out) == (0, OPEN + f"successfully backup to {dst}\n")
