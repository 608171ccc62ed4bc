"""Superblock writes never reach past the device's end: on an image file such a write would
silently grow the file, on a block device it fails half way. A replica that does not lie inside
the device is refused before anything is written, with one line, and the repair fails."""

import hashlib
import os

import pytest

from image_state import image_state
from zdm_dbg_stub import super_info_json, super_info_text
from zdmimage import PBLK_OFFSET, SUPER_A, SUPER_B, Superblock, build_volume

PID = 4242
TOO_SHORT = "s_blocks_count 8 is past the end of the device (0 blocks)"


def layout_line(entry, offset, why):
    return f"entry: {entry}, result: ERROR_LAYOUT, offset: {offset}, layout: {why}\n"


def refused(name, device_byte, image, size):
    return f"Refused to write superblock {name} at offset:{device_byte}, size: 4096: past the end of {image} ({size} bytes)\n"


def src_lines(src, *middle):
    return f"Repairing superblock by src:{src} ......\n" + "".join(middle) + f"repair superblock by src:{src} failed\n"


# (case, engine, image: "pblk" places the volume behind the pblk offset, file size (None: as
# built), options, expected lines as a function of (image, src))
CASES = [
    # The image ends before replica B: A is good but its layout cannot fit, B cannot be read.
    ("before_b_no_source", "libaio", "plain", 0x11000, "",
     lambda img, src: layout_line("super_a", SUPER_A, TOO_SHORT)
     + "Superblock is impossible to repair, god bless you\n"),
    ("before_b_from_src", "libaio", "plain", 0x11000, "src={src}",
     lambda img, src: layout_line("super_a", SUPER_A, TOO_SHORT)
     + src_lines(src, refused("rep_B", SUPER_B, img, 0x11000))),
    ("inside_b_from_src", "libaio", "plain", 0x12800, "src={src}",
     lambda img, src: layout_line("super_a", SUPER_A, TOO_SHORT)
     + src_lines(src, refused("rep_B", SUPER_B, img, 0x12800))),
    # "-i pblk" on a plain 8 MiB image: the view starts past the end; nothing at 0x13010000.
    ("pblk_on_plain_image", "pblk", "plain", None, "src={src}",
     lambda img, src: src_lines(src, refused("rep_A", PBLK_OFFSET + SUPER_A, img, 8 << 20))),
    ("pblk_inside_b", "pblk", "pblk", PBLK_OFFSET + 0x12800, "src={src}",
     lambda img, src: layout_line("super_a", SUPER_A, TOO_SHORT)
     + src_lines(src, refused("rep_B", PBLK_OFFSET + SUPER_B, img, PBLK_OFFSET + 0x12800))),
]


@pytest.mark.parametrize("case, engine, kind, size, options, lines", CASES, ids=[c[0] for c in CASES])
def test_super_repair_refuses_a_replica_past_the_end(zdmfix, workdir, case, engine, kind, size, options, lines):
    image = workdir / "vol.img"
    vol = build_volume(image, pblk=kind == "pblk", super_b="zero", full=False)
    if size is not None:
        os.truncate(image, size)
    src = workdir / "super.json"
    src.write_text(super_info_json(vol.sb, generation=4))
    before = image_state(image)
    r = zdmfix("-i", engine, "-p", image, "-t", "super", "-a", "repair", "-o",
               "nolock" + ("," + options.format(src=src) if options else ""))
    assert (r.rc, r.out, r.err) == (5, lines(image, src), "")
    assert image_state(image) == before, "nothing written, the file did not grow"
    for line in r.out.splitlines():
        assert line in r.log


def test_rebuild_through_the_second_engine_stays_inside_the_device(zdmfix, workdir, dbg):
    """The whole-metadata repair on a read-only "pblk" view of a plain image: the superblock
    rebuilt from the running instance would go through an engine of its own at 0x13000000 +
    the replica offsets, past the end of the 8 MiB file."""
    image = workdir / "vol.img"
    sb = Superblock(s_uuid=hashlib.md5(str(image).encode()).digest())
    build_volume(image, sb=sb, full=False)
    dbg.answer("pid", str(PID))
    dbg.answer("super_info", super_info_text(sb, generation=5))
    before = image_state(image)
    r = zdmfix("-i", "pblk", "-p", image, "-t", "metadata", "-a", "repair", "-o", f"nolock,pid={PID}", env=dbg.env)
    assert (r.rc, r.out) == (5, f"Repairing superblock by pid:{PID} ......\n"
                                + refused("rep_A", PBLK_OFFSET + SUPER_A, image, 8 << 20)
                                + f"repair superblock by pid:{PID} failed\n"
                                "Load superblock failed, please repair superblock first\n")
    assert image_state(image) == before
