"""Starting, stopping and restarting the server and the user interface."""
import os
import socket
import time

import pytest

from orvane_fixtures.install import serving, wait_until

ERR = "Orvane Error Tip"
MD5_TEXT = ("Detected issues with the tool file. Please confirm the file integrity or download the "
            "complete package again.")
PORT_LINE_TEXT = "Configuration file error! Please do not modify the configuration file arbitrarily."
RUNNING = ["Orvane Tip", "Orvane is already running! do you want to restart Orvane?", "OK,Cancel"]


def busy_text(port, name):
    return f"Detected that tool port {port} has been occupied by {name}, Please make sure the port is available."


def start_and_wait(install, starts=1):
    """Starts the client; returns once the user interface and the server of the
    `starts`th start are up (the launcher ends before they are)."""
    status, out, err, boxes = install.run("start")
    assert (status, err, boxes) == (0, "", [])
    install.wait_started("ui", starts)
    install.wait_server(starts)
    return out


def test_start_writes_the_port_and_starts_both_programs(install):
    out = start_and_wait(install)
    assert out == ""
    main_js = install.read("applications/view/static/resources/app/main.js")
    assert main_js == f"const x = 1;\r\nlet port = {install.port};\r\nmodule.exports = x;\r\n".encode()
    ui = install.started("ui")
    assert len(ui) == 1
    ui_exe = install.win_path("applications/view/static/Orvane.exe")
    assert ui[0][1:] == ['"' + ui_exe + '"', install.win_root()]  # quoted path alone; launcher's folder
    web = install.started("web2py")
    assert len(web) == 1
    assert web[0][1] == f'"{install.win_path("web2py.exe")}" -i 0.0.0.0 -p {install.port} --no-banner'
    assert not os.path.exists(os.path.join(install.root, "Orvane.lock"))


def test_start_while_running_asks_and_cancel_does_nothing(install):
    start_and_wait(install)
    status, out, err, boxes = install.run("start", buttons=("cancel",))
    assert (status, out, err, boxes) == (0, "", "", [RUNNING])
    assert len(install.started("ui")) == 1 and len(install.started("web2py")) == 1


def test_start_while_running_restarts_on_ok(install):
    start_and_wait(install)
    first_server = install.started("web2py")[0][0]
    os.remove(install.path("httpserver.pid"))
    install.write("httpserver.pid", (first_server + "\r\n").encode())
    status, out, err, boxes = install.run("start", buttons=("ok",))
    assert (status, err, boxes) == (0, "", [RUNNING])
    assert out == "success to restart server\n"
    log = install.log()
    assert f"exec cmd: taskkill /F /PID {install.started('ui')[0][0]}," in log
    assert f"exec cmd: taskkill /F /PID {first_server}," in log
    assert "stop state: 1" in log
    assert len(install.wait_started("ui", 2)) == 2 and len(install.wait_started("web2py", 2)) == 2


def test_port_taken_by_another_program_stops_and_starts_nothing(install):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", install.port))
        s.listen(1)
        install.write("httpserver.pid", b"999999\r\n")  # a stale pid file: not running
        status, out, err, boxes = install.run("start")
    # Wine reports no owner for sockets, so the owner reads as process 0.
    assert (status, err) == (0, "")
    assert boxes == [[ERR, busy_text(install.port, "System Idle Process"), "OK"]]
    assert out == ""  # the stop deletes the pid file and says nothing
    assert not install.exists("httpserver.pid")
    assert install.started("ui") == [] and install.started("web2py") == []
    assert f"root:ERROR:Port: {install.port} is already used, Please make sure the port is available." in install.log()


@pytest.mark.parametrize("pid_text", [b"abc\r\n", b"12 & echo x>pwned.txt\r\n", b"-1", b"\r\n"],
                         ids=["letters", "shell", "negative", "empty"])
def test_pid_file_without_a_number_means_not_running(install, pid_text):
    install.write("httpserver.pid", pid_text)
    status, out, err, boxes = install.run("start")
    assert (status, err, boxes) == (0, "", [])
    assert len(install.wait_started("ui")) == 1 and len(install.wait_started("web2py")) == 1
    assert not os.path.exists(os.path.join(install.root, "pwned.txt"))
    assert "pwned" not in install.log()


def test_pid_of_another_process_is_not_the_server(install):
    """A pid file naming a live process that is no web2py.exe (a user interface here)."""
    import subprocess
    from orvane_fixtures.install import WINE_RUN
    subprocess.Popen([WINE_RUN, install.path("applications/view/static/Orvane.exe")], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ui_pid = install.wait_started("ui")[0][0]
    install.write("httpserver.pid", ui_pid.encode())
    # Not running: the start goes on and starts the server.
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    install.wait_started("ui", 2)
    install.wait_server()


@pytest.mark.parametrize("content, message, box", [
    (None, "Not found index file path={}", False),
    (b"  let port = 1;\n", "Not found set port line in file={}", True),
    (b"let port = 1; \n", "Not found set port line in file={}", True),
    (b"", "Read file={} error", False),
], ids=["missing", "indented", "blank-after", "empty"])
def test_port_line_failures_end_the_run_with_status_1(install, content, message, box):
    rel = "applications/view/static/resources/app/main.js"
    if content is None:
        os.remove(install.path(rel))
    else:
        install.write(rel, content)
    status, out, err, boxes = install.run("start")
    text = message.format(install.win_path(rel))
    assert status == 1
    assert out == text + "\n" and err == text + "\n"
    assert boxes == ([[ERR, PORT_LINE_TEXT, "OK"]] if box else [])
    assert "root:ERROR:" + text in install.log()
    if content is not None:
        assert install.read(rel) == content
    assert install.started("ui") == [] and install.started("web2py") == []


def test_two_port_lines_only_the_first_changes(install):
    rel = "applications/view/static/resources/app/main.js"
    install.write(rel, b"let port = 1;\nlet port = 2;")
    start_and_wait(install)
    assert install.read(rel) == f"let port = {install.port};\r\nlet port = 2;".encode()


def test_left_over_lock_times_out(install):
    open(os.path.join(install.root, "Orvane.lock"), "w").close()
    t0 = time.monotonic()
    status, out, err, boxes = install.run("start_server")
    assert time.monotonic() - t0 >= 10
    assert (status, err, boxes) == (0, "", [])
    assert out == "Failed to start the web2py server: Timeout occured.\n"
    assert "root:ERROR:Failed to start the web2py server: Timeout occured." in install.log()
    assert install.started("web2py") == []
    assert os.path.exists(os.path.join(install.root, "Orvane.lock"))


def test_stop_without_pid_file_says_so_and_with_one_is_silent(install):
    status, out, err, boxes = install.run("stop")
    assert (status, out, err, boxes) == (0, "success to stop server\n", "", [])
    start_and_wait(install)
    status, out, err, boxes = install.run("stop")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert not install.exists("httpserver.pid")
    log = install.log()
    for pid in (install.started("ui")[0][0], install.started("web2py")[0][0]):
        assert f"exec cmd: taskkill /F /PID {pid}, stdout: b'" in log
    # Both are gone: a new start finds the port free and nothing running.
    start_and_wait(install, starts=2)


def test_stop_spares_a_user_interface_started_from_another_letter_case(install):
    import subprocess
    from orvane_fixtures.install import WINE_RUN
    other = install.win_path("applications/view/static/ORVANE.EXE")
    subprocess.Popen([WINE_RUN, other], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
    pid = install.wait_started("ui")[0][0]
    status, out, err, boxes = install.run("stop")
    assert status == 0
    log = install.log()
    assert f"taskkill /F /PID {pid}," not in log


def test_restart_without_anything_running(install):
    status, out, err, boxes = install.run("restart")
    assert (status, err, boxes) == (0, "", [])
    assert out == "success to stop server\nsuccess to restart server\n"
    assert "root:INFO:stop state: 1" in install.log()
    install.wait_server()


def port_squatter(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(1)
    return s


def test_restart_with_the_port_taken_reports_failure(install):
    with port_squatter(install.port):
        status, out, err, boxes = install.run("restart")
    assert (status, err) == (1, "")
    assert boxes == [[ERR, busy_text(install.port, "System Idle Process"), "OK"]]
    # The first stop is the restart's own, the second the one after the busy port; both
    # found nothing of this installation running. Nothing was started.
    assert out == "success to stop server\nsuccess to stop server\nFailed to restart server\n"
    assert install.started("ui") == [] and install.started("web2py") == []
    log = install.log()
    assert "root:INFO:stop state: 1" in log and "root:ERROR:Failed to restart server" in log
    assert "success to restart server" not in log


@pytest.mark.parametrize("pid_file", [None, b"", b"12x", "ui", b"999999\r\n"],
                         ids=["missing", "empty", "not-a-number", "names-the-ui", "names-nothing"])
def test_stop_ends_the_installation_server_whatever_its_pid_file_says(install, pid_file):
    """The pid file is gone, read while the server was still writing it, garbled, or
    names another process or none: the stop ends the server of the installation all the
    same, and later commands find nothing left running."""
    start_and_wait(install)
    server = install.started("web2py")[0][0]
    os.remove(install.path("httpserver.pid"))
    if pid_file is not None:
        install.write("httpserver.pid", install.started("ui")[0][0].encode() if pid_file == "ui" else pid_file)
    status, out, err, boxes = install.run("stop")
    assert (status, out, err, boxes) == (0, "" if pid_file is not None else "success to stop server\n", "", [])
    assert f"exec cmd: taskkill /F /PID {server}, stdout: b'" in install.log()
    wait_until(lambda: not serving(install.port), "the server to stop listening")
    assert not install.exists("httpserver.pid")
    # A second stop finds nothing to end; a start starts anew; a restart ends that
    # server and starts another.
    status, out, err, boxes = install.run("stop")
    assert (status, out, err, boxes) == (0, "success to stop server\n", "", [])
    start_and_wait(install, starts=2)
    status, out, err, boxes = install.run("restart")
    assert (status, out, err, boxes) == (0, "success to restart server\n", "", [])
    assert f"exec cmd: taskkill /F /PID {install.started('web2py')[1][0]}, stdout: b'" in install.log()
    install.wait_server(3)
    assert len(install.started("web2py")) == 3


def other_letter_case(install):
    """The launcher of `install` through its folder written in another letter case."""
    head, _, folder = install.win_root().rpartition("\\")
    return head + "\\" + folder.swapcase() + "\\Orvane.exe"


@pytest.mark.parametrize("command, expected", [
    ("stop", (0, "", [])),
    ("restart", (0, "success to restart server\n", [])),
    # The pid file read while the server was still writing it: the start knows the
    # server by its program all the same, and asks (Cancel here).
    ("start", (0, "", [RUNNING])),
], ids=["stop", "restart", "start-reading-an-empty-pid-file"])
def test_a_launcher_through_another_letter_case_knows_the_running_server(install, command, expected):
    """A launcher started through the installation folder in another letter case takes
    the server started through the folder as written for its own: its program is the
    same file. A stop ends it and deletes the pid file, a restart ends it and starts
    another, a start leaves it running as it is."""
    start_and_wait(install)
    server = install.started("web2py")[0][0]
    if command == "start":
        install.write("httpserver.pid", b"")
    status, out, err, boxes = install.run(command, exe=other_letter_case(install), buttons=("cancel",))
    assert (status, out, err, boxes) == (expected[0], expected[1], "", expected[2])
    killed = f"exec cmd: taskkill /F /PID {server}, stdout: b'" in install.log()
    assert killed == (command != "start")
    assert "root:ERROR:" not in install.log()
    if command == "start":
        assert install.read("httpserver.pid") == b""
        assert serving(install.port) and len(install.started("web2py")) == 1
    elif command == "restart":
        # The new server runs from the program as the other letter case spells it.
        install.wait_server(2)
        assert install.started("web2py")[1][1].startswith('"' + other_letter_case(install)[:-len("Orvane.exe")])
    else:
        wait_until(lambda: not serving(install.port), "the server to stop listening")
        assert not install.exists("httpserver.pid")


def test_a_killed_launcher_leaves_no_start_lock(install):
    lock = os.path.join(install.root, "Orvane.lock")
    with port_squatter(install.port):
        # The port-busy box shows while the start lock is held; the launcher is killed there.
        status, out, err, boxes = install.run("start_server", buttons=("kill",))
    # Killed at the box: nothing after it happened (a closed box is followed by a stop,
    # which logs and prints). The box closer ends it with exit code 99, but Wine does
    # not always hand that code to Linux for a process ended by another one: 0 was seen.
    assert status in (99, 0)
    assert (out, err) == ("Failed to start server: Please make sure the port is available.\n", "")
    assert boxes == [[ERR, busy_text(install.port, "System Idle Process"), "OK"]]
    assert install.log().endswith(f"root:ERROR:Port: {install.port} is already used, Please make sure the port is "
                                  "available.\r\n")
    install.wait_gone(lock)  # the system closes a killed process's files after its end
    # The next start takes the lock at once and starts the server.
    status, out, err, boxes = install.run("start_server")
    assert (status, out, err, boxes) == (0, "", "", [])
    install.wait_server()
    assert len(install.started("web2py")) == 1
