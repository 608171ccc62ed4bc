"""tcfix's command line, version selection, exit statuses and log."""

import os
import shutil

import pytest

import tcjson
from conftest import TCFIX
from tcimage import TierImage, sha256_of


def usage_text(me):
    lines = [
        "usage: %s -p <path> -c <command> [options]" % me,
        "--help        | -h show help info",
        "--cmd         | -c sub command. dump|repair",
        "--path        | -p tcache device path, such as /dev/xxx/xxx-tcache",
        "--no          | -n number of repair info",
        "--repair_conf | -f json file with the repairing meta info",
        "--version     | -v tier version, only use in super-block repair",
        "--output      | -o output file for dump command",
        "--filter      | -g filter for dump command, such as -g 'use=1'",
        "--log-file    | -l log file",
        "--debug       | -D enable debug mode",
        "",
        "'dump' command(s): -c [dump_super|dump_brick|dump_inode|dump_extent] [-n no|-g filter] [-o file]",
        "",
        "  'filter' option minimized the dump output when [-n no] not specified, support filter key(s) are:",
        "    use=[0|1]; filter used or not used meta, default action is dump all of them",
        "    owner=no; filter meta by its parent, such as filter 'inode' by brick no",
        "    id=str; filter meta by 'id' string, such as gfid or brickid",
        "    error=[0|1]; filter meta by dump state. 'error=1' means only dump the meta which read error or check error",
        "",
        "Examples:",
        "%s -p /dev/xxx -c dump_super" % me,
        "%s -p /dev/xxx -c dump_brick  [-n b_no  | -g 'id=brickid'] [-o file]" % me,
        "%s -p /dev/xxx -c dump_inode  [-n i_no  | -g 'owner=b_no'] [-o file]" % me,
        "%s -p /dev/xxx -c dump_extent [-n te_no | -g 'use=1']      [-o file]" % me,
        "",
        "'repair' command(s): -c [repair_super|convert_super|repair_brick|repair_inode|repair_extent] [-v tier_ver] [-f conf] [-y]",
        "Examples:",
        "%s -p /dev/xxx -c repair_super -v 2 -f xxxx.json [-y]" % me,
        "%s -p /dev/xxx -c repair_brick -f xxxx.json [-y]" % me,
    ]
    return "\n".join(lines) + "\n"


def error_line(msg):
    """The text after the "[ERROR] [func:line] " prefix must be msg."""
    return msg


def error_messages(text, level="ERROR"):
    out = []
    for line in text.splitlines():
        if line.startswith("[%s] [" % level):
            out.append(line.split("] ", 2)[2])
    return out


@pytest.fixture
def v1img(workdir):
    return TierImage(os.path.join(workdir, "v1.img"), version=1)


@pytest.fixture
def v2img(workdir):
    return TierImage(os.path.join(workdir, "v2.img"), version=2)


@pytest.mark.parametrize("args", [[], ["-h"], ["--help"], ["--he"], ["-p", "x", "-h", "-c", "nonsense"]])
def test_usage_exits_zero(run, args):
    r = run(*args, log=None)
    assert r.rc == 0
    assert r.out == usage_text(TCFIX)
    assert r.err == ""


@pytest.mark.parametrize("args, message", [
    (["-c", "dump_super"], "cmd and dev path must be specified. <{me} -h> for help"),
    (["-p", "dev"], "cmd and dev path must be specified. <{me} -h> for help"),
    (["-c", "dump", "-p", "dev"], "unkown cmd <dump>. <{me} -h> for help"),
    (["-c", "DUMP_SUPER", "-h"], "unkown cmd <DUMP_SUPER>. <{me} -h> for help"),
    (["-x", "-c", "dump_super"], "unrecognize option '-?'. <{me} -h> for help"),
    (["-p", "dev", "-c"], "unrecognize option '-?'. <{me} -h> for help"),
    (["--c", "dump_super"], "unrecognize option '-?'. <{me} -h> for help"),   # ambiguous: cmd, commit
    (["--bogus"], "unrecognize option '-?'. <{me} -h> for help"),
])
def test_option_errors(run, args, message):
    r = run(*args)
    assert r.rc == 22
    assert r.out == ""
    assert error_messages(r.err) == [message.format(me=TCFIX)]
    assert error_messages(r.log) == [message.format(me=TCFIX)]


def test_getopt_names_the_bad_option(run):
    r = run("-x")
    assert "invalid option -- 'x'" in r.err


def test_long_options_abbreviations_and_equals(run, v2img):
    expect = tcjson.super_obj(2, v2img.super)
    for args in (["--path", v2img.path, "--cmd", "dump_super"],
                 ["--pa=" + v2img.path, "--cm=dump_super"],
                 ["ignored-word", "-cdump_super", "-p" + v2img.path, "another"]):
        r = run(*args)
        assert (r.rc, r.out) == (0, expect), args


def test_commit_takes_no_argument_and_writes_nothing(run, v2img):
    before = sha256_of(v2img.path)
    r = run("--commit", "-c", "dump_super", "-p", v2img.path)
    assert (r.rc, r.out) == (0, tcjson.super_obj(2, v2img.super))
    assert sha256_of(v2img.path) == before


def test_later_option_overrides_earlier(run, v2img):
    r = run("-c", "dump_brick", "-p", "/nonexistent", "-c", "dump_super", "-p", v2img.path)
    assert (r.rc, r.out) == (0, tcjson.super_obj(2, v2img.super))


def test_device_open_failure(run):
    r = run("-c", "dump_super", "-p", "/nonexistent/dev")
    assert r.rc == 5
    assert error_messages(r.err) == ["open /nonexistent/dev failed. errno: No such file or directory"]


# A device that ends before the super block does: the read comes back short, and the
# line names what it got and the device's size. The first block is kept as a V2 image
# has it, so only the length is wrong.
@pytest.mark.parametrize("size", [0, 4096, 6000, 6144, 8191])
@pytest.mark.parametrize("args", [("-c", "dump_super"), ("-c", "repair_brick", "-y", "-f", "conf.json")])
def test_super_block_read_short(run, workdir, v2img, size, args):
    args = [os.path.join(workdir, a) if a == "conf.json" else a for a in args]
    with open(os.path.join(workdir, "conf.json"), "w") as f:
        f.write('{"bi_no": 1}')
    v2img.truncate(size)
    with open(v2img.path, "rb") as f:
        before = f.read()
    r = run(*args, "-p", v2img.path)
    assert (r.rc, r.out) == (5, "")
    line = "read super failed. path:%s, short read: %d of 4096 bytes at offset 4096, device size: %d bytes" % (
        v2img.path, max(0, size - 4096), size)
    assert error_messages(r.err) == [line]
    assert error_messages(r.log) == [line]
    with open(v2img.path, "rb") as f:
        assert f.read() == before
    # With a forced version the super block is not read at all.
    r = run("-c", "dump_super", "-v", "2", "-p", v2img.path)
    assert (r.rc, r.out, r.err) == (22, "", "")


# A read that fails keeps the line with the system's reason.
@pytest.mark.skipif(not os.environ.get("TCFIX_FAIL_PREAD"), reason="TCFIX_FAIL_PREAD (the read fault library) is not set")
@pytest.mark.parametrize("size", [8192, 6000])
def test_super_block_read_error(workdir, v2img, size):
    from test_dump_read_path import run_shimmed
    v2img.truncate(size)
    with open(v2img.path, "rb") as f:
        before = f.read()
    r, reads = run_shimmed(workdir, "-c", "dump_super", "-p", v2img.path, fail=[(4096, 8192)])
    assert (r.rc, r.out) == (5, "")
    assert reads == [(4096, 4096)]
    assert error_messages(r.err) == ["read super failed. path:%s, ret: -1, errno: Input/output error" % v2img.path]
    with open(v2img.path, "rb") as f:
        assert f.read() == before


# A device path of another kind is refused at once (a FIFO would hold open() until a writer
# came), with the line a folder or a character device has always got: no direct I/O on it,
# and a folder cannot be opened for writing.
@pytest.mark.parametrize("kind", ["fifo", "folder", "/dev/null"])
@pytest.mark.parametrize("args", [("-c", "dump_super"), ("-c", "repair_super", "-v", "2", "-y")])
def test_device_of_another_kind(run, workdir, kind, args):
    device = kind
    if kind == "fifo":
        device = os.path.join(workdir, "pipe")
        os.mkfifo(device)
    elif kind == "folder":
        device = os.path.join(workdir, "folder")
        os.mkdir(device)
    r = run(*args, "-p", device)
    reason = "Is a directory" if kind == "folder" and "-y" in args else "Invalid argument"
    assert (r.rc, r.out) == (5, "")
    assert error_messages(r.err) == ["open %s failed. errno: %s" % (device, reason)]


def test_log_file_that_cannot_be_opened(run, v2img):
    r = run("-c", "dump_super", "-p", v2img.path, "-l", "/nonexistent/dir/tcfix.log", log=None)
    assert r.rc == 22
    assert error_messages(r.err) == ["cannot open log file /nonexistent/dir/tcfix.log, error:No such file or directory"]
    assert r.out == ""


def test_output_file_that_cannot_be_opened(run, v2img):
    r = run("-c", "dump_super", "-p", v2img.path, "-o", "/nonexistent/dir/out.json")
    assert r.rc == 22
    assert error_messages(r.err) == ["open path /nonexistent/dir/out.json failed:No such file or directory"]


@pytest.mark.parametrize("version", [1, 2])
def test_version_detected_from_super_block(run, workdir, version):
    img = TierImage(os.path.join(workdir, "d.img"), version=version)
    r = run("-c", "dump_super", "-p", img.path, "-g", "use=0", "-n", "3")  # -n and -g do not apply
    assert (r.rc, r.out, r.err) == (0, tcjson.super_obj(version, img.super), "")
    r = run("-c", "dump_super", "-p", img.path, "-v", "0")
    assert (r.rc, r.out) == (0, tcjson.super_obj(version, img.super))


@pytest.mark.parametrize("damage", [
    {"sb_checksum": 0x12345678},
    {"sb_magic": 0xCACBCCCE},
    {"sb_version": 0x00030000},
])
def test_super_block_no_version_accepts(run, v2img, damage):
    v2img.write_super(**damage)
    sb = v2img.super
    for cmd in ("dump_super", "dump_extent", "repair_super"):
        r = run("-c", cmd, "-p", v2img.path)
        assert r.rc == 14
        assert r.out == ""
        assert error_messages(r.err) == ["super block may corrupt. path:%s" % v2img.path]
    # The refusals of both versions are DEBUG lines: in the log, and on stderr only with -D.
    import zlib
    crc = zlib.crc32(v2img.read_at(4096 + 4, 164)) & 0xFFFFFFFF
    crc1 = zlib.crc32(v2img.read_at(4096 + 4, 140)) & 0xFFFFFFFF
    debug = ["v1 check super block failed. magic:0x%x, ver:0x%x, cksum:0x%x:0x%x"
             % (sb["sb_magic"], sb["sb_version"], sb["sb_checksum"], crc1),
             "v2 check super block failed. magic:0x%x, ver:0x%x, cksum:0x%x:0x%x"
             % (sb["sb_magic"], sb["sb_version"], sb["sb_checksum"], crc)]
    assert [m for m in error_messages(r.log, "DEBUG") if "check super" in m] == debug
    assert error_messages(r.err, "DEBUG") == []
    r = run("-D", "-c", "dump_super", "-p", v2img.path)
    assert [m for m in error_messages(r.err, "DEBUG") if "check super" in m] == debug


def test_convert_super_needs_forced_version_on_v1(run, v1img):
    r = run("-c", "convert_super", "-p", v1img.path)
    assert r.rc == 22
    assert error_messages(r.err) == ["version V1 not support cmd:convert_super"]


@pytest.mark.parametrize("ver", ["3", "4", "-1", "0x80000000", "7"])
def test_forced_version_not_supported(run, v2img, ver):
    r = run("-c", "repair_super", "-v", ver, "-p", v2img.path)
    shown = {"-1": "-1", "0x80000000": "-2147483648"}.get(ver, ver)
    assert r.rc == 22
    assert error_messages(r.err) == ["version V%s is not supported" % shown]


@pytest.mark.parametrize("cmd", ["dump_super", "dump_brick", "dump_inode", "dump_extent"])
@pytest.mark.parametrize("ver", ["1", "2"])
def test_forced_version_dumps_end_with_22_silently(run, v2img, cmd, ver):
    r = run("-c", cmd, "-v", ver, "-p", v2img.path)
    assert (r.rc, r.out, r.err) == (22, "", "")


@pytest.mark.parametrize("cmd, args", [
    ("repair_super", ["-v", "1"]), ("repair_super", ["-v", "2"]), ("convert_super", ["-v", "2"]),
    ("repair_brick", []), ("repair_inode", []), ("repair_extent", []), ("repair_super", []),
])
def test_repair_commands_are_dispatched_and_change_nothing(run, workdir, v2img, cmd, args):
    conf = os.path.join(workdir, "conf.json")
    with open(conf, "w") as f:
        f.write('{"bi_no": 1}')
    out = os.path.join(workdir, "out.json")
    with open(out, "w") as f:
        f.write("old content")
    before = sha256_of(v2img.path)
    r = run("-c", cmd, "-p", v2img.path, "-f", conf, "-y", "-o", out, *args)
    assert r.rc == 22
    assert sha256_of(v2img.path) == before
    # -o with a repair command creates or empties the file and leaves it empty.
    assert os.path.getsize(out) == 0


def test_record_number_forms(run, v2img):
    whole = run("-c", "dump_brick", "-p", v2img.path).out
    assert whole.startswith("[")
    for n in ("-1", "4294967295", "0xffffffff", "-0x7fffffff"):
        r = run("-c", "dump_brick", "-p", v2img.path, "-n", n)
        assert (r.rc, r.out) == (0, whole), n
    first = tcjson.record_obj(v2img, "brick", 0)
    for n in ("0", "abc", "", "0x", "08"):
        r = run("-c", "dump_brick", "-p", v2img.path, "-n", n)
        assert (r.rc, r.out) == (0, first), n
    r = run("-c", "dump_brick", "-p", v2img.path, "-n", "010")   # octal 8: beyond the 4 bricks
    assert r.rc == 22
    assert error_messages(r.err) == ["invalid bi_no 8, max cnt:4"]


def test_debug_line_of_parameters(run, v2img):
    r = run("-D", "-c", "dump_brick", "-p", v2img.path, "-n", "2", "-g", "use=1,error=0,owner=3")
    dbg = [m for m in error_messages(r.err, "DEBUG") if m.startswith("dev:")]
    assert dbg == ["dev:%s, cmd:dump_brick, spec_ver:0, meta_no:2 repair_conf:(null), out_path:(null), "
                   "filter: use=1, error=0, owner_no=3, id=" % v2img.path]
    r = run("-c", "dump_brick", "-p", v2img.path)
    assert error_messages(r.err, "DEBUG") == []
    assert any(m.startswith("dev:") for m in error_messages(r.log, "DEBUG"))


def test_default_log_file(run, v2img):
    default = os.environ.get("TCFIX_DEFAULT_LOG", "")
    root = os.environ.get("TEST_ROOT", "")
    if not default or not root or not default.startswith(root + "/"):
        pytest.skip("the default log is not under the test root in this build")
    folder = os.path.dirname(default)
    shutil.rmtree(folder, ignore_errors=True)
    # Missing folder: errors still reach stderr, debug lines only with -D, the run is unchanged.
    r = run("-c", "dump_brick", "-p", v2img.path, "-n", "9", log=None)
    assert r.rc == 22 and error_messages(r.err) == ["invalid bi_no 9, max cnt:4"]
    r = run("-D", "-c", "dump_super", "-p", v2img.path, log=None)
    assert r.rc == 0 and any(m.startswith("dev:") for m in error_messages(r.err, "DEBUG"))
    assert not os.path.exists(folder)
    # With the folder present the lines are appended there.
    os.makedirs(folder)
    try:
        run("-c", "dump_brick", "-p", v2img.path, "-n", "9", log=None)
        run("-c", "dump_brick", "-p", v2img.path, "-n", "10", log=None)
        with open(default) as f:
            text = f.read()
        assert error_messages(text) == ["invalid bi_no 9, max cnt:4", "invalid bi_no 10, max cnt:4"]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_failed_log_option_reports_to_default_log(run, v2img):
    default = os.environ.get("TCFIX_DEFAULT_LOG", "")
    root = os.environ.get("TEST_ROOT", "")
    if not default or not root or not default.startswith(root + "/"):
        pytest.skip("the default log is not under the test root in this build")
    folder = os.path.dirname(default)
    os.makedirs(folder, exist_ok=True)
    try:
        if os.path.exists(default):
            os.remove(default)
        r = run("-l", "/nonexistent/x.log", "-c", "dump_super", "-p", v2img.path, log=None)
        assert r.rc == 22
        with open(default) as f:
            assert error_messages(f.read()) == [
                "cannot open log file /nonexistent/x.log, error:No such file or directory"]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
