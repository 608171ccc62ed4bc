"""Backups whose file cannot take the data.

A failed write to the backup file fails the backup: exit 5, one line naming the file and the
system's error, no closing line and no "skipped" count for it, and a file that the run created
is removed again (an incomplete copy, already sized in full, would pass for a whole one). Areas
that the device cannot give stay "skipped". A file that was there before is never removed nor
changed: with "overwrite" the new backup is made beside it and takes its place only when whole.
"""

import json
import os
import resource
import signal
import subprocess
from dataclasses import dataclass

import pytest

from conftest import ZDMFIX
from data_kit import ALL, GFID, data_block, digest
from image_state import image_state
from zdmimage import (BLKMAP_MAPPED, BLOCK, I_NORMAL, MIB, SUPER_A, SUPER_B, Inode, Superblock, build_volume,
                      extent_entry, extent_page, fault_ranges)


@dataclass
class Target:
    """One backup target on a small volume: its run's options, its first line, the areas it
    copies (backup file offset, bytes expected there) in order, and the file's size."""
    name: str
    target: str
    extra: str
    opening: str
    areas: list
    size: int


def build(workdir, name):
    """The volume for target `name` and what its backup must hold."""
    image = workdir / "vol.img"
    if name == "super":
        vol = build_volume(image, full=False)
        areas = [(off, vol.read(off, BLOCK)) for off in (SUPER_A, SUPER_B)]
        return vol, Target(name, "super", "", "Backuping zdm superblock ...... \n", areas, MIB)
    if name == "itable":
        vol = build_volume(image, sb=Superblock(s_inode_per_group=4))
        areas = [(rel, vol.read(MIB + rel, BLOCK)) for rel in range(0, 8 * BLOCK, BLOCK)]
        return vol, Target(name, "itable", "", "Backuping zdm itable ...... \n", areas, 8 * BLOCK)
    if name == "zmap":
        vol = build_volume(image)
        areas = [(p * BLOCK, vol.read(2 * MIB + p * BLOCK, BLOCK)) for p in range(256)]
        return vol, Target(name, "zmap", "", "Backuping zdm zmap ...... \n", areas, MIB)
    assert name == "data"
    vol = build_volume(image, sb=Superblock(s_blocks_count=8))
    for block in (5, 6):
        vol.write(block * MIB, data_block(block))
    vol.write(4 * MIB, extent_page() * 128)
    vol.put_extent_page(4, 0, extent_page({0: extent_entry(BLKMAP_MAPPED, 5, ALL),
                                           1: extent_entry(BLKMAP_MAPPED, 6, ALL)}))
    ext = [4] + [0] * 15
    vol.put_inode(Inode(i_no=7, i_state=I_NORMAL, i_uuid=GFID.bytes, i_size=2 * MIB, i_extents=ext))
    areas = [(0, data_block(5)), (MIB, data_block(6))]
    return vol, Target(name, "data", ",ino=7", f"Backuping inode {GFID}(7) ...... \n", areas, 2 * MIB)


def argv(vol, t, dst, extra=""):
    return ["-i", "libaio", "-p", vol.path, "-t", t.target, "-a", "backup", "-o",
            f"nolock,dst={dst}{t.extra}{extra}"]


def expected_bytes(t, copied):
    """The backup file after the first `copied` areas: sized in full, zeros elsewhere."""
    data = bytearray(t.size)
    for off, blob in t.areas[:copied]:
        data[off:off + len(blob)] = blob
    return bytes(data)


def write_failed(dst, error="Input/output error"):
    return f"write backup file {dst} failed: {error}\n"


TARGETS = ["super", "itable", "zmap", "data"]


# ---- a write to the backup file fails ------------------------------------------------------

@pytest.mark.parametrize("name", TARGETS)
def test_a_failed_write_fails_the_backup_and_removes_the_file_it_made(zdmfix, workdir, name):
    vol, t = build(workdir, name)
    before = image_state(vol.path)
    dst = workdir / "meta.bak"
    failing = t.areas[1][0]  # the second area's place in the file
    r = zdmfix(*argv(vol, t, dst), env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", failing, BLOCK))})
    assert (r.rc, r.out, r.err) == (5, t.opening + write_failed(dst), "")
    assert "skipped" not in r.out and "successfully" not in r.out
    assert f"write metadata at {failing} failed: -5(Input/output error)" in r.log
    assert r.log.count("copy src_off:") == 2, "nothing is copied after the failed write"
    assert not dst.exists(), "an incomplete backup made by this run is removed"
    assert image_state(vol.path) == before


def test_skipped_areas_before_a_failed_write_are_still_reported(zdmfix, workdir):
    vol, t = build(workdir, "super")
    dst = workdir / "super.bak"
    env = {"ZDMFIX_TEST_FAULTS": fault_ranges(("r", SUPER_A, BLOCK), ("w", SUPER_B, BLOCK))}
    r = zdmfix(*argv(vol, t, dst), env=env)
    assert (r.rc, r.out) == (5, t.opening + "Skipped superblock rep_A at offset:65536, size: 4096\n"
                             + write_failed(dst))
    assert not dst.exists()


@pytest.mark.parametrize("name", ["super", "data"])
def test_a_file_that_was_there_before_is_kept_after_a_failed_write(zdmfix, workdir, name):
    """With "overwrite" the new backup is made beside the old one: a failed write leaves the
    old file as it was and takes the new one away."""
    vol, t = build(workdir, name)
    dst = workdir / "meta.bak"
    old = bytes(range(256)) * (3 * MIB // 256 + 1)  # not a multiple of a block
    dst.write_bytes(old)
    r = zdmfix(*argv(vol, t, dst, ",overwrite"),
               env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", t.areas[1][0], BLOCK))})
    assert (r.rc, r.out, r.err) == (5, t.opening + write_failed(dst), "")
    assert dst.read_bytes() == old
    assert sorted(os.listdir(workdir)) == ["meta.bak", "vol.img"], "no new copy is left beside it"


def test_a_complete_backup_is_kept_and_ends_with_0(zdmfix, workdir):
    """The frame's own results still hold: copied areas, skipped ones, the closing line."""
    vol, t = build(workdir, "zmap")
    dst = workdir / "zmap.bak"
    r = zdmfix(*argv(vol, t, dst), env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", 2 * MIB + 5 * BLOCK, BLOCK))})
    assert (r.rc, r.out) == (0, t.opening + f"Skipped zmap page index:5 at offset:{2 * MIB + 5 * BLOCK}, size: 4096\n"
                             + f"backup to {dst}, 1 area skipped\n")
    want = bytearray(expected_bytes(t, len(t.areas)))
    want[5 * BLOCK:6 * BLOCK] = bytes(BLOCK)
    assert dst.read_bytes() == bytes(want)


# ---- a file size limit: the file made and then refused ---------------------------------------

def run_limited(vol, t, dst, limit, log):
    """zdmfix under a file size limit (RLIMIT_FSIZE), its SIGXFSZ ignored so that the writes
    past the limit fail with EFBIG instead of killing it."""
    def limit_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    env = {k: v for k, v in os.environ.items() if k != "ZDMFIX_TEST_FAULTS"}
    return subprocess.run([ZDMFIX, *argv(vol, t, dst), "-l", str(log)], capture_output=True, text=True,
                          preexec_fn=limit_files, env=env, timeout=120)


def test_a_file_that_cannot_be_sized_is_removed(workdir):
    vol, t = build(workdir, "super")
    dst = workdir / "super.bak"
    p = run_limited(vol, t, dst, 512 * 1024, workdir / "zdmfix.log")
    assert (p.returncode, p.stdout) == (5, f"ioengine_truncate to {MIB} failed: -27\n")
    assert not dst.exists(), "the empty file this run made would stop the next run"


def test_a_write_past_the_size_limit_fails_the_data_backup(workdir):
    vol, t = build(workdir, "data")
    t.size = 100 * 1024  # a file shorter than its data: copies past its size lengthen it
    vol.put_inode(Inode(i_no=7, i_state=I_NORMAL, i_uuid=GFID.bytes, i_size=t.size, i_extents=[4] + [0] * 15))
    dst = workdir / "data.bak"
    p = run_limited(vol, t, dst, 512 * 1024, workdir / "zdmfix.log")
    assert (p.returncode, p.stdout) == (5, t.opening + write_failed(dst, "File too large"))
    assert not dst.exists()


# ---- a full file system and one that refuses direct I/O, in a private mount ----------------

INSIDE = r"""
import hashlib, json, os, subprocess, sys
job = json.loads(sys.argv[1])
subprocess.run(["mount", "-t", job["fs"], "-o", job["opts"], job["fs"], job["dir"]], check=True)
for name, size in job["before"].items():
    with open(os.path.join(job["dir"], name), "wb") as f:
        f.write(b"\xee" * size)
runs = []
for _ in range(job["runs"]):
    p = subprocess.run(job["argv"], capture_output=True, text=True)
    runs.append({"rc": p.returncode, "out": p.stdout, "err": p.stderr})
files = {}
for name in sorted(os.listdir(job["dir"])):
    data = open(os.path.join(job["dir"], name), "rb").read()
    files[name] = [len(data), hashlib.sha256(data).hexdigest()]
print(json.dumps({"runs": runs, "files": files}))
"""


def in_private_mount(workdir, fs, opts, args, runs=1, before=None):
    """Mounts a file system of type `fs` on workdir/mnt in a mount namespace of its own (a user
    namespace too, so that no other mount of the machine sees it), runs zdmfix `runs` times with
    `args` there, and returns the runs and the files left in the mount as (size, sha256)."""
    mnt = workdir / "mnt"
    mnt.mkdir()
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here (unshare -rm: {probe.stderr.strip()})")
    job = {"fs": fs, "opts": opts, "dir": str(mnt), "argv": [ZDMFIX, *map(str, args)], "runs": runs,
            "before": before or {}}
    env = {k: v for k, v in os.environ.items() if k != "ZDMFIX_TEST_FAULTS"}
    p = subprocess.run(["unshare", "-rm", "/usr/bin/python3", "-c", INSIDE, json.dumps(job)], capture_output=True,
                       text=True, env=env, timeout=300)
    if p.returncode != 0 and "mount" in p.stderr:
        pytest.skip(f"cannot mount {fs} in a private namespace: {p.stderr.strip().splitlines()[-1]}")
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


OLD = 256 * 1024  # an older backup in the way, in bytes


# `room` (KiB) is what the file system has free for the new backup: less than it needs. With an
# older backup and "overwrite", the new one is made beside the old one, which keeps its room.
@pytest.mark.parametrize("name, room, old", [
    ("super", 4, 0), ("itable", 16, 0), ("zmap", 64, 0), ("data", 256, 0),
    ("super", 4, OLD), ("itable", 16, OLD), ("zmap", 64, OLD), ("data", 1024, OLD),
])
def test_a_full_file_system_fails_the_backup(workdir, name, room, old):
    vol, t = build(workdir, name)
    before = image_state(vol.path)
    dst = workdir / "mnt" / "meta.bak"
    log = workdir / "zdmfix.log"
    res = in_private_mount(workdir, "tmpfs", f"size={room + old // 1024}k",
                           argv(vol, t, dst, ",overwrite" if old else "") + ["-l", log],
                           before={"meta.bak": old} if old else None)
    (run,) = res["runs"]
    assert (run["rc"], run["out"]) == (5, t.opening + write_failed(dst, "No space left on device"))
    if old:
        assert res["files"] == {"meta.bak": [old, digest(b"\xee" * old)]}, "the old backup as it was, alone"
    else:
        assert res["files"] == {}, "the incomplete backup is removed, and its room given back"
    assert image_state(vol.path) == before
    assert "No space left on device" in log.read_text()


def test_a_file_system_without_direct_io_leaves_no_file_behind(workdir):
    """ramfs refuses direct I/O after the file is made: the next run must not find it there."""
    vol, t = build(workdir, "super")
    dst = workdir / "mnt" / "super.bak"
    res = in_private_mount(workdir, "ramfs", "mode=755", argv(vol, t, dst) + ["-l", workdir / "zdmfix.log"], runs=2)
    assert [(r["rc"], r["out"]) for r in res["runs"]] == [(5, f"ioengine_init failed: {dst}\n")] * 2
    assert all(f"open {dst} failed. errno: Invalid argument\n" in r["err"] for r in res["runs"])
    assert res["files"] == {}


def test_a_file_that_was_there_before_is_never_removed(workdir):
    vol, t = build(workdir, "super")
    dst = workdir / "mnt" / "super.bak"
    res = in_private_mount(workdir, "ramfs", "mode=755", argv(vol, t, dst, ",overwrite") + ["-l", workdir / "log"],
                           before={"super.bak": 5000})
    assert [(r["rc"], r["out"]) for r in res["runs"]] == [(5, f"ioengine_init failed: {dst}\n")]
    assert res["files"] == {"super.bak": [5000, digest(b"\xee" * 5000)]}
