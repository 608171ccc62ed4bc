"""Which "web2py.exe" is this installation's server: the one whose program is the very
file of the installation's server program, however the launcher and the server spell
the folder (through a link to it, in its short 8.3 form, in another letter case), and
whatever the pid file holds, or whether it can be read at all."""
import os
import re
import socket
import subprocess

import pytest

from orvane_fixtures.install import WINE_RUN, Install, serving, short_path, wait_until

RUNNING = ["Orvane Tip", "Orvane is already running! do you want to restart Orvane?", "OK,Cancel"]


def ended(install, pid):
    return f"root:INFO:exec cmd: taskkill /F /PID {pid}, " in install.log()


def last_listing(install):
    """The "web2py.exe" processes, with their paths, that the last stop found."""
    return re.findall(r"root:INFO:kill_process, pid: [^,]*, web2py_pid_dict: (.*)", install.log())[-1]


def quoted(win_path):
    return "'" + win_path.replace("\\", "\\\\") + "'"


@pytest.fixture
def spelling(install):
    """The installation folder spelled in one of several ways, by name."""
    link = install.root + "_link"
    if os.path.lexists(link):
        os.remove(link)

    def folder(name):
        head, _, last = install.win_root().rpartition("\\")
        if name == "as-written":
            return install.win_root()
        if name == "upper":
            return head + "\\" + last.upper()
        if name == "link":
            # Wine 8 makes no junctions (CreateSymbolicLinkW does nothing, the reparse
            # point request is refused); a link on the host is its folder link, shown to
            # programs as an ordinary folder whose paths read differently.
            if not os.path.lexists(link):
                os.symlink(install.root, link)
            return "Z:" + link.replace("/", "\\")
        if name == "short":
            spelled = short_path(install.win_root())
            assert spelled.rpartition("\\")[2] != last, "the folder has no short form of its own"
            return spelled
        raise ValueError(name)
    yield folder
    if os.path.lexists(link):
        os.remove(link)


@pytest.mark.parametrize("first, second", [
    ("link", "as-written"),
    ("upper", "as-written"),
    ("short", "short"),
])
def test_the_server_is_known_however_the_folder_is_spelled(install, spelling, first, second):
    """A start through the folder spelled one way, a stop through the other, then the
    reverse: each launcher takes the other's server for its own, ends it, and deletes
    the pid file; a start meanwhile asks whether to restart instead of reporting the
    port busy. The user interface is ended only through the exact text of its path."""
    launcher = {name: spelling(name) + "\\Orvane.exe" for name in (first, second)}
    port = install.port

    # Started through the first spelling; the process list shows the server's path
    # spelled as started, the long form for the short one.
    status, out, err, boxes = install.run("start", exe=launcher[first])
    assert (status, out, err, boxes) == (0, "", "", [])
    ui = install.wait_started("ui")[0][0]
    server = install.wait_server()
    server_path = spelling("as-written" if first == "short" else first) + "\\webapp\\web2py.exe"

    # Stopped through the second: the server ends, the pid file goes, the user
    # interface started through another text of its path stays.
    status, out, err, boxes = install.run("stop", exe=launcher[second])
    assert (status, out, err, boxes) == (0, "", "", [])
    assert f"{server}: {quoted(server_path)}" in last_listing(install)
    assert ended(install, server) and not ended(install, ui)
    wait_until(lambda: not serving(port), "the first server to stop listening")
    assert not install.exists("httpserver.pid")

    # The second spelling starts a server of its own: nothing ran, nothing held the port.
    status, out, err, boxes = install.run("start", exe=launcher[second])
    assert (status, out, err, boxes) == (0, "", "", [])
    install.wait_started("ui", 2)
    second_server = install.wait_server(2)
    # Before it writes its pid file (gone here), a start through the first spelling
    # knows it as the installation's server.
    os.remove(install.path("httpserver.pid"))
    status, out, err, boxes = install.run("start", exe=launcher[first], buttons=("cancel",))
    assert (status, out, err, boxes) == (0, "", "", [RUNNING])
    assert len(install.started("web2py")) == 2 and len(install.started("ui")) == 2

    # And a stop through the first spelling ends it; the first server is no longer listed.
    status, out, err, boxes = install.run("stop", exe=launcher[first])
    assert (status, out, err, boxes) == (0, "success to stop server\n", "", [])
    listing = last_listing(install)
    assert f"{second_server}: " in listing and f"{server}: " not in listing
    assert ended(install, second_server)
    wait_until(lambda: not serving(port), "the second server to stop listening")
    assert not install.exists("httpserver.pid")
    assert "ERROR" not in install.log()


def rename_away(install, frm, to):
    """Renames a program file of the installation through the system, as an update does
    while the program runs (Windows lets a program in use be renamed, not deleted)."""
    done = subprocess.run([WINE_RUN, "cmd", "/c", "move", install.win_path(frm), install.win_path(to)],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert done.returncode == 0, f"the system did not rename {frm}: {done.stdout!r} {done.stderr!r}"
    assert not install.exists(frm) and install.exists(to)


@pytest.mark.parametrize("first, second, command", [
    ("as-written", "as-written", "stop"),
    ("as-written", "upper", "stop"),
    ("as-written", "short", "stop"),
    ("link", "as-written", "stop"),
    ("as-written", "as-written", "start"),
])
def test_a_server_whose_program_file_was_renamed_away_is_still_found(install, spelling, first, second, command):
    """The server's program file is renamed away while it runs, and nothing stands at its
    place yet: the file that the process list names can no longer be opened. A stop
    through any spelling of the folder still ends the server and deletes the pid file
    without a word; a start asks whether to restart instead of reporting the port busy."""
    status, out, err, boxes = install.run("start", exe=spelling(first) + "\\Orvane.exe")
    assert (status, out, err, boxes) == (0, "", "", [])
    install.wait_started("ui")
    server = install.wait_server()
    rename_away(install, "web2py.exe", "web2py.exe.old")

    status, out, err, boxes = install.run(command, exe=spelling(second) + "\\Orvane.exe", buttons=("cancel",))
    if command == "start":
        assert (status, out, err, boxes) == (0, "", "", [RUNNING])
        assert serving(install.port) and install.read("httpserver.pid") == f"{server}\r\n".encode()
        assert len(install.started("web2py")) == 1 and len(install.started("ui")) == 1
    else:
        assert (status, out, err, boxes) == (0, "", "", [])
        assert f"{server}: " in last_listing(install) and ended(install, server)
        wait_until(lambda: not serving(install.port), "the server to stop listening")
        assert not install.exists("httpserver.pid")
    assert "root:ERROR:" not in install.log()


def test_a_neighbour_whose_program_file_was_renamed_away_is_left_alone(install):
    """The server of another installation, whose folder's name begins with this one's,
    runs from a program file renamed away since; this installation's server program is
    missing too, so no file identity can be had. A stop through this installation ends
    nothing of the other."""
    other = Install(install.root + "_2")
    try:
        subprocess.Popen([WINE_RUN, other.path("web2py.exe"), "-p", str(other.port)], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stranger = other.wait_server()
        rename_away(other, "web2py.exe", "web2py.exe.old")
        os.remove(install.path("web2py.exe"))
        status, out, err, boxes = install.run("stop")
        assert (status, out, err, boxes) == (0, "success to stop server\n", "", [])
        assert f"{stranger}: " in last_listing(install) and not ended(install, stranger)
        assert serving(other.port) and other.exists("httpserver.pid")
    finally:
        other.stop_fixtures()


def read_failure(install):
    return f"cannot open {quoted(install.win_path('httpserver.pid'))}: "


@pytest.mark.parametrize("pid_file", ["folder", "held"])
def test_a_pid_file_that_cannot_be_read_keeps_no_server_running(install, pid_file):
    """A folder at the pid file's name (the server cannot write its pid file), or a pid
    file that another program holds for longer than a launcher waits for it: the stop
    logs that it cannot read it, ends the server all the same and reports success. It
    deletes no folder, and a file that stays held stays as it was."""
    if pid_file == "folder":
        os.makedirs(install.path("httpserver.pid"))
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    server = install.wait_started("web2py")[0][0]
    wait_until(lambda: serving(install.port), "the server to listen")
    if pid_file == "held":
        install.wait_server()
        pid_text = install.read("httpserver.pid")
        with install.holding("httpserver.pid"):
            status, out, err, boxes = install.run("stop")
    else:
        status, out, err, boxes = install.run("stop")
    assert (status, out, err, boxes) == (0, "success to stop server\n", "", [])
    log = install.log()
    assert "root:ERROR:Failed to read pid file:" + read_failure(install) in log
    # A held file cannot be deleted either; a folder is not tried.
    removal = f"root:ERROR:Failed to delete pid file:cannot remove {quoted(install.win_path('httpserver.pid'))}: "
    assert (removal in log) == (pid_file == "held")
    assert "root:ERROR:Failed to stop server" not in log
    assert ended(install, server)
    wait_until(lambda: not serving(install.port), "the server to stop listening")
    if pid_file == "folder":
        assert os.path.isdir(install.path("httpserver.pid"))
    else:
        assert install.read("httpserver.pid") == pid_text
        # Let go of, the stale pid file keeps no start from starting a server.
        status, out, err, boxes = install.run("start")
        assert (status, out, err, boxes) == (0, "", "", [])
        install.wait_server(2)


def test_a_pid_file_that_cannot_be_read_with_the_port_held_fails_the_stop(install):
    """No server of the installation runs, but something else holds the port: the stop
    fails with the reason it met, and keeps what lies at the pid file's name."""
    os.makedirs(install.path("httpserver.pid"))
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", install.port))
        s.listen(1)
        status, out, err, boxes = install.run("stop")
    assert (status, err, boxes) == (1, "", [])
    assert out.startswith("Failed to stop server:" + read_failure(install)) and out.count("\n") == 1
    assert "root:ERROR:" + out.rstrip("\n") in install.log()
    assert os.path.isdir(install.path("httpserver.pid"))


def test_a_pid_file_naming_the_server_of_another_installation(install):
    """Another installation whose folder's name begins with this one's runs its server;
    this one's pid file names that server. A start does not take it for this
    installation's server, and a stop ends only this installation's own."""
    other = Install(install.root + "_2")
    try:
        subprocess.Popen([WINE_RUN, other.path("web2py.exe"), "-p", str(other.port)], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stranger = other.wait_server()
        stranger_pid_file = other.read("httpserver.pid")
        install.write("httpserver.pid", stranger_pid_file)

        status, out, err, boxes = install.run("start")
        assert (status, out, err, boxes) == (0, "", "", [])
        server = install.wait_server()
        install.write("httpserver.pid", stranger_pid_file)
        status, out, err, boxes = install.run("stop")
        assert (status, out, err, boxes) == (0, "", "", [])
        listing = last_listing(install)
        assert f"{stranger}: {quoted(other.win_path('web2py.exe'))}" in listing and f"{server}: " in listing
        assert ended(install, server) and not ended(install, stranger)
        wait_until(lambda: not serving(install.port), "this installation's server to stop listening")
        assert not install.exists("httpserver.pid")
        assert serving(other.port) and other.read("httpserver.pid") == stranger_pid_file
    finally:
        other.stop_fixtures()


def test_a_neighbour_whose_folder_differs_only_in_letter_case_is_left_alone(install):
    """Another installation beside this one whose folder's name differs from this one's
    only in letter case: two folders, as Windows lets a folder tell such names apart and
    Wine's folders on the host do. Its server runs from a program file renamed away
    since, so its path reads as this installation's server path, letter case aside. A
    stop through this installation ends nothing of the other; a start starts a server of
    its own beside it."""
    head, last = os.path.split(install.root)
    assert last != last.upper()
    other = Install(os.path.join(head, last.upper()))
    try:
        subprocess.Popen([WINE_RUN, other.path("web2py.exe"), "-p", str(other.port)], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stranger = other.wait_server()
        rename_away(other, "web2py.exe", "web2py.exe.old")

        status, out, err, boxes = install.run("stop")
        assert (status, out, err, boxes) == (0, "success to stop server\n", "", [])
        assert f"{stranger}: {quoted(other.win_path('web2py.exe'))}" in last_listing(install)
        assert not ended(install, stranger)
        assert serving(other.port) and other.exists("httpserver.pid")

        status, out, err, boxes = install.run("start")
        assert (status, out, err, boxes) == (0, "", "", [])
        install.wait_started("ui")
        install.wait_server()
        assert serving(other.port) and serving(install.port)
        assert "root:ERROR:" not in install.log()
    finally:
        other.stop_fixtures()
