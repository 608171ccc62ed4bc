"""repair_extent on V1 and V2 images: write, dry run, commit; records not in
use, the V1 bitmap and the V2 mapped-meta slots, number forms, every refusal,
keys, and offsets past 4 GiB."""

import json
import os
import re

import pytest

from repairkit import (assert_only_block_changed, commit_road, extent_record, parse_failed, printed, ptr_pattern,
                       read_image, refusal, write_conf)
from tcimage import BLOCK, TierImage
from test_cli import error_messages


@pytest.fixture(params=[1, 2], ids=["v1", "v2"])
def img(request, workdir):
    return TierImage(os.path.join(workdir, "dev.img"), version=request.param)


def words(img):
    return (img.super["sb_extent_size"] - 56) // 8


def used(img, no=3, **kw):
    doc = {"te_use": 1, "te_no": no, "te_block": 11, "te_size": 2**40 + 5, "te_inode_no": 2,
           "te_sampling_low": 0x12345678, "te_sampling_mid": 6, "te_sampling_high": 7, "te_clean": 1,
           "te_ntime": 1001, "te_hot": 2**63 + 9}
    if img.version == 1:
        doc["te_bitmap"] = [(1 << i) | 1 for i in range(words(img))]
    else:
        doc["te_mapped_meta"] = [
            {"mapno": 1, "offset": 2**64 - 1, "clean": 1, "len": 4096, "begin": 4, "cnt": 2},
            {"mapno": 6, "offset": 65536, "clean": 0, "len": 262144, "begin": 0, "cnt": 64},
        ]
    doc.update(kw)
    return doc


def stored(img, no=3, **kw):
    """The values a repair of used() stores: V2 keeps only part of the head."""
    v = {"te_use": 1, "te_reserved1": no, "te_inode_no": 2, "te_sampling_low": 0x12345678, "te_sampling_mid": 6,
         "te_sampling_high": 7}
    if img.version == 1:
        v.update(te_block=11, te_size=2**40 + 5, te_clean=1, te_ntime=1001, te_hot=2**63 + 9,
                 te_bitmap=[(1 << i) | 1 for i in range(words(img))])
    else:
        slots = [(0, 0, 0, 0, 0)] * img.super["sb_map_cnt"]
        slots[1] = (2**64 - 1, 1, 4096, 4, 2)
        slots[6] = (65536, 0, 262144, 0, 64)
        v["te_mapped_meta"] = slots
    v.update(kw)
    return v


def expect(img, values):
    block, v = extent_record(img.version, img.super, values)
    return block, printed(img, "extent", v, img.extent_offset(v["te_reserved1"]))


def test_write_dry_run_commit(run, workdir, img):
    block, obj = expect(img, stored(img))
    commit_road(run, img, "extent", write_conf(workdir, used(img)), block, obj, img.extent_offset(3), 3)
    # te_sampling_low is stored big-endian.
    assert img.read_at(img.extent_offset(3) + 20, 4) == bytes([0x12, 0x34, 0x56, 0x78])
    assert '"te_sampling_low":"12345678"' in obj


def test_record_not_in_use(run, workdir, img):
    conf = write_conf(workdir, {"te_use": 0, "te_no": 7, "te_inode_no": "not read", "te_bitmap": 1,
                                "te_mapped_meta": "not read"})
    block, obj = expect(img, {"te_reserved1": 7})
    commit_road(run, img, "extent", conf, block, obj, img.extent_offset(7), 7)


@pytest.mark.parametrize("edit, change", [
    ({"te_use": 65536}, None),                           # stored as 0: not in use
    ({"te_use": 65537}, {"te_use": 1}),
    ({"te_no": 15}, {"te_reserved1": 15}),               # the last block of the table
    ({"te_no": 15.7}, {"te_reserved1": 15}),
    ({"te_inode_no": 4294967296 + 7}, {"te_inode_no": 7}),
    ({"te_sampling_low": -1}, {"te_sampling_low": 0xFFFFFFFF}),
    ({"te_sampling_mid": None, "te_sampling_high": None}, {"te_sampling_mid": 0, "te_sampling_high": 0}),
])
def test_head_number_forms(run, workdir, img, edit, change):
    doc = used(img)
    for k, v in edit.items():
        if v is None:
            del doc[k]
        else:
            doc[k] = v
    values = {"te_reserved1": 3} if change is None else stored(img, **change)
    block, obj = expect(img, values)
    before = read_image(img.path)
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, doc), "-y")
    assert (r.rc, r.out) == (0, obj)
    assert_only_block_changed(before, img.path, img.extent_offset(values["te_reserved1"]), block)


def test_v1_head_number_forms_and_optional_keys(run, workdir):
    img = TierImage(os.path.join(workdir, "dev.img"), version=1)
    doc = used(img, te_size=-1, te_block=-1, te_clean=65538, te_hot=18446744073709551615)
    del doc["te_ntime"]
    values = stored(img, te_size=2**64 - 1, te_block=0xFFFFFFFF, te_clean=2, te_hot=2**64 - 1, te_ntime=0)
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, doc))
    assert (r.rc, r.out) == (0, expect(img, values)[1])
    del doc["te_hot"]
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, doc))
    assert (r.rc, r.out) == (0, expect(img, dict(values, te_hot=0))[1])


def test_v2_takes_only_part_of_the_head(run, workdir):
    img = TierImage(os.path.join(workdir, "dev.img"), version=2)
    doc = used(img, te_block="ignored", te_clean=[1], te_bitmap="ignored", te_ntime=None)
    del doc["te_size"], doc["te_hot"]
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, doc))
    assert (r.rc, r.out) == (0, expect(img, stored(img))[1])


def test_debug_lines(run, workdir, img):
    r = run("-D", "-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, used(img, te_use=65537)))
    assert r.rc == 0
    debug = error_messages(r.err, "DEBUG")
    at = debug.index("te_use: 1")
    if img.version == 1:
        want = ["te_use: 1", "te_no: 3", "te_block: 11", "te_size: %d" % (2**40 + 5), "te_inode_no: 2",
                "te_sampling_low: 305419896", "te_sampling_mid: 6", "te_sampling_high: 7", "te_clean: 1",
                "te_ntime: 1001", "te_hot: %d" % (2**63 + 9), "'commit' flag not set, won't write dev. cmd:10, conf:%s"
                % os.path.join(workdir, "conf.json")]
    else:
        want = ["te_use: 1", "te_no: 3", "te_inode_no: 2", "te_sampling_low: 305419896", "te_sampling_mid: 6",
                "te_sampling_high: 7", "mapno: 1", "offset: 18446744073709551615", "clean: 1", "len: 4096",
                "begin: 4", "cnt: 2", "mapno: 6"]
    assert debug[at:at + len(want)] == want


# --- V1 bitmap -----------------------------------------------------------------

@pytest.mark.parametrize("extent_size, count", [(56, 0), (60, 0), (64, 1), (4096, 505)])
def test_v1_bitmap_sizes(run, workdir, extent_size, count):
    img = TierImage(os.path.join(workdir, "dev.img"), version=1, extent_size=extent_size)
    bitmap = [(i * 0x0101010101010101) % 2**64 for i in range(count)]
    if count:
        bitmap[-1] = 18446744073709551615
    block, obj = expect(img, stored(img, te_bitmap=bitmap))
    commit_road(run, img, "extent", write_conf(workdir, used(img, te_bitmap=bitmap)), block, obj,
                img.extent_offset(3), 3)
    for wrong in (count - 1, count + 1):
        if wrong < 0:
            continue
        conf = write_conf(workdir, used(img, te_bitmap=[0] * wrong), "wrong.json")
        msgs = refusal(run, img, "extent", conf)
        assert re.match(ptr_pattern("te_bitmap is invalid. bitmap:%p, cnt:" + str(count)), msgs[0]), msgs
        assert msgs[1:] == [parse_failed("extent", img, conf)]


@pytest.mark.parametrize("bitmap, pattern", [
    (None, "te_bitmap is invalid. bitmap:(nil), cnt:8"),
    ("0x1 0x2", "te_bitmap is invalid. bitmap:%p, cnt:8"),
    ({"0": 1}, "te_bitmap is invalid. bitmap:%p, cnt:8"),
    ([1, 2, 3, "4", 5, 6, 7, 8], "te_bitmap index 3 is invalid, value:%p"),
    ([1, 2, 3, 4, 5, 6, 7, None], "te_bitmap index 7 is invalid, value:%p"),
])
def test_v1_bitmap_refusals(run, workdir, bitmap, pattern):
    img = TierImage(os.path.join(workdir, "dev.img"), version=1)
    doc = used(img)
    if bitmap is None:
        del doc["te_bitmap"]
    else:
        doc["te_bitmap"] = bitmap
    conf = write_conf(workdir, doc)
    msgs = refusal(run, img, "extent", conf)
    assert re.match(ptr_pattern(pattern), msgs[0]) if "%p" in pattern else msgs[0] == pattern, msgs
    assert "(nil)" not in msgs[0] or bitmap is None
    assert msgs[1:] == [parse_failed("extent", img, conf)]


def test_v1_ignores_mapped_meta(run, workdir):
    img = TierImage(os.path.join(workdir, "dev.img"), version=1)
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, used(img, te_mapped_meta=7)))
    assert (r.rc, r.out) == (0, expect(img, stored(img))[1])


# --- V2 mapped-meta slots ----------------------------------------------------------

def v2img(workdir, **kw):
    return TierImage(os.path.join(workdir, "dev.img"), version=2, **kw)


def entry(mapno, offset=1, clean=0, length=4096, begin=0, cnt=1):
    return {"mapno": mapno, "offset": offset, "clean": clean, "len": length, "begin": begin, "cnt": cnt}


def slots_with(img, **by_slot):
    slots = [(0, 0, 0, 0, 0)] * img.super["sb_map_cnt"]
    for k, v in by_slot.items():
        slots[int(k[1:])] = v
    return slots


@pytest.mark.parametrize("maps, slots", [
    ([], {}),
    ([entry(3, 1, 0, 4096, 1, 1), entry(3, 2, 1, 8192, 2, 2)], {"s3": (2, 1, 8192, 2, 2)}),   # the later wins
    ([entry(4294967297)], {"s1": (1, 0, 4096, 0, 1)}),                  # 2^32 + 1: slot 1
    ([entry(7, clean=2)], {"s7": (1, 0, 4096, 0, 1)}),
    ([entry(7, clean=3)], {"s7": (1, 1, 4096, 0, 1)}),
    ([entry(7, clean=-1)], {"s7": (1, 1, 4096, 0, 1)}),
    ([entry(0, length=262144)], {"s0": (1, 0, 262144, 0, 1)}),          # len equal to the block size
    ([entry(0, length=2147483648, clean=1)], {"s0": (1, 1, 0, 0, 1)}),  # orig_len 0: the dump leaves it out
    ([entry(0, length=4294967296 + 10)], {"s0": (1, 0, 10, 0, 1)}),
    ([entry(2, offset=-1, begin=65537, cnt=-1)], {"s2": (2**64 - 1, 0, 4096, 1, 65535)}),
    ([dict(entry(5), MAPNO=6, Extra="ignored", data_phy_offset=12)], {"s5": (1, 0, 4096, 0, 1)}),
])
def test_v2_slots(run, workdir, maps, slots):
    img = v2img(workdir)
    values = stored(img, te_mapped_meta=slots_with(img, **slots))
    block, obj = expect(img, values)
    commit_road(run, img, "extent", write_conf(workdir, used(img, te_mapped_meta=maps)), block, obj,
                img.extent_offset(3), 3)


def test_v2_dump_entries_with_len_read_back(run, workdir):
    """A dump's entries carry "orig_len"; with it renamed to "len" they rebuild the slots."""
    img = v2img(workdir)
    dumped = json.loads(run("-c", "dump_extent", "-p", img.path, "-n", "3").out)
    assert dumped["te_use"] == 1
    maps = [dict({k: v for k, v in e.items() if k != "orig_len"}, len=e["orig_len"])
            for e in dumped["te_mapped_meta"]]
    assert maps
    doc = {k: dumped[k] for k in ("te_use", "te_no", "te_inode_no", "te_sampling_mid", "te_sampling_high")}
    doc.update(te_sampling_low=int(dumped["te_sampling_low"], 16), te_mapped_meta=maps)
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, doc))
    assert r.rc == 0
    got = json.loads(r.out)
    assert got["te_mapped_meta"] == dumped["te_mapped_meta"]
    assert got["te_sampling_low"] == dumped["te_sampling_low"]


@pytest.mark.parametrize("maps, pattern", [
    (None, "te_mapped_meta is invalid. te_mapped_meta:(nil)"),
    ({"mapno": 1}, "te_mapped_meta is invalid. te_mapped_meta:%p"),
    ([entry(1), 5], "te_mapped_meta index 1 is invalid, value:%p"),
    ([[entry(1)]], "te_mapped_meta index 0 is invalid, value:%p"),
    ([entry(1), entry(8)], "te_mapped_meta mapno 8 is invalid, index:1, map_cnt:8"),
    ([entry(-1)], "te_mapped_meta mapno -1 is invalid, index:0, map_cnt:8"),
    ([entry(0, length=262145)], "map 0 orig_len(262145) is invalid, block_size:262144"),
    ([dict(entry(1), mapno="1")], "parse mapno failed"),
    ([{k: v for k, v in entry(1).items() if k != "offset"}], "parse offset failed"),
    ([dict(entry(1), clean=None)], "parse clean failed"),
    ([dict(entry(1), len="4096")], "parse len failed"),
    ([{k: v for k, v in entry(1).items() if k != "begin"}], "parse begin failed"),
    ([dict(entry(1), cnt=True)], "parse cnt failed"),
    # The dump's own entries name the length "orig_len".
    ([{"offset": 1, "clean": 0, "orig_len": 4096, "begin": 0, "cnt": 1, "mapno": 1}], "parse len failed"),
])
def test_v2_slot_refusals(run, workdir, maps, pattern):
    img = v2img(workdir)
    doc = used(img)
    if maps is None:
        del doc["te_mapped_meta"]
    else:
        doc["te_mapped_meta"] = maps
    conf = write_conf(workdir, doc)
    msgs = refusal(run, img, "extent", conf)
    assert re.match(ptr_pattern(pattern), msgs[0]), msgs
    assert msgs[1:] == [parse_failed("extent", img, conf)]


# --- numbers and refusals shared by both versions ----------------------------

def range_msg(te_no, i_no, bcnt=16, icnt=8):
    return "te_no %d or i_no %d is invalid, block_cnt:%d, inode_cnt:%d" % (te_no, i_no, bcnt, icnt)


def drop(doc, key):
    doc = dict(doc)
    del doc[key]
    return doc


REFUSALS = [
    (lambda i: drop(used(i), "te_use"), "parse te_use failed"),
    (lambda i: used(i, te_use="1"), "parse te_use failed"),
    (lambda i: drop(used(i), "te_no"), "parse te_no failed"),
    (lambda i: drop(used(i), "te_inode_no"), "parse te_inode_no failed"),
    (lambda i: drop(used(i), "te_sampling_low"), "parse te_sampling_low failed"),
    (lambda i: used(i, te_sampling_low="12345678"), "parse te_sampling_low failed"),
    (lambda i: used(i, te_sampling_mid="6"), "parse te_sampling_mid failed"),
    (lambda i: used(i, te_sampling_high=None), "parse te_sampling_high failed"),
    (lambda i: used(i, no=16), range_msg(16, 2)),
    (lambda i: used(i, no=4294967296), range_msg(4294967296, 2)),
    (lambda i: used(i, no=-1), range_msg(2**64 - 1, 2)),
    (lambda i: used(i, te_inode_no=8), range_msg(3, 8)),
    (lambda i: {"te_use": 0, "te_no": 16}, range_msg(16, 0)),
]
V1_REFUSALS = [
    (lambda i: drop(used(i), "te_block"), "parse te_block failed"),
    (lambda i: drop(used(i), "te_size"), "parse te_size failed"),
    (lambda i: drop(used(i), "te_clean"), "parse te_clean failed"),
    (lambda i: used(i, te_ntime="1"), "parse te_ntime failed"),
    (lambda i: used(i, te_hot=[1]), "parse te_hot failed"),
]


@pytest.mark.parametrize("make, msg", REFUSALS, ids=[str(i) for i in range(len(REFUSALS))])
def test_refusals(run, workdir, img, make, msg):
    conf = write_conf(workdir, make(img))
    assert refusal(run, img, "extent", conf) == [msg, parse_failed("extent", img, conf)]


@pytest.mark.parametrize("make, msg", V1_REFUSALS, ids=[str(i) for i in range(len(V1_REFUSALS))])
def test_v1_head_refusals(run, workdir, make, msg):
    img = TierImage(os.path.join(workdir, "dev.img"), version=1)
    conf = write_conf(workdir, make(img))
    assert refusal(run, img, "extent", conf) == [msg, parse_failed("extent", img, conf)]


def test_dumped_object_of_a_record_in_use_is_no_repair_file(run, workdir, img):
    conf = write_conf(workdir, run("-c", "dump_extent", "-p", img.path, "-n", "1").out)
    msgs = refusal(run, img, "extent", conf)
    assert msgs[0] == "parse te_sampling_low failed"
    assert ("[ERROR] [parse_extent_from_json_v%d:" % img.version) in run(
        "-c", "repair_extent", "-p", img.path, "-f", conf).err


def test_no_inodes_refuses_even_a_record_not_in_use(run, workdir, img):
    img.write_super(sb_inode_cnt=0)
    conf = write_conf(workdir, {"te_use": 0, "te_no": 1})
    assert refusal(run, img, "extent", conf)[0] == range_msg(1, 0, 16, 0)


def test_keys_in_any_case_first_occurrence_wins(run, workdir, img):
    obj = expect(img, stored(img))[1]
    doc = {k.upper(): v for k, v in used(img).items()}
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, doc))
    assert (r.rc, r.out) == (0, obj)
    text = '{"TE_No": 3, "te_no": 4, ' + json.dumps(drop(used(img), "te_no"))[1:-1] + ', "te_inode_no": 5}'
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, text))
    assert (r.rc, r.out) == (0, obj)


def test_record_number_comes_from_the_file_not_n(run, workdir, img):
    block, obj = expect(img, stored(img))
    before = read_image(img.path)
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, used(img)), "-n", "9", "-y")
    assert (r.rc, r.out) == (0, obj)
    assert_only_block_changed(before, img.path, img.extent_offset(3), block)


@pytest.mark.parametrize("ver", ["1", "2"])
def test_forced_version_ends_silently(run, workdir, img, ver):
    conf = write_conf(workdir, used(img))
    before = read_image(img.path)
    r = run("-c", "repair_extent", "-v", ver, "-p", img.path, "-f", conf, "-y")
    assert (r.rc, r.out, r.err) == (22, "", "")
    assert read_image(img.path) == before
    # The repair file is not even opened.
    r = run("-c", "repair_extent", "-v", ver, "-p", img.path, "-f", os.path.join(workdir, "missing.json"), "-y")
    assert (r.rc, r.out, r.err) == (22, "", "")


@pytest.mark.parametrize("version, fields, reason", [
    (1, {"sb_extent_size": 4097}, "extent size 4097 out of range [56, 4096]"),
    (1, {"sb_extent_size": 40}, "extent size 40 out of range [56, 4096]"),
    (2, {"sb_total_extent_size": 4097}, "total extent size 4097 out of range [56, 4096]"),
    (2, {"sb_map_cnt": 200}, "map count 200 too large: 184 + 16 * 200 exceeds total extent size 376"),
    (2, {"sb_extent_size": 400}, "extent size 400 out of range [56, total extent size 376]"),
])
def test_extent_geometry_that_leaves_the_block_is_refused(run, workdir, version, fields, reason):
    """Super blocks that only a forced repair could have written: the record
    would not fit its block, so nothing is read from the file or written."""
    img = TierImage(os.path.join(workdir, "dev.img"), version=version)
    img.write_super(**fields)
    conf = write_conf(workdir, {"te_use": 0, "te_no": 1})
    assert refusal(run, img, "extent", conf) == [
        "super block geometry refused, dev:%s: %s" % (img.path, reason), parse_failed("extent", img, conf)]


def test_extent_table_running_into_the_data_area_is_refused(run, workdir, img):
    img.write_super(sb_data_offset=img.geom.extent_start + 8 * BLOCK)
    conf = write_conf(workdir, used(img, no=12))
    msgs = refusal(run, img, "extent", conf)
    assert msgs[0] == "super block geometry refused, dev:%s: extent table [%d, %d) overlaps the data area at %d" % (
        img.path, img.geom.extent_start, img.geom.extent_start + 16 * BLOCK, img.geom.extent_start + 8 * BLOCK)


@pytest.mark.parametrize("version", [1, 2])
def test_offsets_past_four_gib(run, workdir, version):
    cnt = 1100000
    img = TierImage(os.path.join(workdir, "big.img"), version=version, block_cnt=cnt, fill=False)
    last = cnt - 1
    off = img.extent_offset(last)
    assert off > 2**32
    block, obj = expect(img, stored(img, no=last))
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, used(img, no=last)), "-y")
    assert (r.rc, r.out) == (0, obj)
    assert img.read_at(off, BLOCK) == block
    assert img.read_at(off - BLOCK, BLOCK) == bytes(BLOCK) and img.read_at(off + BLOCK, BLOCK) == bytes(BLOCK)
    assert run("-c", "dump_extent", "-p", img.path, "-n", last).out == obj
    r = run("-c", "repair_extent", "-p", img.path, "-f", write_conf(workdir, used(img, no=cnt), "past.json"), "-y")
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err)[0] == range_msg(cnt, 2, cnt, 8)
    assert img.read_at(off + BLOCK, BLOCK) == bytes(BLOCK)
