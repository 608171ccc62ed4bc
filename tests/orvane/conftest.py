import os
import re
import select
import subprocess
import time

import pytest

from orvane_fixtures.install import BOX_CLOSER, DEADLINE, FAKE_UI, FAKE_WEB2PY, ORVANE, WINE_RUN, Install

pytestmark = pytest.mark.skipif(not (WINE_RUN and ORVANE and FAKE_WEB2PY and FAKE_UI and BOX_CLOSER),
                                reason="needs the Windows cross build")

# A Windows program that shows a window, says "ready" once it does, and ends when its
# standard input closes (the list-view test program of rowpeek).
DESKTOP_KEEPER = os.environ.get("ORVANE_DESKTOP_KEEPER")
SESSION_SECONDS = 3600


@pytest.fixture(scope="session", autouse=True)
def desktop():
    """Keeps Wine's desktop up for the whole session. Wine closes the desktop a moment
    after its last window has gone and starts it anew for the next program that needs
    one; the launcher and the box closer of a test then both start it at once, and on a
    busy machine a launcher was seen to die that way before its first line (status 1,
    no log, no box). One window that stays open keeps the desktop from closing."""
    if not (WINE_RUN and DESKTOP_KEEPER):
        yield
        return
    env = dict(os.environ, WINE_TIMEOUT=str(SESSION_SECONDS))
    keeper = subprocess.Popen([WINE_RUN, DESKTOP_KEEPER, str(SESSION_SECONDS)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    said = b""
    deadline = time.monotonic() + DEADLINE
    while b"ready" not in said and select.select([keeper.stdout], [], [], max(0, deadline - time.monotonic()))[0]:
        chunk = os.read(keeper.stdout.fileno(), 4096)
        if not chunk:
            break
        said += chunk
    try:
        assert b"ready" in said, f"the program that keeps the desktop up did not show its window: {said!r}"
        yield
    finally:
        keeper.stdin.close()  # it closes its window and ends
        try:
            keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            keeper.kill()
            keeper.wait(timeout=30)


@pytest.fixture
def install(request):
    """A fresh installation in the scratch folder; its stand-ins are told to stop afterwards.
    Each test file has a folder of its own: the files run at the same time."""
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name)
    file = request.module.__name__.rpartition(".")[2].removeprefix("test_orvane_")
    # Only a safety net: the stand-ins stop when told to, after each test.
    os.environ.setdefault("ORVANE_FIXTURE_LIFETIME", "600")
    inst = Install(os.path.join(os.environ["TEST_SCRATCH"], "orvane", file, name[:80]))
    yield inst
    inst.stop_fixtures()
