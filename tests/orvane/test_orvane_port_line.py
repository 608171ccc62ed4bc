"""The port line of the user interface's "main.js" is written whole or not at all: the
new content goes into a file beside it and takes its place in one step, so a failure on
the way (a full disk here) leaves the old content as it was. Where the folder takes no
new file, or no rename or removal in it, "main.js" is rewritten in place, only once it
has grown to its new length."""
import errno
import os
import re
import shutil
import subprocess

import pytest

APP = "applications/view/static/resources/app"
MAIN_JS = APP + "/main.js"


@pytest.fixture
def small_volume(install):
    """The folder "resources" that holds "app" and "main.js", on a file system of its own
    that holds 64 KiB: a tmpfs mounted over it for the test (root only)."""
    folder = install.path("applications/view/static/resources")
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("a small file system for main.js needs root and mount(8)")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "orvane_small", folder],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {done.stderr.decode(errors='replace').strip()}")
    try:
        yield folder
    finally:
        if subprocess.run(["umount", folder], capture_output=True, timeout=60).returncode != 0:
            subprocess.run(["umount", "-l", folder], capture_output=True, timeout=60)


@pytest.fixture
def frozen_app(install):
    """Makes the folder "app" that holds "main.js" take no new entries ("i", immutable) or
    no renames and removals ("a", append-only) while "main.js" itself stays writable:
    the flag of the host's file system, which Wine's file calls meet as a denial. The
    flag is taken off again afterwards."""
    flagged = []

    def freeze(flag):
        folder = install.path(APP)
        if os.geteuid() != 0 or not shutil.which("chattr"):
            pytest.skip("the folder flags need root and chattr(1)")
        done = subprocess.run(["chattr", "+" + flag, folder], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60)
        if done.returncode != 0:
            pytest.skip(f"the file system takes no folder flag here: {done.stderr.decode(errors='replace').strip()}")
        flagged.append((flag, folder))
    yield freeze
    for flag, folder in flagged:
        subprocess.run(["chattr", "-" + flag, folder], capture_output=True, timeout=60)


def quoted(win_path):
    return "'" + win_path.replace("\\", "\\\\") + "'"


def fill(folder):
    """Takes every free byte of the file system that holds `folder`."""
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        while True:
            os.write(fd, bytes(4096))
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
    finally:
        os.close(fd)


@pytest.mark.parametrize("folder, size", [
    ("writable", 8192),
    ("immutable", 8192),
    ("immutable", 8190),
], ids=["new-file", "in-place", "in-place-across-pages"])
def test_a_full_disk_leaves_main_js_whole(install, small_volume, frozen_app, folder, size):
    """The rewritten script needs one page more than the old one, and the file system has
    none left: the start ends with status 1 and a message that says which step failed;
    "main.js" keeps its old bytes, nothing is left beside it, nothing is started. With
    room again, the next start rewrites it. Where "app" takes no new file, the rewrite in
    place fails before any old byte has changed, and a file that grew by the bytes its
    last page still held is cut back; the message names both failures."""
    old_line, new_line = b"let port = 1;", f"let port = {install.port};".encode()
    head, tail = b"const x = 1;\r\n" + old_line + b"\r\n", b"module.exports = x;\r\n"
    # Two pages exactly, so that rewriting the file in place would find room for all but
    # its last bytes; or two bytes short of that.
    content = head + b"//" + b"x" * (size - len(head) - len(tail) - 4) + b"\r\n" + tail
    assert len(content) == size and len(new_line) - len(old_line) > 8192 - size
    install.write(MAIN_JS, content)
    if folder == "immutable":
        frozen_app("i")
    fill(small_volume)

    status, out, err, boxes = install.run("start")
    main_js = install.win_path(MAIN_JS)
    assert (status, boxes) == (1, [])
    assert install.read(MAIN_JS) == content
    assert os.listdir(install.path(APP)) == ["main.js"]
    assert install.started("ui") == [] and install.started("web2py") == []
    assert out == err and out.count("\n") == 1
    message = out.rstrip("\n")
    # The new file beside "main.js", in the quoted form of the launcher's descriptions,
    # then the system's words for each failure.
    beside = re.escape(quoted(main_js))[:-1] + r"\.\d+-\d+\.tmp'"
    if folder == "writable":
        failures = "cannot write the new file " + beside + ": [^;]+"
    else:
        failures = ("cannot create the new file " + beside + ": [^;]+; " +
                    re.escape(f"cannot make room for the new content in {quoted(main_js)}: ") + "[^;]+")
    assert re.fullmatch(re.escape(f"Write file={main_js} error: ") + failures, message), message
    assert "root:ERROR:" + message in install.log()

    os.remove(os.path.join(small_volume, "filler"))
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert install.read(MAIN_JS) == content.replace(old_line, new_line)
    assert os.listdir(install.path(APP)) == ["main.js"]
    install.wait_started("ui")
    install.wait_server()


def test_a_link_at_main_js_is_followed(install):
    """A link at the name of "main.js" stays a link; the file it names is rewritten."""
    app = install.path(APP)
    os.rename(install.path(MAIN_JS), os.path.join(app, "main.real.js"))
    os.symlink("main.real.js", install.path(MAIN_JS))
    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert os.readlink(install.path(MAIN_JS)) == "main.real.js"
    assert install.read(APP + "/main.real.js") == \
        f"const x = 1;\r\nlet port = {install.port};\r\nmodule.exports = x;\r\n".encode()
    assert sorted(os.listdir(app)) == ["main.js", "main.real.js"]
    install.wait_started("ui")
    install.wait_server()


@pytest.mark.parametrize("flag, old_port", [
    ("i", "1"),          # the new line is longer: the file grows first
    ("i", "123456789"),  # the new line is shorter: the file is cut to its new length
    ("a", "1"),
], ids=["immutable-longer", "immutable-shorter", "append-only"])
def test_a_folder_that_takes_no_new_file_gets_main_js_rewritten_in_place(install, frozen_app, flag, old_port):
    """No new file can be made in "app" (immutable), or one can but cannot be renamed
    over "main.js" nor removed (append-only; the rename is tried for the ten seconds a
    holder is waited for). The start rewrites the port line in the file itself, keeps its
    attributes, logs which way it took and why, names a new file left behind, and starts
    the user interface and the server."""
    old_line, new_line = f"let port = {old_port};".encode(), f"let port = {install.port};".encode()
    content = b"const x = 1;\r\n" + old_line + b"\r\nmodule.exports = x;\r\n"
    install.write(MAIN_JS, content)
    os.setxattr(install.path(MAIN_JS), "user.DOSATTRIB", b"0x6")  # hidden and system, as Wine keeps them
    frozen_app(flag)

    status, out, err, boxes = install.run("start")
    assert (status, out, err, boxes) == (0, "", "", [])
    assert install.read(MAIN_JS) == content.replace(old_line, new_line)
    assert os.getxattr(install.path(MAIN_JS), "user.DOSATTRIB") == b"0x6"
    install.wait_started("ui")
    install.wait_server()

    main_js = install.win_path(MAIN_JS)
    log = install.log()
    beside = re.escape(quoted(main_js))[:-1] + r"\.\d+-\d+\.tmp'"
    why = (f"cannot create the new file {beside}: " if flag == "i" else
           f"cannot put the new file {beside} in place of {re.escape(quoted(main_js))}: ")
    assert re.search(rf"root:INFO:Rewrote file={re.escape(main_js)} in place: {why}.+", log), log
    left = re.findall(rf"root:ERROR:Left a new file beside file={re.escape(main_js)}: cannot remove ({beside}): .+",
                      log)
    names = sorted(os.listdir(install.path(APP)))
    if flag == "i":
        assert not left and names == ["main.js"]
    else:
        assert len(left) == 1 and len(names) == 2 and names[0] == "main.js"
        assert left[0] == quoted(main_js + names[1][len("main.js"):])
