"""End-to-end tests of stripecalc: the real program, its exact output and exit status."""
import os
import subprocess

import pytest

PROG = os.environ["STRIPECALC"]
MiB = 1 << 20
GiB = 1 << 30

PARAM_MSG = b"--invalid args,please --help|-h\n"


def run(*args):
    return subprocess.run([PROG, *map(str, args)], capture_output=True)


def piece(idx, off, size):
    return "{'shard_idx':%d, 'shard_offset': %d, 'shard_size': %d}\n" % (idx, off, size)


def range_msg(offset, size):
    return PARAM_MSG + b" offset: %d size: %d" % (offset, size)


def reverse_msg(idx, off):
    return PARAM_MSG + b" shard_idx: %d shard_offset: %d" % (idx, off)


STRIPED = ["-b", MiB, "-d", 131072, "-w", 4]
LEADING = ["-b", MiB, "-p", MiB, "-c", 2, "-l", 524288, "-d", 4096]  # A = 2.5 MiB
A = 2 * MiB + 524288


FORWARD = [
    ("help_example", STRIPED + ["-o", 1000000, "-s", 131533],
     [piece(3, 213568, 48576), piece(0, 262144, 131533 - 48576)]),
    ("long_options_with_equals", ["--block_size=1048576", "--stripe_size=131072", "--stripe_width=4",
                                  "--offset=1000000", "--size=131533"],
     [piece(3, 213568, 48576), piece(0, 262144, 82957)]),
    ("second_group", ["-b", MiB, "-d", 4096, "-w", 4, "-o", 4 * MiB + 20 * 1024, "-s", 1], [piece(5, 4096, 1)]),
    ("depth_times_width_2_32", ["-b", MiB, "-d", 131072, "-w", 32768, "-o", 1 << 32, "-s", 1],
     [piece(0, 131072, 1)]),
    ("leading_first_regular", LEADING + ["-o", A, "-s", 4096], [piece(3, 0, 4096)]),
    ("leading_crossing_A", LEADING + ["-o", A - 4096, "-s", 8192], [piece(2, 520192, 4096), piece(3, 0, 4096)]),
    ("leading_unaligned", LEADING + ["-o", MiB + 100, "-s", 5000], [piece(1, 100, 3996), piece(1, 4096, 1004)]),
    # width plays no part with leading shards
    ("leading_width_zero", LEADING + ["-w", 0, "-o", 0, "-s", 10], [piece(0, 0, 10)]),
    # only the low 32 bits of the stripe depth are kept: 2^32 + 4096 reads as 4096
    ("depth_low_32_bits", ["-b", MiB, "-d", (1 << 32) + 4096, "-w", 4, "-o", 4096, "-s", 1], [piece(1, 0, 1)]),
    ("last_value_counts", ["-b", 5, "-b", MiB, "-d", 4096, "-w", 4, "-o", 0, "-s", 1], [piece(0, 0, 1)]),
    ("non_option_words_ignored", ["junk", "-b", MiB, "-d", 4096, "-w", 4, "more", "-o", 0, "-s", 1],
     [piece(0, 0, 1)]),
    # the range may end exactly at 2^63
    ("range_ends_at_2_63", ["-b", 256 * GiB, "-d", 4096, "-w", 1 << 26, "-o", (1 << 63) - 1, "-s", 1],
     [piece((1 << 26) - 1, (1 << 37) - 1, 1)]),
    # width 2^26 with 256 GiB shards: the group size is 2^64 and must not wrap to 0
    ("group_size_2_64", ["-b", 256 * GiB, "-d", 4096, "-w", 1 << 26, "-o", 0, "-s", 1], [piece(0, 0, 1)]),
    ("group_size_2_64_far", ["-b", 256 * GiB, "-d", 4096, "-w", 1 << 26, "-o", (1 << 62) + 3 * 4096 + 7, "-s", 1],
     [piece(3, (1 << 36) + 7, 1)]),
    ("shard_size_bounds", ["-b", 274877906944, "-d", 131072, "-w", 1, "-o", 0, "-s", 1], [piece(0, 0, 1)]),
]


@pytest.mark.parametrize("name,args,lines", FORWARD, ids=[c[0] for c in FORWARD])
def test_forward(name, args, lines):
    r = run(*args)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == "".join(lines)


REVERSE = [
    ("help_example", STRIPED + ["-r", "-x", 0, "-t", 262144], 1048576),
    ("striped_second_group", ["-b", MiB, "-d", 4096, "-w", 4, "-r", "-x", 5, "-t", 4096], 4 * MiB + 20 * 1024),
    ("leading_first_regular", LEADING + ["-r", "-x", 3, "-t", 0], A),
    ("leading_last_leading", LEADING + ["-r", "-x", 2, "-t", 0], 2 * MiB),
    ("leading_second_regular", LEADING + ["-r", "-x", 4, "-t", 100], A + MiB + 100),
    # an offset equal to the shard size is accepted
    ("offset_equal_to_shard_size", ["-b", MiB, "-d", 4096, "-w", 4, "-r", "-x", 0, "-t", MiB], 4 * MiB),
    # width 2^26 * 256 GiB: the last shard of group 0 maps inside 64 bits
    ("wide_group", ["-b", 256 * GiB, "-d", 4096, "-w", 1 << 26, "-r", "-x", (1 << 26) - 1, "-t", 4096],
     4096 * (1 << 26) + 4096 * ((1 << 26) - 1)),
    ("long_options", ["--block_size", MiB, "--stripe_size", 4096, "--stripe_width", 4, "--reverse",
                      "--shard_idx", 5, "--shard_offset", 4096], 4 * MiB + 20 * 1024),
]


@pytest.mark.parametrize("name,args,file_offset", REVERSE, ids=[c[0] for c in REVERSE])
def test_reverse(name, args, file_offset):
    r = run(*args)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"{'file_offset': %d}\n" % file_offset


REFUSALS = [
    ("shard_too_small", ["-b", MiB - 1, "-d", 4096, "-w", 4, "-o", 0, "-s", 1], PARAM_MSG),
    ("shard_too_large", ["-b", 256 * GiB + 1, "-d", 4096, "-w", 4, "-o", 0, "-s", 1], PARAM_MSG),
    ("depth_too_small", ["-b", MiB, "-d", 4095, "-w", 4, "-o", 0, "-s", 1], PARAM_MSG),
    ("depth_too_large", ["-b", MiB, "-d", 131073, "-w", 4, "-o", 0, "-s", 1], PARAM_MSG),
    ("shard_size_letters", ["-b", "abc", "-d", 4096, "-w", 4, "-o", 0, "-s", 1], PARAM_MSG),
    ("nothing_given", [], PARAM_MSG),
    ("striped_width_zero", ["-b", MiB, "-d", 4096, "-o", 0, "-s", 1], PARAM_MSG),
    ("striped_width_zero_reverse", ["-b", MiB, "-d", 4096, "-r", "-x", 0, "-t", 0], PARAM_MSG),
    ("leading_no_size_below_A", ["-b", MiB, "-c", 2, "-l", 4096, "-d", 4096, "-o", 0, "-s", 1], PARAM_MSG),
    ("size_zero", STRIPED + ["-o", 0, "-s", 0], range_msg(0, 0)),
    ("size_zero_offset_set", STRIPED + ["-o", 5000, "-s", 0], range_msg(5000, 0)),
    ("range_past_2_63", STRIPED + ["-o", (1 << 63) - 1, "-s", 2], range_msg((1 << 63) - 1, 2)),
    ("offset_minus_one", STRIPED + ["-o", -1, "-s", 1], range_msg((1 << 64) - 1, 1)),
    ("sum_wraps_64_bits", STRIPED + ["-o", 1 << 62, "-s", (1 << 64) - (1 << 61)],
     range_msg(1 << 62, (1 << 64) - (1 << 61))),
    ("pieces_2_31", ["-b", MiB, "-d", 4096, "-w", 4, "-o", 0, "-s", 4096 << 31], range_msg(0, 4096 << 31)),
    # shard index 2^31 would print as a negative number
    ("index_past_int32", ["-b", MiB, "-d", 4096, "-w", 1, "-o", MiB << 31, "-s", 1], range_msg(MiB << 31, 1)),
    ("reverse_offset_past_shard", STRIPED + ["-r", "-x", 7, "-t", MiB + 1], reverse_msg(7, MiB + 1)),
    ("reverse_offset_negative", STRIPED + ["-r", "-x", 0, "-t", -1], reverse_msg(0, (1 << 64) - 1)),
    # group 63 of 2^26 shards of 256 GiB begins at 63 * 2^64
    ("reverse_result_past_64_bits", ["-b", 256 * GiB, "-d", 4096, "-w", 1 << 26, "-r", "-x", 63 << 26, "-t", 0],
     reverse_msg(63 << 26, 0)),
    ("reverse_leading_past_64_bits", ["-b", 256 * GiB, "-p", MiB, "-c", 2, "-l", MiB, "-d", 4096,
                                      "-r", "-x", (1 << 32) - 1, "-t", 0], reverse_msg((1 << 32) - 1, 0)),
    # leading shards whose total does not fit in 64 bits
    ("leading_total_wraps", ["-b", MiB, "-p", 1 << 62, "-c", 4, "-l", 0, "-d", 4096, "-o", 0, "-s", 1], PARAM_MSG),
]


@pytest.mark.parametrize("name,args,stderr", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusal(name, args, stderr):
    r = run(*args)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == stderr


HELP = (
    "{p} -hbplosdwc\n"
    "--block_size|-b [分片大小]\n"
    "--preblk_size|-p [前置分片大小]\n"
    "--lst_preblk_size|-l [最后一个前置分片的大小]\n"
    "--preblk_cnt|-c [前置分片个数] \n"
    "--stripe_size|-d [条带深度] \n"
    "--stripe_width|-w [条带宽度]\n"
    "--offset|-o [偏移] \n"
    "--size| -s [大小]\n"
    "--reverse | -r [根据分片编号和偏移反向计算文件偏移]\n"
    "--shard_idx| -x [分片编号]\n"
    "--shard_offset| -t [分片偏移]\n"
    "-h show the message\n"
    "eg:\n"
    "file_off_to_shard_off:{p} -b 1048576 -d 131072 -w 4 -o 1000000 -s 131533\n"
    "shard_off_to_file_off:{p} -b 1048576 -d 131072 -w 4 -r -x 0 -t 262144\n"
)


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-b", MiB, "-h", "-b", "junk"], ["--he"]])
def test_help_text_uses_program_name_and_exits_1(args):
    r = subprocess.run(["stripecalc-as-invoked", *map(str, args)], executable=PROG, capture_output=True)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == HELP.format(p="stripecalc-as-invoked")


@pytest.mark.parametrize("args,diagnostic", [
    (["-z"], b"invalid option -- 'z'"),
    (["--bogus"], b"unrecognized option '--bogus'"),
    (["-b"], b"option requires an argument -- 'b'"),
    (["--offset"], b"option '--offset' requires an argument"),
])
def test_unknown_or_incomplete_option(args, diagnostic):
    r = run(*args)
    assert r.returncode == 1
    assert r.stdout == b""
    first, second = r.stderr.split(b"\n", 1)
    assert diagnostic in first
    assert second == b"invalid args ?, -h show the help message\n"


def test_result_that_cannot_be_written_is_a_failure():
    with open("/dev/full", "wb") as full:
        r = subprocess.run([PROG, *map(str, STRIPED + ["-o", 0, "-s", 1])], stdout=full, stderr=subprocess.PIPE)
    assert r.returncode == 1
    assert b"write error" in r.stderr


@pytest.mark.parametrize("closed, status, stdout, stderr", [
    (">&-", 1, b"", b"write error: Bad file descriptor\n"),
    ("<&- >&- 2>&-", 1, b"", b""),
    ("<&-", 0, piece(0, 0, 1).encode(), b""),
    ("2>&-", 0, piece(0, 0, 1).encode(), b""),
], ids=["stdout", "all_three", "stdin", "stderr"])
def test_closed_standard_descriptors(closed, status, stdout, stderr):
    """Started by a shell with descriptors closed: a result with nowhere to go is a failure, as
    on a full disk; the others do not matter to a calculation."""
    script = f'exec "$0" "$@" {closed}'
    r = subprocess.run(["/bin/sh", "-c", script, PROG, *map(str, STRIPED + ["-o", 0, "-s", 1])], capture_output=True)
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)
