"""The port line of the user interface's "main.js" is written whole or not at all: the
new content goes into a file beside it and takes its place in one step, so a failure on
the way (a full disk here) leaves the old content as it was."""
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


def test_a_full_disk_leaves_main_js_whole(install, small_volume):
    """The rewritten script needs one page more than the old one, and the file system has
    none left: the start ends with status 1 and a message that says which step failed;
    "main.js" keeps its old bytes, nothing is left beside it, nothing is started. With
    room again, the next start rewrites it."""
    old_line, new_line = b"let port = 1;", f"let port = {install.port};".encode()
    assert len(new_line) > len(old_line)
    head, tail = b"const x = 1;\r\n" + old_line + b"\r\n", b"module.exports = x;\r\n"
    # Two pages exactly, so that rewriting the file in place would find room for all but
    # its last bytes.
    content = head + b"//" + b"x" * (8192 - len(head) - len(tail) - 4) + b"\r\n" + tail
    assert len(content) == 8192
    install.write(MAIN_JS, content)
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
    # then the system's words for a full disk.
    beside = re.escape(main_js.replace("\\", "\\\\")) + r"\.[^'\\]+\.tmp"
    assert re.fullmatch(re.escape(f"Write file={main_js} error: cannot write the new file '") + beside + "': .+",
                        message), message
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
