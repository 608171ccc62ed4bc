"""Repairs on devices shorter than their tables: a record whose block does not
lie wholly inside the device is refused before anything is written, with one
line that names the record, its offset and the device's size, the same with
and without -y; a block that ends exactly at the device's end is written in
place and the image keeps its size."""

import json
import os

import pytest

import tcjson
from repairkit import read_image, write_conf
from tcimage import BLOCK, MIB, TierImage
from test_cli import error_messages

CMD = {"super": 7, "brick": 8, "inode": 9, "extent": 10}
UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
BRICKID = "/zk/data/oj/local/a1b2c3-d4e5-f6a7-b8c9-d0e1-f2a3-b4c5d6/" + UUID


@pytest.fixture(params=[1, 2], ids=["v1", "v2"])
def img(request, workdir):
    # 4 bricks, 8 inodes, 16 extents: bricks at 1 MiB + 4 KiB, inodes at
    # 1 MiB + 20 KiB, extents at 2 MiB.
    return TierImage(os.path.join(workdir, "dev.img"), version=request.param)


def doc(img, kind, n):
    """A repair file for record n whose printed object does not change between runs."""
    if kind == "super":
        return json.loads(tcjson.super_obj(img.version, dict(img.super, sb_ctime=img.super["sb_ctime"] + 1)))
    if kind == "brick":
        return {"bi_use": 1, "bi_no": n, "bi_uuid": UUID, "bi_brickid": BRICKID}
    if kind == "inode":
        return {"i_no": n, "i_use": 0}
    return {"te_use": 0, "te_no": n}


def offset(img, kind, n):
    return {"super": lambda _: BLOCK, "brick": img.brick_offset, "inode": img.inode_offset,
            "extent": img.extent_offset}[kind](n)


def args(img, kind, conf):
    extra = ["-v", img.version] if kind == "super" else []   # a cut super block is repaired with -v
    return ["-c", "repair_" + kind, "-p", img.path, "-f", conf] + extra


# (kind, record, where the device ends: a function of the image, what the line names)
REFUSED = [
    ("super", 0, lambda img: 0, "super block"),
    ("super", 0, lambda img: BLOCK, "super block"),
    ("super", 0, lambda img: BLOCK + 2048, "super block"),                      # cut inside the block
    ("brick", 3, lambda img: img.brick_offset(3) + 2048, "brick record 3"),
    ("brick", 3, lambda img: img.brick_offset(1), "brick record 3"),
    ("inode", 7, lambda img: img.inode_offset(7) + BLOCK - 1, "inode record 7"),
    ("inode", 0, lambda img: img.brick_offset(4), "inode record 0"),           # the table starts at the end
    ("extent", 1, lambda img: 1572864, "extent record 1"),                     # 1.5 MiB: all extents past it
    ("extent", 15, lambda img: img.extent_offset(15) + 512, "extent record 15"),
]


@pytest.mark.parametrize("kind, n, cut, name", REFUSED,
                         ids=["%s%d-%d" % (c[0], c[1], i) for i, c in enumerate(REFUSED)])
def test_record_past_the_device_end_is_refused(run, workdir, img, kind, n, cut, name):
    size = cut(img)
    img.truncate(size)
    before = read_image(img.path)
    conf = write_conf(workdir, doc(img, kind, n))
    off = offset(img, kind, n)
    line = "meta offset %d refused: %s ends at %d, past the end of the device of %d bytes, cmd:%d, dev:%s, conf:%s" \
        % (off, name, off + BLOCK, size, CMD[kind], img.path, conf)
    dry = run(*args(img, kind, conf))
    done = run(*args(img, kind, conf), "-y")
    for r in (dry, done):
        assert r.rc == 22
        assert error_messages(r.err) == [line]
        # The record was built whole and is shown, as before a failed write.
        assert json.loads(r.out).get("meta_offset", BLOCK) == off
        assert read_image(img.path) == before
        assert os.path.getsize(img.path) == size
    assert dry.out == done.out
    assert "'commit' flag not set" not in dry.log


# (kind, record, device end): the record's block ends exactly there.
FITS = [
    ("super", 0, lambda img: 2 * BLOCK),
    ("brick", 2, lambda img: img.brick_offset(3)),
    ("inode", 7, lambda img: img.inode_offset(8)),
    ("extent", 14, lambda img: img.extent_offset(15) + BLOCK - 1),            # the next block is cut
]


@pytest.mark.parametrize("kind, n, cut", FITS, ids=[c[0] for c in FITS])
def test_record_that_ends_at_the_device_end_is_written_in_place(run, workdir, img, kind, n, cut):
    size = cut(img)
    img.truncate(size)
    before = read_image(img.path)
    conf = write_conf(workdir, doc(img, kind, n))
    off = offset(img, kind, n)
    dry = run(*args(img, kind, conf))
    assert (dry.rc, dry.err) == (0, "")
    assert read_image(img.path) == before
    done = run(*args(img, kind, conf), "-y")
    assert (done.rc, done.err, done.out) == (0, "", dry.out)
    after = read_image(img.path)
    assert len(after) == size
    assert after[:off] == before[:off] and after[off + BLOCK:] == before[off + BLOCK:]
    assert after[off:off + BLOCK] != before[off:off + BLOCK]


def test_shortened_image_keeps_its_size_after_a_refused_extent_repair(run, workdir):
    """The case that used to grow the file: an extent repair with -y on an
    image cut to 1.5 MiB, whose extent table starts at 2 MiB."""
    img = TierImage(os.path.join(workdir, "dev.img"), version=2, brick_cnt=4, inode_cnt=8, block_cnt=64)
    img.truncate(3 * MIB // 2)
    before = read_image(img.path)
    conf = write_conf(workdir, {"te_use": 0, "te_no": 1})
    r = run("-c", "repair_extent", "-p", img.path, "-f", conf, "-y")
    assert r.rc == 22
    assert error_messages(r.err) == [
        "meta offset 2101248 refused: extent record 1 ends at 2105344, past the end of the device of 1572864 bytes, "
        "cmd:10, dev:%s, conf:%s" % (img.path, conf)]
    assert read_image(img.path) == before
