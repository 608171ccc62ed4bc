"""Inode reset: one question per replica, only a confirmed replica is written, and only its state,
deletion time and checksum change."""

import struct
import time
import uuid

import pytest

from image_state import image_state, volume_state
from itable_kit import block_is_valid, damaged_volume, gfid_bytes, itable, rep_a, rep_b
from zdmimage import fault_ranges, xxh64

INO = 42
GFID = str(uuid.UUID(bytes=gfid_bytes(INO)))


def prompt(off):
    return f"Are you sure to force delete inode {GFID} at {off} ? [yes|no] "


def written(off, ino=INO, gfid=GFID, ret=0):
    return f"set inode->i_state to ZDM_I_FREE, ino:{ino}, gfid:{gfid}, off:{off}, ret:{ret}\n"


def aborted(off):
    return f"write inode {GFID} at {off} aborted\n"


def reset(zdmfix, workdir, image, answers, option=f"ino={INO}", env=None):
    feed = workdir / "answers.txt"
    feed.write_bytes(answers)
    with open(feed, "rb") as stdin:
        return itable(zdmfix, image, "reset", option, stdin=stdin, env=env)


def check_freed(old, new, t0, t1):
    """The block read, with i_state 1, a fresh i_dtime and a matching checksum; nothing else."""
    assert struct.unpack_from("<Q", new, 56)[0] == 1
    dtime = struct.unpack_from("<Q", new, 160)[0]
    assert t0 <= dtime <= t1
    expect = bytearray(old)
    struct.pack_into("<Q", expect, 56, 1)
    struct.pack_into("<Q", expect, 160, dtime)
    struct.pack_into("<Q", expect, 0, xxh64(bytes(expect[8:])))
    assert new == bytes(expect)


@pytest.mark.parametrize("answers, confirm_a, confirm_b", [
    (b"yes\nyes\n", True, True),
    (b"YES\nYes\n", True, True),
    (b"yesterday\nyes please\n", True, True),
    (b"y\nno\n", False, False),
    (b"\n\n", False, False),
    (b"", False, False),                    # end of input
    (b"no\nyes\n", False, True),            # declining A still asks for B
    (b"yes\n", True, False),                # input ends before the second question
    (b"yesyesyes\nno\n", True, False),      # the rest of a long line is dropped...
    (b"abcdefgyes\nno\n", False, False),    # ...and never answers the next question
    (b"nononononoyes\n", False, False),
])
def test_answers(zdmfix, workdir, answers, confirm_a, confirm_b):
    image = workdir / "vol.img"
    vol = damaged_volume(image, {INO: ("good", "good")})
    old_a, old_b = vol.read(rep_a(INO), 4096), vol.read(rep_b(INO), 4096)
    rest = volume_state(vol, [(rep_a(INO), 8192)])
    t0 = time.time_ns()
    r = reset(zdmfix, workdir, image, answers)
    t1 = time.time_ns()
    assert (r.rc, r.err) == (0, "")
    out = prompt(rep_a(INO)) + (written(rep_a(INO)) if confirm_a else aborted(rep_a(INO)))
    out += prompt(rep_b(INO)) + (written(rep_b(INO)) if confirm_b else aborted(rep_b(INO)))
    assert r.out == out
    new_a, new_b = vol.read(rep_a(INO), 4096), vol.read(rep_b(INO), 4096)
    for old, new, confirmed in ((old_a, new_a, confirm_a), (old_b, new_b, confirm_b)):
        if confirmed:
            check_freed(old, new, t0, t1)
            assert block_is_valid(new), "the freed replica passes the replica check"
        else:
            assert new == old
    assert volume_state(vol, [(rep_a(INO), 8192)]) == rest, "no other byte changed"
    assert "Are you sure" not in r.log, "the question is not logged"


def test_reset_of_a_damaged_replica_writes_what_was_read(zdmfix, workdir):
    """The block is not checked first: its generation and other fields stay as read."""
    image = workdir / "vol.img"
    vol = damaged_volume(image, {INO: ("bad_checksum", "good")})
    old_a = vol.read(rep_a(INO), 4096)
    t0 = time.time_ns()
    r = reset(zdmfix, workdir, image, b"yes\nno\n")
    t1 = time.time_ns()
    assert r.rc == 0
    check_freed(old_a, vol.read(rep_a(INO), 4096), t0, t1)
    r = itable(zdmfix, image, "scan", f"ino={INO}")
    assert r.out.endswith("all good\n")


def test_unreadable_a_ends_the_reset_before_any_question(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = damaged_volume(image, {INO: ("good", "good")})
    before = image_state(image)
    r = reset(zdmfix, workdir, image, b"yes\nyes\n", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", rep_a(INO), 4096))})
    assert (r.rc, r.out) == (5, written(rep_a(INO), gfid="", ret=-5))
    assert image_state(image) == before
    assert f"read metadata at {rep_a(INO)} failed: -5(Input/output error)" in r.log


def test_failed_write_of_a_leaves_b_alone(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = damaged_volume(image, {INO: ("good", "good")})
    before = image_state(image)
    r = reset(zdmfix, workdir, image, b"yes\nyes\n", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", rep_a(INO), 4096))})
    assert (r.rc, r.out) == (5, prompt(rep_a(INO)) + written(rep_a(INO), ret=-5))
    assert image_state(image) == before
    assert f"write metadata at {rep_a(INO)} failed: -5(Input/output error)" in r.log


def test_failed_write_of_b(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = damaged_volume(image, {INO: ("good", "good")})
    old_b = vol.read(rep_b(INO), 4096)
    r = reset(zdmfix, workdir, image, b"yes\nyes\n", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", rep_b(INO), 4096))})
    assert (r.rc, r.out) == (5, prompt(rep_a(INO)) + written(rep_a(INO)) + prompt(rep_b(INO))
                             + written(rep_b(INO), ret=-5))
    assert vol.read(rep_b(INO), 4096) == old_b
    assert struct.unpack_from("<Q", vol.read(rep_a(INO), 4096), 56)[0] == 1


def test_pblk_view(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = damaged_volume(image, {INO: ("good", "good")}, pblk=True)
    rest = volume_state(vol, [(rep_a(INO), 4096)])
    feed = workdir / "answers.txt"
    feed.write_bytes(b"yes\nno\n")
    with open(feed, "rb") as stdin:
        r = itable(zdmfix, image, "reset", f"ino={INO}", engine="pblk", stdin=stdin)
    assert (r.rc, r.out) == (0, prompt(rep_a(INO)) + written(rep_a(INO)) + prompt(rep_b(INO)) + aborted(rep_b(INO)))
    assert block_is_valid(vol.read(rep_a(INO), 4096))
    assert volume_state(vol, [(rep_a(INO), 4096)]) == rest
