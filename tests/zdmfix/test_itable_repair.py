"""Inode table repair: the good twin copied over the bad replica, or a running instance asked to
rewrite the inode; only the intended blocks change."""

import uuid

import pytest

from image_state import image_state, volume_state
from itable_kit import block_is_valid, damaged_volume, gfid_bytes, itable, rep_a, rep_b
from zdm_dbg_stub import itable_list_text
from zdmimage import Superblock, build_volume, fault_ranges

HEAD = "Repairing zdm itable ...... \n"
PID = 4242
DAMAGE = {3: ("bad_magic", "good"), 7: ("good", "bad_checksum"), 9: ("zero", "zero"), 11: ("bad_length", "good")}


def repairing(ino, outcome=None, skipped=False):
    out = f"Repairing ino:{ino} at {rep_a(ino)} ...... \n"
    if skipped:
        return out + f"Skipped ino:{ino} at {rep_a(ino)}\n"
    return out + f"Repair ino:{ino} at {rep_a(ino)} {outcome}\n"


def replicas(vol, ino):
    return vol.read(rep_a(ino), 4096), vol.read(rep_b(ino), 4096)


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_copy_repairs_only_the_bad_replicas(zdmfix, workdir, engine):
    image = workdir / "vol.img"
    vol = damaged_volume(image, DAMAGE, pblk=engine == "pblk")
    good = {3: replicas(vol, 3)[1], 7: replicas(vol, 7)[0], 11: replicas(vol, 11)[1]}
    rest = volume_state(vol, [(rep_a(3), 4096), (rep_b(7), 4096), (rep_a(11), 4096)])
    r = itable(zdmfix, image, "repair", engine=engine)
    assert (r.rc, r.err) == (0, "")
    assert r.out == (HEAD + repairing(3, "Done") + repairing(7, "Done") + repairing(9, skipped=True)
                     + repairing(11, "Done") + "3 success, 0 failed, 1 skipped\n")
    for ino, block in good.items():
        assert replicas(vol, ino) == (block, block), f"inode {ino}: the bad replica is now its twin"
    assert volume_state(vol, [(rep_a(3), 4096), (rep_b(7), 4096), (rep_a(11), 4096)]) == rest, \
        "nothing else changed, the skipped inode included"
    assert f"copy 4096 from {rep_b(3)} to {rep_a(3)}" in r.log and f"copy 4096 from {rep_a(7)} to {rep_b(7)}" in r.log

    r = itable(zdmfix, image, "scan", engine=engine)
    assert r.out.endswith("1 broken inodes, 0 need repair, 1 cannot repair\n")


@pytest.mark.parametrize("option, out, changed", [
    ("ino=7", HEAD + repairing(7, "Done") + "1 success, 0 failed, 0 skipped\n", [rep_b(7)]),
    ("ino=5", HEAD + "0 success, 0 failed, 0 skipped\n", []),
    ("ino=9", HEAD + repairing(9, skipped=True) + "0 success, 0 failed, 1 skipped\n", []),
    ("ino=127", HEAD + "0 success, 0 failed, 0 skipped\n", []),
])
def test_one_inode(zdmfix, workdir, option, out, changed):
    image = workdir / "vol.img"
    vol = damaged_volume(image, DAMAGE)
    rest = volume_state(vol, [(c, 4096) for c in changed])
    r = itable(zdmfix, image, "repair", option)
    assert (r.rc, r.out) == (0, out)
    assert volume_state(vol, [(c, 4096) for c in changed]) == rest
    for c in changed:
        assert block_is_valid(vol.read(c, 4096))


@pytest.mark.parametrize("option, out", [
    ("ino=128", "Invalid ino: 128\n"),
    ("ino=18446744073709551614", "Invalid ino: -2\n"),
    ("ino=x", "Invalid ino: x\n"),
    ("pid=abc", "Invalid pid: abc\n"),
    ("pid=0", "Invalid pid: 0\n"),
    ("pid=4294971538", "Invalid pid: 4294971538\n"),  # would narrow to 4242
    ("pid=$(touch${IFS}smuggled)", "Invalid pid: $(touch${IFS}smuggled)\n"),
])
def test_refusals_change_nothing(zdmfix, workdir, option, out):
    image = workdir / "vol.img"
    damaged_volume(image, DAMAGE)
    before = image_state(image)
    r = itable(zdmfix, image, "repair", option)
    assert (r.rc, r.out) == (22, out)
    assert image_state(image) == before
    assert not (workdir / "smuggled").exists()


def test_a_failed_copy_fails_the_run_and_the_loop_goes_on(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = damaged_volume(image, DAMAGE)
    r = itable(zdmfix, image, "repair", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", rep_b(7), 4096))})
    assert (r.rc, r.out) == (5, HEAD + repairing(3, "Done") + repairing(7, "Failed") + repairing(9, skipped=True)
                             + repairing(11, "Done") + "2 success, 1 failed, 1 skipped\n")
    assert f"write metadata at {rep_b(7)} failed: -5(Input/output error)" in r.log
    assert block_is_valid(vol.read(rep_a(11), 4096))


def test_an_unreadable_replica_is_rewritten_from_its_twin(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image)
    r = itable(zdmfix, image, "repair", "ino=20", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", rep_a(20), 4096))})
    # The copy is written, but the replica still cannot be read back: not counted as repaired.
    assert (r.rc, r.out) == (5, HEAD + repairing(20, "Failed") + "0 success, 1 failed, 0 skipped\n")
    assert vol.read(rep_a(20), 4096) == vol.read(rep_b(20), 4096)


# ---- through a running instance ----------------------------------------------------------

def served(workdir, dbg, damage=DAMAGE, fs_uuid=None):
    image = workdir / "vol.img"
    sb = Superblock()
    vol = damaged_volume(image, damage, sb=sb)
    info = f"s_uuid: {uuid.UUID(bytes=fs_uuid or sb.s_uuid)}\n"
    dbg.answer("pid", str(PID))
    dbg.answer("super_info", "==================== data ====================\n" + info)
    dbg.answer("itable_list", itable_list_text([(str(uuid.UUID(bytes=gfid_bytes(i))), i) for i in range(128)]))
    dbg.answer("xattr_set", "result: success\n")
    dbg.answer("xattr_remove", "result: success\n")
    return image, vol


def by_pid(ino):
    return f"Repairing ino:{ino} by pid:{PID} ......\n"


SUPER_INFO = ["-p", str(PID), "-c", "super info"]


def test_the_instance_rewrites_every_bad_inode(zdmfix, workdir, dbg):
    image, vol = served(workdir, dbg)
    before = image_state(image)
    r = itable(zdmfix, image, "repair", f"pid={PID}", env=dbg.env)
    assert (r.rc, r.err) == (0, "")
    body = "".join(f"Repairing ino:{i} at {rep_a(i)} ...... \n" + by_pid(i) + f"Repair ino:{i} at {rep_a(i)} Done\n"
                   for i in (3, 7, 9, 11))
    assert r.out == HEAD + body + "4 success, 0 failed, 0 skipped\n", "both-bad inode 9 goes to the instance too"
    assert image_state(image) == before, "the instance writes, not zdmfix"
    calls = dbg.calls()
    assert calls[0] == SUPER_INFO
    gfid9 = str(uuid.UUID(bytes=gfid_bytes(9)))
    assert ["-p", str(PID), "-c", f"inode xattr remove {gfid9} user.tmp"] in calls
    assert len(calls) == 1 + 4 * 3, "uuid once, then gfid, set and remove per bad inode"


@pytest.mark.parametrize("setup, out", [
    (lambda dbg: dbg.misbehave("silent"), f"get zdm uuid from pid {PID} failed\n"),
    (lambda dbg: dbg.answer("pid", "1"), f"get zdm uuid from pid {PID} failed\n"),
    (lambda dbg: None, f"zdm uuid is not equal, please check the pid {PID}\n"),
])
def test_an_instance_of_another_file_system_is_not_asked(zdmfix, workdir, dbg, setup, out):
    image, vol = served(workdir, dbg, fs_uuid=uuid.uuid4().bytes)
    setup(dbg)
    before = image_state(image)
    r = itable(zdmfix, image, "repair", f"pid={PID}", env=dbg.env)
    assert (r.rc, r.out) == (22, out)
    assert image_state(image) == before
    assert dbg.calls() == [SUPER_INFO]


def test_the_instance_failing_one_inode(zdmfix, workdir, dbg):
    image, vol = served(workdir, dbg, damage={3: ("bad_magic", "good"), 8: ("good", "zero")})
    dbg.answer("xattr_remove", "result: failure\n")
    r = itable(zdmfix, image, "repair", f"pid={PID}", env=dbg.env)
    assert r.rc == 5
    assert r.out.endswith(f"Repair ino:8 at {rep_a(8)} Failed\n0 success, 2 failed, 0 skipped\n")
    gfid3 = str(uuid.UUID(bytes=gfid_bytes(3)))
    assert f'remove xattr to {gfid3} failed: "result: failure' in r.log


def test_invalid_ino_is_found_after_the_instance_check(zdmfix, workdir, dbg):
    image, vol = served(workdir, dbg)
    r = itable(zdmfix, image, "repair", f"pid={PID},ino=128", env=dbg.env)
    assert (r.rc, r.out) == (22, "Invalid ino: 128\n")
    assert dbg.calls() == [SUPER_INFO]
