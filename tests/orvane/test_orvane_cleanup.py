"""Clean-ups at start: leftover folders, per-port files, update recovery, log backup."""
import json
import os
import re
import shutil
import zipfile

import pytest

from orvane_fixtures.install import ORVANE


def test_leftovers_and_parameter_files(install):
    os.makedirs(os.path.join(install.root, "python_tmp", "a", "b"))
    open(os.path.join(install.root, "python_tmp", "a", "b", "x.pyc"), "wb").close()
    install.write("_pytransform.dll", b"MZ")
    p = install.port
    names = {
        f"parameters_{p}.py": True, f"parameters_{p + 1}.py": False, f"parameters_0{p}.py": False,
        f"parameters_{p + 1}.py.bak": False, f"parameters_{p}.pyc": True, "parameters_.py": True,
        "parameters_x.py": True, "my_parameters_1.py": True,
    }
    for name in names:
        install.write(name, b"x")
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert not os.path.exists(os.path.join(install.root, "python_tmp"))
    assert not install.exists("_pytransform.dll")
    assert {n: install.exists(n) for n in names} == names


def test_logs_move_into_a_zip_archive(install):
    logs = {
        "web2py.log": b"line\r\n" * 5000,
        "sub/deeper/app.log": b"",
        "sub/caf\u00e9.txt": "\u00e9t\u00e9".encode(),
        "bin.dat": bytes(range(256)) * 17,
    }
    for rel, data in logs.items():
        install.write("logs/" + rel, data)
    os.makedirs(install.path("logs/empty"))
    install.write("logs_bak.zip", b"the archive of the start before")
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert not install.exists("logs")
    with zipfile.ZipFile(install.path("logs_bak.zip")) as z:
        assert z.testzip() is None
        files = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}
        dirs = {i.filename for i in z.infolist() if i.is_dir()}
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist() if not i.is_dir())
    assert files == logs
    assert dirs == {"sub/", "sub/deeper/", "empty/"}


def test_old_archive_that_cannot_be_removed_ends_the_run(install):
    install.write("logs/a.log", b"a")
    os.makedirs(install.path("logs_bak.zip"))
    status, out, err, boxes = install.run("start")
    assert status == 2 and "logs_bak.zip" in err
    assert install.exists("logs/a.log")
    assert install.started("web2py") == []


def test_log_folder_that_cannot_be_deleted_is_reported(install):
    install.write("logs/a.log", b"a")
    # A link to nowhere: Wine lists no such entry, but cannot delete it either.
    os.symlink("/nonexistent/orvane-test", install.path("logs/broken.log"))
    status, out, err, boxes = install.run("start")
    assert (status, err, boxes) == (0, "", [])
    assert out == f"zip logs file {install.win_path('logs')} error!\n"
    assert f"root:ERROR:zip logs file {install.win_path('logs')} error!" in install.log()
    with zipfile.ZipFile(install.path("logs_bak.zip")) as z:
        assert z.namelist() == ["a.log"]
    install.wait_server()  # the start goes on


def staging(install, fail_paths=None, tree=None):
    if fail_paths is not None:
        install.write("package/fail_path.json", json.dumps(fail_paths).encode())
    for rel, data in (tree or {}).items():
        install.write("package/Orvane/webapp/" + rel, data)
    if fail_paths is None and not tree:
        os.makedirs(install.path("package"), exist_ok=True)


def test_update_recovery_copies_and_mirrors(install):
    src = install.write("package/loose/new.txt", b"new content")
    os.makedirs(install.path("target_dir"))
    fail = {
        install.win_path("package/loose/new.txt"): install.win_path("replaced.txt"),
        install.win_path("package/loose/new2.txt"): install.win_path("target_dir"),
    }
    install.write("package/loose/new2.txt", b"two")
    install.write("replaced.txt", b"old")
    tree = {
        "top.pyc": b"skipped", "top.txt": b"top", ".gitignore": b"skipped", ".git/HEAD": b"skipped",
        ".idea/x.xml": b"skipped", "applications/app.pyc": b"kept", "applications/.git_keep": b"skipped",
        "zk_libs/deep/lib.pyc": b"kept", "other/mod.pyc": b"skipped", "other/mod.py": b"mod",
    }
    staging(install, fail, tree)
    assert os.path.exists(src)
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert install.read("replaced.txt") == b"new content"
    assert install.read("target_dir/new2.txt") == b"two"
    for rel, data in tree.items():
        assert install.exists(rel) == (data != b"skipped"), rel
        if data != b"skipped":
            assert install.read(rel) == data
    assert not install.exists("package")
    log = install.log()
    for record in ("start move upgrade files", "all file json", "copy done!",
                   "move upgrade path all file copy done!!!!!",
                   "retry copy upgrade files from " + install.win_path("package\\Orvane\\webapp")):
        assert "root:INFO:" + record in log


def test_missing_copy_source_keeps_the_staging_folder(install):
    staging(install, {install.win_path("package/none.txt"): install.win_path("x.txt")}, {"top.txt": b"top"})
    status, out, err, boxes = install.run("start")
    assert (status, err, boxes) == (0, "", [])
    assert out.startswith("Failed to delete directory:" + install.win_path("package") + ", detail ")
    assert install.exists("package/fail_path.json") and not install.exists("top.txt")
    assert "retry copy upgrade files" not in install.log()


def test_recovery_without_new_tree_shows_the_file_box_and_drops_staging(install):
    install.write("package/loose.txt", b"x")
    staging(install, {install.win_path("package/loose.txt"): install.win_path("copy.txt")})
    status, out, err, boxes = install.run("start")
    assert status == 0
    assert boxes and boxes[0][1].startswith("Detected issues with the tool file.")
    assert install.read("copy.txt") == b"x"
    assert not install.exists("package")
    assert "root:INFO:Upgrade _retry_copy copy webapp file error: " in install.log()


def test_staging_without_fail_list_is_deleted_without_copying(install):
    staging(install, None, {"top.txt": b"top"})
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert not install.exists("package") and not install.exists("top.txt")


def outside_folder(install):
    """A folder beside the installation, with files that no start may touch."""
    outside = install.root + "_outside"
    shutil.rmtree(outside, ignore_errors=True)
    os.makedirs(os.path.join(outside, "sub"))
    files = {"secret.txt": b"secret", "sub/deep.txt": b"deep"}
    for rel, data in files.items():
        with open(os.path.join(outside, rel), "wb") as f:
            f.write(data)
    return outside, files


def win(path):
    return "Z:" + path.replace("/", "\\")


def read_tree(folder):
    out = {}
    for root, _dirs, files in os.walk(folder):
        for name in files:
            p = os.path.join(root, name)
            out[os.path.relpath(p, folder).replace(os.sep, "/")] = open(p, "rb").read()
    return out


def test_update_copies_stay_inside_the_staging_folder_and_the_installation(install):
    outside, files = outside_folder(install)
    install.write("package/loose/new.txt", b"new")
    new = install.win_path("package/loose/new.txt")
    refused = {
        win(outside + "/secret.txt"): install.win_path("stolen.txt"),           # source outside
        install.win_path("conf/Orvane_server_conf.json"): install.win_path("conf_copy.json"),
        install.win_path("package/../conf/Orvane_server_conf.json"): install.win_path("dotdot.json"),
        new: install.win_path("..\\..\\" + os.path.basename(outside) + "\\escaped.txt"),  # destination outside
        install.win_path("package/loose/./new.txt"): win(outside + "/escaped2.txt"),
    }
    fail = dict(refused)
    fail[install.win_path("package/loose/../loose/new.txt")] = install.win_path("ok.txt")
    staging(install, fail, {"top.txt": b"top"})
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert install.read("ok.txt") == b"new" and install.read("top.txt") == b"top"
    for rel in ("stolen.txt", "conf_copy.json", "dotdot.json"):
        assert not install.exists(rel)
    assert read_tree(outside) == files
    log = install.log()
    for src, dst in refused.items():
        assert f"root:ERROR:skip copy [{src}] to [{dst}]: " in log
    assert not install.exists("package")  # refused entries are no failure to retry


def test_failed_mirror_copy_keeps_the_update_for_the_next_start(install):
    staging(install, {}, {"applications/new.py": b"new", "applications/blocked.py": b"blocked", "top.txt": b"top"})
    os.makedirs(install.path("applications/blocked.py"))  # a folder where the file must go
    status, out, err, boxes = install.run("start")
    assert (status, err, boxes) == (0, "", [])
    assert out == ("Failed to delete directory:" + install.win_path("package") + ", detail files of the update were "
                   "not copied; the update folder stays for the next start\n")
    assert install.read("applications/new.py") == b"new" and install.read("top.txt") == b"top"
    assert install.exists("package/Orvane/webapp/applications/blocked.py")
    install.wait_server()  # a stop before the server's pid file is there would fail
    log = install.log()
    blocked = install.win_path("package/Orvane/webapp/applications/blocked.py")
    assert f"root:ERROR:copy [{blocked}] to [{install.win_path('applications/blocked.py')}] detail: " in log
    assert "root:ERROR:Failed to delete directory:" + install.win_path("package") in log
    # Once the obstacle is gone, the next start finishes the update.
    os.rmdir(install.path("applications/blocked.py"))
    assert install.run("stop")[0] == 0
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert install.read("applications/blocked.py") == b"blocked"
    assert not install.exists("package")


def test_deleting_folders_never_enters_links(install):
    outside, files = outside_folder(install)
    os.makedirs(os.path.join(install.root, "python_tmp", "sub"))
    open(os.path.join(install.root, "python_tmp", "sub", "x.pyc"), "wb").close()
    install.write("package/Orvane/webapp/top.txt", b"top")
    install.write("logs/a.log", b"a")
    links = {
        os.path.join(install.root, "python_tmp"): "Failed to delete directory:" + install.win_root() + "\\python_tmp",
        install.path("package"): "Failed to delete directory:" + install.win_path("package") + ", detail ",
        install.path("logs"): "zip logs file " + install.win_path("logs") + " error!",
    }
    for folder in links:
        os.symlink(outside, os.path.join(folder, "link"))
        os.symlink(os.path.join(outside, "secret.txt"), os.path.join(folder, "file_link"))
    status, out, err, boxes = install.run("start")
    assert (status, err, boxes) == (0, "", [])
    assert read_tree(outside) == files
    # Each folder is gone, or (where the system can open a link only as what it points
    # to, as under Wine) holds nothing but its links, and its deletion is reported.
    printed = out.splitlines()
    for folder, message in links.items():
        if os.path.lexists(folder):
            left = os.listdir(folder)
            assert left and set(left) <= {"link", "file_link"}, left
            assert all(os.path.islink(os.path.join(folder, n)) for n in left)
            assert any(line.startswith(message) for line in printed), (message, out)
        else:
            assert not any(line.startswith(message) for line in printed), (message, out)
    with zipfile.ZipFile(install.path("logs_bak.zip")) as z:
        names = set(z.namelist())
    assert {"a.log", "link/"} <= names and not any(n.startswith("link/") and n != "link/" for n in names)
    install.wait_server()  # the start goes on


def other_port_files_and_logs(install):
    """What the clean-ups after the update recovery act on: their work shows that the
    start went on past a recovery that failed."""
    install.write(f"parameters_{install.port + 1}.py", b"x")
    install.write("logs/a.log", b"a")


def assert_later_cleanups_ran(install):
    assert not install.exists(f"parameters_{install.port + 1}.py")
    assert not install.exists("logs") and install.exists("logs_bak.zip")
    install.wait_server()


def logged_fail_table(log):
    """The record that follows "all file json", read back as JSON."""
    records = log.split("\r\n")
    at = records.index(next(r for r in records if r.endswith("root:INFO:all file json")))
    _, sep, table = records[at + 1].partition(" root:INFO:")
    assert sep, records[at + 1][:200]
    return json.loads(table)


DEPTH = 50000
DEEP_LISTS = {
    # name: (text of fail_path.json, whether the launcher reads it as an object)
    "nested_arrays": ('{"a": ' + "[" * DEPTH + "]" * DEPTH + "}", True),
    "nested_objects": ('{"a": ' + '{"k": ' * DEPTH + "1" + "}" * DEPTH + "}", True),
    "unclosed": ('{"a": ' + "[" * DEPTH, False),
    "top_level_array": ("[" * DEPTH + "]" * DEPTH, False),
}


@pytest.mark.parametrize("name", DEEP_LISTS)
def test_deeply_nested_fail_list_is_an_unusable_list(install, name):
    text, is_object = DEEP_LISTS[name]
    install.write("package/fail_path.json", text.encode())
    install.write("package/Orvane/webapp/top.txt", b"top")
    other_port_files_and_logs(install)
    status, out, err, boxes = install.run("start")
    assert (status, err, boxes) == (0, "", [])
    lines = out.splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        "Failed to delete directory:" + install.win_path("package") + ", detail "), out[:500]
    if is_object:
        assert lines[0].endswith("detail destination of 'a' is not a path")
    # The update stays for the next start, untouched; nothing of it was copied.
    assert install.read("package/fail_path.json") == text.encode()
    assert not install.exists("top.txt")
    log = install.log()
    assert "root:INFO:start move upgrade files" in log
    assert ("root:INFO:all file json" in log) == is_object
    assert "root:ERROR:" + lines[0] in log
    assert_later_cleanups_ran(install)


@pytest.mark.parametrize("after, applied", [
    (b"\r\n \t\r\n", True),
    (b"\0 this is not JSON {{{", False),
    (b"\0", False),
    (b"\n\0\n", False),
    (b" x", False),
], ids=["white-space", "nul-then-text", "nul", "nul-among-white-space", "text"])
def test_only_white_space_may_follow_the_fail_list(install, after, applied):
    install.write("package/loose/new.txt", b"new content")
    install.write("replaced.txt", b"old")
    obj = json.dumps({install.win_path("package/loose/new.txt"): install.win_path("replaced.txt")}).encode()
    install.write("package/fail_path.json", obj + after)
    install.write("package/Orvane/webapp/top.txt", b"top")
    other_port_files_and_logs(install)
    status, out, err, boxes = install.run("start")
    assert (status, err, boxes) == (0, "", [])
    if applied:
        assert out == ""
        assert install.read("replaced.txt") == b"new content" and install.read("top.txt") == b"top"
        assert not install.exists("package")
    else:
        # An unreadable list: nothing copied, the update kept as it was for the next start.
        failed = "Failed to delete directory:" + install.win_path("package") + ", detail "
        assert out.startswith(failed) and out.count("\n") == 1, out
        if b"\0" in after:
            nul = len(obj) + after.index(b"\0")
            assert out == f"{failed}fail_path.json holds a NUL byte at offset {nul}\n"
        assert "root:ERROR:" + out.rstrip("\n") in install.log()
        assert install.read("replaced.txt") == b"old" and not install.exists("top.txt")
        assert install.read("package/fail_path.json") == obj + after
    assert_later_cleanups_ran(install)


def test_large_fail_list_is_read_whole(install):
    count = 200000
    install.write("package/loose/new.txt", b"new content")
    install.write("replaced.txt", b"old")
    fail = {install.win_path("package/loose/new.txt"): install.win_path("replaced.txt")}
    for i in range(1, count):
        fail[install.win_path(f"package/missing/f{i}.txt")] = install.win_path(f"f{i}.txt")
    staging(install, fail, {"top.txt": b"top"})
    other_port_files_and_logs(install)
    status, out, err, boxes = install.run("start")
    assert (status, err, boxes) == (0, "", [])
    # The members are taken in file order: the first is copied, the second has no source.
    assert out.startswith("Failed to delete directory:" + install.win_path("package") + ", detail ")
    assert install.read("replaced.txt") == b"new content"
    assert install.exists("package/fail_path.json") and not install.exists("top.txt")
    log = install.log()
    assert log.count("root:INFO:copy done!") == 1
    assert logged_fail_table(log) == fail
    assert_later_cleanups_ran(install)
    for big in ("package/fail_path.json", "start.log"):  # some 50 MB each
        os.remove(install.path(big))


def mapped_devices():
    """The device names that the Wine prefix links to something of the host (com1 to a
    serial port, say, and then aux, which Wine takes for com1; prn for lpt1): a copy
    that went wrong must not reach the host's hardware."""
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:  # as the Wine wrapper finds it: in the build tree that holds the program
        build = os.path.dirname(os.path.dirname(ORVANE))
        prefix = os.path.join(build, "wineprefix")
    folder = os.path.join(prefix, "dosdevices")
    assert os.path.isdir(folder), f"the devices of the Wine prefix are unknown: no {folder}"
    mapped = {n.lower() for n in os.listdir(folder)}
    return mapped | {alias for alias, device in (("aux", "com1"), ("prn", "lpt1")) if device in mapped}


def test_update_copies_to_or_from_devices_are_skipped(install):
    install.write("package/loose/new.txt", b"new")
    install.write("replaced.txt", b"old")
    mapped = mapped_devices()

    def usable(name):
        return re.split(r"[ .\\]", name.lower())[0] not in mapped

    refused = {}
    for i, name in enumerate(filter(usable, ["COM2", "LPT1", "PRN", "NUL", "nul.txt", "Aux .log", "con\\x.txt",
                                             "COM\u00b9", "com9.", "lpt3 .txt", "LPT\u00b2\\x",
                                             "CONOUT$", "conin$", "ConOut$.txt", "CONIN$ .log"])):
        install.write(f"package/loose/d{i}.txt", b"to a device")
        refused[install.win_path(f"package/loose/d{i}.txt")] = install.win_path(name)
    for name in filter(usable, ["PRN", "LPT1", "nul.txt", "CON\\x.txt", "aux", "Com3 .dat", "CONIN$",
                                "conout$", "Conin$.txt"]):
        refused[install.win_path("package\\" + name)] = install.win_path("replaced.txt")
    assert len(refused) >= 19
    fail = dict(refused)
    fail[install.win_path("package/loose/new.txt")] = install.win_path("ok.txt")
    staging(install, fail, {"top.txt": b"top"})
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert install.read("replaced.txt") == b"old"
    assert install.read("ok.txt") == b"new" and install.read("top.txt") == b"top"
    for dst in refused.values():  # nothing under the device names either
        rel = dst[len(install.win_path("")):].replace("\\", "/")
        assert rel == "replaced.txt" or not os.path.lexists(install.path(rel)), rel
    log = install.log()
    for src, dst in refused.items():
        assert f"root:ERROR:skip copy [{src}] to [{dst}]: " in log
    assert log.count("root:INFO:copy done!") == 1
    assert not install.exists("package")  # refused entries are no failure to retry
    install.wait_server()
