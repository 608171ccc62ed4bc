"""A backup lands where the kernel takes its path, in whatever mount namespace that is.

Root reaches the files of a container through /proc/PID/root and /proc/PID/cwd: such a link leads
to that process's root or working folder, which may lie in another mount namespace, where the
link's text names something else. The backup is made there, never at the place the same text
names here. A /proc link at the end of the path that leads to a file whose folder cannot be
reached is refused before the copy. Same-namespace /proc paths work as any other path, and a run
without /proc mounted (a rescue root, a minimal chroot) makes its backups all the same.

Run as root: mount namespaces are made with unshare."""

import os
import select
import shutil
import subprocess

import pytest

from conftest import private_mount_namespace
from test_backup_links import OLD, OPEN, backup, expected_backup, folder_state
from zdmimage import build_volume

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                                reason="mount namespaces need root and unshare")

HOST_OLD = b"the host's own file" * 1000


class Holder:
    """A process that stays until the test ends, started by `script` (a shell script that prints
    "ready" once set up). Its mounts, working folder and open files are what /proc shows of it."""

    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.p.stdout], [], [], 120)
        line = self.p.stdout.readline() if ready else ""
        if line != "ready\n":
            err = self.p.stderr.read() if self.p.poll() is not None else "no answer"
            self.stop()
            pytest.skip(f"no mount namespace can be made here: {err.strip()}")
        self.pid = self.p.pid

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=120)


@pytest.fixture
def holders():
    made = []

    def start(script, *args, namespace=True):
        prefix = ["unshare", "-m", "--propagation", "private"] if namespace else []
        h = Holder([*prefix, "sh", "-c", script + ' && echo ready && exec sleep 100000', "sh", *map(str, args)])
        made.append(h)
        return h

    yield start
    for h in made:
        h.stop()


@pytest.fixture
def scene(workdir, holders):
    """The volume; a folder `view` that, in the holder's own mount namespace, shows the folder
    `inside` (a private mount over it, not seen here); the holder works in it and holds
    view/held.bak open as its descriptor 3; `here` holds a file that a holder in this namespace
    has open as its descriptor 3."""
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    view, inside, here = workdir / "view", workdir / "inside", workdir / "here"
    for d in (view, inside, here):
        d.mkdir()
    (inside / "held.bak").write_bytes(OLD)
    (view / "held.bak").write_bytes(HOST_OLD)
    (here / "held.bak").write_bytes(OLD)
    other = holders('mount --bind "$1" "$2" && cd "$2" && exec 3<>held.bak', inside, view)
    own = holders('exec 3<>"$1"', here / "held.bak", namespace=False)
    return vol, image, view, inside, here, other, own


# Each case: the destination (from the scene), whether it is a new name, where the backup lands
# (a folder and a name), or the line it is refused with.
def case(name, scene, workdir):
    vol, image, view, inside, here, other, own = scene
    if name == "the root of another namespace":
        return f"/proc/{other.pid}/root{view}/x.bak", inside / "x.bak"
    if name == "the working folder of another namespace":
        return f"/proc/{other.pid}/cwd/x.bak", inside / "x.bak"
    if name == "a file held open in another namespace":
        return f"/proc/{other.pid}/fd/3", None
    if name == "a file held open in this namespace":
        return f"/proc/{own.pid}/fd/3", here / "held.bak"
    assert name == "its own working folder"
    return "/proc/self/cwd/x.bak", workdir / "x.bak"


CASES = ["the root of another namespace", "the working folder of another namespace",
         "a file held open in another namespace", "a file held open in this namespace", "its own working folder"]


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("name", CASES)
def test_a_path_through_proc_lands_where_the_kernel_leads(zdmfix, workdir, scene, name, overwrite):
    vol, image, view, inside, here, _, _ = scene
    dst, lands = case(name, scene, workdir)
    if overwrite and lands is not None and not lands.exists():
        lands.write_bytes(OLD)  # an older backup to replace
        if lands.parent == inside:
            (view / lands.name).write_bytes(HOST_OLD)  # and the host's file of the same name
    exists = lands is None or lands.exists()  # a held file always exists
    before = folder_state(workdir, view, inside, here)
    r = backup(zdmfix, image, dst, overwrite, cwd=workdir)
    rc, out, err = r.rc, r.out, r.err
    after = folder_state(workdir, view, inside, here)

    if exists and not overwrite:
        assert (rc, out, err) == (5, f"Target file {dst} already exists, abort\n", "")
    elif lands is None:
        assert (rc, out, err) == (
            5, f"Target file {dst} is a link of /proc to a file whose folder cannot be reached, abort\n", "")
    else:
        assert (rc, out, err) == (0, OPEN + f"successfully backup to {dst}\n", "")
        before[str(lands)] = ("file", expected_backup(vol), 0o600, 1)
        if lands.parent != workdir:  # the folder's names, as its parent's state shows them
            before[str(lands.parent)] = ("folder", sorted({*before[str(lands.parent)][1], lands.name}))
    assert after == before, "the backup where the kernel leads; the host's files as they were; nothing beside"


def test_a_folder_in_another_namespace_is_seen_through_its_view_only(scene):
    """The scene itself: without it the cases above would prove nothing."""
    _, _, view, inside, _, other, _ = scene
    assert os.path.samefile(f"/proc/{other.pid}/cwd", inside)
    assert os.path.samefile(f"/proc/{other.pid}/root{view}", inside)
    assert os.readlink(f"/proc/{other.pid}/cwd") == str(view), "its text names the host's folder"


@pytest.mark.skipif(os.environ.get("ZDMFIX_SANITIZED") == "1",
                    reason="the sanitizer runtime cannot start without /proc")
@pytest.mark.parametrize("overwrite", [False, True])
def test_a_run_without_proc_makes_its_backup(zdmfix, workdir, overwrite):
    without_proc = private_mount_namespace("mount -t tmpfs none /proc", "test ! -e /proc/self")
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    out_dir = workdir / "out"
    out_dir.mkdir()
    dst = out_dir / "super.bak"
    if overwrite:
        dst.write_bytes(OLD)
    r = backup(zdmfix, image, dst, overwrite, wrap=without_proc)
    assert (r.rc, r.out, r.err) == (0, OPEN + f"successfully backup to {dst}\n", "")
    st = os.stat(dst)
    assert dst.read_bytes() == expected_backup(vol) and st.st_nlink == 1 and st.st_mode & 0o777 == 0o600
    assert os.listdir(out_dir) == ["super.bak"], "nothing left beside"
