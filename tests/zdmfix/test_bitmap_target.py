"""Block bitmap target ("zmap"): scan, backup and repair on built volumes."""

import struct

import pytest

from image_state import image_state, volume_state
from zdmimage import (BLOCK, MIB, SUPER_A, SUPER_B, ZMAP_MAGIC, Superblock, Volume, build_volume, fault_ranges,
                      superblock_block, xxh64, zmap_page)

SCAN_HEAD = "Scanning zdm zmap ...... \n"
REPAIR_HEAD = "Repairing zdm zmap ...... \n"
BACKUP_HEAD = "Backuping zdm zmap ...... \n"
LOAD_FAILED = "Load superblock failed, please repair superblock first"


def run(zdmfix, image, action, options="", engine="libaio", env=None):
    opts = "nolock" + ("," + options if options else "")
    return zdmfix("-i", engine, "-p", image, "-t", "zmap", "-a", action, "-o", opts, env=env)


def volume(workdir, engine="libaio", pages=None, gen_a=1, gen_b=1, **sb_fields):
    """A full volume whose bitmap pages are good except `pages` (index -> page bytes)."""
    sb = Superblock(**sb_fields)
    if "s_first_data_block" not in sb_fields and sb.s_bitmap_blocks:
        # The data area follows the bitmap, five blocks of it.
        sb.s_first_data_block = sb.s_first_bitmap_block + sb.s_bitmap_blocks
        sb.s_blocks_count = max(sb.s_blocks_count, sb.s_first_data_block + 5)
    vol = build_volume(workdir / "vol.img", pblk=engine == "pblk", sb=sb, gen_a=gen_a, gen_b=gen_b, full=False)
    vol.put_itable()
    vol.put_zmap(pages or {})
    return vol


def page_at(vol, p):
    return vol.sb.bitmap_start + p * BLOCK


def filled_page():
    """What a rewritten page must hold, built from the format alone."""
    bits = b"\xff" * (BLOCK - 16)
    return ZMAP_MAGIC + struct.pack("<Q", xxh64(bits)) + bits


def sb_ranges():
    return [(SUPER_A, BLOCK), (SUPER_B, BLOCK)]


# ---- scan ----------------------------------------------------------------------------------

@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_scan_of_a_clean_bitmap(zdmfix, workdir, engine):
    vol = volume(workdir, engine, s_bitmap_blocks=2)
    r = run(zdmfix, vol.path, "scan", engine=engine)
    assert (r.rc, r.out, r.err) == (0, SCAN_HEAD + "Scanned zdm zmap all good\n", "")
    assert r.log.count("read metadata") == 0


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_scan_reports_each_damaged_page_with_its_last_status(zdmfix, workdir, engine):
    bad_sum = zmap_page(b"\x0f" * 9, variant="bad_checksum")
    vol = volume(workdir, engine, s_bitmap_blocks=2, pages={
        0: zmap_page(variant="bad_magic"),
        5: bad_sum,
        300: zmap_page(variant="zero"),   # a page of the second MiB
    })
    unreadable = 511
    faults = fault_ranges(("r", vol.device_offset(page_at(vol, unreadable)), BLOCK))
    r = run(zdmfix, vol.path, "scan", engine=engine, env={"ZDMFIX_TEST_FAULTS": faults})
    lines = [f"entry: zmap {p}, result: {status}, offset: {page_at(vol, p)}" for p, status in
             [(0, "ERROR_MAGIC"), (5, "ERROR_CHECKSUM"), (300, "ERROR_MAGIC"), (511, "ERROR_IO")]]
    assert (r.rc, r.out) == (1, SCAN_HEAD + "".join(l + "\n" for l in lines)
                             + "Scanned zdm zmap 4 zmap page need repair\n")
    # A bad magic or checksum is looked at three times, an unreadable page only once.
    assert r.log.count(f"error magic at {page_at(vol, 0)}: 0x5f4e454b4f52425f (expected:_blkbmp_)") == 3
    stored, computed = struct.unpack_from("<Q", bad_sum, 8)[0], xxh64(bad_sum[16:])
    assert r.log.count(f"error checksum at {page_at(vol, 5)}: {stored:x} (expected:{computed:x})") == 3
    assert r.log.count(f"read metadata at {page_at(vol, unreadable)} failed: -5(Input/output error)") == 1


@pytest.mark.parametrize("action, out, rc", [
    ("scan", SCAN_HEAD + "Scanned zdm zmap all good\n", 0),
    ("repair", REPAIR_HEAD + "0 success, 0 failed\n", 0),
    ("backup", "zdm zmap is empty, nothing to backup\n", 5),
])
def test_a_superblock_without_bitmap_blocks(zdmfix, workdir, action, out, rc):
    vol = volume(workdir, s_bitmap_blocks=0)
    before = image_state(vol.path)
    dst = workdir / "zmap.bak"
    r = run(zdmfix, vol.path, action, f"dst={dst}")
    assert (r.rc, r.out) == (rc, out)
    assert not dst.exists()
    assert image_state(vol.path) == before


@pytest.mark.parametrize("first, blocks, why", [
    (0, 1, "bitmap area blocks 0-0 overlap the superblock replicas (blocks 0-0)"),
    (2, 1 << 44, f"data area blocks 3-7 overlap the bitmap area (blocks 2-{(1 << 44) + 1})"),
    (1 << 43, 1, f"bitmap area blocks {1 << 43}-{1 << 43} end past the end of the device (8 blocks)"),
    (2, 2**64 - 1, "s_first_bitmap_block 2 + s_bitmap_blocks 18446744073709551615 overflows 64 bits"),
])
@pytest.mark.parametrize("action", ["scan", "backup", "repair"])
def test_a_bitmap_area_that_cannot_exist_is_refused(zdmfix, workdir, first, blocks, why, action):
    vol = volume(workdir)
    vol.sb.s_first_bitmap_block, vol.sb.s_bitmap_blocks = first, blocks
    vol.put_super()
    before = image_state(vol.path)
    dst = workdir / "zmap.bak"
    r = run(zdmfix, vol.path, action, f"dst={dst}")
    assert (r.rc, r.out) == (117, f"Invalid superblock layout: {why}, please repair superblock first "
                                  "(-t super -a repair)\n")
    assert image_state(vol.path) == before
    assert not dst.exists()


@pytest.mark.parametrize("action, out", [
    ("scan", LOAD_FAILED),             # the scan's line has no line end, as it always had
    ("backup", LOAD_FAILED + "\n"),
    ("repair", LOAD_FAILED + "\n"),
])
def test_superblock_that_cannot_be_loaded(zdmfix, workdir, action, out):
    vol = volume(workdir, pages={1: zmap_page(variant="bad_magic")})
    vol.put_super("bad_magic", "zero")
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, action, f"dst={workdir / 'zmap.bak'}")
    assert (r.rc, r.out) == (117, out)  # EUCLEAN: replicas read, none valid
    assert image_state(vol.path) == before
    assert not (workdir / "zmap.bak").exists()


# ---- backup --------------------------------------------------------------------------------

@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_backup_copies_the_area_as_it_is(zdmfix, workdir, engine):
    vol = volume(workdir, engine, s_bitmap_blocks=2, pages={4: zmap_page(variant="bad_magic"),
                                                          9: zmap_page(b"\xaa" * 100)})
    dst = workdir / "zmap.bak"
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, "backup", f"dst={dst}", engine=engine)
    assert (r.rc, r.out) == (0, BACKUP_HEAD + f"successfully backup to {dst}\n")
    assert dst.read_bytes() == vol.read(vol.sb.bitmap_start, 2 * MIB)
    assert image_state(vol.path) == before


def test_unreadable_pages_are_skipped_and_stay_zero(zdmfix, workdir):
    vol = volume(workdir)
    dst = workdir / "zmap.bak"
    faults = fault_ranges(("r", page_at(vol, 7), BLOCK), ("r", page_at(vol, 255), BLOCK))
    r = run(zdmfix, vol.path, "backup", f"dst={dst}", env={"ZDMFIX_TEST_FAULTS": faults})
    skipped = "".join(f"Skipped zmap page index:{p} at offset:{page_at(vol, p)}, size: 4096\n" for p in (7, 255))
    assert (r.rc, r.out) == (0, BACKUP_HEAD + skipped + f"backup to {dst}, 2 area skipped\n")
    expected = bytearray(vol.read(vol.sb.bitmap_start, MIB))
    for p in (7, 255):
        expected[p * BLOCK:(p + 1) * BLOCK] = bytes(BLOCK)
    assert dst.read_bytes() == bytes(expected)


def test_backup_refuses_an_existing_file_and_names_its_default(zdmfix, workdir):
    from conftest import BACKUP_DIR
    vol = volume(workdir)
    dst = workdir / "zmap.bak"
    dst.write_bytes(b"older")
    r = run(zdmfix, vol.path, "backup", f"dst={dst}")
    assert (r.rc, r.out) == (5, f"Target file {dst} already exists, abort\n")
    assert dst.read_bytes() == b"older"

    r = run(zdmfix, vol.path, "backup")
    assert r.rc == 0
    path = r.out.removeprefix(BACKUP_HEAD).removeprefix("successfully backup to ").rstrip("\n")
    try:
        name = str(vol.path).replace("/", "_")
        assert path.startswith(f"{BACKUP_DIR}/zdm_{name}_zmap_0_") and path.endswith(".bak")
        assert open(path, "rb").read() == vol.read(vol.sb.bitmap_start, MIB)
    finally:
        if path.startswith(str(BACKUP_DIR)):
            import os
            os.unlink(path)


# ---- repair --------------------------------------------------------------------------------

def expected_super(vol, generation, crash_count):
    sb = Superblock(**{k: getattr(vol.sb, k) for k in vol.sb.__dataclass_fields__})
    sb.s_crash_count = crash_count
    return superblock_block(sb, generation=generation)


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
def test_repair_rewrites_only_damaged_pages_and_asks_for_fsck(zdmfix, workdir, engine):
    vol = volume(workdir, engine, s_bitmap_blocks=2, gen_a=3, gen_b=5, pages={
        1: zmap_page(variant="bad_magic"),
        2: zmap_page(b"\x01", variant="bad_checksum"),
        400: zmap_page(variant="zero"),
    })
    bad = [1, 2, 400]
    rest = volume_state(vol, sb_ranges() + [(page_at(vol, p), BLOCK) for p in bad])
    r = run(zdmfix, vol.path, "repair", engine=engine)
    done = "".join(f"Repair zmap page index:{p} at {page_at(vol, p)} Done\n" for p in bad)
    assert (r.rc, r.out, r.err) == (0, REPAIR_HEAD + done + "3 success, 0 failed\n", "")
    for p in bad:
        assert vol.read(page_at(vol, p), BLOCK) == filled_page()
    # Loaded from B (generation 5): both replicas now carry generation 6 and a count above the limit.
    new_super = expected_super(vol, generation=6, crash_count=4)
    assert vol.read(SUPER_A, BLOCK) == new_super and vol.read(SUPER_B, BLOCK) == new_super
    assert volume_state(vol, sb_ranges() + [(page_at(vol, p), BLOCK) for p in bad]) == rest
    assert "update s_crash_count to 4" in r.log
    assert f"fill bit 1 to zmap page at {page_at(vol, 1)}" in r.log

    assert run(zdmfix, vol.path, "scan", engine=engine).out == SCAN_HEAD + "Scanned zdm zmap all good\n"
    again = run(zdmfix, vol.path, "repair", engine=engine)
    assert (again.rc, again.out) == (0, REPAIR_HEAD + "0 success, 0 failed\n")


def test_repair_of_an_unreadable_page_rewrites_it(zdmfix, workdir):
    vol = volume(workdir)
    faults = fault_ranges(("r", page_at(vol, 9), BLOCK))
    r = run(zdmfix, vol.path, "repair", env={"ZDMFIX_TEST_FAULTS": faults})
    assert (r.rc, r.out) == (0, REPAIR_HEAD + f"Repair zmap page index:9 at {page_at(vol, 9)} Done\n"
                             + "1 success, 0 failed\n")
    assert vol.read(page_at(vol, 9), BLOCK) == filled_page()
    assert r.log.count(f"read metadata at {page_at(vol, 9)} failed") == 1, "checked once, no retries"


def test_nothing_damaged_changes_nothing(zdmfix, workdir):
    vol = volume(workdir)
    before = image_state(vol.path)
    r = run(zdmfix, vol.path, "repair")
    assert (r.rc, r.out) == (0, REPAIR_HEAD + "0 success, 0 failed\n")
    assert image_state(vol.path) == before


@pytest.mark.parametrize("count, limit", [(4, 3), (100, 3)])
def test_a_count_already_above_the_limit_is_left_alone(zdmfix, workdir, count, limit):
    vol = volume(workdir, s_crash_count=count, s_crash_limit=limit, pages={0: zmap_page(variant="bad_magic")})
    replicas = vol.read(SUPER_A, BLOCK), vol.read(SUPER_B, BLOCK)
    r = run(zdmfix, vol.path, "repair")
    assert (r.rc, r.out) == (0, REPAIR_HEAD + f"Repair zmap page index:0 at {page_at(vol, 0)} Done\n"
                             + "1 success, 0 failed\n")
    assert (vol.read(SUPER_A, BLOCK), vol.read(SUPER_B, BLOCK)) == replicas
    assert "update s_crash_count" not in r.log


def test_when_every_rewrite_fails_no_superblock_is_written(zdmfix, workdir):
    vol = volume(workdir, pages={3: zmap_page(variant="bad_magic"), 4: zmap_page(variant="zero")})
    before = image_state(vol.path)
    faults = fault_ranges(("w", vol.sb.bitmap_start, MIB))
    r = run(zdmfix, vol.path, "repair", env={"ZDMFIX_TEST_FAULTS": faults})
    failed = "".join(f"Repair zmap page index:{p} at {page_at(vol, p)} Failed\n" for p in (3, 4))
    assert (r.rc, r.out) == (5, REPAIR_HEAD + failed + "0 success, 2 failed\n")
    assert image_state(vol.path) == before
    assert f"write metadata at {page_at(vol, 3)} failed: -5(Input/output error)" in r.log


def test_one_failed_rewrite_among_good_ones(zdmfix, workdir):
    vol = volume(workdir, pages={3: zmap_page(variant="bad_magic"), 4: zmap_page(variant="zero")})
    faults = fault_ranges(("w", page_at(vol, 4), BLOCK))
    r = run(zdmfix, vol.path, "repair", env={"ZDMFIX_TEST_FAULTS": faults})
    assert (r.rc, r.out) == (5, REPAIR_HEAD + f"Repair zmap page index:3 at {page_at(vol, 3)} Done\n"
                             + f"Repair zmap page index:4 at {page_at(vol, 4)} Failed\n" + "1 success, 1 failed\n")
    assert vol.read(SUPER_A, BLOCK) == expected_super(vol, generation=2, crash_count=4)


@pytest.mark.parametrize("failing", [SUPER_A, SUPER_B])
def test_a_failed_superblock_update_is_reported_and_the_other_replica_still_written(zdmfix, workdir, failing):
    vol = volume(workdir, pages={0: zmap_page(variant="bad_magic")})
    old = vol.read(failing, BLOCK)
    r = run(zdmfix, vol.path, "repair", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", failing, BLOCK))})
    assert (r.rc, r.out) == (5, REPAIR_HEAD + f"Repair zmap page index:0 at {page_at(vol, 0)} Done\n"
                             + "Update superblock failed, you need manually trigger fsck\n1 success, 0 failed\n")
    other = SUPER_B if failing == SUPER_A else SUPER_A
    assert vol.read(failing, BLOCK) == old
    assert vol.read(other, BLOCK) == expected_super(vol, generation=2, crash_count=4)


def test_a_limit_with_no_count_above_it(zdmfix, workdir):
    vol = volume(workdir, s_crash_count=0, s_crash_limit=2**64 - 1, pages={0: zmap_page(variant="bad_magic")})
    replicas = vol.read(SUPER_A, BLOCK), vol.read(SUPER_B, BLOCK)
    r = run(zdmfix, vol.path, "repair")
    assert (r.rc, r.out) == (5, REPAIR_HEAD + f"Repair zmap page index:0 at {page_at(vol, 0)} Done\n"
                             + "Update superblock failed, you need manually trigger fsck\n1 success, 0 failed\n")
    assert (vol.read(SUPER_A, BLOCK), vol.read(SUPER_B, BLOCK)) == replicas, "no wrap to a count of 0"
