"""The device lock: a file named after the device path, locked for the whole run."""

import fcntl
import os
import subprocess
from pathlib import Path

import pytest

from conftest import LOCK_ROOT, ZDMFIX, lock_file_for
from zdmimage import build_volume


@pytest.fixture
def image(workdir):
    path = workdir / "vol.img"
    build_volume(path, full=False)
    yield path
    for p in {lock_file_for(path), lock_file_for(str(path).replace("/vol.img", "//vol.img"))}:
        if p.is_symlink() or p.exists():
            p.unlink()


def scan(zdmfix, path, *extra):
    return zdmfix("-i", "libaio", "-p", path, "-t", "super", "-a", "scan", *extra)


def test_lock_is_taken_and_released(zdmfix, image):
    r = scan(zdmfix, image)
    assert r.rc == 0
    lock = lock_file_for(image)
    assert lock.exists(), "the lock file stays in place"
    assert oct(lock.stat().st_mode & 0o777) == oct(0o644 & ~current_umask())
    with open(lock) as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)  # released: we can take it


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_second_holder_makes_the_run_fail(zdmfix, image):
    lock = lock_file_for(image)
    with open(lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = scan(zdmfix, image)
    assert (r.rc, r.out) == (11, "Failed to lock zdm disk\n")
    assert f"zdm lock {lock} failed, please stop the existing zdm instance first" in r.log
    assert "Scanning zdm superblock" not in r.log, "no task runs without the lock"
    assert lock.exists()


@pytest.mark.parametrize("option", ["nolock", "nolock=1", "ino=3,nolock"])
def test_nolock_skips_the_lock(zdmfix, image, option):
    lock = lock_file_for(image)
    r = scan(zdmfix, image, "-o", option)
    assert r.rc == 0
    assert f'skipped locking on {image} due to "nolock" option' in r.log
    assert not lock.exists(), "no lock file is created or opened"


def test_nolock_runs_beside_a_holder(zdmfix, image):
    lock = lock_file_for(image)
    with open(lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = scan(zdmfix, image, "-o", "nolock")
    assert r.rc == 0


def test_missing_lock_root(image, workdir):
    """The lock folder is hidden only from this run: in a mount namespace of its own, an empty
    file system covers the folder's parent. The folder the other tests lock in stays in place."""
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here (unshare -rm: {probe.stderr.strip()})")
    hide = LOCK_ROOT.parent
    log = workdir / "zdmfix.log"
    assert not any(hide in Path(p).parents for p in (ZDMFIX, image, log)), "the run needs these"
    argv = [ZDMFIX, "-i", "libaio", "-p", image, "-t", "super", "-a", "scan", "-l", log]
    env = {k: v for k, v in os.environ.items() if k != "ZDMFIX_TEST_FAULTS"}
    p = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs tmpfs "$0" && exec "$@"', hide, *argv],
                       capture_output=True, text=True, env=env, timeout=120)
    if p.returncode != 2 and p.stderr.startswith("mount"):
        pytest.skip(f"cannot mount tmpfs in a private namespace: {p.stderr.strip()}")
    assert (p.returncode, p.stdout) == (2, "Failed to lock zdm disk\n")
    assert f"zdm lock root path({LOCK_ROOT}) is not exist" in log.read_text()
    assert LOCK_ROOT.is_dir()


def test_lock_file_planted_as_a_link_is_not_followed(zdmfix, image, workdir):
    lock = lock_file_for(image)
    victim = workdir / "victim"
    lock.symlink_to(victim)
    r = scan(zdmfix, image)
    assert (r.rc, r.out) == (40, "Failed to lock zdm disk\n")
    assert f"zdm try open lockfile {lock} failed: Too many levels of symbolic links" in r.log
    assert not victim.exists()


def test_two_spellings_of_one_path_use_two_lock_files(zdmfix, image):
    other = str(image).replace("/vol.img", "//vol.img")
    lock = lock_file_for(image)
    with open(lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = scan(zdmfix, other)
    assert r.rc == 0
    assert lock_file_for(other).exists()
