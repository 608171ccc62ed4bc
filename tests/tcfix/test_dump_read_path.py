"""How whole-table dumps read the device: in 1 MiB pieces read ahead of the
formatting (two at a time), a failed piece anywhere in the table re-read
block by block with the same output and DEBUG lines as at the table's end,
and no read outside the table. Read failures come from a preloaded library
that fails chosen byte ranges and records every positioned read."""

import os
import re
import subprocess

import pytest

from conftest import TCFIX, Result
from tcimage import BLOCK, MIB, TierImage
from test_cli import error_messages
from test_dump import TABLES, expected_dump, offset_of

SHIM = os.environ.get("TCFIX_FAIL_PREAD")
PIECE = MIB // BLOCK          # records per piece
COUNTS = {"brick": 600, "inode": 700, "extent": 1100}

pytestmark = pytest.mark.skipif(not SHIM, reason="TCFIX_FAIL_PREAD (the read fault library) is not set")


@pytest.fixture(params=[1, 2], ids=["v1", "v2"])
def img(request, workdir):
    """Tables of 3, 3 and 5 pieces; the last piece of each is partial."""
    return TierImage(os.path.join(workdir, "dev.img"), version=request.param, brick_cnt=COUNTS["brick"],
                     inode_cnt=COUNTS["inode"], block_cnt=COUNTS["extent"])


def run_shimmed(workdir, *args, fail=(), stdout=None, threads=None):
    """Runs tcfix with the fault library; fail is a list of (start, end) byte ranges,
    threads the number of threads it may start (any when None).
    Returns the Result and the positioned reads [(offset, length)] in issue order."""
    log = os.path.join(workdir, "tcfix.log")
    reads = os.path.join(workdir, "reads.txt")
    for p in (log, reads):
        if os.path.exists(p):
            os.unlink(p)
    env = dict(os.environ, LD_PRELOAD=SHIM, PREAD_LOG=reads, FAIL_PREAD=",".join("%d-%d" % r for r in fail),
               THREADS_ALLOWED="" if threads is None else str(threads))
    # The sanitizer runtime must otherwise come first in the library list.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    p = subprocess.run([TCFIX, "-l", log] + [str(a) for a in args], stdout=stdout or subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, timeout=300)
    with open(log, "rb") as f:
        log_text = f.read().decode("latin-1")
    with open(reads) as f:
        done = [tuple(int(v) for v in line.split()) for line in f]
    out = p.stdout.decode("latin-1") if p.stdout is not None else ""
    return Result(p.returncode, out, p.stderr.decode("latin-1"), log_text), done


def loop_debug(text):
    """The dump loop's DEBUG lines (-D adds others, such as the run's parameters). A
    damaged record's object goes to the log without a line end, so a line may
    start behind it."""
    return re.findall(r"\[DEBUG\] \[ojtr_dump_common:\d+\] ([^\n]*)", text)


def pieces_of(img, table):
    start, cnt = offset_of(img, table, 0), COUNTS[table]
    return [(start + i * MIB, min(MIB, (cnt - i * PIECE) * BLOCK)) for i in range((cnt + PIECE - 1) // PIECE)]


def expected_debug(img, table, unreadable):
    """The fallback's DEBUG lines: per failed piece its line, then one per unreadable block."""
    key = TABLES[table][1]
    lines = []
    for i, (off, length) in enumerate(pieces_of(img, table)):
        failed = sorted(n for n in unreadable if i * PIECE <= n < i * PIECE + length // BLOCK)
        if failed:
            lines.append("read %s failed:-1, offset:%d, len:%d" % (key, off, length))
            lines += ["read %s %d failed:-1, offset:%d" % (key, n, offset_of(img, table, n)) for n in failed]
    return lines


def ranges(img, table, records):
    """Byte ranges of the records, neighbours joined."""
    out = []
    for n in sorted(records):
        if out and out[-1][1] == offset_of(img, table, n):
            out[-1] = (out[-1][0], out[-1][1] + BLOCK)
        else:
            out.append((offset_of(img, table, n), offset_of(img, table, n) + BLOCK))
    return out


def same(got, want):
    """Equality of two long texts, shown at the first difference (a full diff takes minutes)."""
    if got == want:
        return True
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    pytest.fail("texts differ at %d (lengths %d, %d):\n got  ...%s\n want ...%s"
                % (at, len(got), len(want), got[max(0, at - 200):at + 200], want[max(0, at - 200):at + 200]))


# Unreadable records per case: a block in the first piece, a pair that straddles
# the first two pieces (both fail), and the whole third piece.
FAULTS = {
    "brick": [3, 255, 256] + list(range(512, 600)),
    "inode": [3, 255, 256] + list(range(512, 700)),
    "extent": [3, 255, 256] + list(range(512, 768)) + [1099],
}


@pytest.mark.parametrize("table", list(TABLES))
def test_failed_pieces_anywhere_fall_back_to_single_blocks(workdir, img, table):
    unreadable = set(FAULTS[table])
    img.put_brick(5, checksum=1) if table == "brick" else None
    img.put_inode(5, checksum=1) if table == "inode" else None
    img.put_extent(5, checksum=1) if table == "extent" else None
    r, reads = run_shimmed(workdir, "-c", TABLES[table][0], "-p", img.path, fail=ranges(img, table, unreadable))
    assert r.rc == 0
    assert same(r.out, expected_dump(img, table, bad={5}, unreadable=unreadable))
    assert loop_debug(r.log) == expected_debug(img, table, unreadable)
    assert len(error_messages(r.err)) == 1 and r.err.count("[DEBUG]") == 0   # the damaged record only

    # Each piece read once, whole; the blocks of failed pieces once more, one by one.
    start = offset_of(img, table, 0)
    failed_pieces = {(n * BLOCK) // MIB for n in unreadable}
    blocks = [(start + n * BLOCK, BLOCK) for i in sorted(failed_pieces)
              for n in range(i * PIECE, min((i + 1) * PIECE, COUNTS[table]))]
    assert sorted(rd for rd in reads if rd != (BLOCK, BLOCK)) == sorted(pieces_of(img, table) + blocks)


@pytest.mark.parametrize("table", list(TABLES))
def test_fallback_with_filters_and_debug_mode(workdir, img, table):
    # Record 0 unreadable: with error=0 the first printed element has no ",".
    unreadable = {0, 1, 300}
    cmd = TABLES[table][0]
    r, _ = run_shimmed(workdir, "-D", "-c", cmd, "-p", img.path, "-g", "error=0",
                       fail=ranges(img, table, unreadable))
    assert r.rc == 0
    assert same(r.out, expected_dump(img, table, unreadable=unreadable, error=0))
    assert loop_debug(r.err) == expected_debug(img, table, unreadable)
    r, _ = run_shimmed(workdir, "-c", cmd, "-p", img.path, "-g", "error=1", fail=ranges(img, table, unreadable))
    assert same(r.out, expected_dump(img, table, unreadable=unreadable, error=1))


def test_every_read_failing_still_ends_the_array(workdir, img):
    start = offset_of(img, "extent", 0)
    r, _ = run_shimmed(workdir, "-c", "dump_extent", "-p", img.path, fail=[(start, start + COUNTS["extent"] * BLOCK)])
    assert r.rc == 0
    assert same(r.out, expected_dump(img, "extent", unreadable=set(range(COUNTS["extent"]))))


@pytest.mark.parametrize("table", list(TABLES))
def test_reads_stay_inside_the_table(workdir, img, table):
    r, reads = run_shimmed(workdir, "-c", TABLES[table][0], "-p", img.path)
    assert r.rc == 0 and same(r.out, expected_dump(img, table))
    # The super block, then each of the table's pieces once (two are read at a time), nothing else.
    assert reads[0] == (BLOCK, BLOCK)
    assert sorted(reads[1:]) == pieces_of(img, table)


@pytest.mark.parametrize("threads", [0, 1])
def test_fewer_reader_threads_read_the_same(workdir, img, threads):
    # Without threads to spare, the pieces are read by fewer readers, or by the dump itself.
    for table in TABLES:
        unreadable = {3, 300, 301}
        r, reads = run_shimmed(workdir, "-D", "-c", TABLES[table][0], "-p", img.path, threads=threads,
                               fail=ranges(img, table, unreadable))
        assert r.rc == 0
        assert same(r.out, expected_dump(img, table, unreadable=unreadable))
        assert loop_debug(r.err) == expected_debug(img, table, unreadable)
        assert sorted(set(reads[1:]) - {(offset_of(img, table, n), BLOCK) for n in range(COUNTS[table])}) == \
            pieces_of(img, table)


def test_lost_output_stops_the_reads(workdir):
    img = TierImage(os.path.join(workdir, "big.img"), version=2, brick_cnt=1, inode_cnt=1, block_cnt=2560)
    with open("/dev/full", "wb") as full:
        r, reads = run_shimmed(workdir, "-c", "dump_extent", "-p", img.path, stdout=full)
    assert r.rc == 5
    assert any(m.startswith("write output <stdout> failed:") for m in error_messages(r.err))
    # The dump stopped a few pieces in; the read-ahead stopped with it.
    assert len([rd for rd in reads if rd[1] == MIB]) < 10


def clipped_pieces(img, table, dev_end):
    """The reads of a whole-table dump on a device whose last whole block ends at
    dev_end: each piece up to that end, and nothing of a piece past it."""
    return [(off, min(length, dev_end - off)) for off, length in pieces_of(img, table) if off < dev_end]


# Where the device ends: inside a record of the second piece of each table, on
# a block boundary, and before the table (which is then read not at all).
CUTS = [("brick", 300, 2048), ("inode", 511, 1), ("extent", 1000, 4095), ("extent", 768, 0), ("extent", -1, 100)]


@pytest.mark.parametrize("table, n, into", CUTS, ids=["%s%d+%d" % c for c in CUTS])
def test_cut_device_is_read_in_aligned_whole_blocks(workdir, img, table, n, into):
    size = (offset_of(img, table, n) if n >= 0 else img.geom.brick_start) + into
    img.truncate(size)
    dev_end = size // BLOCK * BLOCK
    unreadable = set(range(max(n, 0), COUNTS[table]))       # the records not wholly on the device
    r, reads = run_shimmed(workdir, "-D", "-c", TABLES[table][0], "-p", img.path)
    # The output and the loop's DEBUG lines are those of the block-by-block
    # fallback behind a failed piece read.
    assert r.rc == 0
    assert same(r.out, expected_dump(img, table, unreadable=unreadable))
    assert loop_debug(r.err) == expected_debug(img, table, unreadable)
    # Every transfer is aligned, whole and on the device; the blocks before the
    # end are read once, in their piece.
    assert all(off % BLOCK == 0 and length % BLOCK == 0 and 0 < length and off + length <= dev_end
               for off, length in reads), reads
    assert reads[0] == (BLOCK, BLOCK)
    assert sorted(reads[1:]) == clipped_pieces(img, table, dev_end)

    # The first record not wholly on the device, dumped alone, fails as an
    # unreadable record without a read.
    if n >= 0:
        r, reads = run_shimmed(workdir, "-c", TABLES[table][0], "-p", img.path, "-n", n)
        assert (r.rc, r.out) == (5, "")
        assert error_messages(r.err) == ["read %s %d failed:-1, offset:%d" % (TABLES[table][1], n,
                                                                           offset_of(img, table, n))]
        assert reads == [(BLOCK, BLOCK)]


def test_cut_device_with_a_bad_block_before_the_end(workdir, img):
    """A failed read in a piece cut by the device's end: the blocks on the
    device are read again one by one, those past the end are not read."""
    table = "extent"
    img.truncate(offset_of(img, table, 600) + 2048)
    dev_end = offset_of(img, table, 600)
    unreadable = {520} | set(range(600, COUNTS[table]))
    r, reads = run_shimmed(workdir, "-D", "-c", TABLES[table][0], "-p", img.path,
                           fail=ranges(img, table, {520}), threads=0)
    assert r.rc == 0
    assert same(r.out, expected_dump(img, table, unreadable=unreadable))
    assert loop_debug(r.err) == expected_debug(img, table, unreadable)
    singles = [(offset_of(img, table, k), BLOCK) for k in range(512, 600)]
    assert sorted(reads[1:]) == sorted(clipped_pieces(img, table, dev_end) + singles)
    assert all(off % BLOCK == 0 and length % BLOCK == 0 and off + length <= dev_end for off, length in reads)
