"""Superblock dump: the loaded superblock printed row by row, or the load's failure."""

import struct
import time
import uuid

import pytest

from zdmimage import SUPER_A, SUPER_B, Superblock, build_volume, fault_ranges


def ts(ns):
    sec, nsec = divmod(ns, 1_000_000_000)
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(sec)) + f".{nsec:09d}"


def expected_dump(sb, block):
    checksum, magic, version, generation, length, type_ = struct.unpack_from("<Q8sQQQI", block)
    rows = [("magic", magic.rstrip(b"\0").decode()), ("generation", generation), ("length", length),
            ("type", type_), ("version", version), ("checksum", f"{checksum:x}")]
    data = [("s_uuid", str(uuid.UUID(bytes=sb.s_uuid)))]
    for name in ("s_state", "s_block_size", "s_blocks_count", "s_first_inode_block", "s_inode_blocks",
                 "s_first_bitmap_block", "s_bitmap_blocks", "s_first_data_block", "s_inode_size",
                 "s_inode_max_count", "s_inode_active_group", "s_inode_per_group", "s_inode_max_group"):
        data.append((name, getattr(sb, name)))
    for name in ("s_ts_format", "s_ts_fsck", "s_ts_modify"):
        data.append((name, ts(getattr(sb, name))))
    for name in ("s_fsck_interval", "s_crash_count", "s_crash_limit"):
        data.append((name, getattr(sb, name)))
    # Every value starts in column 22.
    line = lambda name, value: f"{name + ':':<21}{value}\n"
    return ("[====================head=====================\n"
            + "".join(line(n, v) for n, v in rows)
            + "[====================data=====================\n"
            + "".join(line(n, v) for n, v in data)
            + "[====================end=====================\n")


def dump(zdmfix, engine, image, env=None):
    return zdmfix("-i", engine, "-p", image, "-t", "super", "-a", "dump", "-o", "nolock", env=env)


ODD = Superblock(s_uuid=uuid.UUID("00112233-4455-6677-8899-aabbccddeeff").bytes, s_state=0xFFFFFFFFFFFFFFFE,
                 s_ts_modify=5, s_ts_fsck=0, s_ts_format=1_703_154_030_050_000_000, s_crash_count=7)


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
@pytest.mark.parametrize("sb, rep_a, rep_b, gen_a, gen_b, shown", [
    (Superblock(), "good", "good", 1, 1, SUPER_A),
    (ODD, "good", "good", 4, 9, SUPER_B),             # the higher generation is shown
    (Superblock(), "bad_checksum", "good", 8, 2, SUPER_B),
    (Superblock(), "good", "zero", 3, 1, SUPER_A),
])
def test_dump_prints_the_loaded_superblock(zdmfix, workdir, engine, sb, rep_a, rep_b, gen_a, gen_b, shown):
    image = workdir / "vol.img"
    vol = build_volume(image, pblk=engine == "pblk", sb=sb, super_a=rep_a, super_b=rep_b, gen_a=gen_a,
                       gen_b=gen_b, full=False)
    r = dump(zdmfix, engine, image)
    assert (r.rc, r.err) == (0, "")
    assert r.out == expected_dump(sb, vol.read(shown, 4096))
    for line in r.out.splitlines():
        assert line in r.log


@pytest.mark.parametrize("rep_a, rep_b, truncate, rc", [
    ("bad_magic", "bad_length", None, 117),  # EUCLEAN: read, but nothing valid
    ("zero", "zero", None, 117),
    ("good", "good", 0x10000, 5),            # EIO: neither replica can be read
])
def test_dump_without_a_loadable_superblock(zdmfix, workdir, rep_a, rep_b, truncate, rc):
    image = workdir / "vol.img"
    vol = build_volume(image, super_a=rep_a, super_b=rep_b, full=False)
    if truncate is not None:
        vol.truncate(truncate)
    r = dump(zdmfix, "libaio", image)
    assert (r.rc, r.out) == (rc, "Load superblock failed, please repair superblock first\n")


def test_dump_with_both_replicas_unreadable_by_fault(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    r = dump(zdmfix, "libaio", image, env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", SUPER_A, 0x3000))})
    assert (r.rc, r.out) == (5, "Load superblock failed, please repair superblock first\n")
