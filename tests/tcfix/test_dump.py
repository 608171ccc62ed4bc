"""dump_super, dump_brick, dump_inode and dump_extent on V1 and V2 images."""

import os
import re
import stat

import pytest

import tcjson
from tcimage import BLOCK, MIB, TierImage, sha256_of, write_extents_fast
from test_cli import error_messages

TABLES = {"brick": ("dump_brick", "bi_no"), "inode": ("dump_inode", "no"), "extent": ("dump_extent", "te_no")}


def table_records(img, table):
    return {"brick": img.bricks, "inode": img.inodes, "extent": img.extents}[table]


def offset_of(img, table, n):
    return {"brick": img.brick_offset, "inode": img.inode_offset, "extent": img.extent_offset}[table](n)


def use_of(table, f):
    return f[{"brick": "bi_use", "inode": "i_use", "extent": "te_use"}[table]]


def passes(img, table, f, use=-1, owner=-1, error=-1, id=None):
    """The filter's rule, written from its description."""
    if error == 1:
        return False
    if use >= 0 and use_of(table, f) != use:
        return False
    if id is not None and table == "brick" and tcjson.json_text(f["bi_brickid"], 127) != id:
        return False
    if id is not None and table == "inode" and tcjson.uuid_text(f["i_uuid"]) != id:
        return False
    if owner >= 0 and table != "brick":
        parent = f["i_brick_no"] if table == "inode" else f["te_inode_no"]
        if use_of(table, f) == 0 or parent != owner:
            return False
    return True


def expected_dump(img, table, bad=(), unreadable=(), **flt):
    """The whole-table dump: valid records that pass the filter, error objects for the others."""
    key = TABLES[table][1]
    parts = []
    count = {"brick": img.geom.brick_cnt, "inode": img.geom.inode_cnt, "extent": img.geom.block_cnt}[table]
    for n in range(count):
        delim = "," if parts else ""
        if n in bad or n in unreadable:
            if flt.get("error", -1) != 0:
                parts.append(tcjson.error_obj(delim, 5 if n in unreadable else 14, key, n, offset_of(img, table, n)))
        elif passes(img, table, table_records(img, table)[n], **flt):
            parts.append(delim + tcjson.record_obj(img, table, n))
    return "[" + "".join(parts) + "]"


@pytest.fixture(params=[1, 2], ids=["v1", "v2"])
def img(request, workdir):
    return TierImage(os.path.join(workdir, "dev.img"), version=request.param, brick_cnt=5, inode_cnt=12,
                     block_cnt=20)


@pytest.mark.parametrize("table", list(TABLES))
def test_whole_table_and_single_records(run, img, table):
    cmd = TABLES[table][0]
    before = sha256_of(img.path)
    r = run("-c", cmd, "-p", img.path)
    assert (r.rc, r.err) == (0, "")
    assert r.out == expected_dump(img, table)
    for n in (0, 1, 4):
        r = run("-c", cmd, "-p", img.path, "-n", n, "-y")
        assert (r.rc, r.out) == (0, tcjson.record_obj(img, table, n))
    assert sha256_of(img.path) == before


FILTERS = [
    {"use": 1}, {"use": 0}, {"owner": 1}, {"owner": 0, "use": 1}, {"error": 1}, {"error": 0},
    {"id": "node3:/export/brick3"}, {"id": ""}, {"use": 7},
]


@pytest.mark.parametrize("flt", FILTERS, ids=lambda f: ",".join("%s=%s" % kv for kv in f.items()))
@pytest.mark.parametrize("table", list(TABLES))
def test_filters(run, img, table, flt):
    text = ",".join("%s=%s" % kv for kv in flt.items())
    r = run("-c", TABLES[table][0], "-p", img.path, "-g", text)
    assert r.rc == 0
    assert r.out == expected_dump(img, table, **flt)


def test_inode_id_filter_matches_exact_lower_case_uuid(run, img):
    text = tcjson.uuid_text(img.inodes[7]["i_uuid"])
    r = run("-c", "dump_inode", "-p", img.path, "-g", "id=" + text)
    assert r.out == "[" + tcjson.record_obj(img, "inode", 7) + "]"
    r = run("-c", "dump_inode", "-p", img.path, "-g", "id=" + text.upper())
    assert r.out == "[]"


def test_every_record_filtered_out_prints_empty_array(run, img):
    r = run("-c", "dump_extent", "-p", img.path, "-g", "owner=999")
    assert (r.rc, r.out) == (0, "[]")
    # The "ignore" lines are DEBUG lines: in the log, on stderr only with -D.
    assert r.err == ""
    assert "ignore extent 0, te_use:1, te_brick_no:0" in error_messages(r.log, "DEBUG")
    r = run("-D", "-c", "dump_brick", "-p", img.path, "-g", "use=0")
    assert "ignore brick 0, bi_use=1, bi_brickid=node0:/export/brick0" in error_messages(r.err, "DEBUG")


def test_filtered_single_record_prints_nothing(run, img):
    r = run("-c", "dump_inode", "-p", img.path, "-n", "3", "-g", "use=1")   # inode 3 is unused
    assert (r.rc, r.out) == (0, "")


def test_record_number_out_of_range(run, img):
    for table, cnt in (("brick", 5), ("inode", 12), ("extent", 20)):
        cmd, key = TABLES[table]
        r = run("-c", cmd, "-p", img.path, "-n", cnt)
        assert (r.rc, r.out) == (22, "")
        assert error_messages(r.err) == ["invalid %s %d, max cnt:%d" % (key, cnt, cnt)]


def damage_cases(img):
    """(table, n, how, expected failure line) for one damaged record each."""
    es = img.covered_extent
    b, i, e = img.brick_offset, img.inode_offset, img.extent_offset
    return [
        ("brick", 1, lambda: img.put_brick(1, bi_magic=0x42524B48),
         lambda f, crc: "no:1, brick no: 1 magic: 0x42524b48, checksum: 0x%x crc32: 0x%x" % (f["bi_checksum"], crc)),
        ("brick", 2, lambda: img.put_brick(2, bi_no=7),
         lambda f, crc: "no:2, brick no: 7 magic: 0x42524b49, checksum: 0x%x crc32: 0x%x" % (f["bi_checksum"], crc)),
        ("brick", 3, lambda: img.put_brick(3, checksum=0xDEADBEEF),
         lambda f, crc: "no:3, brick no: 3 magic: 0x42524b49, checksum: 0xdeadbeef crc32: 0x%x" % crc),
        ("brick", 4, lambda: img.flip(b(4) + 167),
         lambda f, crc: "no:4, brick no: 4 magic: 0x42524b49, checksum: 0x%x crc32: 0x%x" % (f["bi_checksum"], crc)),
        ("inode", 2, lambda: img.put_inode(2, i_magic=0),
         lambda f, crc: "inode no: 2 magic: 0x0, checksum: 0x%x crc32: 0x%x" % (f["i_checksum"], crc)),
        ("inode", 5, lambda: img.put_inode(5, i_no=6),
         lambda f, crc: "inode no: 6 magic: 0x494e4f44, checksum: 0x%x crc32: 0x%x" % (f["i_checksum"], crc)),
        ("inode", 6, lambda: img.flip(i(6) + 95, 0x80),
         lambda f, crc: "inode no: 6 magic: 0x494e4f44, checksum: 0x%x crc32: 0x%x" % (f["i_checksum"], crc)),
        ("extent", 0, lambda: img.put_extent(0, te_reserved1=1 << 32),
         lambda f, crc: "extent no: 4294967296, checksum: 0x%x crc32: 0x%x" % (f["te_checksum"], crc)),
        ("extent", 9, lambda: img.flip(e(9) + es - 1),
         lambda f, crc: "extent no: 9, checksum: 0x%x crc32: 0x%x" % (f["te_checksum"], crc)),
        ("extent", 11, lambda: img.put_extent(11, checksum=1),
         lambda f, crc: "extent no: 11, checksum: 0x1 crc32: 0x%x" % crc),
    ]


FLIPPED = {("brick", 4), ("inode", 6), ("extent", 9)}


def crc_of_record(img, table, n):
    import zlib
    covered = {"brick": 168, "inode": 96, "extent": img.covered_extent}[table]
    return zlib.crc32(img.read_at(offset_of(img, table, n) + 4, covered - 4)) & 0xFFFFFFFF


def test_damaged_records(run, img):
    cases = damage_cases(img)
    for _, _, damage, _ in cases:
        damage()
    before = sha256_of(img.path)
    for table in TABLES:
        mine = [c for c in cases if c[0] == table]
        bad = {n for _, n, _, _ in mine}
        cmd, key = TABLES[table]
        r = run("-c", cmd, "-p", img.path)
        assert r.rc == 0
        assert r.out == expected_dump(img, table, bad=bad)
        lines = [line(table_records(img, table)[n], crc_of_record(img, table, n)) for _, n, _, line in mine]
        assert error_messages(r.err) == lines
        # error=1: only the error objects; error=0: no trace in the output, the lines all the same.
        r = run("-c", cmd, "-p", img.path, "-g", "error=1")
        assert r.out == expected_dump(img, table, bad=bad, error=1)
        r = run("-c", cmd, "-p", img.path, "-g", "error=0")
        assert r.out == expected_dump(img, table, bad=bad, error=0)
        assert error_messages(r.err) == lines
        # Alone, a damaged record ends with 14 and prints nothing; its object goes to the log.
        for _, n, _, line in mine:
            r = run("-c", cmd, "-p", img.path, "-n", n)
            assert (r.rc, r.out) == (14, "")
            tail = r.log.split(line(table_records(img, table)[n], crc_of_record(img, table, n)) + "\n", 1)[1]
            if (table, n) in FLIPPED:   # the builder does not know the flipped value
                assert tail.startswith('{"') and re.search(r'"meta_offset": ?0[,}]', tail) and "\n" not in tail
            else:
                assert tail == tcjson.record_obj(img, table, n, offset=0)
    assert sha256_of(img.path) == before


def test_flip_just_outside_the_checksum_is_not_damage(run, img):
    img.flip(img.brick_offset(1) + 168)
    img.flip(img.inode_offset(1) + 96)
    img.flip(img.extent_offset(1) + img.covered_extent)
    for table in TABLES:
        r = run("-c", TABLES[table][0], "-p", img.path, "-n", 1)
        assert (r.rc, r.out) == (0, tcjson.record_obj(img, table, 1))


def test_first_element_after_skipped_records_has_no_comma(run, img):
    # Bricks 0 and 1 fail, brick 2 is the first printed element.
    img.put_brick(0, checksum=0)
    img.put_brick(1, checksum=0)
    r = run("-c", "dump_brick", "-p", img.path, "-g", "error=0")
    assert r.out.startswith("[" + tcjson.record_obj(img, "brick", 2) + ",")
    r = run("-c", "dump_brick", "-p", img.path, "-g", "use=0")   # bricks 2 is the only unused one left
    assert r.out == "[" + tcjson.error_obj("", 14, "bi_no", 0, img.brick_offset(0)) + \
        tcjson.error_obj(",", 14, "bi_no", 1, img.brick_offset(1)) + "," + tcjson.record_obj(img, "brick", 2) + "]"


def test_brick_id_fills_its_field_and_texts_are_escaped(run, workdir):
    img = TierImage(os.path.join(workdir, "t.img"), version=2, brick_cnt=3, inode_cnt=1, block_cnt=1,
                    sb_ssd_uuid=b'x"y\\z\n' + b"A" * 41)          # 48 bytes, no NUL
    img.put_brick(0, bi_brickid=b"b" * 128)
    img.put_brick(1, bi_brickid=b'host:/a"b\\c\td\x01')
    r = run("-c", "dump_brick", "-p", img.path, "-n", 0)
    assert r.out == tcjson.record_obj(img, "brick", 0)
    assert '"bi_brickid":"%s"' % ("b" * 127) in r.out
    r = run("-c", "dump_brick", "-p", img.path, "-n", 1)
    assert '"bi_brickid":"host:/a\\"b\\\\c\\td\\u0001"' in r.out
    assert r.out == tcjson.record_obj(img, "brick", 1)
    r = run("-c", "dump_super", "-p", img.path)
    assert '"ssd_uuid":"x\\"y\\\\z\\n%s"' % ("A" * 41) in r.out
    assert r.out == tcjson.super_obj(2, img.super)
    # The filter compares the stored text, not its escaped form.
    r = run("-c", "dump_brick", "-p", img.path, "-g", 'id=host:/a"b\\c\td\x01')
    assert r.out == "[" + tcjson.record_obj(img, "brick", 1) + "]"


def test_300_bricks_in_two_pieces(run, workdir):
    img = TierImage(os.path.join(workdir, "b.img"), version=1, brick_cnt=300, inode_cnt=1, block_cnt=1)
    r = run("-c", "dump_brick", "-p", img.path)
    assert r.out == expected_dump(img, "brick")


@pytest.mark.parametrize("version", [1, 2])
def test_truncated_extent_table_falls_back_to_single_blocks(run, workdir, version):
    img = TierImage(os.path.join(workdir, "t.img"), version=version, brick_cnt=2, inode_cnt=2, block_cnt=300)
    cut = img.extent_offset(270)
    img.truncate(cut)
    r = run("-c", "dump_extent", "-p", img.path)
    assert r.rc == 0
    assert r.out == expected_dump(img, "extent", unreadable=set(range(270, 300)))
    dbg = error_messages(r.log, "DEBUG")
    assert "read te_no failed:-1, offset:%d, len:%d" % (img.extent_offset(256), 44 * BLOCK) in dbg
    assert "read te_no 270 failed:-1, offset:%d" % img.extent_offset(270) in dbg
    assert r.err == ""
    r = run("-c", "dump_extent", "-p", img.path, "-g", "error=1")
    assert r.out == expected_dump(img, "extent", unreadable=set(range(270, 300)), error=1)
    r = run("-c", "dump_extent", "-p", img.path, "-n", 280)
    assert (r.rc, r.out) == (5, "")
    assert error_messages(r.err) == ["read te_no 280 failed:-1, offset:%d" % img.extent_offset(280)]


def test_large_record_numbers_past_4gib(run, workdir):
    count = 1100000                      # extent table of 4.2 GiB, sparse
    img = TierImage(os.path.join(workdir, "big.img"), version=2, brick_cnt=1, inode_cnt=1, block_cnt=count,
                    block_size=4 * MIB, fill=False)
    for n in (0, 1048576, count - 1):
        img.put_extent(n)
    assert img.extent_offset(count - 1) > 2**32
    for n in (1048576, count - 1):
        r = run("-c", "dump_extent", "-p", img.path, "-n", n)
        assert (r.rc, r.out) == (0, tcjson.record_obj(img, "extent", n))
        assert '"meta_offset": %d' % img.extent_offset(n) in r.out
    r = run("-c", "dump_extent", "-p", img.path, "-n", 1048575)   # a hole: zeros fail the check
    assert (r.rc, r.out) == (14, "")
    assert error_messages(r.err) == ["extent no: 0, checksum: 0x0 crc32: 0x%x" % crc_of_record(img, "extent", 1048575)]


@pytest.mark.parametrize("version, extent_size, words", [(1, 56, 0), (1, 4096, 505), (1, 61, 0), (1, 71, 1)])
def test_v1_bitmap_sizes(run, workdir, version, extent_size, words):
    img = TierImage(os.path.join(workdir, "x.img"), version=version, brick_cnt=1, inode_cnt=1, block_cnt=3,
                    extent_size=extent_size)
    r = run("-c", "dump_extent", "-p", img.path)
    assert (r.rc, r.out) == (0, expected_dump(img, "extent"))
    bitmap = r.out.split('"te_bitmap":"', 2)[1].split('"', 1)[0]
    assert len(bitmap) == 19 * words


def test_v2_full_block_extent(run, workdir):
    # 56 + 16 * 248 + 64 = 4088; the map array reaches almost to the block's end.
    img = TierImage(os.path.join(workdir, "x.img"), version=2, brick_cnt=1, inode_cnt=1, block_cnt=3,
                    extent_size=56, map_cnt=248, sb_total_extent_size=4096)
    r = run("-c", "dump_extent", "-p", img.path)
    assert (r.rc, r.out) == (0, expected_dump(img, "extent"))


GEOMETRY_REFUSALS = [
    (1, "dump_extent", {"sb_extent_size": 4097}, "extent size 4097 out of range [56, 4096]"),
    (1, "dump_extent", {"sb_extent_size": 40}, "extent size 40 out of range [56, 4096]"),
    (2, "dump_extent", {"sb_total_extent_size": 4100}, "total extent size 4100 out of range [56, 4096]"),
    (2, "dump_extent", {"sb_extent_size": 20, "sb_map_cnt": 0}, "extent size 20 out of range"),
    (2, "dump_extent", {"sb_map_cnt": 250}, "map count 250 too large"),
    (2, "dump_extent", {"sb_map_cnt": 0x20000000}, "map count 536870912 too large"),
    (2, "dump_extent", {"sb_data_offset": 0x200000}, "overlaps the data area"),
    (1, "dump_extent", {"sb_block_cnt": 0}, "extent count 0 out of range"),
    (2, "dump_inode", {"sb_inode_cnt": 0x80000000}, "inode count 2147483648 out of range"),
    (1, "dump_brick", {"sb_brick_table_size": 4096}, "the table overlaps the next area"),
    (2, "dump_inode", {"sb_brick_table_size": 2**64 - 4096}, "runs past the end of any device"),
    (2, "dump_extent", {"sb_inode_table_size": 2**63}, "runs past the end of any device"),
    (1, "dump_inode", {"sb_brick_table_size": 16385}, "not a multiple of 4096"),
    (2, "dump_brick", {"sb_size": 0}, "smaller than the super block's own block"),
]


@pytest.mark.parametrize("version, cmd, fields, why", GEOMETRY_REFUSALS)
def test_geometry_refusals(run, workdir, version, cmd, fields, why):
    img = TierImage(os.path.join(workdir, "g.img"), version=version, brick_cnt=4, inode_cnt=4, block_cnt=8)
    img.write_super(**fields)
    before = sha256_of(img.path)
    for n in ([], ["-n", "0"]):
        r = run("-c", cmd, "-p", img.path, *n)
        assert (r.rc, r.out) == (22, "")
        msgs = error_messages(r.err)
        assert len(msgs) == 1 and msgs[0].startswith("super block geometry refused, dev:%s: " % img.path)
        assert why in msgs[0]
    # The super block itself can still be shown.
    r = run("-c", "dump_super", "-p", img.path)
    assert (r.rc, r.out) == (0, tcjson.super_obj(version, img.super))
    assert sha256_of(img.path) == before


def test_output_file_matches_stdout(run, img, workdir):
    out = os.path.join(workdir, "out.json")
    with open(out, "w") as f:
        f.write("x" * 100000)               # truncated first
    for cmd in ("dump_super", "dump_inode"):
        r = run("-c", cmd, "-p", img.path, "-o", out)
        assert (r.rc, r.out) == (0, "")
        with open(out, encoding="latin-1") as f:
            assert f.read() == run("-c", cmd, "-p", img.path).out


@pytest.mark.parametrize("cmd", ["dump_super", "dump_extent"])
def test_output_that_cannot_be_written(run, img, cmd):
    r = run("-c", cmd, "-p", img.path, "-o", "/dev/full")
    assert r.rc == 5
    assert any(m.startswith("write output /dev/full failed:No space left on device") for m in error_messages(r.err))
    with open("/dev/full", "wb") as full:
        r = run("-c", cmd, "-p", img.path, stdout=full)
    assert r.rc == 5
    assert any(m.startswith("write output <stdout> failed:") for m in error_messages(r.err))


def test_output_naming_the_device_or_repair_file_is_refused(run, img, workdir):
    before = sha256_of(img.path)
    link = os.path.join(workdir, "link.img")
    os.symlink(img.path, link)
    for target in (img.path, link):
        r = run("-c", "dump_brick", "-p", img.path, "-o", target, "-y")
        assert r.rc == 22
        assert error_messages(r.err) == ["output path %s is the device %s, refused" % (target, img.path)]
    assert sha256_of(img.path) == before
    conf = os.path.join(workdir, "conf.json")
    with open(conf, "w") as f:
        f.write('{"bi_no":1}')
    r = run("-c", "repair_brick", "-p", img.path, "-f", conf, "-o", conf)
    assert r.rc == 22
    assert error_messages(r.err) == ["output path %s is the repair file %s, refused" % (conf, conf)]
    with open(conf) as f:
        assert f.read() == '{"bi_no":1}'


def test_output_naming_a_block_device_is_refused(run, img, workdir):
    node = os.path.join(workdir, "blk")
    try:
        # An unassigned device number: even a wrong open could reach no disk.
        os.mknod(node, stat.S_IFBLK | 0o600, os.makedev(240, 254))
    except (PermissionError, OSError):
        pytest.skip("cannot create a block device node here")
    r = run("-c", "dump_super", "-p", img.path, "-o", node)
    assert r.rc == 22
    assert error_messages(r.err) == ["output path %s is a block device, refused" % node]


def test_no_dump_changes_the_image(run, img):
    img.put_brick(1, checksum=0)
    img.truncate(img.extent_offset(15))
    before = sha256_of(img.path)
    for cmd in ("dump_super", "dump_brick", "dump_inode", "dump_extent"):
        for extra in ([], ["-y"], ["-y", "-n", "1"], ["-g", "error=1", "-y"]):
            r = run("-c", cmd, "-p", img.path, *extra)
            assert r.rc in (0, 5, 14)
    assert sha256_of(img.path) == before
