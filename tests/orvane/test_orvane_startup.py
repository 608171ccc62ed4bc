"""Start-up of every run: configuration, language of the boxes, command words, log."""
import json
import os
import re
import shutil
import subprocess

import pytest

from orvane_fixtures.install import MAIN_JS, WINE_RUN

FAILED = 2
ERR_TITLE = {"CN": "Orvane错误提示", "EN": "Orvane Error Tip"}
CONFIG_TEXT = {"CN": "服务配置获取异常！", "EN": "Service configuration retrieval exception!"}
USAGE = ("usage: server.py [option]\noptions:\n       : restart server\nstart  : start server\n"
         "stop   : stop server\nrestart: restart server\n")
INVALID = "invalid option\nTry 'server.py --help' for more information\n"
RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d root:(INFO|ERROR):.*$")


@pytest.mark.parametrize("config, description", [
    (None, None),  # no file: the description is Chinese, which the test's code page cannot show
    ({"port": 8000}, "'server_port'"),
    ({"server_port": 0}, "key: server_port, value is null"),
    ({"server_port": None}, "key: server_port, value is null"),
    ({"server_port": "8000"}, "key: server_port, value type error"),
    ({"server_port": 8000.5}, "key: server_port, value type error"),
    ({"server_port": True}, "key: server_port, value type error"),
    # Ports the system cannot bind; the last one is 8000 to anything that keeps 32 bits.
    ({"server_port": 65536}, "key: server_port, value 65536 is not a port from 1 to 65535"),
    ({"server_port": -1}, "key: server_port, value -1 is not a port from 1 to 65535"),
    ({"server_port": 4294975296}, "key: server_port, value 4294975296 is not a port from 1 to 65535"),
    (b"\xef\xbb\xbf{\"server_port\": 8000}", "Unexpected UTF-8 BOM"),
    (b"{\"server_port\": ", None),
])
@pytest.mark.parametrize("word", ["start", "--help"])
def test_unusable_configuration_shows_the_box_and_fails(install, config, description, word):
    if config is None:
        os.remove(install.path("conf/Orvane_server_conf.json"))
    else:
        install.write_config(config)
    status, out, err, boxes = install.run(word)
    assert status == FAILED
    assert out == ""
    assert boxes == [[ERR_TITLE["EN"], CONFIG_TEXT["EN"], "OK"]]
    if description:
        assert err == description + "\n"
    elif config is None:
        assert err == "???????!\n"  # "配置文件不存在！" in code page 1252, best fit
    else:
        assert err.strip()
    assert "Orvane start" not in install.log()
    assert install.started("ui") == [] and install.started("web2py") == []
    assert install.read("applications/view/static/resources/app/main.js") == MAIN_JS.encode()


@pytest.mark.parametrize("marker, lang", [
    ("V2.1_EN\r\n", "EN"), ("V2.1_EN   \n", "EN"), ("V2.1_en\n", "CN"), ("", "CN"),
    ("V2.1_CN\nV2.1_EN\n", "CN"), (None, "CN"),
], ids=["en", "en-blanks", "en-lower", "empty", "en-on-second-line", "missing"])
def test_language_marker_picks_the_box_language(install, marker, lang):
    if marker is None:
        os.remove(install.path("applications/appversion"))
    else:
        install.write("applications/appversion", marker.encode())
    install.write_config({"server_port": 0})
    status, out, err, boxes = install.run("--help")
    assert (status, err, boxes) == (FAILED, "key: server_port, value is null\n",
                                    [[ERR_TITLE[lang], CONFIG_TEXT[lang], "OK"]]), out
    if marker is None:
        assert out.startswith("Read app file " + install.win_path("applications/appversion") + " failed: ")
        assert "Read app file" in install.log()
    else:
        assert out == ""


@pytest.mark.parametrize("args, printed", [
    (["--help"], USAGE),
    (["bad"], INVALID),
    (["START"], INVALID),
    (["-h"], INVALID),
    (["start", "stop"], INVALID),
    (["--help", "x"], INVALID),
], ids=["help", "unknown", "upper-case", "dash-h", "two-words", "help-and-more"])
def test_command_words(install, args, printed):
    status, out, err, boxes = install.run(*args)
    assert (status, out, err, boxes) == (0, printed, "", [])
    log = install.log().splitlines()
    assert len(log) == 1 and RECORD.match(log[0])
    exe = (install.win_root() + "\\Orvane.exe").replace("\\", "\\\\")  # quoted as in a listing
    assert log[0].endswith("root:INFO:Orvane start, args: [" + ", ".join(
        ["'" + exe + "'"] + ["'" + a + "'" for a in args]) + "]")
    assert install.started("ui") == [] and install.started("web2py") == []


def test_missing_web_application_folder_fails_before_the_configuration(install):
    shutil.rmtree(install.webapp)
    status, out, err, boxes = install.run("--help")
    assert status == FAILED and out == "" and boxes == []
    assert "webapp" in err and "start.log" in err


def test_bare_name_from_its_own_folder_uses_relative_paths(install):
    """Started as "Orvane.exe" from its folder, every path is relative to that folder."""
    with open(os.path.join(install.root, "out.txt"), "wb") as out:
        proc = subprocess.run([WINE_RUN, "cmd", "/c", "Orvane.exe --help"], cwd=install.root,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL, timeout=90)
    assert proc.returncode == 0
    assert open(os.path.join(install.root, "out.txt"), "rb").read().decode().replace("\r\n", "\n") == USAGE
    assert install.log().rstrip().endswith("Orvane start, args: ['Orvane.exe', '--help']")


def test_records_append_to_the_log(install):
    install.run("--help")
    install.run("bad")
    lines = install.log().splitlines()
    assert len(lines) == 2 and all(RECORD.match(line) for line in lines)
    assert install.read("start.log").count(b"\r\n") == 2
