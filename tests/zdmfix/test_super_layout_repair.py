"""A superblock replica whose checksum passes but whose layout the area targets refuse: the
superblock target reports it as needing repair, naming the rule it broke, and mends it from the
replica whose layout passes, or rebuilds it from a JSON file or a running instance when none
does. The area targets' refusal names that command."""

import hashlib

import pytest

from image_state import image_state, volume_state
from zdm_dbg_stub import super_info_json, super_info_text
from zdmimage import MIB, SUPER_A, SUPER_B, Superblock, build_volume, superblock_block

PID = 4242
HEAD = "Scanning zdm superblock ...... \n"
OVER_SUPER = "inode table blocks 0-0 overlap the superblock replicas (blocks 0-0)"
TOO_LONG = "s_blocks_count 8 is past the end of the device (6 blocks)"
HINT = ", please repair superblock first (-t super -a repair)"


def run(zdmfix, image, target, action, options="", engine="libaio", env=None):
    opts = "nolock" + ("," + options if options else "")
    return zdmfix("-i", engine, "-p", image, "-t", target, "-a", action, "-o", opts, env=env)


def entry(name, status, offset, why=None):
    return f"entry: {name}, result: {status}, offset: {offset}" + (f", layout: {why}" if why else "") + "\n"


def outside(vol, *offsets):
    """The image with the given replicas blanked: what must not change."""
    return volume_state(vol, [(offset, 4096) for offset in offsets])


def volume(workdir, replicas, engine="libaio", cut=None, uuid_of_path=False):
    """A clean 8 MiB volume whose replicas are as `replicas` says, each ("good" | "layout" |
    "bad_checksum", generation): "layout" is a valid block (checksum and all) whose superblock
    puts the inode table on block 0, over the replicas themselves. `cut` ends the device there."""
    image = workdir / "vol.img"
    sb = Superblock()
    if uuid_of_path:
        sb.s_uuid = hashlib.md5(str(image).encode()).digest()
    vol = build_volume(image, pblk=engine == "pblk", sb=sb)
    misplaced = Superblock(**{**sb.__dict__, "s_first_inode_block": 0})
    for offset, (kind, generation) in zip((SUPER_A, SUPER_B), replicas):
        block = superblock_block(misplaced if kind == "layout" else sb,
                                 "good" if kind == "layout" else kind, generation)
        vol.write(offset, block)
    if cut is not None:
        vol.truncate(cut)
    return vol


SCANS = [
    # (replicas A and B, engine, cut, lines after the head, exit status)
    ((("layout", 2), ("good", 1)), "libaio", None,
     entry("super_a", "ERROR_LAYOUT", SUPER_A, OVER_SUPER)
     + "Scanned zdm superblock rep_A:ERROR_LAYOUT, rep_B:OK, result:Bad and needs repair\n", 1),
    ((("good", 1), ("layout", 2)), "pblk", None,
     entry("super_b", "ERROR_LAYOUT", SUPER_B, OVER_SUPER)
     + "Scanned zdm superblock rep_A:OK, rep_B:ERROR_LAYOUT, result:Bad and needs repair\n", 1),
    # The older replica misplaces the table: the loaded one is fine, but the pair still needs mending.
    ((("layout", 1), ("good", 2)), "libaio", None,
     entry("super_a", "ERROR_LAYOUT", SUPER_A, OVER_SUPER)
     + "Scanned zdm superblock rep_A:ERROR_LAYOUT, rep_B:OK, result:Bad and needs repair\n", 1),
    ((("layout", 3), ("bad_checksum", 4)), "libaio", None,
     entry("super_a", "ERROR_LAYOUT", SUPER_A, OVER_SUPER) + entry("super_b", "ERROR_CHECKSUM", SUPER_B)
     + "Scanned zdm superblock rep_A:ERROR_LAYOUT, rep_B:ERROR_CHECKSUM, result:Bad and cannot repair\n", 2),
    ((("layout", 1), ("layout", 1)), "libaio", None,
     entry("super_a", "ERROR_LAYOUT", SUPER_A, OVER_SUPER) + entry("super_b", "ERROR_LAYOUT", SUPER_B, OVER_SUPER)
     + "Scanned zdm superblock rep_A:ERROR_LAYOUT, rep_B:ERROR_LAYOUT, result:Bad and cannot repair\n", 2),
    # A device shorter than the volume: both replicas describe more than it holds.
    ((("good", 1), ("good", 1)), "pblk", 6 * MIB + 4096,
     entry("super_a", "ERROR_LAYOUT", SUPER_A, TOO_LONG) + entry("super_b", "ERROR_LAYOUT", SUPER_B, TOO_LONG)
     + "Scanned zdm superblock rep_A:ERROR_LAYOUT, rep_B:ERROR_LAYOUT, result:Bad and cannot repair\n", 2),
]


@pytest.mark.parametrize("replicas, engine, cut, lines, rc", SCANS)
def test_scan_reports_a_replica_whose_layout_is_refused(zdmfix, workdir, replicas, engine, cut, lines, rc):
    vol = volume(workdir, replicas, engine, cut)
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, "super", "scan", engine=engine)
    assert (r.rc, r.out, r.err) == (rc, HEAD + lines, "")
    assert image_state(vol.path) == before
    for line in r.out.splitlines():
        assert line in r.log


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
@pytest.mark.parametrize("bad, good", [(0, 1), (1, 0)], ids=["a_misplaced", "b_misplaced"])
def test_repair_copies_the_replica_whose_layout_passes(zdmfix, workdir, engine, bad, good):
    replicas = [None, None]
    replicas[bad], replicas[good] = ("layout", 5), ("good", 3)  # the misplaced one is the newer
    vol = volume(workdir, replicas, engine)
    offsets = (SUPER_A, SUPER_B)
    names = ("super_a", "super_b")
    keep = outside(vol, offsets[bad])
    good_block = vol.read(offsets[good], 4096)

    # Every area target refuses the loaded (newer) superblock and names the way back.
    r = run(zdmfix, vol.path, "itable", "scan", engine=engine)
    assert (r.rc, r.out) == (117, f"Invalid superblock layout: {OVER_SUPER}{HINT}\n")

    r = run(zdmfix, vol.path, "super", "repair", engine=engine)
    assert (r.rc, r.out, r.err) == (0, entry(names[bad], "ERROR_LAYOUT", offsets[bad], OVER_SUPER)
                                    + "Repairing zdm superblock ...... \nDone\n", "")
    assert vol.read(offsets[bad], 4096) == good_block
    assert outside(vol, offsets[bad]) == keep
    assert f"copy 4096 from {offsets[good]} to {offsets[bad]}" in r.log

    assert run(zdmfix, vol.path, "super", "scan", engine=engine).rc == 0
    r = run(zdmfix, vol.path, "itable", "scan", engine=engine)
    assert (r.rc, r.out) == (0, "Scanning zdm itable ...... \nall good\n")


BOTH = entry("super_a", "ERROR_LAYOUT", SUPER_A, OVER_SUPER) + entry("super_b", "ERROR_LAYOUT", SUPER_B, OVER_SUPER)


def test_no_replica_passes_and_no_source(zdmfix, workdir):
    vol = volume(workdir, [("layout", 1), ("layout", 1)])
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, "super", "repair")
    assert (r.rc, r.out) == (5, BOTH + "Superblock is impossible to repair, god bless you\n")
    assert image_state(vol.path) == before


def test_no_replica_passes_rebuilt_from_a_json_file(zdmfix, workdir):
    vol = volume(workdir, [("layout", 1), ("layout", 1)])
    src = workdir / "super.json"
    src.write_text(super_info_json(vol.sb, generation=7))
    keep = outside(vol, SUPER_A, SUPER_B)
    r = run(zdmfix, vol.path, "super", "repair", f"src={src}")
    assert (r.rc, r.out) == (0, BOTH + f"Repairing superblock by src:{src} ......\n"
                                       f"repair superblock by src:{src} done\n")
    expected = superblock_block(vol.sb, generation=7)
    assert vol.read(SUPER_A, 4096) == vol.read(SUPER_B, 4096) == expected
    assert outside(vol, SUPER_A, SUPER_B) == keep
    assert run(zdmfix, vol.path, "itable", "scan").rc == 0


def test_no_replica_passes_rebuilt_from_the_instance(zdmfix, workdir, dbg):
    vol = volume(workdir, [("layout", 1), ("layout", 1)], uuid_of_path=True)
    dbg.answer("pid", str(PID))
    dbg.answer("super_info", super_info_text(vol.sb, generation=6))
    r = run(zdmfix, vol.path, "super", "repair", f"pid={PID}", env=dbg.env)
    assert (r.rc, r.out) == (0, BOTH + f"Repairing superblock by pid:{PID} ......\n"
                                       f"repair superblock by pid:{PID} done\n")
    assert vol.read(SUPER_A, 4096) == vol.read(SUPER_B, 4096) == superblock_block(vol.sb, generation=6)


def test_whole_metadata_scan_sees_both_verdicts(zdmfix, workdir):
    vol = volume(workdir, [("layout", 2), ("good", 1)])
    r = run(zdmfix, vol.path, "metadata", "scan")
    assert (r.rc, r.out) == (117, HEAD + entry("super_a", "ERROR_LAYOUT", SUPER_A, OVER_SUPER)
                             + "Scanned zdm superblock rep_A:ERROR_LAYOUT, rep_B:OK, result:Bad and needs repair\n"
                             + f"Invalid superblock layout: {OVER_SUPER}{HINT}\n")


# ---- a rebuilt superblock gets the same check before it is written ---------------------------

MISPLACED = {"s_first_inode_block": 0}
OVER_DATA = {"s_first_bitmap_block": 3}  # the bitmap block lies on the data area's first block
OVER_DATA_WHY = "data area blocks 3-7 overlap the bitmap area (blocks 3-3)"


def refused(why):
    return f"Refused to write superblock: layout: {why}\n"


# (case, replicas A and B, cut, changes to the rebuilt superblock, lines before the route's, why)
REFUSED = [
    # The device is shorter than the volume; the source says the same.
    ("device_cut", (("good", 1), ("good", 1)), 7 * MIB, {},
     entry("super_a", "ERROR_LAYOUT", SUPER_A, "s_blocks_count 8 is past the end of the device (7 blocks)")
     + entry("super_b", "ERROR_LAYOUT", SUPER_B, "s_blocks_count 8 is past the end of the device (7 blocks)"),
     "s_blocks_count 8 is past the end of the device (7 blocks)"),
    # B is the one good replica left; the source misplaces the table as A does.
    ("b_passes", (("layout", 2), ("good", 1)), None, MISPLACED,
     entry("super_a", "ERROR_LAYOUT", SUPER_A, OVER_SUPER), OVER_SUPER),
    # A is the one good replica left; the source puts the bitmap on the data area.
    ("a_passes", (("good", 1), ("bad_checksum", 1)), None, OVER_DATA, "", OVER_DATA_WHY),
]


@pytest.mark.parametrize("route", ["src", "pid"])
@pytest.mark.parametrize("case, replicas, cut, changes, before_lines, why", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_rebuilt_superblock_that_fails_the_layout_is_never_written(zdmfix, workdir, dbg, route, case, replicas,
                                                                     cut, changes, before_lines, why):
    vol = volume(workdir, replicas, cut=cut, uuid_of_path=True)
    rebuilt = Superblock(**{**vol.sb.__dict__, **changes})
    if route == "src":
        src = workdir / "super.json"
        src.write_text(super_info_json(rebuilt, generation=9))
        option, env, name = f"src={src}", None, f"src:{src}"
    else:
        dbg.answer("pid", str(PID))
        dbg.answer("super_info", super_info_text(rebuilt, generation=9))
        option, env, name = f"pid={PID}", dbg.env, f"pid:{PID}"
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, "super", "repair", option, env=env)
    assert (r.rc, r.err) == (5, "")
    assert r.out == (before_lines + f"Repairing superblock by {name} ......\n" + refused(why)
                     + f"repair superblock by {name} failed\n")
    assert image_state(vol.path) == before, "no replica is written, the one that passes stays"


def test_the_refusal_names_the_way_out_and_a_mended_source_is_written(zdmfix, workdir):
    """The cut device: a source that fits it is written, and the area targets accept it."""
    vol = volume(workdir, [("good", 1), ("good", 1)], cut=7 * MIB)
    r = run(zdmfix, vol.path, "itable", "scan")
    assert (r.rc, r.out) == (117, "Invalid superblock layout: s_blocks_count 8 is past the end of the device "
                                  f"(7 blocks){HINT}\n")
    fitting = Superblock(**{**vol.sb.__dict__, "s_blocks_count": 7})
    src = workdir / "super.json"
    src.write_text(super_info_json(fitting, generation=2))
    keep = outside(vol, SUPER_A, SUPER_B)
    r = run(zdmfix, vol.path, "super", "repair", f"src={src}")
    assert r.rc == 0 and r.out.endswith(f"repair superblock by src:{src} done\n")
    assert vol.read(SUPER_A, 4096) == vol.read(SUPER_B, 4096) == superblock_block(fitting, generation=2)
    assert outside(vol, SUPER_A, SUPER_B) == keep
    assert run(zdmfix, vol.path, "super", "scan").rc == 0
    assert run(zdmfix, vol.path, "itable", "scan").rc == 0


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_the_whole_metadata_repair_refuses_the_instance_superblock_too(zdmfix, workdir, dbg, engine):
    """Through the read-only default engine and a writer of its own: the same check, nothing
    written, and the repair goes no further than the load that still fails."""
    vol = volume(workdir, [("bad_checksum", 1), ("bad_checksum", 1)], engine=engine, uuid_of_path=True)
    dbg.answer("pid", str(PID))
    dbg.answer("super_info", super_info_text(Superblock(**{**vol.sb.__dict__, **MISPLACED}), generation=3))
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, "metadata", "repair", f"pid={PID}", engine=engine, env=dbg.env)
    assert (r.rc, r.out) == (117, f"Repairing superblock by pid:{PID} ......\n" + refused(OVER_SUPER)
                             + f"repair superblock by pid:{PID} failed\n"
                             "Load superblock failed, please repair superblock first\n")
    assert image_state(vol.path) == before
