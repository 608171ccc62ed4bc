"""A backup cut short never stands at its name.

Every backup is written beside its name ("<name>.incomplete.XXXXXX"), sized in full, and renamed
to its name only when complete and synced. A run ended by SIGTERM, SIGINT or SIGHUP removes that
file and ends by the signal; after SIGKILL only that file is left, beside the name. Without
"overwrite" the rename never replaces a file that has come to stand at the name meanwhile.

Most runs here are stopped by the test build's stop point (ZDMFIX_TEST_STOP_AT) in the middle of
their copy, so what the test does next happens at a known point of the backup, whatever the speed
of the machine.

The same signal sent twice at once (as `timeout` sends it, to the run and then to its group, or
as a supervisor that signals the run and its group) is a race, not a point: those runs are not
stopped, but signalled while they copy, and each scene is repeated until a handler that gives
the default action back as it is entered would have lost it.

A backup lands only where its name still leads: when the destination's folder has moved away or
its file system was unmounted during the copy, the run removes its file and fails."""

import os
import re
import shlex
import signal
import subprocess
import time

import pytest

from conftest import BACKUP_DIR, ZDMFIX, private_mount_namespace, program_err
from data_kit import ALL, GFID, data_block
from image_state import image_state
from zdmimage import BLKMAP_MAPPED, I_NORMAL, MIB, Inode, Superblock, build_volume, extent_entry, extent_page

BLOCKS = 16  # the file's size in MiB
FIRST = 5    # its first data block
OPEN = f"Backuping inode {GFID}(7) ...... \n"
OLD = bytes(range(251)) * 9000  # an older backup in the way
MIDDLE = 24  # a transfer in the middle of the copy: about half of the file's blocks are copied
ENDING = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)


def data_volume(workdir):
    """A volume whose inode 7 holds a file of BLOCKS MiB; returns (image, the file's bytes)."""
    image = workdir / "vol.img"
    vol = build_volume(image, sb=Superblock(s_blocks_count=FIRST + BLOCKS))
    data = b"".join(data_block(FIRST + i) for i in range(BLOCKS))
    vol.write(FIRST * MIB, data)
    vol.write(4 * MIB, extent_page() * 128)
    vol.put_extent_page(4, 0, extent_page({i: extent_entry(BLKMAP_MAPPED, FIRST + i, ALL) for i in range(BLOCKS)}))
    vol.put_inode(Inode(i_no=7, i_state=I_NORMAL, i_uuid=GFID.bytes, i_size=BLOCKS * MIB, i_extents=[4] + [0] * 15))
    return image, data


def dispositions(ignored=()):
    """Gives a run the ending signals at their default actions, whatever this test runner was
    given (a background job of a script starts with SIGINT ignored), except those in `ignored`."""
    def set_them():
        for sig in ENDING:
            signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
    return set_them


def start(image, options, log, ignored=(), wrap=()):
    """zdmfix backing up inode 7, stopped at its MIDDLE transfer, with the ending signals at their
    default actions except those in `ignored`. `wrap` is put before the command line (a program
    that execs it)."""
    full_env = {k: v for k, v in os.environ.items() if k != "ZDMFIX_TEST_FAULTS"}
    full_env["ZDMFIX_TEST_STOP_AT"] = str(MIDDLE)
    argv = [*wrap, ZDMFIX, "-i", "libaio", "-p", str(image), "-t", "data", "-a", "backup", "-o",
            f"nolock,ino=7{options}", "-l", str(log)]
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full_env,
                         preexec_fn=dispositions(ignored))
    return stopped(p)


def stopped(p):
    """`p` once it has stopped at its stop point."""
    _, status = os.waitpid(p.pid, os.WUNTRACED)  # no deadline needed: it stops, or it ends
    assert os.WIFSTOPPED(status), f"the run ended before its stop point: {status:#x}"
    return p


def finish(p, *signals):
    """Sends `signals` to the stopped run, lets it go on, and returns (status, out, err)."""
    for sig in signals:
        os.kill(p.pid, sig)
    os.kill(p.pid, signal.SIGCONT)
    return ended(p)


def ended(p):
    """(status, out, err) of `p` once it has ended."""
    out, err = p.communicate(timeout=120)
    return p.returncode, out, program_err(err)


def beside(folder, name):
    """The files being written beside `name` in `folder`."""
    return sorted(n for n in os.listdir(folder) if re.fullmatch(re.escape(name) + r"\.incomplete\.\w{6}", n))


@pytest.mark.parametrize("older", [False, True], ids=["new name", "older backup"])
@pytest.mark.parametrize("sig", [*ENDING, signal.SIGKILL], ids=lambda s: s.name)
def test_a_run_ended_by_a_signal_leaves_no_incomplete_backup_at_its_name(workdir, sig, older):
    image, _ = data_volume(workdir)
    before = image_state(image)
    out_dir = workdir / "out"
    out_dir.mkdir()
    dst = out_dir / "data.bak"
    if older:
        dst.write_bytes(OLD)
    p = start(image, f",dst={dst}" + (",overwrite" if older else ""), workdir / "zdmfix.log")

    # In the middle of the copy: the new file stands beside the name, sized in full.
    (part,) = beside(out_dir, "data.bak")
    assert os.stat(out_dir / part).st_size == BLOCKS * MIB
    assert sorted(os.listdir(out_dir)) == sorted([part] + (["data.bak"] if older else []))
    if older:
        assert dst.read_bytes() == OLD

    rc, out, err = finish(p, sig)
    assert rc == -sig, "the run ends by the signal, a failure"
    assert "successfully" not in out and "skipped" not in out and err == ""
    left = [part] if sig == signal.SIGKILL else []
    assert sorted(os.listdir(out_dir)) == sorted(left + (["data.bak"] if older else []))
    if older:
        assert dst.read_bytes() == OLD, "the older backup as it was"
    assert image_state(image) == before


def test_a_signal_the_run_was_started_ignoring_does_not_end_it(workdir):
    """Under nohup, SIGHUP is ignored: the backup goes on and is complete."""
    image, data = data_volume(workdir)
    dst = workdir / "data.bak"
    p = start(image, f",dst={dst}", workdir / "zdmfix.log", ignored=(signal.SIGHUP,))
    rc, out, _ = finish(p, signal.SIGHUP)
    assert (rc, out) == (0, OPEN + f"successfully backup to {dst}\n")
    assert dst.read_bytes() == data
    assert beside(workdir, "data.bak") == []


def test_a_backup_to_the_default_folder_is_made_beside_its_name_too(workdir):
    image, data = data_volume(workdir)
    device = str(image).replace("/", "_")

    def ours():
        return sorted(n for n in os.listdir(BACKUP_DIR) if n.startswith(f"zdm_{device}_data_0_"))

    p = start(image, "", workdir / "zdmfix.log")
    (part,) = ours()
    assert re.fullmatch(r"zdm_.+_data_0_\d{4}(-\d\d){5}\.bak\.incomplete\.\w{6}", part)
    rc, out, _ = finish(p, signal.SIGTERM)
    assert (rc, out, ours()) == (-signal.SIGTERM, OPEN, [])

    p = start(image, "", workdir / "zdmfix.log")
    rc, out, _ = finish(p)
    (name,) = ours()
    try:
        assert (rc, out) == (0, OPEN + f"successfully backup to {BACKUP_DIR / name}\n")
        assert name.endswith(".bak") and (BACKUP_DIR / name).read_bytes() == data
    finally:
        os.unlink(BACKUP_DIR / name)


# Something put at the name while the run copies. Without "overwrite" it is never replaced: the
# run says so, removes its own file and fails. With "overwrite", a file there is replaced.
@pytest.mark.parametrize("planted, overwrite", [
    ("file", False), ("link to nothing", False), ("link to a file", False), ("file", True),
])
def test_something_put_at_the_name_during_the_run(workdir, planted, overwrite):
    image, data = data_volume(workdir)
    before = image_state(image)
    dst = workdir / "data.bak"
    p = start(image, f",dst={dst}" + (",overwrite" if overwrite else ""), workdir / "zdmfix.log")
    if planted == "file":
        dst.write_bytes(OLD)
    elif planted == "link to nothing":
        dst.symlink_to(workdir / "nowhere")
    else:
        (workdir / "victim").write_bytes(OLD)
        dst.symlink_to(workdir / "victim")
    rc, out, err = finish(p)
    if overwrite:
        assert (rc, out, err) == (0, OPEN + f"successfully backup to {dst}\n", "")
        assert not dst.is_symlink() and dst.read_bytes() == data
    else:
        assert (rc, out, err) == (5, OPEN + f"Target file {dst} already exists, abort\n", "")
        if planted == "file":
            assert dst.read_bytes() == OLD
        else:
            assert dst.is_symlink()
            assert not (workdir / "nowhere").exists()
    if planted == "link to a file":
        assert (workdir / "victim").read_bytes() == OLD
    assert beside(workdir, "data.bak") == [], "the run's own file is gone"
    assert image_state(image) == before


# A backup whose copy lasts long (64 MiB of holes in the inode table, written to a file on disk):
# every run below is ended long before its copy is.
LONG_BLOCKS = 64
LONG_NAME = "itable.bak"
# How often each scene is played. A handler that gives the default action back as it is entered
# lets the second signal end the run before it has removed its file in about one run in ten
# under `timeout`, and one in four with two kills from a shell; these counts make such a build
# fail each row.
TIMEOUT_RUNS = 100
KILL_RUNS = 50


def long_backup_volume(workdir):
    """A volume whose inode table is LONG_BLOCKS MiB of holes."""
    image = workdir / "long.img"
    build_volume(image, full=False, sb=Superblock(
        s_blocks_count=LONG_BLOCKS + 4, s_inode_blocks=LONG_BLOCKS, s_first_bitmap_block=LONG_BLOCKS + 1,
        s_first_data_block=LONG_BLOCKS + 2, s_inode_max_count=LONG_BLOCKS * 128,
        s_inode_active_group=LONG_BLOCKS, s_inode_max_group=LONG_BLOCKS))
    return image


def run_while_copying(argv, out_dir, **popen):
    """Starts `argv` (a zdmfix backup to LONG_NAME in `out_dir`, perhaps wrapped) with the ending
    signals at their default actions, and returns it once its file is being written."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZDMFIX_TEST_")}
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                         preexec_fn=dispositions(), **popen)
    deadline = time.monotonic() + 120
    while True:
        part = beside(out_dir, LONG_NAME)
        try:
            if part and os.stat(out_dir / part[0]).st_blocks > 0:
                return p
        except FileNotFoundError:
            pass
        assert p.poll() is None, f"the run ended before its copy: {p.communicate()}"
        assert time.monotonic() < deadline, "no copy under way after 120 s"
        time.sleep(0.001)


def long_backup(image, out_dir, overwrite, log):
    """The command line of a backup of the inode table of `image` to LONG_NAME in `out_dir`."""
    return [ZDMFIX, "-i", "libaio", "-p", str(image), "-t", "itable", "-a", "backup", "-o",
            f"nolock,dst={out_dir / LONG_NAME}" + (",overwrite" if overwrite else ""), "-l", str(log)]


def assert_nothing_left(out_dir, overwrite, run):
    """After `run` of a scene: nothing of the backup in `out_dir`, an older one as it was."""
    if overwrite:
        assert os.listdir(out_dir) == [LONG_NAME], f"run {run}: nothing beside the older backup"
        assert (out_dir / LONG_NAME).read_bytes() == OLD, f"run {run}: the older backup as it was"
    else:
        assert os.listdir(out_dir) == [], f"run {run}: nothing left of the backup"


# Under `timeout`, whose time runs out while the run copies: it sends its signal to the run and
# then to its process group, of which the run is one. `timeout` acts on SIGALRM as on the end of
# its time, so the test ends it at a point where the copy is under way.
@pytest.mark.parametrize("overwrite", [False, True], ids=["new name", "overwrite"])
def test_a_backup_ended_by_timeout_leaves_nothing_of_itself(workdir, overwrite):
    image = long_backup_volume(workdir)
    before = image_state(image)
    out_dir = workdir / "out"
    out_dir.mkdir()
    if overwrite:
        (out_dir / LONG_NAME).write_bytes(OLD)
    argv = ["timeout", "600", *long_backup(image, out_dir, overwrite, workdir / "zdmfix.log")]
    for run in range(TIMEOUT_RUNS):
        p = run_while_copying(argv, out_dir)
        os.kill(p.pid, signal.SIGALRM)
        rc, out, err = ended(p)
        assert (rc, out, err) == (124, "Backuping zdm itable ...... \n", ""), f"run {run}"
        assert_nothing_left(out_dir, overwrite, run)
    assert image_state(image) == before


# The same signal twice from one shell, as fast as it sends them: to the run, or to its process
# group.
@pytest.mark.parametrize("to", ["pid", "group"])
@pytest.mark.parametrize("sig", ENDING, ids=lambda s: s.name)
def test_the_same_signal_twice_at_once_leaves_nothing_of_the_backup(workdir, sig, to):
    image = long_backup_volume(workdir)
    before = image_state(image)
    out_dir = workdir / "out"
    out_dir.mkdir()
    argv = long_backup(image, out_dir, False, workdir / "zdmfix.log")
    name = sig.name[3:]
    for run in range(KILL_RUNS):
        p = run_while_copying(argv, out_dir, process_group=0)
        target = str(p.pid) if to == "pid" else f"-- -{p.pid}"
        kill = subprocess.run(["sh", "-c", f"kill -s {name} {target}; kill -s {name} {target}"],
                              capture_output=True, text=True, timeout=120)
        assert kill.returncode == 0, kill.stderr
        rc, out, err = ended(p)
        assert (rc, out, err) == (-sig, "Backuping zdm itable ...... \n", ""), f"run {run}"
        assert_nothing_left(out_dir, False, run)
    assert image_state(image) == before


# The destination's folder no longer where its name leads when the copy ends: unmounted (lazily,
# as a busy file system is), or moved away. The run removes its file and fails; an older backup
# where the name leads now, or in the folder moved away, is left as it was.
@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("how", ["unmounted", "moved away"])
def test_a_folder_that_changed_during_the_copy_gets_no_backup(workdir, how, overwrite):
    image, _ = data_volume(workdir)
    before = image_state(image)
    folder, mounted = workdir / "out", workdir / "mounted"
    folder.mkdir()
    mounted.mkdir()
    # The run's folder: in the run's own mount namespace, `mounted` is bound over it (a bind mount
    # takes direct I/O wherever its source does).
    wrap = private_mount_namespace(f"mount --bind {shlex.quote(str(mounted))} {shlex.quote(str(folder))}") \
        if how == "unmounted" else ()
    held = mounted if how == "unmounted" else folder  # where the run's file is made
    if overwrite:
        for d in (folder, mounted):
            (d / "data.bak").write_bytes(OLD)
    dst = folder / "data.bak"
    p = start(image, f",dst={dst}" + (",overwrite" if overwrite else ""), workdir / "zdmfix.log",
              wrap=wrap)
    assert len(beside(held, "data.bak")) == 1, "the run writes into the folder it holds"
    if how == "unmounted":
        u = subprocess.run(["nsenter", "-t", str(p.pid), "-m", "umount", "-l", str(folder)], capture_output=True,
                           text=True, timeout=120)
        assert u.returncode == 0, u.stderr
    else:
        folder.rename(workdir / "moved")
        held = workdir / "moved"
    rc, out, err = finish(p)
    assert (rc, out, err) == (5, OPEN + f"The folder of target file {dst} changed during the backup, abort\n", "")
    for d in {folder, mounted, held}:
        if d.exists():
            assert os.listdir(d) == (["data.bak"] if overwrite else []), f"{d}: nothing left beside"
            if overwrite:
                assert (d / "data.bak").read_bytes() == OLD
    assert image_state(image) == before
