"""tcfix started with standard input, output or error closed, as a service manager or a
script may start it. A closed descriptor is never handed to the log, the device or the
output file, so nothing tcfix prints ends up inside them; what it prints on a closed
standard output is lost output, which ends a run that would end 0 with 5 (as a full disk
does). Output into a "-o" file is not standard output and is unaffected."""

import json
import os
import re
import subprocess

import pytest

import tcjson
from conftest import TCFIX, Result
from repairkit import read_image, write_conf
from tcimage import TierImage
from test_cli import error_messages, usage_text
from test_repair_brick import BRICKID

SHIM = os.environ.get("TCFIX_FAIL_OPEN")
LOST = "write output <stdout> failed:Bad file descriptor"
LOG_LINE = re.compile(r"\[(ERROR|DEBUG)\] \[\w+:\d+\] [^\n]*\n")

# Redirections in the shell that execs tcfix; each closes one descriptor.
CLOSINGS = {
    "none": "",
    "stdin": "<&-",
    "stdout": ">&-",
    "stderr": "2>&-",
    "stdout+stderr": ">&- 2>&-",
    "stdin+stdout": "<&- >&-",
    "stdin+stderr": "<&- 2>&-",
    "all": "<&- >&- 2>&-",
}


def run_closed(workdir, closing, *args, log=True, env=None):
    """Runs tcfix through the shell with the descriptors of closing closed. The log goes
    to its own file, returned whole (read as latin-1, so any stray byte shows)."""
    log_path = os.path.join(workdir, "tcfix.log")
    if os.path.exists(log_path):
        os.unlink(log_path)
    argv = ["sh", "-c", 'exec "$0" "$@" ' + CLOSINGS[closing], TCFIX]
    argv += (["-l", log_path] if log else []) + [str(a) for a in args]
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=env, timeout=300)
    text = ""
    if os.path.exists(log_path):
        with open(log_path, "rb") as f:
            text = f.read().decode("latin-1")
    return Result(p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1"), text)


def assert_only_log_lines(text):
    """The log holds whole log lines and nothing else: no JSON record glued to one."""
    assert LOG_LINE.sub("", text) == "", text


def expect(closing, ok_out, status=0):
    """What a run that prints ok_out on standard output and ends with status shows,
    given the closed descriptors: (status, standard output, ERROR lines on standard error)."""
    lost = "stdout" in closing or closing == "all"
    errors = [LOST] if lost and status == 0 else []
    if "stderr" in closing or closing == "all":
        errors = []
    return (5 if lost and status == 0 else status, "" if lost else ok_out, errors)


@pytest.fixture
def img(workdir):
    return TierImage(os.path.join(workdir, "dev.img"), version=2)


@pytest.mark.parametrize("closing", CLOSINGS)
def test_dump_on_standard_output(workdir, img, closing):
    before = read_image(img.path)
    for args, out in ((["-c", "dump_super"], tcjson.super_obj(2, img.super)),
                      (["-c", "dump_inode", "-g", "use=1"], None)):
        r = run_closed(workdir, closing, *args, "-p", img.path)
        if out is None:
            out = run_closed(workdir, "none", *args, "-p", img.path).out
            assert out.startswith("[{")
        assert (r.rc, r.out, error_messages(r.err)) == expect(closing, out)
        assert_only_log_lines(r.log)
        if expect(closing, out)[0] == 5:
            assert error_messages(r.log)[-1] == LOST
        assert read_image(img.path) == before


@pytest.mark.parametrize("closing", CLOSINGS)
def test_dump_into_output_file(workdir, img, closing):
    out = os.path.join(workdir, "out.json")
    r = run_closed(workdir, closing, "-c", "dump_brick", "-p", img.path, "-o", out)
    assert (r.rc, r.out, r.err) == (0, "", "")
    assert_only_log_lines(r.log)
    with open(out, encoding="latin-1") as f:
        assert f.read() == run_closed(workdir, "none", "-c", "dump_brick", "-p", img.path).out


@pytest.mark.parametrize("closing", CLOSINGS)
@pytest.mark.parametrize("to_file", [False, True], ids=["", "with_o"])
def test_committed_repair(workdir, closing, to_file):
    """The repair writes its one block as it does with every descriptor open (compared
    with a twin image repaired that way); the record it prints goes to standard output
    whatever "-o" names, so a closed one makes the run end with 5."""
    img = TierImage(os.path.join(workdir, "dev.img"), version=2)
    twin = TierImage(os.path.join(workdir, "twin.img"), version=2)
    assert read_image(img.path) == read_image(twin.path)
    doc = json.loads(run_closed(workdir, "none", "-c", "dump_brick", "-n", "1", "-p", img.path).out)
    assert doc["bi_use"] == 1              # a used brick: the same record every run
    doc.update(bi_unlink=7, bi_brickid=BRICKID)
    conf = write_conf(workdir, doc)
    extra = ["-o", os.path.join(workdir, "out.json")] if to_file else []
    normal = run_closed(workdir, "none", "-c", "repair_brick", "-p", twin.path, "-f", conf, "-y", *extra)
    assert normal.rc == 0 and '"bi_unlink":7,' in normal.out
    assert read_image(twin.path) != read_image(img.path)

    r = run_closed(workdir, closing, "-c", "repair_brick", "-p", img.path, "-f", conf, "-y", *extra)
    assert (r.rc, r.out, error_messages(r.err)) == expect(closing, normal.out)
    assert_only_log_lines(r.log)
    assert read_image(img.path) == read_image(twin.path)
    assert os.path.getsize(img.path) == os.path.getsize(twin.path)


@pytest.mark.parametrize("closing", CLOSINGS)
def test_usage_text(workdir, closing):
    r = run_closed(workdir, closing, "-h", log=False)
    assert (r.rc, r.out, error_messages(r.err)) == expect(closing, usage_text(TCFIX))


@pytest.mark.parametrize("closing", CLOSINGS)
def test_failed_run_keeps_its_status(workdir, img, closing):
    before = read_image(img.path)
    r = run_closed(workdir, closing, "-c", "dump_brick", "-n", "9", "-p", img.path, "-y")
    shown = [] if "stderr" in closing or closing == "all" else ["invalid bi_no 9, max cnt:4"]
    assert (r.rc, r.out, error_messages(r.err)) == (22, "", shown)
    assert error_messages(r.log) == ["invalid bi_no 9, max cnt:4"]
    assert read_image(img.path) == before


@pytest.mark.skipif(not SHIM, reason="TCFIX_FAIL_OPEN (the open fault library) is not set")
@pytest.mark.parametrize("closing, status, err", [
    ("none", 0, ""),           # nothing closed: /dev/null is not needed
    ("stdin", 5, "cannot hold closed standard descriptors on /dev/null:Permission denied"),
    ("stdout", 5, "cannot hold closed standard descriptors on /dev/null:Permission denied"),
    ("stderr", 5, None),       # nowhere to say it
])
def test_dev_null_that_cannot_be_opened(workdir, img, closing, status, err):
    env = dict(os.environ, LD_PRELOAD=SHIM, FAIL_OPEN="/dev/null")
    # The sanitizer runtime must otherwise come first in the library list.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    r = run_closed(workdir, closing, "-c", "dump_super", "-p", img.path, env=env)
    assert r.rc == status
    if status == 0:
        assert (r.out, r.err) == (tcjson.super_obj(2, img.super), "")
        return
    # Ended before anything was opened: no log, no output.
    assert (r.out, r.log) == ("", "")
    assert not os.path.exists(os.path.join(workdir, "tcfix.log"))
    assert error_messages(r.err) == ([err] if err else [])


def test_full_standard_output(workdir, img):
    """The usage text and a repair's record (which -o does not take) lost on a full disk
    fail the run as a dump does; the repair has written its block all the same."""
    doc = json.loads(run_closed(workdir, "none", "-c", "dump_brick", "-n", "1", "-p", img.path).out)
    doc.update(bi_unlink=9, bi_brickid=BRICKID)
    conf = write_conf(workdir, doc)
    out = os.path.join(workdir, "out.json")
    for args in (["-h"], ["-c", "repair_brick", "-p", img.path, "-f", conf, "-y", "-o", out]):
        with open("/dev/full", "wb") as full:
            p = subprocess.run([TCFIX, "-l", os.path.join(workdir, "full.log")] + args, stdout=full,
                               stderr=subprocess.PIPE, timeout=300)
        assert p.returncode == 5, args
        assert error_messages(p.stderr.decode()) == ["write output <stdout> failed:No space left on device"]
    assert '"bi_unlink":9,' in run_closed(workdir, "none", "-c", "dump_brick", "-n", "1", "-p", img.path).out
    assert os.path.getsize(out) == 0
