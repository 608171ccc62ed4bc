"""convert_super: the V2 super block computed for a V1 device from its dump
and its extent records. The expected geometry is worked out here from the
allocation-unit table and the probing rule; images are sparse and as large as
the devices they describe."""

import json
import os
import struct
import zlib

import pytest

import tcjson
from tcimage import BLOCK, MIB, SB_VERSION, TierImage, converted_image, sparse_digest, super_block_bytes
from test_cli import error_messages

KIB = 1024
GIB = 1 << 30
TIB = 1 << 40


def unit_for(block_cnt, block_size):
    """Default allocation unit: rows by device size (bounds inclusive), columns
    by block size (below 1 MiB, 1 MiB up to below 4 MiB, exactly 4 MiB)."""
    size = block_cnt * block_size
    row = 0 if size <= 480 * GIB else 1 if size <= TIB else 2 if size <= 4 * TIB else 3
    col = 0 if block_size < MIB else 2 if block_size == 4 * MIB else 1
    return [[16, 32, 64], [32, 32, 64], [64, 64, 64], [128, 128, 128]][row][col] * KIB


def first_candidate(block_size, unit):
    return -(-block_size // unit)


def converted_super(v1_fields, unit, map_cnt):
    """The V2 super block convert_super must print: the V1 fields, version
    0x20000 and the geometry of the map count found."""
    values = dict(v1_fields)
    values.update(sb_version=SB_VERSION[2], sb_reserved=0, sb_min_alloc_size=unit, sb_map_cnt=map_cnt,
                  sb_size_mapped_meta=16, sb_hot_size=64, sb_total_map_size=16 * map_cnt,
                  sb_total_extent_size=16 * map_cnt + v1_fields["sb_extent_size"] + 64)
    block, values = super_block_bytes(2, values)
    return tcjson.super_obj(2, values), values


def dump_conf(run, workdir, img):
    r = run("-c", "dump_super", "-p", img.path)
    assert r.rc == 0 and json.loads(r.out)["version"] == "0x10000"
    conf = os.path.join(workdir, "v1-super.json")
    with open(conf, "w") as f:
        f.write(r.out)
    return conf


def parse_failed(img, conf, ret=-22):
    return "parse meta info failed:%d, cmd:11, dev:%s, conf:%s" % (ret, img.path, conf)


# (block size, block count, map count of the records, map count found or None)
DEVICES = [
    pytest.param(256 * KIB, 409600, 16, 16, id="256K-100G"),
    pytest.param(512 * KIB, 983039, 32, 32, id="512K-480G-less-1"),
    pytest.param(512 * KIB, 983040, 40, 40, id="512K-480G"),
    pytest.param(512 * KIB, 983040, 16, None, id="512K-480G-below-first"),
    pytest.param(512 * KIB, 983041, 16, 16, id="512K-480G-plus-1"),
    pytest.param(512 * KIB, 2097152, 16, 16, id="512K-1T"),
    pytest.param(512 * KIB, 2097152, 8, None, id="512K-1T-below-first"),
    pytest.param(512 * KIB, 2097153, 8, 8, id="512K-1T-plus-1"),
    pytest.param(512 * KIB, 8388608, 8, 8, id="512K-4T"),
    pytest.param(512 * KIB, 8388608, 4, None, id="512K-4T-below-first"),
    pytest.param(512 * KIB, 8388609, 4, 4, id="512K-4T-plus-1"),
    pytest.param(MIB, 409600, 32, 32, id="1M-400G"),
    pytest.param(MIB, 409600, 31, None, id="1M-400G-below-first"),
    pytest.param(MIB, 2 * 1048576, 20, 20, id="1M-2T"),
    pytest.param(2 * MIB, 460800, 64, 64, id="2M-900G"),
    pytest.param(4 * MIB, 102400, 64, 64, id="4M-400G"),
    pytest.param(4 * MIB, 524288, 64, 64, id="4M-2T"),
    pytest.param(4 * MIB, 2097152, 48, 48, id="4M-8T"),
    pytest.param(4 * MIB, 2097152, 31, None, id="4M-8T-below-first"),
]


@pytest.mark.parametrize("block_size, block_cnt, written, found", DEVICES)
def test_convert_computes_geometry_and_never_writes(run, workdir, block_size, block_cnt, written, found):
    img = converted_image(os.path.join(workdir, "dev.img"), block_size, block_cnt, written)
    assert os.path.getsize(img.path) >= block_cnt * block_size
    conf = dump_conf(run, workdir, img)
    unit = unit_for(block_cnt, block_size)
    first = first_candidate(block_size, unit)
    before = sparse_digest(img.path)
    for commit in ([], ["-y"]):
        r = run("-D", "-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf, *commit)
        if found is None:
            assert (r.rc, r.out) == (22, "")
            assert error_messages(r.err) == ["cannot find valid map_cnt. ret:-22, map_cnt:65",
                                             "convert super block failed:-22", parse_failed(img, conf)]
        else:
            obj, _ = converted_super(img.v1_super, unit, found)
            assert (r.rc, r.out) == (0, obj)
            assert "find map_cnt:%d" % found in error_messages(r.err, "DEBUG")
        debug = error_messages(r.err, "DEBUG")
        # The window is read once, at the start of the extent table.
        assert [m for m in debug if m.startswith("read extent")] == [
            "read extent success. offset:%d" % img.geom.extent_start]
        # Every candidate from the first one up to the winner was tried, in order.
        tried = [int(m.rsplit(":", 1)[1]) for m in debug if m.startswith("extent 0 check failed")]
        assert tried == list(range(first, (found if found is not None else 65)))
        assert sparse_digest(img.path) == before


def test_converted_super_block_repairs_the_device(run, workdir):
    img = converted_image(os.path.join(workdir, "dev.img"), 256 * KIB, 300, 24)
    conf = dump_conf(run, workdir, img)
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf)
    obj, values = converted_super(img.v1_super, 16 * KIB, 24)
    assert (r.rc, r.out) == (0, obj)
    v2conf = os.path.join(workdir, "v2-super.json")
    with open(v2conf, "w") as f:
        f.write(r.out)
    with open(img.path, "rb") as f:
        head = f.read(img.geom.extent_start)
    r = run("-c", "repair_super", "-v", "2", "-p", img.path, "-f", v2conf, "-y")
    assert (r.rc, r.out) == (0, obj)
    with open(img.path, "rb") as f:
        after = f.read(img.geom.extent_start)
    assert after[:BLOCK] == head[:BLOCK] and after[2 * BLOCK:] == head[2 * BLOCK:]
    assert after[BLOCK:2 * BLOCK] == super_block_bytes(2, values)[0]
    # The device now reads as V2, and every written extent record checks out.
    img.extents[255] = img.extent_block(255)[1]
    r = run("-c", "dump_extent", "-p", img.path, "-n", "255")
    assert (r.rc, r.out) == (0, tcjson.record_obj(img, "extent", 255))
    r = run("-c", "dump_extent", "-p", img.path, "-g", "error=1")
    assert r.rc == 0
    assert r.out.count('"error":14') == 300 - 256     # the records that were never written


# --- the smallest passing candidate -------------------------------------------

def _gf2_inverse(cols):
    """Inverse of the 32x32 GF(2) matrix whose column i is cols[i] (ints)."""
    rows = [(sum(((cols[j] >> i) & 1) << j for j in range(32)), 1 << i) for i in range(32)]
    for c in range(32):
        p = next(r for r in range(c, 32) if (rows[r][0] >> c) & 1)
        rows[c], rows[p] = rows[p], rows[c]
        for r in range(32):
            if r != c and (rows[r][0] >> c) & 1:
                rows[r] = (rows[r][0] ^ rows[c][0], rows[r][1] ^ rows[c][1])
    return [row[1] for row in rows]   # row i: which target bits make bit i of the answer


def forge_longer_checksum(img, records, longer_map_cnt):
    """Rewrites the last 4 bytes that a longer map count would cover so that
    each record's stored checksum holds for that count too."""
    es, written = img.super["sb_extent_size"], img.super["sb_map_cnt"]
    short_len = es + 16 * written + 64
    long_len = es + 16 * longer_map_cnt + 64
    zero = zlib.crc32(bytes(4))
    cols = [zlib.crc32((1 << i).to_bytes(4, "little")) ^ zero for i in range(32)]
    inv = _gf2_inverse(cols)
    for n in range(records):
        blk = bytearray(img.read_at(img.extent_offset(n), BLOCK))
        stored = struct.unpack_from("<I", blk, 0)[0]
        assert stored == zlib.crc32(bytes(blk[4:short_len]))
        pre = zlib.crc32(bytes(blk[4:long_len - 4]))
        want = stored ^ zlib.crc32(bytes(4), pre)
        answer = sum((bin(inv[i] & want).count("1") & 1) << i for i in range(32))
        blk[long_len - 4:long_len] = answer.to_bytes(4, "little")
        assert zlib.crc32(bytes(blk[4:long_len])) == stored
        assert zlib.crc32(bytes(blk[4:short_len])) == stored
        img.write_at(img.extent_offset(n), blk)


def test_smallest_passing_candidate_wins(run, workdir):
    # 256 KiB blocks, small device: unit 16 KiB, candidates from 16 on.
    img = converted_image(os.path.join(workdir, "dev.img"), 256 * KIB, 300, 20)
    forge_longer_checksum(img, 256, 40)
    conf = dump_conf(run, workdir, img)
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf)
    assert (r.rc, r.out) == (0, converted_super(img.v1_super, 16 * KIB, 20)[0])
    # Starting above 20 (512 KiB blocks: candidates from 32 on), 40 passes too.
    doc = json.loads(open(conf).read())
    doc["block_size"] = 512 * KIB
    with open(conf, "w") as f:
        json.dump(doc, f)
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf)
    v1 = dict(img.v1_super, sb_block_size=512 * KIB)
    assert (r.rc, r.out) == (0, converted_super(v1, 16 * KIB, 40)[0])


# --- refusals -----------------------------------------------------------------

@pytest.mark.parametrize("block_size, msg", [
    (3 * MIB, "block size 3145728 cannot be mapped: at most 4194304 bytes and 64 units of min_alloc_size 32768 "
              "per block"),
    (8 * MIB, "block size 8388608 cannot be mapped: at most 4194304 bytes and 64 units of min_alloc_size 32768 "
              "per block"),
    (2 * MIB + 4 * KIB, "cannot find valid map_cnt. ret:-22, map_cnt:65"),
])
def test_block_sizes_that_cannot_be_mapped_read_nothing(run, workdir, block_size, msg):
    img = converted_image(os.path.join(workdir, "dev.img"), 512 * KIB, 300, 16)
    conf = dump_conf(run, workdir, img)
    doc = json.loads(open(conf).read())
    doc["block_size"] = block_size
    with open(conf, "w") as f:
        json.dump(doc, f)
    r = run("-D", "-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf, "-y")
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err) == [msg, "convert super block failed:-22", parse_failed(img, conf)]
    assert not [m for m in error_messages(r.err, "DEBUG") if m.startswith(("read extent", "extent "))]


def test_table_smaller_than_the_window_fails(run, workdir):
    img = converted_image(os.path.join(workdir, "dev.img"), 256 * KIB, 100, 16)
    conf = dump_conf(run, workdir, img)
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf)
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err) == ["cannot find valid map_cnt. ret:-22, map_cnt:65",
                                     "convert super block failed:-22", parse_failed(img, conf)]


@pytest.mark.parametrize("cut", [0, 512 * KIB])
def test_unreadable_extent_area(run, workdir, cut):
    img = converted_image(os.path.join(workdir, "dev.img"), 256 * KIB, 300, 16)
    conf = dump_conf(run, workdir, img)
    end = img.geom.extent_start + cut
    img.truncate(end)
    r = run("-D", "-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf)
    assert (r.rc, r.out) == (22, "")
    # Each of the candidates 16..64 searches the whole (readable) area again.
    line = "all extent area read failed:-1, offset:%d, end:%d" % (img.geom.extent_start + MIB, end)
    assert error_messages(r.err) == [line] * 49 + ["cannot find valid map_cnt. ret:-5, map_cnt:65",
                                                   "convert super block failed:-22", parse_failed(img, conf)]
    assert error_messages(r.err, "DEBUG").count("read extent failed:-1, offset:%d" % img.geom.extent_start) == 49


@pytest.mark.skipif(not os.environ.get("TCFIX_FAIL_PREAD"), reason="TCFIX_FAIL_PREAD (the read fault library) is not set")
@pytest.mark.parametrize("cut", [3 * BLOCK + 1000, MIB - BLOCK, MIB - 1])
def test_probe_reads_only_whole_windows_on_the_device(run, workdir, cut):
    """A device that ends inside the second window of the extent table, the first being
    unreadable: the second is not read (no transfer that is not aligned and whole, none
    past the end), and the search fails as when it cannot be read, with the same lines."""
    from test_dump_read_path import run_shimmed
    img = converted_image(os.path.join(workdir, "dev.img"), 256 * KIB, 600, 16)
    conf = dump_conf(run, workdir, img)
    start = img.geom.extent_start
    img.truncate(start + MIB + cut)
    size = start + MIB + cut
    r, reads = run_shimmed(workdir, "-D", "-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf,
                           fail=[(start, start + BLOCK)])
    assert (r.rc, r.out) == (22, "")
    assert reads and all(off % BLOCK == 0 and n % BLOCK == 0 and off + n <= size for off, n in reads), reads
    assert (start + MIB, MIB) not in reads
    line = "all extent area read failed:-1, offset:%d, end:%d" % (start + 2 * MIB, size)
    assert error_messages(r.err) == [line] * 49 + ["cannot find valid map_cnt. ret:-5, map_cnt:65",
                                                   "convert super block failed:-22", parse_failed(img, conf)]
    debug = error_messages(r.err, "DEBUG")
    assert debug.count("read extent failed:-1, offset:%d" % (start + MIB)) == 49


@pytest.mark.parametrize("edit, first", [
    ({"data_offset": 2**64 - 1}, "all extent area read failed:-1, offset:{E1}, end:{E}"),
    ({"inode_table_size": 2**62}, "all extent area read failed:-1, offset:{far}, end:{E}"),
    ({"brick_table_size": 2**64 - 4096},
     "extent table start out of range. super size:1048576, brick table size:18446744073709547520, "
     "inode table size:{I}"),
])
def test_probe_is_bounded_by_the_device(run, workdir, edit, first):
    """Hand-edited sizes that put the search range far beyond the device (or
    past 2^64) end at once instead of stepping through it."""
    img = converted_image(os.path.join(workdir, "dev.img"), 256 * KIB, 300, 16)
    conf = dump_conf(run, workdir, img)
    img.truncate(img.geom.extent_start)
    doc = json.loads(open(conf).read())
    doc.update(edit)
    with open(conf, "w") as f:
        json.dump(doc, f)
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf)
    assert (r.rc, r.out) == (22, "")
    E = img.geom.extent_start
    far = img.geom.brick_start + img.geom.brick_table_size + 2**62 + MIB
    line = first.format(E=E, E1=E + MIB, far=far, I=img.geom.inode_table_size)
    assert error_messages(r.err) == [line] * 49 + ["cannot find valid map_cnt. ret:-5, map_cnt:65",
                                                   "convert super block failed:-22", parse_failed(img, conf)]


def test_v2_file_is_taken_as_it_stands(run, workdir):
    img = TierImage(os.path.join(workdir, "dev.img"), version=2, map_cnt=5)
    dumped = run("-c", "dump_super", "-p", img.path).out
    conf = os.path.join(workdir, "v2.json")
    with open(conf, "w") as f:
        f.write(dumped)
    r = run("-D", "-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf)
    assert (r.rc, r.out) == (0, dumped)
    assert not [m for m in error_messages(r.err, "DEBUG") if m.startswith(("read extent", "find map_cnt"))]


def test_other_versions_are_refused(run, workdir):
    img = converted_image(os.path.join(workdir, "dev.img"), 256 * KIB, 300, 16)
    conf = dump_conf(run, workdir, img)
    doc = json.loads(open(conf).read())
    doc["version"] = "0x30000"
    with open(conf, "w") as f:
        json.dump(doc, f)
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf)
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err) == ["version 196608 is invalid, cmd:11", parse_failed(img, conf)]


def test_converted_super_block_meets_the_rules_unless_forced(run, workdir):
    img = converted_image(os.path.join(workdir, "dev.img"), 256 * KIB, 300, 16)
    conf = dump_conf(run, workdir, img)
    doc = json.loads(open(conf).read())
    doc["data_offset"] += MIB
    with open(conf, "w") as f:
        json.dump(doc, f)
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf)
    assert (r.rc, r.out) == (22, "")
    expect = img.v1_super["sb_data_offset"]
    assert error_messages(r.err) == ["data offset(%d) is invalid. expect:%d" % (expect + MIB, expect),
                                     parse_failed(img, conf)]
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", conf, "-F")
    v1 = dict(img.v1_super, sb_data_offset=expect + MIB)
    assert (r.rc, r.out) == (0, converted_super(v1, 16 * KIB, 16)[0])


def test_repair_file_problems(run, workdir):
    img = converted_image(os.path.join(workdir, "dev.img"), 256 * KIB, 300, 16)
    missing = os.path.join(workdir, "missing.json")
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", missing)
    assert (r.rc, r.out) == (22, "")
    assert error_messages(r.err) == ["load repair conf %s failed:No such file or directory" % missing]
    r = run("-c", "convert_super", "-v", "2", "-p", img.path, "-f", "/dev/zero")
    assert error_messages(r.err) == ["repair conf /dev/zero is not a regular file, refused",
                                     "load repair conf /dev/zero failed:Invalid argument"]
    r = run("-c", "convert_super", "-v", "2", "-p", img.path)
    assert (r.rc, r.out, r.err) == (22, "", "")
