"""A backup never follows a link that another user planted in a shared folder.

A link that stands in a sticky folder writable by others is followed only when it belongs to the
user running the program or to the folder's owner, whatever the machine's fs.protected_symlinks
says: at the end of the destination, among its folders, and in whatever a link leads to. Any
other such link is refused, with or without "overwrite", by a line that names the destination and
the link; nothing is made and nothing changes. Links anywhere else are followed as ever.

Run as root: a link is given to another user with lchown."""

import os
import signal
import subprocess

import pytest

from test_backup_links import OLD, OPEN, backup, expected_backup, folder_state
from conftest import ZDMFIX
from zdmimage import build_volume

OTHER, THIRD = 61234, 61235  # users who own nothing else on the machine

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another user needs root")


def refused(dst, link):
    return (f"Target file {dst} goes through the link {link} in a shared folder, owned by neither this user "
            f"nor the folder's owner, abort\n")


@pytest.fixture
def scene(workdir):
    """The volume; a root-only folder holding a root-only file (what a planted link aims at);
    and the shared folder, sticky and writable by all, as /tmp is."""
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    private = workdir / "private"
    private.mkdir(mode=0o700)
    secret = private / "secret"
    secret.write_bytes(OLD)
    os.chmod(secret, 0o600)
    shared = workdir / "shared"
    shared.mkdir()
    return vol, image, private, secret, shared


def own(path, uid):
    os.lchown(path, uid, -1)


# How the shared folder is set and who owns the link in it; whether the link is followed.
FOLDERS = {
    "another user's link, sticky folder": (0o1777, 0, OTHER, False),
    "another user's link, folder of a third user": (0o1777, THIRD, OTHER, False),
    "the runner's own link": (0o1777, 0, 0, True),
    "the folder owner's link": (0o1777, OTHER, OTHER, True),
    "another user's link, folder not sticky": (0o777, 0, OTHER, True),
    "another user's link, sticky folder not writable by others": (0o1775, 0, OTHER, True),
}


def plant(workdir, private, secret, shared, where):
    """The links of `where`; returns (destination, the link in the shared folder, what the
    backup replaces or makes when the link is followed)."""
    if where == "at the end":
        link = shared / "x.bak"
        link.symlink_to(secret)
        return link, link, secret
    if where == "a folder on the way":
        link = shared / "d"
        link.symlink_to(private)
        return link / "new.bak", link, private / "new.bak"
    assert where == "in what a link leads to"
    link = shared / "hop"
    link.symlink_to(secret)
    dst = workdir / "x.bak"  # the runner's own link, in a folder that is not shared
    dst.symlink_to(link)
    return dst, link, secret


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("where", ["at the end", "a folder on the way", "in what a link leads to"])
@pytest.mark.parametrize("folder", FOLDERS)
def test_a_link_in_a_shared_folder_is_followed_only_for_its_owners(zdmfix, workdir, scene, folder, where, overwrite):
    vol, image, private, secret, shared = scene
    mode, folder_owner, link_owner, followed = FOLDERS[folder]
    dst, link, lands = plant(workdir, private, secret, shared, where)
    own(link, link_owner)
    os.chown(shared, folder_owner, -1)
    os.chmod(shared, mode)
    before = folder_state(workdir, private, shared)

    r = backup(zdmfix, image, dst, overwrite)
    after = folder_state(workdir, private, shared)
    if not followed:
        assert (r.rc, r.out, r.err) == (5, refused(dst, os.path.realpath(shared) + "/" + link.name), "")
    elif where != "a folder on the way" and not overwrite:
        assert (r.rc, r.out, r.err) == (5, f"Target file {dst} already exists, abort\n", "")
    else:
        assert (r.rc, r.out, r.err) == (0, OPEN + f"successfully backup to {dst}\n", "")
        before[str(lands)] = ("file", expected_backup(vol), 0o600, 1)
        before[str(private)] = ("folder", sorted(os.listdir(private)))
    assert after == before, "every link as it was, nothing else made or changed"
    assert os.lstat(link).st_uid == link_owner


def test_a_folder_swapped_for_a_link_during_the_copy_leads_nowhere(workdir, scene):
    """The folder a backup lands in is held from the start: another user who swaps it for a
    link to a root-only folder while the run copies cannot lead the file there. The name no
    longer leads to the folder that holds the file either: the backup fails and leaves nothing."""
    vol, image, private, _, shared = scene
    os.chmod(shared, 0o1777)
    folder = shared / "d"
    folder.mkdir()
    os.chown(folder, OTHER, -1)
    dst = folder / "new.bak"
    env = {k: v for k, v in os.environ.items() if k != "ZDMFIX_TEST_FAULTS"}
    env["ZDMFIX_TEST_STOP_AT"] = "2"  # the first write to the backup file
    argv = [ZDMFIX, "-i", "libaio", "-p", image, "-t", "super", "-a", "backup", "-o", f"nolock,dst={dst}",
            "-l", workdir / "zdmfix.log"]
    p = subprocess.Popen(list(map(str, argv)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    _, status = os.waitpid(p.pid, os.WUNTRACED)  # no deadline needed: it stops, or it ends
    assert os.WIFSTOPPED(status), f"the run ended before its stop point: {status:#x}"
    moved = shared / "d.moved"
    folder.rename(moved)
    folder.symlink_to(private)
    own(folder, OTHER)
    os.kill(p.pid, signal.SIGCONT)
    out, _ = p.communicate(timeout=120)
    assert (p.returncode, out) == (5, OPEN + f"The folder of target file {dst} changed during the backup, abort\n")
    assert os.listdir(private) == ["secret"], "nothing made in the folder the link leads to"
    assert os.listdir(moved) == [], "nothing left in the folder the run held"
