"""Two starts at once, or a moment apart, and a server that has not written its pid
file yet: the installation's own server is never taken for a stranger on the port."""
import os
import re
import socket
import subprocess

import pytest

from orvane_fixtures.install import DEADLINE, WINE_RUN, Install, serving, wait_until

ERR = "Orvane Error Tip"
RUNNING = ["Orvane Tip", "Orvane is already running! do you want to restart Orvane?", "OK,Cancel"]
# The server stand-in of these tests writes its pid file this long after it listens.
PID_FILE_DELAY = 3


def assert_only_start_records(install, *commands):
    """The log holds the start records of `commands` and nothing else: no port-busy
    error, no stop, no failure."""
    exe = install.win_root().replace("\\", "\\\\") + "\\\\Orvane.exe"
    records = [line.split(" ", 2)[2] for line in install.log().splitlines()]
    assert records == [f"root:INFO:Orvane start, args: ['{exe}', '{command}']" for command in commands]


def assert_one_server_left(install):
    """The server of the first start record serves and has written its pid file, and it
    is the only server of the installation: a stop ends it and finds no other."""
    pid = install.wait_server()
    assert serving(install.port)
    status, out, err, boxes = install.run("stop")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert re.search(rf"root:INFO:exec cmd: taskkill /F /PID {pid}, ", install.log())
    assert len(install.started("web2py")) == 1


@pytest.mark.parametrize("command", ["start", "start_server"])
@pytest.mark.parametrize("second_after", [0, 0.5, 1.0, 1.5])
def test_double_start_leaves_the_first_server_running(install, command, second_after):
    """The launcher that comes second finds the first one's server, listening or not yet,
    before its pid file exists: it asks whether to restart (Cancel here) and stops
    nothing."""
    install.delay_pid_file(PID_FILE_DELAY)
    results, boxes = install.run_together((0, [command]), (second_after, [command]), buttons=("cancel",))
    assert results == [(0, "", "")] * 2
    assert boxes == [RUNNING]
    assert_only_start_records(install, command, command)
    if command == "start":
        install.wait_started("ui")  # one or two: the second may have looked before the server came up
    else:
        assert install.started("ui") == []
    assert_one_server_left(install)


@pytest.mark.parametrize("command", ["start", "start_server"])
@pytest.mark.parametrize("pid_file", ["missing", "names-ui"])
def test_own_server_without_its_pid_file_is_running(install, command, pid_file):
    """What the second launcher of a double start meets when it looks between the first
    one's server start and its pid file, made to last: the server serves, its pid file
    is missing or names another process."""
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    install.wait_started("ui")
    install.wait_server()
    os.remove(install.path("httpserver.pid"))
    if pid_file == "names-ui":
        install.write("httpserver.pid", install.started("ui")[0][0].encode() + b"\r\n")
    status, out, err, boxes = install.run(command, buttons=("cancel",))
    assert (status, out, err, boxes) == (0, "", "", [RUNNING])
    assert_only_start_records(install, "start", command)
    assert len(install.started("ui")) == 1
    # The server comes to write its pid file.
    install.write("httpserver.pid", install.started("web2py")[0][0].encode() + b"\r\n")
    assert_one_server_left(install)


@pytest.fixture
def stranger(install):
    """A "web2py.exe" of another installation, listening on the port of `install`."""
    other = Install(install.root + "_other", port=install.port)
    subprocess.Popen([WINE_RUN, other.path("web2py.exe"), "-p", str(install.port)], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        other.wait_server()
        yield other
    finally:
        other.stop_fixtures()


@pytest.mark.parametrize("command, out", [
    ("start", "success to stop server\n"),
    ("start_server", "Failed to start server: Please make sure the port is available.\nsuccess to stop server\n"),
], ids=["start", "start_server"])
def test_web2py_of_another_installation_is_a_stranger_on_the_port(install, stranger, command, out):
    status, got_out, err, boxes = install.run(command)
    # Wine reports no owner for sockets, so the owner reads as process 0.
    text = (f"Detected that tool port {install.port} has been occupied by System Idle Process, Please make sure "
            "the port is available.")
    assert (status, got_out, err, boxes) == (0, out, "", [[ERR, text, "OK"]])
    log = install.log()
    assert f"root:ERROR:Port: {install.port} is already used, Please make sure the port is available." in log
    assert "taskkill" not in log
    assert install.started("ui") == [] and install.started("web2py") == []
    assert serving(install.port) and len(stranger.started("web2py")) == 1


def test_box_of_another_installation_is_left_to_its_own_helper(install):
    """The helper that answers the boxes of this installation (here by killing the
    launcher) leaves alone the box of another installation's launcher, shown while it
    watches: the helper of that installation answers it."""
    other = Install(install.root + "_other")
    try:
        with install.closing_boxes(("kill",), wait_ready=True) as mine, socket.socket() as squatter:
            squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            squatter.bind(("0.0.0.0", other.port))
            squatter.listen(1)
            out_path = os.path.join(other.root, "out.txt")
            with open(out_path, "wb") as out:
                launcher = subprocess.Popen([WINE_RUN, os.path.join(other.root, "Orvane.exe"), "start_server"],
                                            cwd=other.root, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.DEVNULL)
            try:
                # The launcher logs the busy port, then shows its box and waits on it.
                wait_until(lambda: "is already used" in other.log(), "the port error of the other launcher")
                with other.closing_boxes(("ok",)) as theirs:
                    status = launcher.wait(timeout=DEADLINE)
            finally:
                if launcher.poll() is None:
                    launcher.kill()
                    launcher.wait()
    finally:
        other.stop_fixtures()
    text = (f"Detected that tool port {other.port} has been occupied by System Idle Process, Please make sure "
            "the port is available.")
    assert (mine, theirs) == ([], [[ERR, text, "OK"]])
    assert status == 0
    assert open(out_path, "rb").read().decode("cp1252").replace("\r\n", "\n") == (
        "Failed to start server: Please make sure the port is available.\nsuccess to stop server\n")
