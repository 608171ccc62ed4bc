"""repair_brick on V1 and V2 images: dump, edit, dry run, commit; unused
bricks, every refusal, number forms, keys, and offsets past 4 GiB."""

import json
import os
import uuid

import pytest

import tcjson
from repairkit import (assert_only_block_changed, brick_record, commit_road, parse_failed, printed, read_image,
                       refusal, write_conf)
from tcimage import BLOCK, MIB, TierImage
from test_cli import error_messages

BRICKID = "/zk/data/oj/local/a1b2c3-d4e5-f6a7-b8c9-d0e1-f2a3-b4c5d6/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
assert len(BRICKID) == 93
UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"


@pytest.fixture(params=[1, 2], ids=["v1", "v2"])
def img(request, workdir):
    return TierImage(os.path.join(workdir, "dev.img"), version=request.param)


def used(no=1, **kw):
    doc = {"bi_use": 1, "bi_no": no, "bi_uuid": UUID, "bi_brickid": BRICKID, "bi_unlink": 3}
    doc.update(kw)
    return doc


def expect(img, values):
    block, v = brick_record(values)
    return block, printed(img, "brick", v, img.brick_offset(v["bi_no"]))


def test_dump_edit_dry_run_commit(run, workdir, img):
    dumped = run("-c", "dump_brick", "-p", img.path, "-n", "1")
    doc = json.loads(dumped.out)
    assert doc["bi_use"] == 1
    # The admin's edits; the dump's checksum, magic, reserved and offset are ignored.
    doc.update(bi_brickid=BRICKID, bi_uuid=UUID.upper(), bi_unlink=7, bi_reserved=9, bi_checksum="0x1",
               bi_magic="0x0", meta_offset=0)
    conf = write_conf(workdir, doc)
    block, obj = expect(img, {"bi_use": 1, "bi_no": 1, "bi_uuid": uuid.UUID(UUID).bytes, "bi_brickid": BRICKID,
                              "bi_unlink": 7})
    commit_road(run, img, "brick", conf, block, obj, img.brick_offset(1), 1)


def test_single_dump_fed_back_rebuilds_the_same_record(run, workdir, img):
    img.put_brick(2, bi_use=5, bi_brickid="b" * 93, bi_unlink=4)
    dumped = run("-c", "dump_brick", "-p", img.path, "-n", "2").out
    before = read_image(img.path)
    r = run("-c", "repair_brick", "-p", img.path, "-f", write_conf(workdir, dumped), "-y")
    assert (r.rc, r.out) == (0, dumped)
    assert read_image(img.path) == before


def test_unused_brick_gets_a_new_uuid_every_run(run, workdir, img):
    conf = write_conf(workdir, {"bi_use": 0, "bi_no": 3, "bi_uuid": "not read", "bi_brickid": "dropped",
                                "bi_unlink": "not read either"})
    before = read_image(img.path)
    first = run("-c", "repair_brick", "-p", img.path, "-f", conf)
    second = run("-c", "repair_brick", "-p", img.path, "-f", conf)
    assert first.rc == second.rc == 0
    assert read_image(img.path) == before
    a, b = json.loads(first.out), json.loads(second.out)
    assert a["bi_uuid"] != b["bi_uuid"] and a["bi_checksum"] != b["bi_checksum"]
    done = run("-c", "repair_brick", "-p", img.path, "-f", conf, "-y")
    new = json.loads(done.out)
    block, obj = expect(img, {"bi_no": 3, "bi_uuid": uuid.UUID(new["bi_uuid"]).bytes})
    assert done.out == obj
    assert_only_block_changed(before, img.path, img.brick_offset(3), block)
    assert run("-c", "dump_brick", "-p", img.path, "-n", "3").out == obj


@pytest.mark.parametrize("edit, stored", [
    ({"bi_use": 2}, {"bi_use": 2}),                                  # any non-zero use counts as used
    ({"bi_use": 4294967297}, {"bi_use": 1}),                         # low 32 bits
    ({"bi_use": -1}, {"bi_use": 0xFFFFFFFF}),
    ({"bi_no": 3.9}, {"bi_no": 3}),                                  # last brick, fraction dropped
    ({"bi_no": 4294967296}, {"bi_no": 0}),
    ({"bi_unlink": None}, {"bi_unlink": 0}),                         # absent: 0 (None drops the key)
    ({"bi_unlink": 18446744073709551615}, {"bi_unlink": 0xFFFFFFFF}),
    ({"bi_brickid": "\u00e9" * 46 + "x"}, {"bi_brickid": ("\u00e9" * 46 + "x").encode()}),  # 93 bytes
])
def test_values_that_pass(run, workdir, img, edit, stored):
    doc = used()
    for k, v in edit.items():
        if v is None:
            del doc[k]
        else:
            doc[k] = v
    values = {"bi_use": 1, "bi_no": 1, "bi_uuid": uuid.UUID(UUID).bytes, "bi_brickid": BRICKID, "bi_unlink": 3}
    values.update(stored)
    block, obj = expect(img, values)
    before = read_image(img.path)
    r = run("-c", "repair_brick", "-p", img.path, "-f", write_conf(workdir, doc), "-y")
    assert (r.rc, r.out) == (0, obj)
    assert_only_block_changed(before, img.path, img.brick_offset(values["bi_no"]), block)


def test_debug_lines_show_stored_values(run, workdir, img):
    doc = used(bi_use=4294967298, bi_uuid=UUID.upper())
    r = run("-D", "-c", "repair_brick", "-p", img.path, "-f", write_conf(workdir, doc))
    assert r.rc == 0
    debug = error_messages(r.err, "DEBUG")
    at = debug.index("bi_use: 2")
    assert debug[at:at + 5] == [
        "bi_use: 2", "bi_no: 1", "bi_uuid: " + UUID, "bi_brickid: " + BRICKID, "bi_unlink: 3"]
    assert "[DEBUG] [parse_brick_from_json_v%d:" % img.version in r.err


def drop(doc, key):
    doc = dict(doc)
    del doc[key]
    return doc


REFUSALS = [
    (drop(used(), "bi_use"), "parse bi_use failed"),
    (used(bi_use="1"), "parse bi_use failed"),
    (drop(used(), "bi_no"), "parse bi_no failed"),
    (used(bi_no=[1]), "parse bi_no failed"),
    (drop(used(), "bi_uuid"), "parse bi_uuid failed"),
    (used(bi_uuid=12), "parse bi_uuid failed"),
    (used(bi_uuid=UUID + "0"), "parse uuid %s0 failed:-1" % UUID),
    (used(bi_uuid="{%s}" % UUID), "parse uuid {%s} failed:-1" % UUID),
    (drop(used(), "bi_brickid"), "parse bi_brickid failed"),
    (used(bi_brickid=None), "parse bi_brickid failed"),
    (used(bi_brickid="a" * 92), "bi_brickid(%s) is invalid, expect_len:93" % ("a" * 92)),
    (used(bi_brickid="a" * 94), "bi_brickid(%s) is invalid, expect_len:93" % ("a" * 94)),
    (used(bi_brickid="c" * 200), "bi_brickid(%s) is invalid, expect_len:93" % ("c" * 127)),
    (used(bi_unlink="3"), "parse bi_unlink failed"),
    (used(bi_unlink=False), "parse bi_unlink failed"),
    (used(no=4), "bi_no 4 is invalid, max: 4"),
    (used(no=-1), "bi_no 4294967295 is invalid, max: 4"),
    ({"bi_use": 0, "bi_no": 4}, "bi_no 4 is invalid, max: 4"),
    # The number is checked after every key: the brick id is reported.
    (used(no=9, bi_brickid="short"), "bi_brickid(short) is invalid, expect_len:93"),
    ("0", "parse bi_use failed"),
    ('[{"bi_use": 1}]', "parse bi_use failed"),
]


@pytest.mark.parametrize("doc, msg", REFUSALS, ids=[str(i) for i in range(len(REFUSALS))])
def test_refusals(run, workdir, img, doc, msg):
    conf = write_conf(workdir, doc)
    msgs = refusal(run, img, "brick", conf)
    assert msgs == [msg, parse_failed("brick", img, conf)]


def test_dump_of_the_whole_table_is_no_repair_file(run, workdir, img):
    conf = write_conf(workdir, run("-c", "dump_brick", "-p", img.path).out)
    assert refusal(run, img, "brick", conf)[0] == "parse bi_use failed"


def test_keys_in_any_case_first_occurrence_wins(run, workdir, img):
    values = {"bi_use": 1, "bi_no": 2, "bi_uuid": uuid.UUID(UUID).bytes, "bi_brickid": BRICKID, "bi_unlink": 3}
    block, obj = expect(img, values)
    doc = {k.upper(): v for k, v in used(no=2).items()}
    r = run("-c", "repair_brick", "-p", img.path, "-f", write_conf(workdir, doc))
    assert (r.rc, r.out) == (0, obj)
    text = '{"Bi_No": 2, "bi_no": 3, ' + json.dumps(drop(used(), "bi_no"))[1:-1] + ', "BI_UNLINK": 8}'
    r = run("-c", "repair_brick", "-p", img.path, "-f", write_conf(workdir, text))
    assert (r.rc, r.out) == (0, obj)


def test_record_number_comes_from_the_file_not_n(run, workdir, img):
    block, obj = expect(img, {"bi_use": 1, "bi_no": 3, "bi_uuid": uuid.UUID(UUID).bytes, "bi_brickid": BRICKID,
                              "bi_unlink": 3})
    before = read_image(img.path)
    r = run("-c", "repair_brick", "-p", img.path, "-f", write_conf(workdir, used(no=3)), "-n", "0", "-y")
    assert (r.rc, r.out) == (0, obj)
    assert_only_block_changed(before, img.path, img.brick_offset(3), block)


@pytest.mark.parametrize("ver", ["1", "2"])
def test_forced_version_ends_silently(run, workdir, img, ver):
    conf = write_conf(workdir, used())
    before = read_image(img.path)
    r = run("-c", "repair_brick", "-v", ver, "-p", img.path, "-f", conf, "-y")
    assert (r.rc, r.out, r.err) == (22, "", "")
    assert read_image(img.path) == before
    # The repair file is not even opened.
    r = run("-c", "repair_brick", "-v", ver, "-p", img.path, "-f", os.path.join(workdir, "missing.json"), "-y")
    assert (r.rc, r.out, r.err) == (22, "", "")


def test_table_the_super_block_cannot_place_is_refused(run, workdir, img):
    """A super block that passed its checksum but whose brick table is smaller
    than its count: nothing may be written into the next table."""
    img.write_super(sb_brick_table_size=2 * BLOCK)
    conf = write_conf(workdir, used(no=1))
    msgs = refusal(run, img, "brick", conf)
    assert msgs == [
        "super block geometry refused, dev:%s: 4 brick records need 16384 bytes but the brick table size is 8192, "
        "so the table overlaps the next area" % img.path, parse_failed("brick", img, conf)]


@pytest.mark.parametrize("version", [1, 2])
def test_offsets_past_four_gib(run, workdir, version):
    cnt = 1100000                                   # brick 1099999 lies at 1052672 + 1099999 * 4096 > 2^32
    img = TierImage(os.path.join(workdir, "big.img"), version=version, brick_cnt=cnt, fill=False)
    last = cnt - 1
    off = img.brick_offset(last)
    assert off > 2**32
    block, obj = expect(img, {"bi_use": 1, "bi_no": last, "bi_uuid": uuid.UUID(UUID).bytes, "bi_brickid": BRICKID,
                              "bi_unlink": 3})
    conf = write_conf(workdir, used(no=last))
    r = run("-c", "repair_brick", "-p", img.path, "-f", conf, "-y")
    assert (r.rc, r.out) == (0, obj)
    assert img.read_at(off, BLOCK) == block
    assert img.read_at(off - BLOCK, BLOCK) == bytes(BLOCK) and img.read_at(off + BLOCK, BLOCK) == bytes(BLOCK)
    assert run("-c", "dump_brick", "-p", img.path, "-n", last).out == obj
    conf = write_conf(workdir, used(no=cnt), "past.json")
    assert refusal_big(run, img, conf) == ["bi_no %d is invalid, max: %d" % (cnt, cnt), parse_failed("brick", img, conf)]


def refusal_big(run, img, conf):
    r = run("-c", "repair_brick", "-p", img.path, "-f", conf, "-y")
    assert (r.rc, r.out) == (22, "")
    return error_messages(r.err)
