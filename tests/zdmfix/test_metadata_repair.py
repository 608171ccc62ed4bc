"""Whole-metadata repair on built volumes. Its default engine is read-only: the superblock is
rebuilt through a running instance (the stand-in debug tool) and written through a second
engine, the inode table is repaired by that instance, damaged bitmap pages are rewritten through
the bitmap repair's own engine. Only the intended blocks change; a "pblk" view is written at
the shifted offsets only."""

import hashlib
import json
import struct
import uuid

import pytest

from image_state import changed_blocks, image_state
from itable_kit import gfid_bytes
from zdm_dbg_stub import itable_list_text, super_info_text
from zdmimage import (BLOCK, I_NORMAL, MIB, PBLK_OFFSET, SUPER_A, SUPER_B, ZMAP_MAGIC, Inode, Superblock,
                      build_volume, fault_ranges, superblock_block, xxh64, zmap_page)

PID = 4242
ITABLE = MIB
ZMAP = 2 * MIB
NO_PID = "No pid provided, will not repair itable\n"
ZMAP_HEAD = "Repairing zdm zmap ...... \n"
ITABLE_HEAD = "Repairing zdm itable ...... \n"
LOAD_FAILED = "Load superblock failed, please repair superblock first\n"
SUPER_INFO = ["-p", str(PID), "-c", "super info"]


def repair(zdmfix, image, options="", engine="libaio", env=None):
    opts = "nolock" + ("," + options if options else "")
    return zdmfix("-i", engine, "-p", image, "-t", "metadata", "-a", "repair", "-o", opts, env=env)


def rep_a(ino):
    return ITABLE + 2 * ino * BLOCK


def page_at(p):
    return ZMAP + p * BLOCK


def filled_page():
    bits = b"\xff" * (BLOCK - 16)
    return ZMAP_MAGIC + struct.pack("<Q", xxh64(bits)) + bits


def zmap_lines(*pages, failed=()):
    out = ZMAP_HEAD + "".join(f"Repair zmap page index:{p} at {page_at(p)} {'Failed' if p in failed else 'Done'}\n"
                              for p in pages)
    return out + f"{len(pages) - len(failed)} success, {len(failed)} failed\n"


class Image:
    """The image file's state, to tell exactly which device ranges a run changed."""

    def __init__(self, path):
        self.path = path
        self.state = image_state(path)

    def changed(self):
        """Device byte ranges (4096-byte blocks) whose contents differ now."""
        now = image_state(self.path)
        assert now[0] == self.state[0], "the image keeps its size"
        return changed_blocks(self.state, now)


def fs(workdir, engine="libaio", sb=None, super_a="good", super_b="good", inodes=None, pages=None, uuid_of_path=False):
    """A volume with inodes damaged as in `inodes` ({ino: (A, B)}) and bitmap pages as in `pages`."""
    image = workdir / "vol.img"
    sb = sb or Superblock(s_crash_count=2)
    if uuid_of_path:
        sb.s_uuid = hashlib.md5(str(image).encode()).digest()
    vol = build_volume(image, pblk=engine == "pblk", sb=sb, super_a=super_a, super_b=super_b)
    for ino, (a, b) in (inodes or {}).items():
        vol.put_inode(Inode(i_no=ino, i_state=I_NORMAL, i_uuid=gfid_bytes(ino)), a=a, b=b)
    vol.put_zmap({p: zmap_page(variant=v) for p, v in (pages or {}).items()})
    return vol


def serve(dbg, sb, generation=5):
    """The stand-in instance serves this file system: its superblock and its inodes."""
    dbg.answer("pid", str(PID))
    dbg.answer("super_info", super_info_text(sb, generation=generation))
    dbg.answer("itable_list", itable_list_text([(str(uuid.UUID(bytes=gfid_bytes(i))), i) for i in range(128)]))
    dbg.answer("xattr_set", "result: success\n")
    dbg.answer("xattr_remove", "result: success\n")


def by_instance(ino):
    return (f"Repairing ino:{ino} at {rep_a(ino)} ...... \nRepairing ino:{ino} by pid:{PID} ......\n"
            f"Repair ino:{ino} at {rep_a(ino)} Done\n")


def with_fsck(sb, generation):
    """Both superblock replicas after a bitmap repair asked for a file-system check."""
    fields = {k: getattr(sb, k) for k in sb.__dataclass_fields__}
    fields["s_crash_count"] = sb.s_crash_limit + 1
    return superblock_block(Superblock(**fields), generation=generation)


def blocks(vol, *offsets):
    return sorted(vol.device_offset(o) for o in offsets)


# ---- a loadable superblock ----------------------------------------------------------------------

@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_without_pid_only_the_bitmap_is_repaired(zdmfix, workdir, engine):
    vol = fs(workdir, engine, inodes={3: ("bad_checksum", "good")}, pages={7: "bad_magic", 200: "zero"})
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, engine=engine)
    assert (r.rc, r.err) == (0, "")
    assert r.out == NO_PID + zmap_lines(7, 200)
    assert img.changed() == blocks(vol, SUPER_A, SUPER_B, page_at(7), page_at(200)), \
        "the pages and the superblock (fsck requested); the damaged inode stays as it was"
    assert vol.read(page_at(7), BLOCK) == vol.read(page_at(200), BLOCK) == filled_page()
    assert vol.read(SUPER_A, BLOCK) == vol.read(SUPER_B, BLOCK) == with_fsck(vol.sb, generation=2)
    if engine == "pblk":
        assert all(o >= PBLK_OFFSET for o in img.changed()), "nothing below the pblk view is written"


def test_clean_volume_changes_nothing(zdmfix, workdir):
    vol = fs(workdir)
    img = Image(vol.path)
    r = repair(zdmfix, vol.path)
    assert (r.rc, r.out) == (0, NO_PID + ZMAP_HEAD + "0 success, 0 failed\n")
    assert img.changed() == []


def test_bare_pid_repairs_the_table_without_an_instance_and_its_copies_fail(zdmfix, workdir):
    vol = fs(workdir, inodes={3: ("bad_checksum", "good"), 9: ("zero", "zero")}, pages={1: "bad_checksum"})
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, "pid")
    assert r.rc == 5
    assert r.out == (ITABLE_HEAD + f"Repairing ino:3 at {rep_a(3)} ...... \nRepair ino:3 at {rep_a(3)} Failed\n"
                     + f"Repairing ino:9 at {rep_a(9)} ...... \nSkipped ino:9 at {rep_a(9)}\n"
                     + "0 success, 1 failed, 1 skipped\n" + zmap_lines(1))
    assert f"write metadata at {rep_a(3)} failed" in r.log, "the read-only default engine refuses the copy"
    assert img.changed() == blocks(vol, SUPER_A, SUPER_B, page_at(1)), "the bitmap repair still ran"


def test_the_instance_repairs_the_table(zdmfix, workdir, dbg):
    vol = fs(workdir, inodes={3: ("bad_magic", "good"), 9: ("zero", "zero")}, pages={4: "bad_magic"})
    serve(dbg, vol.sb)
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, f"pid={PID}", env=dbg.env)
    assert (r.rc, r.err) == (0, "")
    assert r.out == (ITABLE_HEAD + by_instance(3) + by_instance(9) + "2 success, 0 failed, 0 skipped\n"
                     + zmap_lines(4))
    assert img.changed() == blocks(vol, SUPER_A, SUPER_B, page_at(4)), "the instance writes the inodes, not zdmfix"
    calls = dbg.calls()
    assert calls[0] == SUPER_INFO and len(calls) == 1 + 2 * 3


def test_an_instance_of_another_file_system_leaves_the_table_but_not_the_bitmap(zdmfix, workdir, dbg):
    vol = fs(workdir, inodes={3: ("bad_magic", "good")}, pages={4: "bad_magic"})
    serve(dbg, Superblock(s_uuid=uuid.uuid4().bytes))
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, f"pid={PID}", env=dbg.env)
    assert r.rc == 22
    assert r.out == f"zdm uuid is not equal, please check the pid {PID}\n" + zmap_lines(4)
    assert dbg.calls() == [SUPER_INFO]
    assert img.changed() == blocks(vol, SUPER_A, SUPER_B, page_at(4))


@pytest.mark.parametrize("options, out", [
    ("pid=abc", "Invalid pid: abc\n"),
    ("pid=0", "Invalid pid: 0\n"),
    ("pid=4294971538", "Invalid pid: 4294971538\n"),   # would narrow to 4242
    ("pid=$(touch${IFS}smuggled)", "Invalid pid: $(touch${IFS}smuggled)\n"),
    ("ino=x1", "Invalid ino: x1\n"),
    ("ino=-1,pid=4242", "Invalid ino: -1\n"),
])
def test_bad_option_values_are_refused_before_anything_is_read(zdmfix, workdir, dbg, options, out):
    vol = fs(workdir, super_a="zero", super_b="zero", pages={4: "bad_magic"}, uuid_of_path=True)
    serve(dbg, vol.sb)
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, options, env=dbg.env)
    assert (r.rc, r.out) == (22, out)
    assert img.changed() == [] and dbg.calls() == []
    assert "read metadata" not in r.log
    assert not (workdir / "smuggled").exists()


def test_failed_page_writes(zdmfix, workdir):
    vol = fs(workdir, pages={4: "bad_magic", 5: "bad_checksum"})
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", page_at(4), BLOCK * 2))})
    assert (r.rc, r.out) == (5, NO_PID + zmap_lines(4, 5, failed=(4, 5)))
    assert img.changed() == [], "no page written, so no superblock either"


@pytest.mark.parametrize("how", ["failed_write", "no_count_above_the_limit"])
def test_a_superblock_that_cannot_ask_for_fsck_ends_with_5(zdmfix, workdir, how):
    sb = Superblock(s_crash_count=2, s_crash_limit=2 ** 64 - 1 if how == "no_count_above_the_limit" else 3)
    vol = fs(workdir, sb=sb, pages={4: "bad_magic"})
    img = Image(vol.path)
    env = {"ZDMFIX_TEST_FAULTS": fault_ranges(("w", SUPER_A, BLOCK))} if how == "failed_write" else None
    r = repair(zdmfix, vol.path, env=env)
    assert (r.rc, r.out) == (5, NO_PID + ZMAP_HEAD + f"Repair zmap page index:4 at {page_at(4)} Done\n"
                             + "Update superblock failed, you need manually trigger fsck\n1 success, 0 failed\n")
    # Both replicas are always tried; with no count above the limit, none is written.
    written = [SUPER_B] if how == "failed_write" else []
    assert img.changed() == blocks(vol, page_at(4), *written)


# ---- a superblock that cannot be loaded -----------------------------------------------------------

@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_superblock_rebuilt_through_the_instance_then_everything_else(zdmfix, workdir, dbg, engine):
    vol = fs(workdir, engine, super_a="bad_magic", super_b="zero", inodes={6: ("good", "bad_length")},
             pages={9: "zero"}, uuid_of_path=True)
    serve(dbg, vol.sb, generation=5)
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, f"pid={PID}", engine=engine, env=dbg.env)
    assert (r.rc, r.err) == (0, "")
    assert r.out == (f"Repairing superblock by pid:{PID} ......\nrepair superblock by pid:{PID} done\n"
                     + ITABLE_HEAD + by_instance(6) + "1 success, 0 failed, 0 skipped\n" + zmap_lines(9))
    # Rebuilt at generation 5, then raised once more by the bitmap repair's fsck request.
    assert vol.read(SUPER_A, BLOCK) == vol.read(SUPER_B, BLOCK) == with_fsck(vol.sb, generation=6)
    assert vol.read(page_at(9), BLOCK) == filled_page()
    assert img.changed() == blocks(vol, SUPER_A, SUPER_B, page_at(9))
    if engine == "pblk":
        assert all(o >= PBLK_OFFSET for o in img.changed()), "nothing below the pblk view is written"
    assert dbg.calls()[:2] == [SUPER_INFO, SUPER_INFO], "the superblock's UUID, then its JSON"

    r = zdmfix("-i", engine, "-p", vol.path, "-t", "metadata", "-a", "scan", "-o", "nolock")
    assert r.rc == 1 and "entry: inode_b 6, result: ERROR_LENGTH" in r.out, "the stand-in instance wrote nothing"


def test_superblock_rebuilt_alone(zdmfix, workdir, dbg):
    vol = fs(workdir, super_a="bad_checksum", super_b="bad_checksum", uuid_of_path=True)
    serve(dbg, vol.sb, generation=5)
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, f"pid={PID}", env=dbg.env)
    assert r.rc == 0
    assert r.out == (f"Repairing superblock by pid:{PID} ......\nrepair superblock by pid:{PID} done\n"
                     + ITABLE_HEAD + "0 success, 0 failed, 0 skipped\n" + ZMAP_HEAD + "0 success, 0 failed\n")
    assert vol.read(SUPER_A, BLOCK) == vol.read(SUPER_B, BLOCK) == superblock_block(vol.sb, generation=5)
    assert img.changed() == blocks(vol, SUPER_A, SUPER_B)


def dump_json(zdmfix, image):
    r = zdmfix("-i", "libaio", "-p", image, "-t", "super", "-a", "dump", "-o", "nolock")
    values = {}
    for line in r.out.splitlines():
        if not line.startswith("["):
            name, value = line.split(":", 1)
            values[name] = value.strip()
    values["checksum"] = "0x" + values["checksum"]
    return values


@pytest.mark.parametrize("options, setup, middle, rc", [
    ("", None, "", 117),
    ("pid", None, "Superblock is impossible to repair, god bless you\n", 117),
    (f"pid={PID}", lambda dbg: dbg.misbehave("silent"),
     f"Repairing superblock by pid:{PID} ......\nget zdm uuid from pid {PID} failed\n"
     f"repair superblock by pid:{PID} failed\n", 117),
    (f"pid={PID}", lambda dbg: dbg.misbehave("wrong_uuid"),
     f"Repairing superblock by pid:{PID} ......\nzdm uuid is not the md5 of path:{{image}}, please check the pid "
     f"{PID}\nrepair superblock by pid:{PID} failed\n", 117),
    # The JSON-file route writes through the default engine, which is read-only here.
    (f"pid,src={{src}}", None, "Repairing superblock by src:{src} ......\nrepair superblock by src:{src} failed\n", 117),
], ids=["no_pid", "bare_pid", "silent_instance", "other_device", "json_file"])
def test_superblock_that_stays_unloadable(zdmfix, workdir, dbg, options, setup, middle, rc):
    src = workdir / "super.json"
    src.write_text(json.dumps(dump_json(zdmfix, build_volume(workdir / "ref.img", full=False).path)))
    vol = fs(workdir, super_a="bad_magic", super_b="bad_checksum", pages={4: "bad_magic"}, uuid_of_path=True)
    serve(dbg, vol.sb)
    if setup:
        setup(dbg)
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, options.format(src=src), env=dbg.env)
    assert (r.rc, r.out) == (rc, middle.format(image=vol.path, src=src) + LOAD_FAILED)
    assert img.changed() == []
    if "src" in options:
        assert f"write metadata at {SUPER_A} failed" in r.log


def test_unreadable_superblock_ends_with_eio(zdmfix, workdir):
    vol = fs(workdir)
    img = Image(vol.path)
    r = repair(zdmfix, vol.path, env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", SUPER_A, 0x3000))})
    assert (r.rc, r.out) == (5, LOAD_FAILED)
    assert img.changed() == []


def test_failed_superblock_write_through_the_second_engine(zdmfix, workdir, dbg):
    vol = fs(workdir, super_a="zero", super_b="zero", uuid_of_path=True)
    serve(dbg, vol.sb)
    r = repair(zdmfix, vol.path, f"pid={PID}",
               env={**dbg.env, "ZDMFIX_TEST_FAULTS": fault_ranges(("w", SUPER_A, BLOCK))})
    # Replica B is written and read back, so the second load finds a superblock and the run goes on.
    assert r.rc == 5
    assert r.out.startswith(f"Repairing superblock by pid:{PID} ......\nrepair superblock by pid:{PID} failed\n"
                            + ITABLE_HEAD)
    assert vol.read(SUPER_B, BLOCK) == superblock_block(vol.sb, generation=5)
    assert vol.read(SUPER_A, BLOCK) == bytes(BLOCK)
