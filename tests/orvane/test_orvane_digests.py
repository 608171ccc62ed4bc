"""The installation digest check before the server starts."""
import os
import re
import shutil

import pytest

from orvane_fixtures.install import PACKAGE, md5_file

MD5_BOX = ["Orvane Error Tip", ("Detected issues with the tool file. Please confirm the file integrity or "
                                "download the complete package again."), "OK"]


def change_extra_file(inst, table):
    inst.write("zk_libs/extra.txt", b"more")


def change_package_upper(inst, table):
    table[PACKAGE] = table[PACKAGE].upper()


def change_empty_folder(inst, table):
    shutil.rmtree(inst.path("applications/quillet"))
    os.makedirs(inst.path("applications/quillet"))
    table["applications/quillet"] = []


def change_removed_file(inst, table):
    os.remove(inst.path("applications/inspection/b/c.txt"))


def change_folder_upper(inst, table):
    table["applications/manager"] = [d.upper() for d in table["applications/manager"]]


def change_sixth(inst, table):
    table["zk_libs/other"] = []


def change_missing_member(inst, table):
    del table["applications/manager"]


def change_missing_package_file(inst, table):
    os.remove(inst.path(PACKAGE))


def change_missing_folder(inst, table):
    shutil.rmtree(inst.path("applications/manager"))


def change_digest_of_empty_folder(inst, table):
    change_empty_folder(inst, table)
    table["applications/quillet"] = [md5_file(inst.path("zk_libs/lib.py"))]


def change_package_as_list(inst, table):
    table[PACKAGE] = [table[PACKAGE]]


def change_number(inst, table):
    table["zk_libs"] = 5


@pytest.mark.parametrize("change, reason", [
    (change_extra_file, None),
    (change_package_upper, None),
    (change_empty_folder, None),
    (change_removed_file, "Check applications/inspection MD5 failed,reason = list_1 iten {c} not in list_2=['{a}']"),
    (change_folder_upper, "Check applications/manager MD5 failed,reason = list_1 iten {M} not in list_2=['{m}']"),
    (change_sixth, "MD5 file list not match"),
    (change_missing_member, "MD5 file list not match"),
    (change_missing_package_file, "{pkg} is not file"),
    (change_missing_folder, "{manager} is not directory"),
    (change_digest_of_empty_folder, "Check applications/quillet MD5 failed,reason = list_1 iten {lib} not in list_2=[]"),
    (change_package_as_list, "MD5 file {md5} error"),
    (change_number, "MD5 file {md5} error"),
], ids=lambda v: v.__name__[7:] if callable(v) else None)
def test_digest_table(install, change, reason):
    table = install.digests()
    values = {
        "c": md5_file(install.path("applications/inspection/b/c.txt")),
        "a": md5_file(install.path("applications/inspection/a.txt")),
        "m": md5_file(install.path("applications/manager/m.py")),
        "lib": md5_file(install.path("zk_libs/lib.py")),
        "pkg": install.win_path(PACKAGE),
        "manager": install.win_path("applications/manager"),
        "md5": install.win_path("Orvane_check.md5"),
    }
    values["M"] = values["m"].upper()
    change(install, table)
    install.write_digests(table)
    status, out, err, boxes = install.run("start")
    assert (status, err) == (0, "")
    if reason is None:
        assert (out, boxes) == ("", [])
        install.wait_server()
        assert len(install.started("web2py")) == 1
        return
    text = "Check MD5 failed,reason=" + reason.format(**values)
    # The failure, then the stop of the user interface just started (no pid file yet).
    assert out == text + "\nsuccess to stop server\n"
    assert boxes == [MD5_BOX]
    log = install.log()
    assert "root:ERROR:" + text in log
    # The stop ends the user interface that the start launched, found by its path. It
    # may end it before the stand-in has written its record, so the log names it.
    # (The listing also holds the launcher itself, whose program has the same name.)
    listing = re.search(r"stop_ui, current_pid: \d+, ui_pid_dict: \{(.*)\}", log)
    ui_exe = install.win_path("applications/view/static/Orvane.exe").replace("\\", "\\\\")
    ui = [pid for pid, path in re.findall(r"(\d+): '([^']*)'", listing[1] if listing else "") if path == ui_exe]
    assert len(ui) == 1, log
    assert f"taskkill /F /PID {ui[0]}," in log
    assert [r[0] for r in install.started("ui")] in ([], ui)
    assert install.started("web2py") == []


def test_unreadable_digest_list(install):
    install.write("Orvane_check.md5", b"{not json")
    status, out, err, boxes = install.run("start_server")
    assert status == 0 and boxes == [MD5_BOX]
    assert out.startswith("Check MD5 failed,reason=")
    os.remove(install.path("Orvane_check.md5"))
    status, out, err, boxes = install.run("start_server")
    assert status == 0 and boxes == [MD5_BOX] and out.startswith("Check MD5 failed,reason=")
    assert install.started("web2py") == []
