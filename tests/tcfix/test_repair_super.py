"""repair_super on V1 and V2 images: dump, edit, check, commit; the parameter
rules, -F, the number, text and UUID forms, and the repair file loader."""

import json
import os
import resource
import signal
import subprocess

import pytest

import tcjson
from conftest import TCFIX
from tcimage import BLOCK, MIB, SB_MAGIC, SB_VERSION, Geometry, TierImage, sha256_of, super_block_bytes
from test_cli import error_messages

SB_AT = BLOCK  # the super block's own block: [4096, 8192)


@pytest.fixture(params=[1, 2], ids=["v1", "v2"])
def img(request, workdir):
    return TierImage(os.path.join(workdir, "dev.img"), version=request.param)


def read_image(path):
    with open(path, "rb") as f:
        return f.read()


def doc_of(version, fields):
    """The repair file an admin edits: the object dump_super prints for these fields."""
    return json.loads(tcjson.super_obj(version, fields))


def write_conf(workdir, doc, name="conf.json"):
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        f.write(doc if isinstance(doc, str) else json.dumps(doc))
    return path


def expected(version, fields):
    """Block bytes and printed object of the super block a repair builds from
    these field values: magic set, sb_reserved 0, V2 total extent size summed
    in 32 bits, checksum over the covered bytes."""
    values = dict(fields)
    values.update(sb_magic=SB_MAGIC, sb_reserved=0)
    if version == 2:
        values["sb_total_extent_size"] = (values["sb_extent_size"] + values["sb_total_map_size"] +
                                          values["sb_hot_size"]) & 0xFFFFFFFF
    block, values = super_block_bytes(version, values)
    return block, tcjson.super_obj(version, values)


def assert_only_super_block_changed(before, path, block):
    after = read_image(path)
    assert len(after) == len(before)
    assert after[:SB_AT] == before[:SB_AT]
    assert after[SB_AT:SB_AT + BLOCK] == block
    assert after[SB_AT + BLOCK:] == before[SB_AT + BLOCK:]


def parse_failed(ret, cmd, img, conf):
    return "parse meta info failed:%d, cmd:%d, dev:%s, conf:%s" % (ret, cmd, img.path, conf)


# --- the admin's road ---------------------------------------------------------

def test_dump_edit_check_commit(run, workdir, img):
    dumped = run("-c", "dump_super", "-p", img.path)
    assert dumped.rc == 0
    doc = json.loads(dumped.out)
    new_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
    doc["uuid"] = new_uuid.upper()
    doc["ctime"] = "0x17a0000000000001(some date)"
    doc["ssd_uuid"] = "zzzzzz-yyyy-xxxx-wwww-vvvv-uuuu-tttttt"
    conf = write_conf(workdir, doc)
    fields = dict(img.super, sb_uuid=bytes.fromhex(new_uuid.replace("-", "")), sb_ctime=0x17a0000000000001,
                  sb_ssd_uuid=doc["ssd_uuid"])
    block, obj = expected(img.version, fields)

    before = read_image(img.path)
    dry = run("-c", "repair_super", "-p", img.path, "-f", conf)
    assert (dry.rc, dry.out, dry.err) == (0, obj, "")
    assert "'commit' flag not set, won't write dev. cmd:7, conf:%s" % conf in error_messages(dry.log, "DEBUG")
    assert read_image(img.path) == before

    done = run("-c", "repair_super", "-p", img.path, "-f", conf, "-y")
    assert (done.rc, done.out, done.err) == (0, obj, "")
    assert_only_super_block_changed(before, img.path, block)
    again = run("-c", "dump_super", "-p", img.path)
    assert (again.rc, again.out) == (0, obj)
    assert json.loads(again.out)["uuid"] == new_uuid


def test_dump_fed_back_rebuilds_the_record_with_reserved_cleared(run, workdir, img):
    img.write_super(sb_reserved=0x55AA)
    dumped = run("-c", "dump_super", "-p", img.path)
    conf = write_conf(workdir, dumped.out)
    before = read_image(img.path)
    block, obj = expected(img.version, img.super)
    r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-y")
    assert (r.rc, r.out) == (0, obj)
    assert_only_super_block_changed(before, img.path, block)
    # With sb_reserved already 0 the image comes back byte for byte.
    r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-y")
    assert r.rc == 0 and read_image(img.path)[SB_AT:SB_AT + BLOCK] == block


@pytest.mark.parametrize("damage", ["flip", "zero"])
def test_forced_version_repairs_a_damaged_super_block(run, workdir, img, damage):
    conf = write_conf(workdir, run("-c", "dump_super", "-p", img.path).out)
    good = read_image(img.path)
    if damage == "flip":
        img.flip(SB_AT + 130)
    else:
        img.write_at(SB_AT, bytes(BLOCK))
    r = run("-c", "dump_super", "-p", img.path)
    assert r.rc == 14
    # Without -v the damaged super block cannot pick a version.
    r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-y")
    assert r.rc == 14
    r = run("-c", "repair_super", "-v", img.version, "-p", img.path, "-f", conf, "-y")
    assert r.rc == 0
    assert read_image(img.path) == good
    assert run("-c", "dump_brick", "-p", img.path).rc == 0


def test_file_of_the_other_version_is_refused(run, workdir, img):
    conf = write_conf(workdir, run("-c", "dump_super", "-p", img.path).out)
    before = read_image(img.path)
    if img.version == 2:
        r = run("-c", "repair_super", "-v", "1", "-p", img.path, "-f", conf, "-y")
        first = "version str 0x20000 is invalid:Success. cmd:7"
    else:
        r = run("-c", "repair_super", "-v", "2", "-p", img.path, "-f", conf, "-y")
        first = "version 65536 is invalid, cmd:7"
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err) == [first, parse_failed(-22, 7, img, conf)]
    assert read_image(img.path) == before


def test_version_is_judged_where_each_version_says(run, workdir):
    """V1 refuses a V2 version right after reading it; V2 refuses a V1 version under
    repair_super only after all fourteen common keys."""
    img = TierImage(os.path.join(workdir, "dev.img"), version=1)
    doc = doc_of(1, img.super)
    del doc["super block size"]
    doc["version"] = "0x20000"
    r = run("-c", "repair_super", "-v", "1", "-p", img.path, "-f", write_conf(workdir, doc))
    assert error_messages(r.err)[0] == "version str 0x20000 is invalid:Success. cmd:7"
    doc["version"] = "0x10000"
    r = run("-c", "repair_super", "-v", "2", "-p", img.path, "-f", write_conf(workdir, doc))
    assert error_messages(r.err)[0] == "parse super block size failed"


# --- the parameter rules ------------------------------------------------------

BASE = {"sb_brick_table_size": 16384, "sb_inode_table_size": 1028096, "sb_data_offset": 5242880}

# (versions, stored field edits, repair-file edits, message)
RULES = [
    ((1, 2), {"sb_size": 1048575}, {}, "sb size is invalid. expect:1048576, real:1048575"),
    ((1, 2), {"sb_size": 0, "sb_data_offset": 1}, {}, "sb size is invalid. expect:1048576, real:0"),
    ((1, 2), {"sb_brick_cnt": 0, "sb_brick_table_size": 0}, {},
     "brick params is invalid. brick_cnt:0, brick_table_size:0, expect brick_cnt:[1-300]"),
    ((1, 2), {"sb_brick_cnt": 301, "sb_brick_table_size": 301 * 4096}, {},
     "brick params is invalid. brick_cnt:301, brick_table_size:1232896, expect brick_cnt:[1-300]"),
    ((1, 2), {"sb_brick_table_size": 20480}, {},
     "brick params is invalid. brick_cnt:4, brick_table_size:20480, expect brick_cnt:[1-300]"),
    ((1, 2), {"sb_inode_cnt": 0}, {},
     "inode params is invalid. inode_cnt:0, itable_size:1028096, expect inode_cnt:[1-100000]"),
    ((1, 2), {"sb_inode_cnt": 100001}, {},
     "inode params is invalid. inode_cnt:100001, itable_size:1028096, expect inode_cnt:[1-100000]"),
    ((1, 2), {"sb_inode_table_size": 1028096 + 4096}, {},
     "inode params is invalid. inode_cnt:8, itable_size:1032192, expect inode_cnt:[1-100000]"),
    ((1, 2), {"sb_inode_table_size": 2**32 + 1028096}, {},
     "inode params is invalid. inode_cnt:8, itable_size:1028096, expect inode_cnt:[1-100000]"),
    ((1, 2), {"sb_block_size": 258048}, {},
     "block size(258048) is invalid. expect block_size:[262144-4194304] and must 4k aligned"),
    ((1, 2), {"sb_block_size": 4198400}, {},
     "block size(4198400) is invalid. expect block_size:[262144-4194304] and must 4k aligned"),
    ((1, 2), {"sb_block_size": 264192 + 1}, {},
     "block size(264193) is invalid. expect block_size:[262144-4194304] and must 4k aligned"),
    ((1,), {"sb_extent_size": 55}, {}, "extent size(55) is invalid. expect size:[56-4096]"),
    ((1,), {"sb_extent_size": 4097}, {}, "extent size(4097) is invalid. expect size:[56-4096]"),
    ((2,), {"sb_extent_size": 55}, {}, "extent size(55) is invalid. totoal extent_size:247, expect size:[56-4096]"),
    # 64 entries of 16 bytes cannot hide behind a 4096-byte head, whatever size_mapped_meta says.
    ((2,), {"sb_extent_size": 4096, "sb_map_cnt": 64, "sb_size_mapped_meta": 0, "sb_total_map_size": 0,
            "sb_hot_size": 0}, {},
     "extent size(4096) is invalid. totoal extent_size:4096, expect size:[56-4096]"),
    # A hot size that wraps the 32-bit total back under 4096.
    ((2,), {"sb_hot_size": 2**32 - 312 + 100}, {},
     "extent size(184) is invalid. totoal extent_size:100, expect size:[56-4096]"),
    ((2,), {"sb_total_map_size": 3864}, {},
     "extent size(184) is invalid. totoal extent_size:4112, expect size:[56-4096]"),
    ((1, 2), {"sb_extent_table_size": 69632}, {}, "extent table size(69632) is invalid. block_cnt:16"),
    ((2,), {"sb_min_alloc_size": 262145}, {}, "min_alloc_size(262145) is invalid. block_size:262144"),
    ((2,), {"sb_map_cnt": 65, "sb_total_map_size": 1040}, {},
     "map params is invalid. map_cnt:65, map_size:16, total_map_size:1040"),
    ((2,), {"sb_total_map_size": 127}, {}, "map params is invalid. map_cnt:8, map_size:16, total_map_size:127"),
    ((1, 2), {"sb_data_offset": 5242881}, {}, "data offset(5242881) is invalid. expect:5242880"),
    ((1, 2), {"sb_data_offset": 4194304}, {}, "data offset(4194304) is invalid. expect:5242880"),
    ((1, 2), {"sb_ssd_uuid": "a" * 37}, {}, "ssd uuid(%s) length(37) is invalid. expect:38" % ("a" * 37)),
    ((1, 2), {"sb_ssd_uuid": "a" * 39}, {}, "ssd uuid(%s) length(39) is invalid. expect:38" % ("a" * 39)),
    ((1, 2), {"sb_ssd_uuid": "b" * 47}, {"ssd_uuid": "b" * 60},
     "ssd uuid(%s) length(47) is invalid. expect:38" % ("b" * 47)),
]


def rule_cases():
    for versions, fields, doc_edits, msg in RULES:
        for v in versions:
            yield pytest.param(v, fields, doc_edits, msg, id="v%d-%s" % (v, msg.split(" is ")[0].split("(")[0]))


@pytest.mark.parametrize("version, fields, doc_edits, msg", list(rule_cases()))
def test_parameter_rule_refuses_and_force_skips_it(run, workdir, version, fields, doc_edits, msg):
    img = TierImage(os.path.join(workdir, "dev.img"), version=version)
    stored = dict(img.super, **fields)
    doc = doc_of(version, stored)
    doc.update(doc_edits)
    conf = write_conf(workdir, doc)
    before = read_image(img.path)

    r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-y")
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err) == [msg, parse_failed(-22, 7, img, conf)]
    assert r.err.startswith("[ERROR] [__check_sb_params_v%d:" % version)
    assert read_image(img.path) == before

    # -F skips the rules and nothing else: checksummed, printed and written.
    block, obj = expected(version, stored)
    r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-F")
    assert (r.rc, r.out, r.err) == (0, obj, "")
    assert read_image(img.path) == before
    r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-F", "-y")
    assert (r.rc, r.out) == (0, obj)
    assert_only_super_block_changed(before, img.path, block)


def layout(bricks, inodes, blocks):
    g = Geometry(bricks, inodes, blocks)
    return {"sb_brick_cnt": bricks, "sb_inode_cnt": inodes, "sb_block_cnt": blocks,
            "sb_brick_table_size": g.brick_table_size, "sb_inode_table_size": g.inode_table_size,
            "sb_extent_table_size": g.extent_table_size, "sb_data_offset": g.data_offset}


PASSING = [
    ((1, 2), layout(300, 8, 16)),
    ((1, 2), layout(1, 100000, 16)),
    ((1, 2), layout(1, 1, 1)),
    ((1, 2), layout(4, 8, 0)),                       # no range of its own for block_cnt
    ((1, 2), {"sb_block_size": 262144}),
    ((1, 2), {"sb_block_size": 4194304}),
    ((1,), {"sb_extent_size": 56}),
    ((1,), {"sb_extent_size": 4096}),
    ((2,), {"sb_extent_size": 56}),
    ((2,), {"sb_extent_size": 4096 - 16 * 8 - 64}),
    ((2,), {"sb_map_cnt": 64, "sb_total_map_size": 1024}),
    ((2,), {"sb_min_alloc_size": 0}),
    ((2,), {"sb_min_alloc_size": 262144}),
    ((2,), {"sb_hot_size": 0}),
]


@pytest.mark.parametrize("version, fields", [pytest.param(v, f, id="v%d-%d" % (v, i))
                                             for i, (vs, f) in enumerate(PASSING) for v in vs])
def test_rule_boundaries_that_pass(run, workdir, version, fields):
    img = TierImage(os.path.join(workdir, "dev.img"), version=version)
    stored = dict(img.super, **fields)
    conf = write_conf(workdir, doc_of(version, stored))
    r = run("-c", "repair_super", "-p", img.path, "-f", conf)
    assert (r.rc, r.err) == (0, "")
    assert r.out == expected(version, stored)[1]


def test_layout_worked_example():
    """10 bricks, 1000 inodes, 102400 blocks, as the layout rules give them."""
    assert layout(10, 1000, 102400) == {
        "sb_brick_cnt": 10, "sb_inode_cnt": 1000, "sb_block_cnt": 102400, "sb_brick_table_size": 40960,
        "sb_inode_table_size": 5 * MIB - (MIB + 44 * 1024), "sb_extent_table_size": 400 * MIB,
        "sb_data_offset": 407 * MIB}
    assert layout(1, 1, 1)["sb_inode_table_size"] == 1040384
    assert layout(1, 1, 1)["sb_data_offset"] == 5 * MIB


def test_first_failing_rule_is_the_only_one_reported(run, workdir, img):
    stored = dict(img.super, sb_block_size=1, sb_data_offset=7, sb_ssd_uuid="x")
    conf = write_conf(workdir, doc_of(img.version, stored))
    r = run("-c", "repair_super", "-p", img.path, "-f", conf)
    assert error_messages(r.err)[:-1] == [
        "block size(1) is invalid. expect block_size:[262144-4194304] and must 4k aligned"]


# --- numbers, texts, keys ----------------------------------------------------

def test_numbers_are_stored_exactly_and_wrap_as_documented(run, workdir, img):
    doc = doc_of(img.version, img.super)
    doc.update({
        "brick_table_size": 18446744073709551615,      # 2^64 - 1 exactly
        "inode_table_size": 1700000000123456789,       # a nanosecond time stamp
        "extent_table_size": -1,                       # two's complement
        "data_offset": 9223372036854775809,
        "ctime": "0xffffffffffffffff",
        "block_cnt": -1,                               # 32-bit: 0xFFFFFFFF
        "brick_cnt": 4294967297,                       # low 32 bits: 1
        "inode_cnt": 2.9,                              # fraction dropped
        "extent_size": -0.5,
        "block_size": 1e300,                           # beyond 2^63: saturates, low 32 bits all set
        "super block size": -1e300,                    # below -2^63: saturates, low 32 bits 0
    })
    stored = dict(img.super, sb_brick_table_size=2**64 - 1, sb_inode_table_size=1700000000123456789,
                  sb_extent_table_size=2**64 - 1, sb_data_offset=2**63 + 1, sb_ctime=2**64 - 1,
                  sb_block_cnt=2**32 - 1, sb_brick_cnt=1, sb_inode_cnt=2, sb_extent_size=0,
                  sb_block_size=2**32 - 1, sb_size=0)
    conf = write_conf(workdir, doc)
    block, obj = expected(img.version, stored)
    before = read_image(img.path)
    r = run("-D", "-c", "repair_super", "-p", img.path, "-f", conf, "-F", "-y")
    assert (r.rc, r.out) == (0, obj)
    assert_only_super_block_changed(before, img.path, block)
    debug = error_messages(r.err, "DEBUG")
    for line in ("brick_table_size: 18446744073709551615", "inode_table_size: 1700000000123456789",
                 "extent_table_size: 18446744073709551615", "data_offset: 9223372036854775809",
                 "ctime: 0xffffffffffffffff", "block_cnt: 4294967295", "brick_cnt: 1", "inode_cnt: 2",
                 "extent_size: 0", "block_size: 4294967295", "super block size: 0",
                 "uuid: " + tcjson.uuid_text(img.super["sb_uuid"]),
                 "ssd_uuid: " + img.super["sb_ssd_uuid"], "version: 0x%x" % SB_VERSION[img.version]):
        assert line in debug
    r = run("-c", "dump_super", "-p", img.path)
    assert (r.rc, r.out) == (0, obj)


@pytest.mark.parametrize("ver", [1, 2])
@pytest.mark.parametrize("text, value", [
    ("10000", 0x10000), ("0x10000", 0x10000), ("0X10000", 0x10000), (" +0x10000", 0x10000),
    ("0x100010000", 0x10000),                         # low 32 bits of 2^32 + 0x10000
    ("20000", 0x20000), ("0x20000xyz", 0x20000),
    ("65536", 0x65536), ("", 0), ("v2", 0),
])
def test_version_text(run, workdir, ver, text, value):
    img = TierImage(os.path.join(workdir, "dev.img"), version=ver)
    doc = doc_of(ver, img.super)
    doc["version"] = text
    conf = write_conf(workdir, doc)
    r = run("-c", "repair_super", "-v", ver, "-p", img.path, "-f", conf)
    wanted = SB_VERSION[ver]
    if value == wanted:
        assert (r.rc, r.out) == (0, expected(ver, img.super)[1])
    elif ver == 1:
        assert error_messages(r.err)[0] == "version str %s is invalid:Success. cmd:7" % text
    else:
        assert error_messages(r.err)[0] == "version %d is invalid, cmd:7" % value


@pytest.mark.parametrize("ver", [1, 2])
def test_version_text_beyond_64_bits(run, workdir, ver):
    img = TierImage(os.path.join(workdir, "dev.img"), version=ver)
    doc = doc_of(ver, img.super)
    text = "0x1" + "0" * 20 + " and more text than thirty-one characters"
    doc["version"] = text
    r = run("-c", "repair_super", "-p", img.path, "-f", write_conf(workdir, doc))
    assert r.rc == 22
    # Only the first 31 characters are copied and shown.
    assert error_messages(r.err)[0] == ("version str %s is invalid:Numerical result out of range. cmd:7" % text[:31])


@pytest.mark.parametrize("text, value", [
    ("0x17979cfe3d85cd15(2023-11-14 22:13:20)", 0x17979CFE3D85CD15),
    ("17979cfe3d85cd15(2023-11-14 22:13:20)", 0x17979CFE3D85CD15),
    ("0x17979cfe3d85cd151", 0x17979CFE3D85CD15),       # 17 digits: only 18 characters are read
    ("0x5(1970-01-01 00:00:00)", 5),
    ("no digits here", 0),
    ("-1", 2**64 - 1),
])
def test_ctime_text(run, workdir, text, value):
    img = TierImage(os.path.join(workdir, "dev.img"), version=2)
    doc = doc_of(2, img.super)
    doc["ctime"] = text
    r = run("-c", "repair_super", "-p", img.path, "-f", write_conf(workdir, doc))
    assert (r.rc, r.out) == (0, expected(2, dict(img.super, sb_ctime=value))[1])


def test_ctime_beyond_64_bits(run, workdir):
    img = TierImage(os.path.join(workdir, "dev.img"), version=1)
    doc = doc_of(1, img.super)
    doc["ctime"] = "fffffffffffffffff0"
    r = run("-c", "repair_super", "-p", img.path, "-f", write_conf(workdir, doc))
    assert r.rc == 22
    assert error_messages(r.err)[0] == "ctime fffffffffffffffff0 is invalid:Numerical result out of range. cmd:7"


def test_keys_in_any_letter_case(run, workdir, img):
    doc = doc_of(img.version, img.super)
    obj = expected(img.version, img.super)[1]
    for transform in (str.upper, str.title):
        conf = write_conf(workdir, {transform(k): v for k, v in doc.items()})
        r = run("-c", "repair_super", "-p", img.path, "-f", conf)
        assert (r.rc, r.out) == (0, obj)


def test_first_of_duplicate_keys_counts(run, workdir, img):
    doc = doc_of(img.version, img.super)
    text = json.dumps(doc)
    later = text[:-1] + ', "BRICK_CNT": 5, "uuid": "not a uuid", "Extent_Size": 4097}'
    r = run("-c", "repair_super", "-p", img.path, "-f", write_conf(workdir, later))
    assert (r.rc, r.out) == (0, expected(img.version, img.super)[1])
    doc.pop("brick_cnt")
    first = '{"Brick_Cnt": 5, "brick_cnt": 4, ' + json.dumps(doc)[1:]
    r = run("-c", "repair_super", "-p", img.path, "-f", write_conf(workdir, first))
    assert error_messages(r.err)[0] == (
        "brick params is invalid. brick_cnt:5, brick_table_size:16384, expect brick_cnt:[1-300]")


@pytest.mark.parametrize("key, value, msg", [
    ("brick_cnt", "4", "parse brick_cnt failed"),
    ("brick_cnt", True, "parse brick_cnt failed"),
    ("brick_cnt", None, "parse brick_cnt failed"),
    ("data_offset", [5242880], "parse data_offset failed"),
    ("extent_size", {"v": 1}, "parse extent_size failed"),
    ("ctime", 1, "parse ctime failed"),
    ("uuid", None, "parse uuid failed"),
    ("ssd_uuid", 38, "parse ssd_uuid failed"),
    ("version", 65536, "parse version failed"),
    ("uuid", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", "parse uuid {0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0} failed:-1"),
    ("uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "parse uuid 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f failed:-1"),
    ("uuid", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "parse uuid 0f1e2d3c4b5a69788796a5b4c3d2e1f0 failed:-1"),
    ("uuid", "0g1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "parse uuid 0g1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 failed:-1"),
])
def test_wrong_key_values(run, workdir, img, key, value, msg):
    doc = doc_of(img.version, img.super)
    doc[key] = value
    conf = write_conf(workdir, doc)
    before = read_image(img.path)
    r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-y")
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err) == [msg, parse_failed(-22, 7, img, conf)]
    assert r.err.startswith("[ERROR] [parse_sb_from_json_v%d:" % img.version)
    assert read_image(img.path) == before


@pytest.mark.parametrize("drop", ["brick_table_size", "uuid", "extent_size"])
def test_missing_key(run, workdir, img, drop):
    doc = doc_of(img.version, img.super)
    del doc[drop]
    r = run("-c", "repair_super", "-p", img.path, "-f", write_conf(workdir, doc), "-y")
    assert r.rc == 22
    assert error_messages(r.err)[0] == "parse %s failed" % drop


def test_v2_geometry_keys_are_required(run, workdir):
    img = TierImage(os.path.join(workdir, "dev.img"), version=2)
    for key in ("min_alloc_size", "total_map_size", "map_cnt", "size_mapped_meta", "hot_size"):
        doc = doc_of(2, img.super)
        doc[key] = str(doc[key])
        r = run("-c", "repair_super", "-p", img.path, "-f", write_conf(workdir, doc))
        assert error_messages(r.err)[0] == "parse %s failed" % key


def test_total_extent_size_is_computed_not_read(run, workdir):
    img = TierImage(os.path.join(workdir, "dev.img"), version=2)
    doc = doc_of(2, img.super)
    doc["total_extent_size"] = 9
    doc["checksum"] = "0x1"
    doc["magic"] = "0x0"
    doc["sb_reserved"] = 3
    r = run("-c", "repair_super", "-p", img.path, "-f", write_conf(workdir, doc))
    assert (r.rc, r.out) == (0, expected(2, img.super)[1])


# --- the repair file ---------------------------------------------------------

@pytest.mark.parametrize("content, first", [
    ("0", "parse brick_table_size failed"),
    ('[{"brick_table_size": 1}]', "parse brick_table_size failed"),
    ('"text"', "parse brick_table_size failed"),
    ("{}", "parse brick_table_size failed"),
])
def test_repair_file_without_members(run, workdir, img, content, first):
    conf = write_conf(workdir, content)
    r = run("-c", "repair_super", "-p", img.path, "-f", conf)
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err) == [first, parse_failed(-22, 7, img, conf)]


def test_repair_file_that_cannot_be_loaded(run, workdir, img):
    before = read_image(img.path)
    cases = []
    empty = write_conf(workdir, "", "empty.json")
    cases.append((empty, ["load repair conf %s failed:Invalid argument" % empty]))
    missing = os.path.join(workdir, "missing.json")
    cases.append((missing, ["load repair conf %s failed:No such file or directory" % missing]))
    bad = write_conf(workdir, '{"brick_table_size": 1,', "bad.json")
    cases.append((bad, ["cJSON_Parse failed, path:%s" % bad, "load repair conf %s failed:Invalid argument" % bad]))
    unreadable = write_conf(workdir, "{}", "unreadable.json")
    os.chmod(unreadable, 0)
    if os.geteuid() != 0:
        cases.append((unreadable, ["load repair conf %s failed:Permission denied" % unreadable]))
    for conf, msgs in cases:
        r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-y")
        assert (r.rc, r.out) == (22, ""), conf
        assert error_messages(r.err) == msgs
    assert read_image(img.path) == before


def test_repair_file_must_be_a_regular_file(run, workdir, img):
    fifo = os.path.join(workdir, "pipe.json")
    os.mkfifo(fifo)
    folder = os.path.join(workdir, "folder.json")
    os.mkdir(folder)
    before = read_image(img.path)
    for conf in (fifo, folder, "/dev/null", "/dev/zero"):
        r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-y")
        assert (r.rc, r.out) == (22, ""), conf
        assert error_messages(r.err) == ["repair conf %s is not a regular file, refused" % conf,
                                         "load repair conf %s failed:Invalid argument" % conf]
    assert read_image(img.path) == before


def test_no_repair_file(run, img):
    r = run("-c", "repair_super", "-p", img.path, "-y")
    assert (r.rc, r.out, r.err) == (22, "", "")


def test_output_file_is_created_empty_and_record_goes_to_stdout(run, workdir, img):
    conf = write_conf(workdir, doc_of(img.version, img.super))
    out = os.path.join(workdir, "out.json")
    r = run("-c", "repair_super", "-p", img.path, "-f", conf, "-o", out)
    assert (r.rc, r.out) == (0, expected(img.version, img.super)[1])
    assert os.path.getsize(out) == 0


def test_failed_write_is_an_io_error(workdir, img):
    """A device that refuses the write (here: a file size limit at the super
    block's start, on a device that holds the whole block) ends with 5 and the
    write line."""
    conf = write_conf(workdir, doc_of(img.version, img.super))
    small = TierImage(os.path.join(workdir, "small.img"), version=img.version, fill=False)
    small.truncate(2 * BLOCK)
    small.write_at(BLOCK, bytes(BLOCK))
    log = os.path.join(workdir, "w.log")

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (BLOCK, BLOCK))

    p = subprocess.run([TCFIX, "-l", log, "-c", "repair_super", "-v", str(img.version), "-p", small.path, "-f", conf,
                        "-y"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit, timeout=60)
    assert p.returncode == 5
    assert error_messages(p.stderr.decode()) == [
        "write meta on offset 4096 failed:-1, cmd:7, dev:%s, conf:%s" % (small.path, conf)]
    assert read_image(small.path) == bytes(2 * BLOCK)
