"""A backup with "overwrite" over an older one: the new file is made beside it and renamed over
it only when complete and on stable storage, so the name holds either the old backup or the
whole new one (links at the destination: test_backup_links.py). Every backup is synced (the
file, then its folder) before the closing line; a sync or rename that fails is a failed backup,
and the older file stays as it was."""

import ctypes
import os
import signal
import stat
import subprocess

import pytest

from conftest import ZDMFIX, program_err
from image_state import image_state
from zdmimage import MIB, SUPER_A, SUPER_B, build_volume

OPEN = "Backuping zdm superblock ...... \n"
OLD = bytes(range(251)) * 9000  # an older backup: 2,259,000 bytes, larger than the new one


def expected_backup(vol):
    data = bytearray(MIB)
    for offset in (SUPER_A, SUPER_B):
        data[offset:offset + 4096] = vol.read(offset, 4096)
    return bytes(data)


def backup_argv(image, dst, overwrite=True):
    return [ZDMFIX, "-i", "libaio", "-p", image, "-t", "super", "-a", "backup", "-o",
            f"nolock,dst={dst}" + (",overwrite" if overwrite else "")]


# ---- what is at the destination before: it is replaced, and only the destination's name ----

def plant(workdir, kind, dst):
    """Puts an older `kind` at `dst`; returns the other names it made, with their bytes."""
    others = {}
    if kind == "larger file":
        dst.write_bytes(OLD)
    elif kind == "smaller file":
        dst.write_bytes(b"old")
    elif kind == "hard link":
        dst.write_bytes(OLD)
        os.link(dst, workdir / "other")
        others["other"] = OLD
    else:
        assert kind == "nothing"
    return others


@pytest.mark.parametrize("kind", ["nothing", "larger file", "smaller file", "hard link"])
def test_overwrite_puts_a_new_file_in_place(zdmfix, workdir, kind):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    before = image_state(image)
    dst = workdir / "super.bak"
    others = plant(workdir, kind, dst)
    r = zdmfix(*backup_argv(image, dst)[1:])
    assert (r.rc, r.out, r.err) == (0, OPEN + f"successfully backup to {dst}\n", "")
    st = os.lstat(dst)
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_nlink == 1
    assert dst.read_bytes() == expected_backup(vol)
    for name, data in others.items():
        assert (workdir / name).read_bytes() == data, f"{name} is never written through the destination"
    assert sorted(os.listdir(workdir)) == sorted(["vol.img", "super.bak", *others]), "no new copy is left beside"
    assert image_state(image) == before


# ---- a sync or a rename that fails, through a seccomp filter on the program ----------------

NR = {"fsync": 74, "rename": (82, 264, 316), "renameat2": 316,  # x86-64: rename, renameat, renameat2
      "link": (86, 265)}  # link, linkat
EPERM, EIO, EINVAL = 1, 5, 22


def failing(numbers, errno_, more=()):
    """A preexec_fn that makes the system calls `numbers` fail with `errno_` in the program, and
    those of each (numbers, errno) in `more` with theirs (a seccomp filter, kept across exec).
    Everything is built here, before the fork."""
    class Insn(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Insn))]

    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    allow = 0x7FFF0000
    rules = [(n, errno_) for n in numbers] + [(n, e) for ns, e in more for n in ns]
    insns = [(ld, 0, 0, 4), (jeq, 1, 0, 0xC000003E), (ret, 0, 0, allow), (ld, 0, 0, 0)]  # arch, then nr
    for n, e in rules:  # each: this call fails with its error number, else on to the next
        insns += [(jeq, 0, 1, n), (ret, 0, 0, 0x00050000 | e)]
    insns += [(ret, 0, 0, allow)]
    code = (Insn * len(insns))(*insns)
    prog = Prog(len(insns), code)
    libc = ctypes.CDLL(None, use_errno=True)

    def install():
        if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(prog), 0, 0) != 0:  # no new privs; filter
            os._exit(77)
    install.keep = (code, prog)
    return install


def run_failing(argv, call, errno_=EIO, more=()):
    numbers = NR[call] if isinstance(NR[call], tuple) else (NR[call],)
    env = {k: v for k, v in os.environ.items() if k != "ZDMFIX_TEST_FAULTS"}
    p = subprocess.run([str(a) for a in argv], capture_output=True, text=True, env=env,
                       preexec_fn=failing(numbers, errno_, more), timeout=120)
    if p.returncode == 77:
        pytest.skip("no seccomp filter can be installed here")
    err = program_err(p.stderr)
    return p.returncode, p.stdout, err


def test_the_filter_makes_the_call_fail(workdir):
    """The filter itself: without it the cases below would prove nothing."""
    probe = ["/usr/bin/python3", "-c", "import os, sys; os.fsync(sys.stdout.fileno())"]
    rc, _, err = run_failing(probe, "fsync")
    assert rc == 1 and "Input/output error" in err


@pytest.mark.parametrize("call, overwrite, line", [
    ("fsync", False, "sync backup file {} failed: Input/output error"),
    ("fsync", True, "sync backup file {} failed: Input/output error"),
    ("rename", True, "replace backup file {} failed: Input/output error"),
    ("rename", False, "rename backup file {} failed: Input/output error"),
])
def test_a_failed_sync_or_rename_fails_the_backup(workdir, call, overwrite, line):
    image = workdir / "vol.img"
    build_volume(image, full=False)
    before = image_state(image)
    dst = workdir / "super.bak"
    if overwrite:
        dst.write_bytes(OLD)
    rc, out, err = run_failing(backup_argv(image, dst, overwrite) + ["-l", workdir / "zdmfix.log"], call)
    assert (rc, out, err) == (5, OPEN + line.format(dst) + "\n", "")
    if overwrite:
        assert dst.read_bytes() == OLD and stat.S_ISREG(os.lstat(dst).st_mode)
        assert sorted(os.listdir(workdir)) == ["super.bak", "vol.img", "zdmfix.log"]
    else:
        assert sorted(os.listdir(workdir)) == ["vol.img", "zdmfix.log"], "the file this run made is removed"
    assert image_state(image) == before


# Where renameat2 refuses RENAME_NOREPLACE (EINVAL, as on NFS), a new backup gets its name by a
# second link to it, which is never put over a file that has come to stand there. Where hard
# links are refused too (EPERM, as on some network and object-store mounts), it is renamed there
# once nothing stands at the name.
@pytest.mark.parametrize("planted", [False, True], ids=["new name", "file made at the name meanwhile"])
@pytest.mark.parametrize("links", [True, False], ids=["hard links", "no hard links"])
def test_a_file_system_without_a_rename_that_never_replaces(workdir, planted, links):
    image = workdir / "vol.img"
    vol = build_volume(image, full=False)
    dst = workdir / "super.bak"
    argv = backup_argv(image, dst, overwrite=False) + ["-l", workdir / "zdmfix.log"]
    more = () if links else ((NR["link"], EPERM),)
    if planted:  # a file made at the name while the run copies: the run's stop point
        env = {k: v for k, v in os.environ.items() if k != "ZDMFIX_TEST_FAULTS"}
        env["ZDMFIX_TEST_STOP_AT"] = "2"  # the first write to the backup file
        p = subprocess.Popen(list(map(str, argv)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env, preexec_fn=failing((NR["renameat2"],), EINVAL, more))
        _, status = os.waitpid(p.pid, os.WUNTRACED)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 77:
            pytest.skip("no seccomp filter can be installed here")
        assert os.WIFSTOPPED(status)
        dst.write_bytes(OLD)
        os.kill(p.pid, signal.SIGCONT)
        out, _ = p.communicate(timeout=120)
        assert (p.returncode, out) == (5, OPEN + f"Target file {dst} already exists, abort\n")
        assert dst.read_bytes() == OLD
    else:
        rc, out, err = run_failing(argv, "renameat2", EINVAL, more)
        assert (rc, out, err) == (0, OPEN + f"successfully backup to {dst}\n", "")
        assert dst.read_bytes() == expected_backup(vol) and os.stat(dst).st_nlink == 1
    assert sorted(os.listdir(workdir)) == ["super.bak", "vol.img", "zdmfix.log"], "nothing left beside"


def test_the_filter_refuses_hard_links(workdir):
    """The second rule of the filter: without it the rows without hard links would prove nothing."""
    (workdir / "a").write_bytes(b"a")
    probe = ["/usr/bin/python3", "-c", f"import os; os.link('{workdir / 'a'}', '{workdir / 'b'}')"]
    rc, _, err = run_failing(probe, "renameat2", EINVAL, ((NR["link"], EPERM),))
    assert rc == 1 and "Operation not permitted" in err
