import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

import pytest

TCFIX = os.environ.get("TCFIX", "tcfix")


@dataclass
class Result:
    rc: int
    out: str
    err: str
    log: str


@pytest.fixture
def workdir():
    """A fresh folder on a file system with direct I/O, removed afterwards."""
    base = os.environ.get("TEST_SCRATCH") or None
    if base:
        os.makedirs(base, exist_ok=True)
    d = tempfile.mkdtemp(prefix="tcfix-", dir=base)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def run(workdir):
    """Runs tcfix with the given arguments and a log file in workdir (unless log=None).

    Output is read as latin-1 so any stored byte survives the comparison."""
    counter = [0]

    def _run(*args, log="auto", stdout=None):
        counter[0] += 1
        argv = [TCFIX]
        log_path = None
        if log == "auto":
            log_path = os.path.join(workdir, "tcfix-%d.log" % counter[0])
            argv += ["-l", log_path]
        elif log is not None:
            log_path = log
        argv += [str(a) for a in args]
        p = subprocess.run(argv, stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        log_text = ""
        if log_path and os.path.exists(log_path):
            with open(log_path, "rb") as f:
                log_text = f.read().decode("latin-1")
        out = p.stdout.decode("latin-1") if p.stdout is not None else ""
        return Result(p.returncode, out, p.stderr.decode("latin-1"), log_text)

    return _run
