"""Running the vorin command as a user does, and small files for it to read."""

import os
import pathlib
import subprocess
import sys

import numpy as np

import vorin

SOURCE = pathlib.Path(os.environ.get("VORIN_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
SIFT = SOURCE / "data" / "sift10K.dat"


class Run:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def error_line(self):
        """The one line of error the command printed; fails on a traceback or several lines."""
        assert "Traceback" not in self.err, self.err
        lines = [l for l in self.err.splitlines() if l.strip()]
        assert len(lines) == 1, self.err
        return lines[0]

    def __repr__(self):
        return f"<exit {self.status}\nstdout:\n{self.out}\nstderr:\n{self.err}>"


def env(**extra):
    """This process's environment for a command run in another folder: PYTHONPATH entries made
    absolute, so that the package found is this one."""
    e = dict(os.environ)
    e.update(extra)
    if e.get("PYTHONPATH"):
        e["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(p) for p in e["PYTHONPATH"].split(os.pathsep) if p
        )
    return e


def run(*args, cwd=None, extra_env=None, timeout=300):
    """`python3 -m vorin ARGS` with standard error a pipe (so progress comes as plain lines)."""
    proc = subprocess.run(
        [sys.executable, "-m", "vorin", *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env(**(extra_env or {})),
    )
    return Run(proc)


def sift_rows(start, stop):
    """Rows of the bundled SIFT sample as float32 (integer values 0..255)."""
    return np.ascontiguousarray(vorin.read_matrix(SIFT)[start:stop])


def brute_force(data, queries, k):
    """Exact neighbours by numpy: squared distances in float64, ties to the lower row."""
    d = (
        (queries.astype(np.float64) ** 2).sum(1)[:, None]
        - 2 * queries.astype(np.float64) @ data.astype(np.float64).T
        + (data.astype(np.float64) ** 2).sum(1)[None, :]
    )
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def leftovers(folder):
    """Temporary files a command left behind."""
    return sorted(p.name for p in pathlib.Path(folder).iterdir() if ".part" in p.name)
