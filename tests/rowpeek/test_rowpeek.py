"""End-to-end tests of rowpeek.exe under Wine.

The fixture program (tests/fixtures/listview) runs in its own process and shows
several list-views; rowpeek reads them by window handle, as a user would run it.
Windows console output ends its lines with CR LF, and Wine hands only the low byte
of an exit code to Linux, so -1 arrives as 255.
"""
import os
import re
import selectors
import subprocess
import time

import pytest

WINE_RUN = os.environ.get("WINE_RUN")
ROWPEEK = os.environ.get("ROWPEEK")
FIXTURE = os.environ.get("LISTVIEW_FIXTURE")

pytestmark = pytest.mark.skipif(not (WINE_RUN and ROWPEEK and FIXTURE),
                                reason="needs the Windows cross build (WINE_RUN, ROWPEEK, LISTVIEW_FIXTURE)")

EXIT_UNUSABLE = 255  # -1
EXIT_CELL = 1
EOL = b"\r\n"
PROMPT = b"Input ListView Handle." + EOL
INVALID = b"[Error] Invalid parameters" + EOL
NO_HEADER = b"[Error] Can not get header!" + EOL
NO_COLUMNS = b"[Error] Can not get header count!" + EOL
NO_WINDOW = b"[Error] Get Processid failed, error code:1400" + EOL + NO_HEADER

# How long a test waits for a Wine program to show what it checks: on a busy machine
# Wine may take many seconds to start one. A passing check returns at once.
DEADLINE = 90
# The fixture program ends when its input closes, after the module's last test; its own
# time limit, and that of the Wine wrapper around it, are only a safety net and must
# outlast the whole module however slow the machine.
FIXTURE_LIFETIME = 600

LONG_TEXT = ("0123456789" * 150)[:1500]
TABLE = [
    ["alpha", "10", "first row"],
    ["beta", "", "after an empty cell"],
    ["Zo\u00eb \u00c5ngstr\u00f6m", "30", "caf\u00e9 cr\u00e8me"],
    ["long", LONG_TEXT, "end"],
]


def read_until(stream, marker, timeout):
    """Reads a pipe until `marker` has come (or the pipe ends, or the time is up)."""
    deadline = time.monotonic() + timeout
    sel = selectors.DefaultSelector()
    sel.register(stream, selectors.EVENT_READ)
    got = b""
    try:
        while marker not in got:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(timeout=left):
                break
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            got += chunk
    finally:
        sel.close()
    return got


class ListViews:
    """The running fixture program: its ANSI code page and one handle per case."""

    def __init__(self):
        env = dict(os.environ, WINE_TIMEOUT=str(FIXTURE_LIFETIME + 60))
        self.proc = subprocess.Popen([WINE_RUN, FIXTURE, str(FIXTURE_LIFETIME)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.handles = {}
        self.acp = None
        buffered = read_until(self.proc.stdout, b"ready\r\n", timeout=DEADLINE)
        if b"ready\r\n" not in buffered:
            self.close()
            pytest.fail(f"list-view fixture did not get ready (status {self.proc.returncode}; "
                        f"is an X display such as Xvfb available?): {buffered!r}")
        for line in buffered.decode().splitlines():
            fields = line.split()
            if len(fields) == 2:
                if fields[0] == "acp":
                    self.acp = int(fields[1])
                else:
                    self.handles[fields[0]] = int(fields[1])

    def __getitem__(self, name):
        return str(self.handles[name])

    def encode(self, text):
        return text.encode(f"cp{self.acp}")

    def release_held_row(self):
        self.proc.stdin.write(b"go\n")
        self.proc.stdin.flush()

    def close(self):
        # Closing its input tells the fixture to close its window and end.
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)


@pytest.fixture(scope="module")
def lists():
    views = ListViews()
    yield views
    views.close()


def rowpeek(*args, stdin=None):
    result = subprocess.run([WINE_RUN, ROWPEEK, *args], input=stdin, capture_output=True, timeout=120)
    return result.returncode, result.stdout


def table_output(lists):
    """Every cell in the ANSI code page, cut to 1022 characters, each followed by a tab."""
    out = b""
    for row in TABLE:
        out += b"".join(lists.encode(cell[:1022]) + b"\t" for cell in row) + EOL
    return out


def test_every_cell_byte_for_byte(lists):
    status, out = rowpeek(lists["table"])
    assert (status, out) == (0, table_output(lists))
    # The points that are easy to get wrong, spelled out.
    rows = out.split(EOL)
    assert rows[1] == b"beta\t\tafter an empty cell\t"
    assert lists.acp != 65001 and b"\xc3" not in out  # ANSI, not UTF-8
    assert rows[3] == b"long\t" + LONG_TEXT[:1022].encode() + b"\tend\t"


@pytest.mark.parametrize("arg_form", [
    "{h}",
    "   +{h}",          # leading blanks and a sign
    "{h}junk",          # digits up to the first other character
])
def test_handle_argument_forms(lists, arg_form):
    assert rowpeek(arg_form.format(h=lists["table"]), "ignored", "arguments") == (0, table_output(lists))


@pytest.mark.parametrize("text", ["{h}\n", "  {h}\r\n", "{h}"])
def test_handle_from_standard_input(lists, text):
    status, out = rowpeek(stdin=text.format(h=lists["table"]).encode())
    assert (status, out) == (0, PROMPT + table_output(lists))


@pytest.mark.parametrize("case, args, stdin, expected, status", [
    ("list without rows", ["@norows"], None, b"", 0),
    ("list without columns", ["@nocolumns"], None, NO_COLUMNS, EXIT_UNUSABLE),
    ("header count fails (-1)", ["@badheader"], None, NO_COLUMNS, EXIT_UNUSABLE),
    ("window that is no list-view", ["@static"], None, NO_HEADER, EXIT_UNUSABLE),
    ("handle names no window", ["2147483000"], None, NO_WINDOW, EXIT_UNUSABLE),
    ("negative handle", ["-12345"], None, NO_WINDOW, EXIT_UNUSABLE),
    ("beyond 32 bits is clamped", ["99999999999999"], None, NO_WINDOW, EXIT_UNUSABLE),
    ("zero", ["0"], None, INVALID, EXIT_UNUSABLE),
    ("not a number", ["list"], None, INVALID, EXIT_UNUSABLE),
    ("empty argument", [""], None, INVALID, EXIT_UNUSABLE),
    ("hexadecimal argument", ["0x@table"], None, INVALID, EXIT_UNUSABLE),
    ("hexadecimal on standard input", [], b"0x@table\n", PROMPT + INVALID, EXIT_UNUSABLE),
    ("text on standard input", [], b"list\n", PROMPT + INVALID, EXIT_UNUSABLE),
    ("nothing on standard input", [], b"", PROMPT + INVALID, EXIT_UNUSABLE),
    ("beyond 64 bits on standard input", [], b"18446744073709551616\n", PROMPT + INVALID, EXIT_UNUSABLE),
    ("no window from standard input", [], b"2147483000\n", PROMPT + NO_WINDOW, EXIT_UNUSABLE),
])
def test_handles_and_lists_refused_or_empty(lists, case, args, stdin, expected, status):
    def fill(text):
        # "@name" stands for the handle of that fixture list; "0x@name" for it in hexadecimal.
        text = re.sub(r"0x@(\w+)", lambda m: "0x%x" % lists.handles[m.group(1)], text)
        return re.sub(r"@(\w+)", lambda m: lists[m.group(1)], text)
    args = [fill(a) for a in args]
    stdin = fill(stdin.decode()).encode() if stdin is not None else None
    assert rowpeek(*args, stdin=stdin) == (status, expected), case


def test_text_left_unterminated_by_the_owner_is_cut(lists):
    # The owner fills the whole text region without a terminating zero.
    assert rowpeek(lists["unterminated"]) == (0, b"Z" * 1022 + b"\ttail\t" + EOL)


@pytest.mark.parametrize("name, message", [
    # The owner takes the text region away after answering: the copy back fails.
    ("readfail", rb"\[Error\] ReadProcessMemory failed,error code:\d+"),
    # The owner takes the item record away: writing the next cell's record fails.
    ("writefail", rb"\[Error\] WriteProcessMemory failed,error code:\d+"),
])
def test_cell_that_cannot_be_read_ends_the_run(lists, name, message):
    status, out = rowpeek(lists[name])
    assert status == EXIT_CELL
    # What was printed of the row stays; the error line follows on the same line.
    assert re.fullmatch(rb"a\t" + message + EOL, out), out


def test_each_line_end_flushes(lists):
    # The fixture holds back the second row until told to go on. Standard output is a
    # pipe, so the first row is only there if the line end flushed it.
    proc = subprocess.Popen([WINE_RUN, ROWPEEK, lists["slow"]], stdout=subprocess.PIPE)
    try:
        first = read_until(proc.stdout, EOL, timeout=DEADLINE)
        still_running = proc.poll() is None
    finally:
        lists.release_held_row()
        rest, _ = proc.communicate(timeout=120)
    assert (first, still_running) == (b"a\tb\t" + EOL, True)
    assert (proc.returncode, rest) == (0, b"c\td\t" + EOL)
