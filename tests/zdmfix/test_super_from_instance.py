"""Superblock rebuild from a running instance, through the stand-in for its debug tool."""

import hashlib

import pytest

from image_state import image_state
from zdm_dbg_stub import super_info_text
from zdmimage import SUPER_A, SUPER_B, Superblock, build_volume, fault_ranges, superblock_block

PID = 4242


def run(zdmfix, image, options, env):
    return zdmfix("-i", "libaio", "-p", image, "-t", "super", "-a", "repair", "-o", "nolock," + options, env=env)


def lines(ok, *middle):
    return (f"Repairing superblock by pid:{PID} ......\n" + "".join(m + "\n" for m in middle)
            + f"repair superblock by pid:{PID} {'done' if ok else 'failed'}\n")


def served(workdir, dbg, rep_a="bad_magic", rep_b="zero", generation=5, **info):
    """A volume whose superblock UUID is the digest of its path, and an instance serving it."""
    image = workdir / "vol.img"
    sb = Superblock(s_uuid=hashlib.md5(str(image).encode()).digest(), s_crash_count=2)
    vol = build_volume(image, sb=sb, super_a=rep_a, super_b=rep_b, full=False)
    dbg.answer("pid", str(PID))
    dbg.answer("super_info", super_info_text(sb, generation=generation, **info))
    return image, vol, sb


SUPER_INFO = ["-p", str(PID), "-c", "super info"]


def test_rebuild_from_the_instance(zdmfix, workdir, dbg):
    image, vol, sb = served(workdir, dbg)
    r = run(zdmfix, image, f"pid={PID}", dbg.env)
    assert (r.rc, r.out, r.err) == (0, lines(True), "")
    expected = superblock_block(sb, generation=5)
    assert vol.read(SUPER_A, 4096) == expected and vol.read(SUPER_B, 4096) == expected
    assert dbg.calls() == [SUPER_INFO, SUPER_INFO], "the UUID question, then the JSON one"
    assert f"get zdm uuid from pid {PID}: " in r.log
    assert f"ret:" in r.log and '"s_crash_count":"2"' in r.log


def test_rebuild_rewrites_a_good_replica_too(zdmfix, workdir, dbg):
    image, vol, sb = served(workdir, dbg, rep_a="good", rep_b="bad_checksum", generation=9)
    r = run(zdmfix, image, f"pid={PID}", dbg.env)
    assert r.rc == 0
    assert vol.read(SUPER_A, 4096) == vol.read(SUPER_B, 4096) == superblock_block(sb, generation=9)


def test_good_superblock_asks_the_instance_nothing(zdmfix, workdir, dbg):
    image, vol, sb = served(workdir, dbg, rep_a="good", rep_b="good")
    r = run(zdmfix, image, f"pid={PID}", dbg.env)
    assert (r.rc, r.out) == (0, "Superblock is good and needs no repairment\n")
    assert dbg.calls() == []


@pytest.mark.parametrize("misbehave, pid_file, middle, calls", [
    ("silent", None, f"get zdm uuid from pid {PID} failed", 1),
    ("upper_uuid", None, f"get zdm uuid from pid {PID} failed", 1),
    ("", "1", f"get zdm uuid from pid {PID} failed", 1),      # another instance's id
    ("wrong_uuid", None, "zdm uuid is not the md5 of path:{image}, please check the pid 4242", 1),
])
def test_an_instance_that_is_not_this_devices(zdmfix, workdir, dbg, misbehave, pid_file, middle, calls):
    image, vol, sb = served(workdir, dbg)
    if misbehave:
        dbg.misbehave(misbehave)
    if pid_file:
        dbg.answer("pid", pid_file)
    before = image_state(image)
    r = run(zdmfix, image, f"pid={PID}", dbg.env)
    assert (r.rc, r.out) == (5, lines(False, middle.format(image=image)))
    assert image_state(image) == before
    assert len(dbg.calls()) == calls


@pytest.mark.parametrize("info, log_line", [
    (dict(length=465), "error length at 0: 1d1 (expected:1d0)"),
    (dict(version=3), "invalid version 3"),
    (dict(drop=("s_crash_limit",)), "s_crash_limit not found"),
    (dict(extra={"s_ts_fsck": "2023-12-21 10:20:30.0x5"}), "invalid s_ts_fsck 2023-12-21 10:20:30.0x5"),
    # An answer longer than 4096 bytes is cut and no longer parses.
    (dict(extra={f"x_pad_{i}": "y" * 60 for i in range(60)}), "cJSON_Parse failed"),
])
def test_an_answer_that_does_not_make_a_valid_superblock_writes_nothing(zdmfix, workdir, dbg, info, log_line):
    image, vol, sb = served(workdir, dbg, **info)
    before = image_state(image)
    r = run(zdmfix, image, f"pid={PID}", dbg.env)
    assert (r.rc, r.out) == (5, lines(False))
    assert image_state(image) == before
    assert log_line in r.log


def test_failed_write_still_writes_the_other_replica(zdmfix, workdir, dbg):
    image, vol, sb = served(workdir, dbg)
    r = run(zdmfix, image, f"pid={PID}", {**dbg.env, "ZDMFIX_TEST_FAULTS": fault_ranges(("w", SUPER_A, 4096))})
    assert (r.rc, r.out) == (5, lines(False))
    assert vol.read(SUPER_B, 4096) == superblock_block(sb, generation=5)


@pytest.mark.parametrize("value", ["$(touch${IFS}smuggled)", "4242;touch${IFS}smuggled", "0", "2147483648"])
def test_no_shell_text_reaches_the_tool(zdmfix, workdir, dbg, value):
    image, vol, sb = served(workdir, dbg)
    r = run(zdmfix, image, f"pid={value}", dbg.env)
    assert (r.rc, r.out) == (22, f"Invalid pid: {value}\n")
    assert dbg.calls() == []
    assert not (workdir / "smuggled").exists()
