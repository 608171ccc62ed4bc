"""Superblock backup: file naming, exclusive creation, "overwrite", skipped replicas."""

import os
import re
import stat

import pytest

from conftest import BACKUP_DIR
from image_state import image_state
from zdmimage import MIB, SUPER_A, SUPER_B, build_volume, fault_ranges

OPEN = "Backuping zdm superblock ...... \n"
SKIP_A = "Skipped superblock rep_A at offset:65536, size: 4096\n"
SKIP_B = "Skipped superblock rep_B at offset:73728, size: 4096\n"


def backup(zdmfix, image, options, engine="libaio", env=None):
    return zdmfix("-i", engine, "-p", image, "-t", "super", "-a", "backup", "-o", "nolock," + options if options
                  else "nolock", env=env)


def expected_backup(vol, skipped=()):
    """A 1 MiB file: the replicas at their own offsets, zeros elsewhere (and where skipped)."""
    data = bytearray(MIB)
    for offset in (SUPER_A, SUPER_B):
        if offset not in skipped:
            data[offset:offset + 4096] = vol.read(offset, 4096)
    return bytes(data)


@pytest.mark.parametrize("engine", ["libaio", "pblk"])
@pytest.mark.parametrize("rep_a, rep_b", [("good", "good"), ("bad_checksum", "zero")])
def test_backup_copies_both_replicas_as_they_are(zdmfix, workdir, engine, rep_a, rep_b):
    image = workdir / "vol.img"
    vol = build_volume(image, pblk=engine == "pblk", super_a=rep_a, super_b=rep_b, full=False)
    dst = workdir / "super.bak"
    before = image_state(image)
    r = backup(zdmfix, image, f"dst={dst}", engine)
    assert (r.rc, r.out, r.err) == (0, OPEN + f"successfully backup to {dst}\n", "")
    assert dst.read_bytes() == expected_backup(vol)
    assert stat.S_IMODE(dst.stat().st_mode) == 0o600, "a backup is readable by its owner only"
    assert image_state(image) == before
    assert f"copy src_off:65536, dst_off:65536, size:4096" in r.log


@pytest.mark.parametrize("faults, skipped, lines", [
    ([("r", SUPER_A, 4096)], (SUPER_A,), SKIP_A),
    ([("r", SUPER_B, 4096)], (SUPER_B,), SKIP_B),
    ([("r", SUPER_A, 0x3000)], (SUPER_A, SUPER_B), SKIP_A + SKIP_B),
])
def test_unreadable_replicas_are_skipped_and_read_as_zeros(zdmfix, workdir, faults, skipped, lines):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    dst = workdir / "super.bak"
    r = backup(zdmfix, image, f"dst={dst}", env={"ZDMFIX_TEST_FAULTS": fault_ranges(*faults)})
    assert (r.rc, r.out) == (0, OPEN + lines + f"backup to {dst}, {len(skipped)} area skipped\n")
    assert dst.read_bytes() == expected_backup(vol, skipped)
    assert "read metadata at %d failed: -5(Input/output error)" % skipped[0] in r.log


def test_failed_write_to_the_backup_fails_it(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    dst = workdir / "super.bak"
    r = backup(zdmfix, image, f"dst={dst}", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("w", SUPER_B, 4096))})
    assert (r.rc, r.out) == (5, OPEN + f"write backup file {dst} failed: Input/output error\n")
    assert "write metadata at 73728 failed: -5(Input/output error)" in r.log
    assert not dst.exists(), "the incomplete file this run made is removed"


def test_existing_destination_is_refused_and_left_alone(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    dst = workdir / "super.bak"
    dst.write_bytes(b"keep me")
    r = backup(zdmfix, image, f"dst={dst}")
    assert (r.rc, r.out) == (5, f"Target file {dst} already exists, abort\n")
    assert dst.read_bytes() == b"keep me"


def test_overwrite_discards_the_old_contents(zdmfix, workdir):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    dst = workdir / "super.bak"
    dst.write_bytes(b"\xff" * (2 * MIB))  # an older, larger backup
    r = backup(zdmfix, image, f"dst={dst},overwrite", env={"ZDMFIX_TEST_FAULTS": fault_ranges(("r", SUPER_A, 4096))})
    assert (r.rc, r.out) == (0, OPEN + SKIP_A + f"backup to {dst}, 1 area skipped\n")
    assert dst.read_bytes() == expected_backup(vol, (SUPER_A,)), "the skipped replica reads as zeros"


@pytest.mark.parametrize("how", ["same path", "symlink", "hard link", "pblk view"])
def test_the_device_itself_is_never_a_destination(zdmfix, workdir, how):
    engine = "pblk" if how == "pblk view" else "libaio"
    image = workdir / "vol.img"
    build_volume(image, pblk=engine == "pblk", super_a="bad_checksum", full=False)
    before = image_state(image)
    dst = image
    if how == "symlink":
        dst = workdir / "link.bak"
        dst.symlink_to(image)
    elif how == "hard link":
        dst = workdir / "hard.bak"
        os.link(image, dst)
    r = backup(zdmfix, image, f"dst={dst},overwrite", engine)
    assert (r.rc, r.out) == (5, f"Target file {dst} is the device {image} itself, abort\n")
    assert image_state(image) == before


def test_missing_folder(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    dst = workdir / "no" / "such" / "super.bak"
    r = backup(zdmfix, image, f"dst={dst}")
    assert (r.rc, r.out) == (5, f"ioengine_init failed: {dst}\n")
    assert r.err == f"open {dst} failed. errno: No such file or directory\n"
    assert f"open {dst} failed. errno: No such file or directory" in r.log


NAME = re.compile(r"zdm_(.+)_super_0_(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d)\.bak")


@pytest.mark.parametrize("options", ["", "dst", "dst=", "overwrite"])
def test_default_name_in_the_backup_folder(zdmfix, workdir, options):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    r = backup(zdmfix, image, options)
    assert r.rc == 0, r.out
    path = r.out.removeprefix(OPEN).removeprefix("successfully backup to ").rstrip("\n")
    try:
        assert os.path.dirname(path) == str(BACKUP_DIR)
        m = NAME.fullmatch(os.path.basename(path))
        assert m and m.group(1) == str(image).replace("/", "_")
        assert open(path, "rb").read() == expected_backup(vol)
    finally:
        os.unlink(path)
