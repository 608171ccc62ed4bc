"""Helpers shared by the record repair tests: repair files, the block and the
object a repair must produce (built from the format description with the
image builder's packers), and the checks on the image bytes."""

import json
import os
import re
import struct

import tcjson
from tcimage import (BLOCK, BRICK, BRICK_MAGIC, BRICK_SIZE, EXTENT_HEAD, EXTENT_HEAD_SIZE, INODE, INODE_MAGIC,
                     INODE_SIZE, pack_fields, seal)
from test_cli import error_messages

CMD = {"brick": 8, "inode": 9, "extent": 10}


def write_conf(workdir, doc, name="conf.json"):
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        f.write(doc if isinstance(doc, str) else json.dumps(doc))
    return path


def read_image(path):
    with open(path, "rb") as f:
        return f.read()


def parse_failed(kind, img, conf, ret=-22):
    return "parse meta info failed:%d, cmd:%d, dev:%s, conf:%s" % (ret, CMD[kind], img.path, conf)


def assert_only_block_changed(before, path, offset, block):
    after = read_image(path)
    assert len(after) == len(before)
    assert after[:offset] == before[:offset]
    assert after[offset:offset + BLOCK] == block
    assert after[offset + BLOCK:] == before[offset + BLOCK:]


def brick_record(values):
    """Block bytes and field values of a repaired brick."""
    v = {"bi_magic": BRICK_MAGIC, "bi_use": 0, "bi_no": 0, "bi_uuid": bytes(16), "bi_brickid": b"",
         "bi_unlink": 0, "bi_reserved": 0}
    v.update(values)
    buf = pack_fields(BRICK, v)
    v["bi_checksum"] = seal(buf, BRICK_SIZE)
    return bytes(buf), v


def inode_record(version, values):
    v = {"i_magic": INODE_MAGIC, "i_uuid": bytes(16)}
    for name, _, code in INODE[version]:
        if not code.endswith("s"):
            v.setdefault(name, 0)
    v.update(values)
    v["i_magic"] = INODE_MAGIC
    buf = pack_fields(INODE[version], v)
    v["i_checksum"] = seal(buf, INODE_SIZE)
    return bytes(buf), v


def extent_record(version, sb, values):
    """A repaired extent: head fields, V1 bitmap words or V2 slots
    ((offset, clean, orig_len, begin, cnt) per slot), everything else 0."""
    v = {name: 0 for name, _, _ in EXTENT_HEAD}
    v.update(values)
    buf = pack_fields(EXTENT_HEAD, v)
    if version == 1:
        words = (sb["sb_extent_size"] - EXTENT_HEAD_SIZE) // 8
        v.setdefault("te_bitmap", [0] * words)
        for i, w in enumerate(v["te_bitmap"]):
            struct.pack_into("<Q", buf, EXTENT_HEAD_SIZE + 8 * i, w)
        covered = sb["sb_extent_size"]
    else:
        slots = v.setdefault("te_mapped_meta", [(0, 0, 0, 0, 0)] * sb["sb_map_cnt"])
        for i, (off, clean, orig_len, begin, cnt) in enumerate(slots):
            struct.pack_into("<QIHH", buf, sb["sb_extent_size"] + 16 * i, off, (orig_len << 1) | clean, begin, cnt)
        covered = sb["sb_total_extent_size"]
    v["te_checksum"] = seal(buf, covered)
    return bytes(buf), v


def printed(img, kind, values, offset):
    if kind == "brick":
        return tcjson.brick_obj(values, offset)
    if kind == "inode":
        return tcjson.inode_obj(img.version, values, offset)
    return tcjson.extent_obj(img.version, values, offset, img.super)


def ptr_pattern(msg):
    """A message with %p values as a regular expression (glibc prints an
    address as 0x... and a null one as (nil))."""
    return "^" + re.escape(msg).replace("%p", r"(0x[0-9a-f]+|\(nil\))") + "$"


def refusal(run, img, kind, conf, extra=()):
    """Runs the repair with -y; it must end with 22, print nothing and leave
    the image as it was. Returns the ERROR messages."""
    before = read_image(img.path)
    r = run("-c", "repair_" + kind, "-p", img.path, "-f", conf, "-y", *extra)
    assert (r.rc, r.out) == (22, ""), r.err
    assert read_image(img.path) == before
    return error_messages(r.err)


def commit_road(run, img, kind, conf, block, obj, offset, number):
    """Dry run prints obj and leaves the image; -y prints the same object and
    changes only the block at offset; a dump of that record shows obj."""
    before = read_image(img.path)
    dry = run("-c", "repair_" + kind, "-p", img.path, "-f", conf)
    assert (dry.rc, dry.out, dry.err) == (0, obj, "")
    assert "'commit' flag not set, won't write dev. cmd:%d, conf:%s" % (CMD[kind], conf) in \
        error_messages(dry.log, "DEBUG")
    assert read_image(img.path) == before
    done = run("-c", "repair_" + kind, "-p", img.path, "-f", conf, "-y")
    assert (done.rc, done.out, done.err) == (0, obj, "")
    assert_only_block_changed(before, img.path, offset, block)
    again = run("-c", "dump_" + kind, "-p", img.path, "-n", number)
    assert (again.rc, again.out) == (0, obj)
