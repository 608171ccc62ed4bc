"""Superblock scan on real images through the asynchronous engines."""

from pathlib import Path

import pytest

from image_state import image_state
from zdmimage import PBLK_OFFSET, SUPER_A, SUPER_B, build_volume, fault_ranges, inode_block, Inode

HEAD = "Scanning zdm superblock ...... \n"


def scan(zdmfix, engine, image, env=None):
    return zdmfix("-i", engine, "-p", image, "-t", "super", "-a", "scan", "-o", "nolock", env=env)


def expected(a, b, result):
    lines = HEAD
    if a != "OK":
        lines += f"entry: super_a, result: {a}, offset: 65536\n"
    if b != "OK":
        lines += f"entry: super_b, result: {b}, offset: 73728\n"
    return lines + f"Scanned zdm superblock rep_A:{a}, rep_B:{b}, result:{result}\n"


CASES = [
    ("good", "good", "OK", "OK", "Good", 0),
    ("good", "bad_magic", "OK", "ERROR_MAGIC", "Bad and needs repair", 1),
    ("bad_length", "good", "ERROR_LENGTH", "OK", "Bad and needs repair", 1),
    ("bad_checksum", "good", "ERROR_CHECKSUM", "OK", "Bad and needs repair", 1),
    ("zero", "bad_checksum", "ERROR_MAGIC", "ERROR_CHECKSUM", "Bad and cannot repair", 2),
    ("bad_length", "bad_magic", "ERROR_LENGTH", "ERROR_MAGIC", "Bad and cannot repair", 2),
]


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
@pytest.mark.parametrize("rep_a, rep_b, status_a, status_b, result, rc", CASES)
def test_scan_verdicts(zdmfix, workdir, engine, rep_a, rep_b, status_a, status_b, result, rc):
    image = workdir / "vol.img"
    build_volume(image, pblk=engine == "pblk", super_a=rep_a, super_b=rep_b, gen_a=3, gen_b=9, full=False)
    before = image_state(image)
    r = scan(zdmfix, engine, image)
    assert (r.rc, r.out, r.err) == (rc, expected(status_a, status_b, result), "")
    assert image_state(image) == before, "a scan writes nothing"
    for line in r.out.splitlines():
        assert line in r.log


def test_bad_replica_is_read_three_times(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, super_b="bad_magic", full=False)
    r = scan(zdmfix, "libaio", image)
    assert r.rc == 1
    assert r.log.count("error magic at 73728: 0x5f4e454b4f52425f (expected:_ZDMSB_)") == 3
    assert "error magic at 65536" not in r.log


def test_length_message_shows_found_and_expected(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, super_b="bad_length", full=False)
    r = scan(zdmfix, "libaio", image)
    assert "error length at 73728: fd0 (expected:1d0)" in r.log


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_unreadable_replica_ends_the_tries_at_once(zdmfix, workdir, engine):
    image = workdir / "vol.img"
    vol = build_volume(image, pblk=engine == "pblk", full=False)
    faults = fault_ranges(("r", vol.device_offset(SUPER_A), 4096))
    r = scan(zdmfix, engine, image, env={"ZDMFIX_TEST_FAULTS": faults})
    assert (r.rc, r.out) == (1, expected("ERROR_IO", "OK", "Bad and needs repair"))
    assert r.log.count("read metadata at 65536 failed: -5(Input/output error)") == 1


def test_replica_past_the_end_of_the_device(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image, super_a="bad_checksum", full=False)
    vol.truncate(SUPER_B)
    r = scan(zdmfix, "libaio", image)
    assert (r.rc, r.out) == (2, expected("ERROR_CHECKSUM", "ERROR_IO", "Bad and cannot repair"))


@pytest.mark.parametrize("offset", [0, 7, 44, 47, 48, 300, 4095])
def test_any_changed_byte_outside_magic_and_length_breaks_the_checksum(zdmfix, workdir, offset):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    block = bytearray(vol.read(SUPER_B, 4096))
    block[offset] ^= 0x40
    vol.write(SUPER_B, bytes(block))
    r = scan(zdmfix, "libaio", image)
    assert (r.rc, r.out) == (1, expected("OK", "ERROR_CHECKSUM", "Bad and needs repair"))


def test_inode_block_at_a_superblock_position(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    vol.write(SUPER_A, inode_block(Inode(i_no=0)))
    r = scan(zdmfix, "libaio", image)
    assert (r.rc, r.out) == (1, expected("ERROR_MAGIC", "OK", "Bad and needs repair"))


def test_pblk_volume_seen_without_the_offset(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, pblk=True, full=False)
    assert Path(image).stat().st_size > PBLK_OFFSET
    r = scan(zdmfix, "libaio", image)
    assert (r.rc, r.out) == (2, expected("ERROR_MAGIC", "ERROR_MAGIC", "Bad and cannot repair"))
