"""Command line: help text, refusals, target and action names, the start line."""

import pytest

from conftest import DEFAULT_LOG, ZDMFIX
from zdmimage import build_volume


def help_text(name):
    rows = lambda items: "".join(f" {n:<15} {d}\n" for n, d in items)
    return (
        "Usage:\n"
        f" {name} -i <ioengine> -p <path> -t <target> -a <action> [-o <option>] [-l <logfile>]\n"
        "\nAvailable target: \n"
        + rows([("super", "zdm super block"), ("itable", "zdm inode table"), ("zmap", "zdm block bitmap"),
                ("extent", "zdm inode extent"), ("metadata", "zdm super zmap inode extent"),
                ("data", "zdm inode data")])
        + "\nAvailable action: \n"
        + rows([("scan", "scan disk and verify target metadata"),
                ("dump", "dump target metadata information to stdout"),
                ("backup", "backup target metadata to file (auto skip unreadable area)"),
                ("repair", "repair metadata if possible (DANGEROUS)"),
                ("reset", "reset or format metadata if possible (DANGEROUS)")])
        + "\nAvailable option: \n"
        + rows([("ino", "inode number, used by itable dump action. eg: -o ino=<ino>"),
                ("dst", "destination file path, used by backup action. eg: -o dst=/root/xxx.bak"),
                ("src", "source json file. used by super or extent repair action. eg: -o src=/root/super.json"),
                ("pid", "pid of existing zdm instance. used by itable repair action. eg: -o pid=12345"),
                ("nolock", "skip locking on zdm disk before the action (DANGEROUS). eg: -o nolock"),
                ("overwrite", "overwrite the destination file, used by backup action. eg: -o overwrite")])
        + "\nExample: \n"
        f" {name} -i pblk -p /dev/xxx/lv_zdm -t super -a scan -l zdmfix.log\n"
        f" {name} -i pblk -p /dev/xxx/lv_zdm -t itable -a dump -o nolock,ino=123 -l zdmfix.log\n"
        f" {name} -i pblk -p /dev/xxx/lv_zdm -t zmap -a backup -o dst=/root/zmap.bak -l zdmfix.log\n"
        f" {name} -i pblk -p /dev/xxx/lv_zdm -t data -a backup -o ino=123,dst=/root/data.bak -l zdmfix.log\n"
        "\nWarning: \n"
        " Repairing inode by A/B backup may cause metadata loss, use with caution!!!\n"
        " Repairing zmap by filling bitmaps with bit 1 may cause blocks leakage, use with caution!!!\n"
        " Always run \"backup\" first before \"repair\" action!!!\n"
    )


FULL = ["-i", "libaio", "-p", "/dev/null", "-t", "super", "-a", "scan"]


@pytest.mark.parametrize("args, parser_complains", [
    ([], False),
    (["-h"], False),
    (["-n"], False),
    (FULL + ["-h"], False),
    (["-help"], True),             # the long option wants a value
    (["--help"], True),
    (["--help=yes"], False),
    (["-x"], True),                # unknown option
    (["--frobnicate=1"], True),
    (["-i"], True),                # missing value
    (FULL[:6], False),             # no action
    (FULL[2:], False),             # no engine
    (FULL[:2] + FULL[4:], False),  # no path
    (FULL[:4] + FULL[6:], False),  # no target
])
def test_refusals_print_help_and_end_with_22(zdmfix, args, parser_complains):
    r = zdmfix(*args, log=None)
    assert r.rc == 22
    assert r.out == ""
    if parser_complains:
        first, rest = r.err.split("\n", 1)
        assert first.startswith(ZDMFIX) and rest == help_text(ZDMFIX)
    else:
        assert r.err == help_text(ZDMFIX)


@pytest.mark.parametrize("target, action, out", [
    ("SUPER", "scan", "Unsupported target: SUPER"),
    ("inode", "fix", "Unsupported target: inode"),  # only the target is reported
    ("super", "Scan", "Unsupported action: Scan"),
    ("super", "", "Unsupported action: "),
])
def test_unknown_target_or_action(zdmfix, workdir, target, action, out):
    log = workdir / "never.log"
    r = zdmfix("-i", "libaio", "-p", "/dev/null", "-t", target, "-a", action, log=log)
    assert (r.rc, r.out, r.err) == (22, out, "")
    assert not log.exists(), "nothing is logged before the names are known"


def test_long_options_with_one_or_two_dashes_and_prefixes(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image)
    r = zdmfix("--ioengine=libaio", "-path", image, "--targ", "super", "-act=scan", "-o", "nolock")
    assert r.rc == 0, r.err
    assert r.out.endswith("result:Good\n")


def test_last_of_a_repeated_option_counts(zdmfix, workdir):
    bad = workdir / "bad.img"
    good = workdir / "good.img"
    build_volume(bad, super_a="zero", super_b="zero", full=False)
    build_volume(good, full=False)
    r = zdmfix("-i", "libaio", "-p", bad, "-p", good, "-t", "super", "-a", "scan", "-o", "nolock")
    assert r.rc == 0


def test_start_line_is_logged(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    r = zdmfix("-i", "libaio", "-p", image, "-t", "super", "-a", "scan", "-o", "nolock")
    assert f"{ZDMFIX} start, target:super, action:scan, path:{image}, option:nolock" in r.log
    r = zdmfix("-i", "libaio", "-p", image, "-t", "super", "-a", "scan")
    assert f"{ZDMFIX} start, target:super, action:scan, path:{image}, option:(null)" in r.log


def test_default_log_file(zdmfix, workdir):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    # The folder is shared with other programs' tests, which may remove it while we run:
    # make sure it is there and try again when it vanished under us.
    for _ in range(5):
        DEFAULT_LOG.parent.mkdir(parents=True, exist_ok=True)
        before = DEFAULT_LOG.read_text() if DEFAULT_LOG.exists() else ""
        r = zdmfix("-i", "libaio", "-p", image, "-t", "super", "-a", "scan", "-o", "nolock", log=None)
        assert r.rc == 0
        after = DEFAULT_LOG.read_text() if DEFAULT_LOG.exists() else ""
        added = after[len(before):] if after.startswith(before) else after
        if f"path:{image}, option:nolock" in added:
            break
    assert f"path:{image}, option:nolock" in added
    assert "Scanned zdm superblock rep_A:OK, rep_B:OK, result:Good" in added


TARGETS = ["super", "itable", "zmap", "extent", "metadata", "data"]
ACTIONS = ["scan", "dump", "backup", "repair", "reset"]
SUPPORTED = {("super", "scan"), ("super", "dump"), ("super", "backup"), ("super", "repair"),
             ("itable", "scan"), ("itable", "dump"), ("itable", "backup"), ("itable", "repair"),
             ("itable", "reset"), ("zmap", "scan"), ("zmap", "backup"), ("zmap", "repair"),
             ("extent", "dump"), ("metadata", "scan"), ("metadata", "repair"), ("data", "backup")}


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("action", ACTIONS)
def test_task_table(zdmfix, workdir, target, action):
    image = workdir / "vol.img"
    build_volume(image)
    r = zdmfix("-i", "libaio", "-p", image, "-t", target, "-a", action,
               "-o", f"nolock,ino=99999,dst={workdir / 'out.bak'}")
    line = f"Unsupported combination of target({target}) and action({action})"
    if (target, action) in SUPPORTED:
        assert line not in r.out
    else:
        assert (r.rc, r.out) == (22, line + "\n")
        assert line in r.log


def test_engine_failure_comes_before_the_combination_check(zdmfix, workdir):
    r = zdmfix("-i", "libaio", "-p", workdir / "missing.img", "-t", "extent", "-a", "scan", "-o", "nolock")
    assert (r.rc, r.out) == (2, "")
    assert not (workdir / "missing.img").exists()
    r = zdmfix("-i", "nvme", "-p", workdir / "missing.img", "-t", "super", "-a", "scan", "-o", "nolock")
    assert (r.rc, r.out) == (22, "")
