"""Superblock repair: copy of the good replica, rebuild from a JSON file, and the refusals."""

import json
import struct

import pytest

from image_state import image_state, volume_state
from zdmimage import MIB, SUPER_A, SUPER_B, Superblock, build_volume, fault_ranges, superblock_block

HEAD = "Scanning zdm superblock ...... \n"
COPYING = "Repairing zdm superblock ...... \n"


def run(zdmfix, image, options="", action="repair", engine="libaio", env=None):
    opts = "nolock" + ("," + options if options else "")
    return zdmfix("-i", engine, "-p", image, "-t", "super", "-a", action, "-o", opts, env=env)


def replicas(vol):
    return vol.read(SUPER_A, 4096), vol.read(SUPER_B, 4096)


def outside_replicas(vol):
    return volume_state(vol, [(SUPER_A, 4096), (SUPER_B, 4096)])


def fields_of(block):
    """The superblock's head and numbers as stored."""
    head = struct.unpack_from("<Q8sQQQI", block)
    numbers = struct.unpack_from("<19Q", block, 64)
    return head, block[48:64], numbers


# ---- copy of the good replica --------------------------------------------------------------

@pytest.mark.parametrize("engine", ["libaio", "pblk"])
@pytest.mark.parametrize("rep_a, rep_b", [
    ("bad_checksum", "good"), ("zero", "good"), ("good", "bad_magic"), ("good", "bad_length"),
])
def test_copy_repairs_only_the_bad_replica(zdmfix, workdir, engine, rep_a, rep_b):
    image = workdir / "vol.img"
    vol = build_volume(image, pblk=engine == "pblk", super_a=rep_a, super_b=rep_b, gen_a=3, gen_b=5)
    a, b = replicas(vol)
    rest = outside_replicas(vol)
    r = run(zdmfix, image, engine=engine)
    assert (r.rc, r.out, r.err) == (0, COPYING + "Done\n", "")
    good = b if rep_a != "good" else a
    assert replicas(vol) == (good, good), "the bad replica is now the good one, byte for byte"
    assert outside_replicas(vol) == rest, "nothing else changed"
    src, dst = (SUPER_B, SUPER_A) if rep_a != "good" else (SUPER_A, SUPER_B)
    assert f"copy 4096 from {src} to {dst}" in r.log
    assert run(zdmfix, image, action="scan", engine=engine).rc == 0


def test_good_superblock_needs_nothing_and_reads_no_file(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    before = image_state(image)
    src = workdir / "super.json"
    src.write_text("{}")
    r = run(zdmfix, image, f"src={src}")
    assert (r.rc, r.out) == (0, "Superblock is good and needs no repairment\n")
    assert image_state(image) == before
    assert "file loaded" not in r.log


def test_both_bad_without_a_source(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, super_a="bad_magic", super_b="zero", full=False)
    before = image_state(image)
    r = run(zdmfix, image)
    assert (r.rc, r.out) == (5, "Superblock is impossible to repair, god bless you\n")
    assert image_state(image) == before


def test_failed_copy(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, super_a="bad_checksum", full=False)
    r = run(zdmfix, image, env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", SUPER_A, 4096))})
    assert (r.rc, r.out) == (5, COPYING + "Failed\n")
    assert "write metadata at 65536 failed: -5(Input/output error)" in r.log


@pytest.mark.parametrize("value", [
    "abc", "12x", "-1", "0", "2147483648", "0x80000000", "4294967297", "-2",
    "1;touch${IFS}smuggled", "$(touch${IFS}smuggled)", "`touch smuggled`", "1|touch smuggled",
])
def test_invalid_pid_is_refused_before_anything_is_read(zdmfix, workdir, value):
    image = workdir / "vol.img"
    build_volume(image, super_a="bad_checksum", full=False)
    before = image_state(image)
    r = run(zdmfix, image, f"pid={value}")
    assert (r.rc, r.out) == (22, f"Invalid pid: {value}\n")
    assert image_state(image) == before
    assert "read metadata" not in r.log and "copy 4096" not in r.log
    assert not (workdir / "smuggled").exists()


# ---- rebuild from a JSON file --------------------------------------------------------------

def dump_as_json(zdmfix, image, engine="libaio"):
    """The JSON file a person would write from the dump: every "name: value" row as a string."""
    r = run(zdmfix, image, action="dump", engine=engine)
    assert r.rc == 0
    values = {}
    for line in r.out.splitlines():
        if line.startswith("["):
            continue
        name, value = line.split(":", 1)
        values[name] = value.strip()
    values["checksum"] = "0x" + values["checksum"]  # the dump shows it in hexadecimal digits
    return values


def src_lines(src, ok=True):
    return f"Repairing superblock by src:{src} ......\nrepair superblock by src:{src} {'done' if ok else 'failed'}\n"


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_round_trip_through_a_json_file(zdmfix, workdir, engine):
    image = workdir / "vol.img"
    vol = build_volume(image, pblk=engine == "pblk", gen_a=6, gen_b=6)
    original = vol.read(SUPER_A, 4096)
    src = workdir / "super.json"
    src.write_text(json.dumps(dump_as_json(zdmfix, image, engine)))
    vol.put_super("bad_magic", "bad_checksum")
    rest = outside_replicas(vol)

    r = run(zdmfix, image, f"src={src}", engine=engine)
    assert (r.rc, r.out) == (0, src_lines(src))
    assert replicas(vol) == (original, original), "both replicas are rebuilt exactly"
    assert outside_replicas(vol) == rest
    assert f"file loaded from {src}" in r.log
    assert "checksum not matched" not in r.log
    scan = run(zdmfix, image, action="scan", engine=engine)
    assert (scan.rc, scan.out.splitlines()[-1]) == (0, "Scanned zdm superblock rep_A:OK, rep_B:OK, result:Good")


def test_rebuild_rewrites_the_good_replica_too(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image, super_b="bad_length", full=False)
    values = dump_as_json(zdmfix, image)
    values["generation"] = "77"
    src = workdir / "super.json"
    src.write_text(json.dumps(values))
    r = run(zdmfix, image, f"src={src}")
    assert r.rc == 0
    a, b = replicas(vol)
    assert a == b and fields_of(a)[0][3] == 77


def test_value_forms(zdmfix, workdir):
    """Numbers in automatic base with the rest ignored; names in any letter case; a wrong
    checksum only warns; nanoseconds are decimal digits. The volume is made to fit the device,
    which the rebuilt superblock must pass as a replica read from it does."""
    image = workdir / "vol.img"
    vol = build_volume(image, super_a="zero", super_b="zero", full=False)
    vol.truncate(12 * MIB)
    values = dump_as_json(zdmfix, build_volume(workdir / "ref.img", full=False).path)
    values.update({"checksum": "0x1", "s_state": "0x1d0", "s_block_size": "010", "s_blocks_count": "12abc",
                   "s_crash_count": "abc", "s_inode_max_group": "-2", "s_fsck_interval": "  42",
                   "s_ts_modify": "2023-12-21 10:20:30.5", "s_ts_fsck": "2023-12-21 10:20:30.050000000",
                   "s_ts_format": "2023-12-21 10:20:30.08"})
    values["S_CRASH_LIMIT"] = values.pop("s_crash_limit")
    src = workdir / "super.json"
    src.write_text(json.dumps(values))
    r = run(zdmfix, image, f"src={src}")
    assert (r.rc, r.out) == (0, src_lines(src))
    a, b = replicas(vol)
    assert a == b
    _, _, n = fields_of(a)
    assert (n[0], n[1], n[2], n[17], n[12]) == (464, 8, 12, 0, 2**64 - 2)
    base = 1_703_154_030 * 10**9
    assert (n[13], n[14], n[15]) == (base + 5, base + 50_000_000, base + 8)
    assert (n[16], n[18]) == (42, 3)
    assert "checksum not matched: " in r.log and ", expected: 1" in r.log


def test_local_time_follows_the_dates_own_daylight_saving(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image, super_a="zero", super_b="zero", full=False)
    values = dump_as_json(zdmfix, build_volume(workdir / "ref.img", full=False).path)
    values.update({"s_ts_modify": "2023-07-01 12:00:00.000000001",   # CEST, UTC+2
                   "s_ts_fsck": "2023-01-01 12:00:00.000000002"})    # CET, UTC+1
    src = workdir / "super.json"
    src.write_text(json.dumps(values))
    r = run(zdmfix, image, f"src={src}", env={"TZ": "Europe/Berlin"})
    assert r.rc == 0, r.out
    _, _, n = fields_of(vol.read(SUPER_A, 4096))
    assert n[13] == 1_688_205_600 * 10**9 + 1
    assert n[14] == 1_672_570_800 * 10**9 + 2


def with_values(**changes):
    def edit(values):
        for k, v in changes.items():
            if v is None:
                values.pop(k)
            else:
                values[k] = v
        return json.dumps(values)
    return edit


@pytest.mark.parametrize("make, log_line", [
    (with_values(length="465"), "error length at 0: 1d1 (expected:1d0)"),
    (with_values(version="2"), "invalid version 2"),
    (with_values(s_crash_limit=None), "s_crash_limit not found"),
    (with_values(checksum=None), "checksum not found"),
    (with_values(s_blocks_count="-1"), "invalid s_blocks_count -1"),
    (with_values(s_uuid="not-a-uuid"), "invalid s_uuid not-a-uuid"),
    (with_values(s_ts_fsck="2023-12-21 10:20:30"), "invalid s_ts_fsck 2023-12-21 10:20:30"),
    (with_values(s_ts_fsck="2023-12-21 10:20:30."), "invalid s_ts_fsck 2023-12-21 10:20:30."),
    (with_values(s_ts_fsck="2023-12-21 10:20:30.1000000000"), "invalid s_ts_fsck 2023-12-21 10:20:30.1000000000"),
    (with_values(s_ts_fsck="2023-12-21 10:20:30.0x10"), "invalid s_ts_fsck 2023-12-21 10:20:30.0x10"),
    (with_values(s_ts_fsck="2023-12-21 10:20:30.-1"), "invalid s_ts_fsck 2023-12-21 10:20:30.-1"),
    (with_values(s_ts_fsck="2023-12-21 10:20:30.5 "), "invalid s_ts_fsck 2023-12-21 10:20:30.5 "),
    (with_values(s_ts_fsck="21.12.2023 10:20:30.5"), "invalid s_ts_fsck 21.12.2023 10:20:30.5"),
    (with_values(s_state=5), "invalid s_state 5 (not a string)"),
    (lambda values: json.dumps(values)[:-1], "cJSON_Parse failed, buf:"),
    (lambda values: "", "file size of"),
], ids=lambda v: "" if callable(v) else v.split()[0])
def test_bad_json_writes_nothing(zdmfix, workdir, make, log_line):
    image = workdir / "vol.img"
    build_volume(image, super_a="bad_checksum", full=False)
    values = dump_as_json(zdmfix, image)
    before = image_state(image)
    src = workdir / "super.json"
    src.write_text(make(values))
    r = run(zdmfix, image, f"src={src}")
    assert (r.rc, r.out) == (5, src_lines(src, ok=False))
    assert image_state(image) == before
    assert log_line in r.log


def test_missing_json_file(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, super_a="zero", full=False)
    src = workdir / "none.json"
    r = run(zdmfix, image, f"src={src}")
    assert (r.rc, r.out) == (5, src_lines(src, ok=False))
    assert f"open file {src} failed: No such file or directory" in r.log


@pytest.mark.parametrize("kind, offset", [("w", SUPER_A), ("r", SUPER_A), ("w", SUPER_B)])
def test_each_replica_is_written_and_read_back(zdmfix, workdir, kind, offset):
    """A failed write or a replica that does not read back fails the repair, and the other
    replica is still written."""
    image = workdir / "vol.img"
    vol = build_volume(image, gen_a=2, gen_b=2, full=False)
    good = vol.read(SUPER_A, 4096)
    src = workdir / "super.json"
    src.write_text(json.dumps(dump_as_json(zdmfix, image)))
    vol.put_super("zero", "zero")
    r = run(zdmfix, image, f"src={src}", env={"ZDMFIX_TEST_FAULTS": fault_ranges((kind, offset, 4096))})
    assert (r.rc, r.out) == (5, src_lines(src, ok=False))
    other = SUPER_B if offset == SUPER_A else SUPER_A
    assert vol.read(other, 4096) == good
    if kind == "r":
        assert vol.read(offset, 4096) == good, "written, but could not be read back"
    else:
        assert vol.read(offset, 4096) == bytes(4096)


def test_src_comes_before_pid(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    good = vol.read(SUPER_A, 4096)
    src = workdir / "super.json"
    src.write_text(json.dumps(dump_as_json(zdmfix, image)))
    vol.put_super("zero", "good")
    r = run(zdmfix, image, f"pid=1,src={src}")
    assert (r.rc, r.out) == (0, src_lines(src))
    assert replicas(vol) == (good, good)
