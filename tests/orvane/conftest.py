import os
import re
import time

import pytest

from orvane_fixtures.install import BOX_CLOSER, FAKE_UI, FAKE_WEB2PY, ORVANE, WINE_RUN, Install

pytestmark = pytest.mark.skipif(not (WINE_RUN and ORVANE and FAKE_WEB2PY and FAKE_UI and BOX_CLOSER),
                                reason="needs the Windows cross build")

# The launcher ends while the programs it started are still coming up, and on a busy
# machine Wine may take many seconds to start a process. Every check of what those
# programs do waits up to this long; a check that holds returns at once.
DEADLINE = 60
# What the server stand-in writes into its pid file, once it has written it.
PID_FILE_TEXT = re.compile(rb"(\d+)\r\n")


def wait_until(probe, what, timeout=DEADLINE):
    """Calls `probe` until it returns a true value and returns that value; fails the
    test, naming `what`, when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            pytest.fail(f"waited {timeout} s for {what}")
        time.sleep(0.05)


class Installation(Install):
    """The test installation, with waits for what the launcher leaves running."""

    def started(self, which):
        """The complete records of `which` ("web2py" or "ui") so far, as [pid, command
        line, working folder]: a record counts once its line end has been written."""
        p = os.path.join(self.webapp if which == "web2py" else self.static, f"{which}_started.txt")
        try:
            with open(p, encoding="utf-8", newline="") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [line.split("\t") for line in text.split("\n")[:-1]]

    def wait_started(self, which, count=1):
        """The records of `which` once it has recorded `count` starts."""
        def enough():
            records = self.started(which)
            return records if len(records) >= count else None
        return wait_until(enough, f"{count} start record(s) of {which}")

    def server_pid(self, count=1):
        """The pid text of the pid file when it is complete and names the server of the
        `count`th server start record (it listens by then), else None."""
        try:
            with open(self.path("httpserver.pid"), "rb") as f:
                m = PID_FILE_TEXT.fullmatch(f.read())
        except FileNotFoundError:
            return None
        records = self.started("web2py")
        if m and len(records) >= count and records[count - 1][0] == m.group(1).decode():
            return records[count - 1][0]
        return None

    def wait_server(self, count=1):
        """Waits until the server of the `count`th start serves and has written its pid
        file; returns its pid text."""
        return wait_until(lambda: self.server_pid(count), f"the pid file of server start {count}")

    def wait_gone(self, path):
        wait_until(lambda: not os.path.exists(path), f"{path} to go")


@pytest.fixture
def install(request):
    """A fresh installation in the scratch folder; its stand-ins are told to stop afterwards."""
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name)
    # Only a safety net: the stand-ins stop when told to, after each test.
    os.environ.setdefault("ORVANE_FIXTURE_LIFETIME", "600")
    inst = Installation(os.path.join(os.environ["TEST_SCRATCH"], "orvane", name[:80]))
    yield inst
    inst.stop_fixtures()
