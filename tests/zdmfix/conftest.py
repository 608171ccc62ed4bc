"""Shared helpers for zdmfix's end-to-end tables: the program, scratch images, runs."""

import hashlib
import json
import os
import shutil
import subprocess
import uuid
from dataclasses import dataclass
from pathlib import Path

import pytest

ZDMFIX = os.environ["ZDMFIX"]
LOCK_ROOT = Path(os.environ["ZDMFIX_LOCK_ROOT"])
DEFAULT_LOG = Path(os.environ["ZDMFIX_DEFAULT_LOG"])
SCRATCH = Path(os.environ["TEST_SCRATCH"])
BACKUP_DIR = Path(os.environ["ZDMFIX_BACKUP_DIR"])
# Where the test build installed the stand-in for the service's debug tool (absent otherwise).
DBG_STUB = os.environ.get("ZDMFIX_DBG_STUB")

# The sanitizer runtime announces once per run that it watches our coroutine switches.
_SANITIZER_NOTE = "ASan doesn't fully support makecontext/swapcontext"


def program_err(text):
    """What the program wrote on standard error, without the sanitizer runtime's note."""
    return "".join(line for line in text.splitlines(keepends=True) if _SANITIZER_NOTE not in line)


@dataclass
class Run:
    rc: int
    out: str
    err: str
    log: str


def lock_file_for(device_path):
    """The lock file that guards a device path: MD5 of the text as given, in UUID form."""
    digest = hashlib.md5(str(device_path).encode()).digest()
    return LOCK_ROOT / f"zdm_{uuid.UUID(bytes=digest)}.lock"


@pytest.fixture
def workdir(tmp_path_factory, request):
    """A fresh folder on the scratch file system (direct I/O works there)."""
    base = SCRATCH / "zdmfix_e2e"
    base.mkdir(parents=True, exist_ok=True)
    d = Path(tmp_path_factory.mktemp("w", numbered=True))
    target = base / f"{request.node.name[:60].replace('/', '_')}_{os.getpid()}_{d.name}"
    target.mkdir()
    yield target
    for p in sorted(target.rglob("*"), reverse=True):
        if p.is_symlink() or not p.is_dir():  # FIFOs too
            p.unlink()
        elif p.is_dir():
            p.rmdir()
    target.rmdir()


@pytest.fixture
def zdmfix(workdir):
    """Runs the program; the log goes to a file in the work folder unless `log=None`."""
    log_path = workdir / "zdmfix.log"

    def run(*args, log=log_path, env=None, stdin=subprocess.DEVNULL, wrap=(), cwd=None):
        """`wrap` goes before the command line (a program that execs it); `cwd`: the folder it runs in."""
        argv = [*wrap, ZDMFIX, *map(str, args)]
        if log is not None:
            argv += ["-l", str(log)]
        full_env = dict(os.environ)
        full_env.pop("ZDMFIX_TEST_FAULTS", None)
        full_env.update(env or {})
        p = subprocess.run(argv, capture_output=True, text=True, env=full_env, stdin=stdin, timeout=120, cwd=cwd)
        err = program_err(p.stderr)
        log_text = Path(log).read_text() if log is not None and Path(log).exists() else ""
        if log is not None and Path(log).exists():
            Path(log).unlink()
        return Run(p.returncode, p.stdout, err, log_text)

    return run


class DebugTool:
    """The stand-in debug tool's folder for one test: answers to prepare, calls it received."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()

    @property
    def env(self):
        return {"ZDM_DBG_STUB_DIR": str(self.folder)}

    def answer(self, name, text):
        (self.folder / name).write_text(text)

    def misbehave(self, how):
        self.answer("misbehave", how)

    def calls(self):
        path = self.folder / "calls.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


@pytest.fixture
def dbg(workdir):
    if not DBG_STUB:
        pytest.skip("no stand-in debug tool in this build")
    return DebugTool(workdir / "dbg")


def private_mount_namespace(*setup):
    """A prefix that runs a command in a mount namespace of its own, once each of `setup` (a shell
    command line, such as "mount -t tmpfs none /proc") has succeeded there. The test is skipped,
    saying why, where this machine cannot make such a namespace."""
    script = " && ".join([*setup, 'exec "$@"'])
    prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"]
    probe = subprocess.run([*prefix, "true"], capture_output=True, text=True, timeout=120) \
        if os.geteuid() == 0 and shutil.which("unshare") else None
    if probe is None or probe.returncode != 0:
        pytest.skip("no mount namespace can be made here: "
                    + (probe.stderr.strip() if probe is not None else "it needs root and unshare"))
    return prefix
