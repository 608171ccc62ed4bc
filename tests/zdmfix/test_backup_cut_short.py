"""A backup cut short never stands at its name.

Every backup is written beside its name ("<name>.incomplete.XXXXXX"), sized in full, and renamed
to its name only when complete and synced. A run ended by SIGTERM, SIGINT or SIGHUP removes that
file and ends by the signal; after SIGKILL only that file is left, beside the name. Without
"overwrite" the rename never replaces a file that has come to stand at the name meanwhile.

Each run here is stopped by the test build's stop point (ZDMFIX_TEST_STOP_AT) in the middle of
its copy, so what the test does next happens at a known point of the backup, whatever the speed
of the machine; the test build can stop it in its signal handler too (ZDMFIX_TEST_STOP_IN_HANDLER).

A backup lands only where its name still leads: when the destination's folder has moved away or
its file system was unmounted during the copy, the run removes its file and fails."""

import os
import re
import shlex
import signal
import subprocess

import pytest

from conftest import BACKUP_DIR, ZDMFIX, _SANITIZER_NOTE, private_mount_namespace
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


def start(image, options, log, ignored=(), wrap=(), env=None):
    """zdmfix backing up inode 7, stopped at its MIDDLE transfer. The ending signals have their
    default action in it, whatever this test runner was given, except those in `ignored`. `wrap`
    is put before the command line (a program that execs it), `env` added to its environment."""
    def dispositions():
        for sig in ENDING:
            signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
    full_env = {k: v for k, v in os.environ.items() if k != "ZDMFIX_TEST_FAULTS"}
    full_env["ZDMFIX_TEST_STOP_AT"] = str(MIDDLE)
    full_env.update(env or {})
    argv = [*wrap, ZDMFIX, "-i", "libaio", "-p", str(image), "-t", "data", "-a", "backup", "-o",
            f"nolock,ino=7{options}", "-l", str(log)]
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full_env,
                         preexec_fn=dispositions)
    return stopped(p)


def stopped(p):
    """`p` once it has stopped (at its stop point, or in its handler)."""
    _, status = os.waitpid(p.pid, os.WUNTRACED)  # no deadline needed: it stops, or it ends
    assert os.WIFSTOPPED(status), f"the run ended before its stop point: {status:#x}"
    return p


def finish(p, *signals):
    """Sends `signals` to the stopped run, lets it go on, and returns (status, out, err)."""
    for sig in signals:
        os.kill(p.pid, sig)
    os.kill(p.pid, signal.SIGCONT)
    out, err = p.communicate(timeout=120)
    err = "".join(line for line in err.splitlines(keepends=True) if _SANITIZER_NOTE not in line)
    return p.returncode, out, err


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


# The same signal twice: the second comes while the handler removes the file (the run is stopped
# in its handler, the second signal sent, and the run let go on). It waits until the file is gone.
@pytest.mark.parametrize("sig", ENDING, ids=lambda s: s.name)
def test_the_same_signal_twice_leaves_no_incomplete_backup(workdir, sig):
    image, _ = data_volume(workdir)
    out_dir = workdir / "out"
    out_dir.mkdir()
    p = start(image, f",dst={out_dir / 'data.bak'}", workdir / "zdmfix.log", env={"ZDMFIX_TEST_STOP_IN_HANDLER": "1"})
    os.kill(p.pid, sig)
    os.kill(p.pid, signal.SIGCONT)
    stopped(p)  # in the handler, the file not yet removed
    assert len(beside(out_dir, "data.bak")) == 1
    rc, out, err = finish(p, sig)
    assert (rc, out, err) == (-sig, OPEN, ""), "the run ends by the signal"
    assert os.listdir(out_dir) == []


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
