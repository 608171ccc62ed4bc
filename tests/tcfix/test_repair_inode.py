"""repair_inode on V1 and V2 images: write, dry run, commit; records not in
use, number forms, every refusal, keys, and offsets past 4 GiB."""

import json
import os
import uuid

import pytest

from repairkit import (assert_only_block_changed, commit_road, inode_record, parse_failed, printed, read_image,
                       refusal, write_conf)
from tcimage import BLOCK, TierImage
from test_cli import error_messages

UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
NS = 1700000000123456789          # a nanosecond time stamp: needs all 64 bits of precision


@pytest.fixture(params=[1, 2], ids=["v1", "v2"])
def img(request, workdir):
    return TierImage(os.path.join(workdir, "dev.img"), version=request.param)


def used(no=5, **kw):
    doc = {"i_no": no, "i_use": 1, "i_atime": NS, "i_ctime": NS + 1, "i_mtime": NS + 2, "i_dtime": NS + 3,
           "i_uuid": UUID, "i_size": 123456789012, "i_priority": 3, "i_brick_no": 2, "i_unlink": 1,
           "new_data": 77, "i_blocks": 88}
    doc.update(kw)
    return doc


def stored(version, **kw):
    """The field values a repair of used() stores, with changes."""
    v = {"i_no": 5, "i_use": 1, "i_atime": NS, "i_ctime": NS + 1, "i_mtime": NS + 2, "i_dtime": NS + 3,
         "i_uuid": uuid.UUID(UUID).bytes, "i_size": 123456789012, "i_priority": 3, "i_brick_no": 2, "i_unlink": 1}
    if version == 2:
        v.update(new_data=77, i_blocks=88)
    v.update(kw)
    return v


def expect(img, values):
    block, v = inode_record(img.version, values)
    return block, printed(img, "inode", v, img.inode_offset(v["i_no"]))


def test_write_dry_run_commit(run, workdir, img):
    conf = write_conf(workdir, used(i_uuid=UUID.upper()))
    block, obj = expect(img, stored(img.version))
    commit_road(run, img, "inode", conf, block, obj, img.inode_offset(5), 5)


def test_record_not_in_use(run, workdir, img):
    """Only "i_no" and "i_use" are read; a bad uuid or a missing size do not matter."""
    conf = write_conf(workdir, {"i_no": 5, "i_use": 0, "i_uuid": 12, "i_atime": "x", "new_data": 4})
    block, obj = expect(img, {"i_no": 5})
    commit_road(run, img, "inode", conf, block, obj, img.inode_offset(5), 5)
    assert json.loads(obj)["uuid"] == "00000000-0000-0000-0000-000000000000"


@pytest.mark.parametrize("edit, change", [
    ({"i_use": 65536}, None),                                  # stored as 0: not in use
    ({"i_use": 65537}, {"i_use": 1}),
    ({"i_use": -1}, {"i_use": 0xFFFF}),
    ({"i_size": 1.9}, {"i_size": 1}),
    ({"i_size": -1}, {"i_size": 2**64 - 1}),
    ({"i_size": 18446744073709551615}, {"i_size": 2**64 - 1}),
    ({"i_size": 18446744073709551614}, {"i_size": 2**64 - 2}),
    ({"i_atime": 18446744073709551615, "i_dtime": 9223372036854775809},
     {"i_atime": 2**64 - 1, "i_dtime": 2**63 + 1}),
    ({"i_priority": -2}, {"i_priority": 0xFFFFFFFE}),
    ({"i_priority": 4294967297}, {"i_priority": 1}),
    # "i_brick_no" is the low half of the 64-bit form: 2^63 + 1 gives brick 1.
    ({"i_brick_no": 9223372036854775809}, {"i_brick_no": 1}),
    ({"i_brick_no": 4294967296 + 3}, {"i_brick_no": 3}),
    ({"i_unlink": 65537}, {"i_unlink": 1}),
    ({"i_no": 7}, {"i_no": 7}),                                # the last record of the table
    ({"i_no": 4294967296}, {"i_no": 0}),
])
def test_number_forms(run, workdir, img, edit, change):
    doc = used(**edit)
    block, obj = expect(img, {"i_no": 5} if change is None else stored(img.version, **change))
    before = read_image(img.path)
    r = run("-c", "repair_inode", "-p", img.path, "-f", write_conf(workdir, doc), "-y")
    assert (r.rc, r.out) == (0, obj)
    assert_only_block_changed(before, img.path, img.inode_offset(json.loads(obj)["no"]), block)


def test_optional_keys_absent_stay_zero(run, workdir, img):
    doc = used()
    for key in ("i_atime", "i_ctime", "i_mtime", "i_dtime", "i_unlink", "new_data", "i_blocks"):
        del doc[key]
    values = stored(img.version, i_atime=0, i_ctime=0, i_mtime=0, i_dtime=0, i_unlink=0)
    if img.version == 2:
        values.update(new_data=0, i_blocks=0)
    r = run("-c", "repair_inode", "-p", img.path, "-f", write_conf(workdir, doc))
    assert (r.rc, r.out) == (0, expect(img, values)[1])


def test_v1_ignores_the_v2_words(run, workdir):
    img = TierImage(os.path.join(workdir, "dev.img"), version=1)
    r = run("-c", "repair_inode", "-p", img.path, "-f", write_conf(workdir, used(new_data="text", i_blocks=9)))
    assert (r.rc, r.out) == (0, expect(img, stored(1, i_reserved1=0, i_reserved2=0))[1])


def test_debug_lines_show_stored_values(run, workdir, img):
    r = run("-D", "-c", "repair_inode", "-p", img.path, "-f",
            write_conf(workdir, used(i_use=65537, i_uuid=UUID.upper(), i_brick_no=9223372036854775809)))
    assert r.rc == 0
    debug = error_messages(r.err, "DEBUG")
    at = debug.index("i_no: 5")
    want = ["i_no: 5", "i_use: 1", "i_atime: %d" % NS, "i_ctime: %d" % (NS + 1), "i_mtime: %d" % (NS + 2),
            "i_dtime: %d" % (NS + 3), "i_uuid: " + UUID, "i_size: 123456789012", "i_priority: 3", "i_brick_no: 1",
            "i_unlink: 1"]
    if img.version == 2:
        want += ["new_data: 77", "i_blocks: 88"]
    assert debug[at:at + len(want)] == want


def drop(doc, key):
    doc = dict(doc)
    del doc[key]
    return doc


def range_msg(i_no, brick_no, icnt=8, bcnt=4):
    return "i_no %d or brick_no %d is invalid, max i_cnt:%d, max b_cnt:%d" % (i_no, brick_no, icnt, bcnt)


REFUSALS = [
    (drop(used(), "i_no"), "parse i_no failed"),
    (used(i_no="5"), "parse i_no failed"),
    (drop(used(), "i_use"), "parse i_use failed"),
    (used(i_use=True), "parse i_use failed"),
    (used(i_atime="2023-11-14 22:13:20"), "parse i_atime failed"),
    (used(i_dtime=None), "parse i_dtime failed"),
    (drop(used(), "i_uuid"), "parse i_uuid failed"),
    (used(i_uuid=12), "parse i_uuid failed"),
    (used(i_uuid=UUID + "0"), "parse uuid %s0 failed:-1" % UUID),
    (used(i_uuid=UUID.replace("-", "")), "parse uuid %s failed:-1" % UUID.replace("-", "")),
    (drop(used(), "i_size"), "parse i_size failed"),
    (drop(used(), "i_priority"), "parse i_priority failed"),
    (drop(used(), "i_brick_no"), "parse i_brick_no failed"),
    (used(i_brick_no={"n": 1}), "parse i_brick_no failed"),
    (used(i_unlink="1"), "parse i_unlink failed"),
    (used(no=8), range_msg(8, 2)),
    (used(no=-1), range_msg(4294967295, 2)),
    (used(i_brick_no=4), range_msg(5, 4)),
    (used(i_brick_no=-1), range_msg(5, 4294967295)),
    ({"i_no": 8, "i_use": 0}, range_msg(8, 0)),
    # A key error comes before the range check.
    (used(no=99, i_size="big"), "parse i_size failed"),
]


@pytest.mark.parametrize("doc, msg", REFUSALS, ids=[str(i) for i in range(len(REFUSALS))])
def test_refusals(run, workdir, img, doc, msg):
    conf = write_conf(workdir, doc)
    assert refusal(run, img, "inode", conf) == [msg, parse_failed("inode", img, conf)]
    assert ("[ERROR] [parse_inode_from_json_v%d:" % img.version) in run(
        "-c", "repair_inode", "-p", img.path, "-f", conf).err


def test_v2_words_of_the_wrong_type(run, workdir):
    img = TierImage(os.path.join(workdir, "dev.img"), version=2)
    for key in ("new_data", "i_blocks"):
        conf = write_conf(workdir, used(**{key: "1"}))
        assert refusal(run, img, "inode", conf)[0] == "parse %s failed" % key


def test_dumped_object_is_no_repair_file(run, workdir, img):
    conf = write_conf(workdir, run("-c", "dump_inode", "-p", img.path, "-n", "1").out)
    assert refusal(run, img, "inode", conf)[0] == "parse i_no failed"


def test_no_bricks_refuses_even_a_record_not_in_use(run, workdir, img):
    img.write_super(sb_brick_cnt=0, sb_brick_table_size=0)
    conf = write_conf(workdir, {"i_no": 1, "i_use": 0})
    assert refusal(run, img, "inode", conf)[0] == range_msg(1, 0, 8, 0)


def test_keys_in_any_case_first_occurrence_wins(run, workdir, img):
    obj = expect(img, stored(img.version))[1]
    doc = {k.upper(): v for k, v in used().items()}
    r = run("-c", "repair_inode", "-p", img.path, "-f", write_conf(workdir, doc))
    assert (r.rc, r.out) == (0, obj)
    text = '{"I_Size": 123456789012, "i_size": 1, "I_NO": 5, ' + json.dumps(drop(drop(used(), "i_size"), "i_no"))[1:-1] \
        + ', "i_no": 6}'
    r = run("-c", "repair_inode", "-p", img.path, "-f", write_conf(workdir, text))
    assert (r.rc, r.out) == (0, obj)


def test_record_number_comes_from_the_file_not_n(run, workdir, img):
    block, obj = expect(img, stored(img.version))
    before = read_image(img.path)
    r = run("-c", "repair_inode", "-p", img.path, "-f", write_conf(workdir, used()), "-n", "2", "-y")
    assert (r.rc, r.out) == (0, obj)
    assert_only_block_changed(before, img.path, img.inode_offset(5), block)


@pytest.mark.parametrize("ver", ["1", "2"])
def test_forced_version_ends_silently(run, workdir, img, ver):
    conf = write_conf(workdir, used())
    before = read_image(img.path)
    r = run("-c", "repair_inode", "-v", ver, "-p", img.path, "-f", conf, "-y")
    assert (r.rc, r.out, r.err) == (22, "", "")
    assert read_image(img.path) == before
    # The repair file is not even opened.
    r = run("-c", "repair_inode", "-v", ver, "-p", img.path, "-f", os.path.join(workdir, "missing.json"), "-y")
    assert (r.rc, r.out, r.err) == (22, "", "")


def test_table_the_super_block_cannot_place_is_refused(run, workdir, img):
    """A brick table size that wraps the inode table's start around 2^64."""
    img.write_super(sb_brick_table_size=2**64 - 4096)
    conf = write_conf(workdir, used(no=1))
    msgs = refusal(run, img, "inode", conf)
    assert msgs[0].startswith("super block geometry refused, dev:%s: " % img.path)
    assert msgs[1:] == [parse_failed("inode", img, conf)]


@pytest.mark.parametrize("version", [1, 2])
def test_offsets_past_four_gib(run, workdir, version):
    cnt = 1100000
    img = TierImage(os.path.join(workdir, "big.img"), version=version, inode_cnt=cnt, fill=False)
    last = cnt - 1
    off = img.inode_offset(last)
    assert off > 2**32
    block, obj = expect(img, stored(version, i_no=last))
    r = run("-c", "repair_inode", "-p", img.path, "-f", write_conf(workdir, used(no=last)), "-y")
    assert (r.rc, r.out) == (0, obj)
    assert img.read_at(off, BLOCK) == block
    assert img.read_at(off - BLOCK, BLOCK) == bytes(BLOCK) and img.read_at(off + BLOCK, BLOCK) == bytes(BLOCK)
    assert run("-c", "dump_inode", "-p", img.path, "-n", last).out == obj
    r = run("-c", "repair_inode", "-p", img.path, "-f", write_conf(workdir, used(no=cnt), "past.json"), "-y")
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err)[0] == range_msg(cnt, 2, cnt, 4)
    assert img.read_at(off + BLOCK, BLOCK) == bytes(BLOCK)
