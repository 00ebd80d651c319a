"""What a save replaces: the command and the package write through symbolic links, refuse what is
not a regular file before any work, and clear the temporaries of writers that died."""

import os
import re
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import vorin
from vorin import files

from cli_support import leftovers, run, sift_rows


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    d = tmp_path_factory.mktemp("data")
    rows = sift_rows(0, 300)
    np.save(d / "data.npy", rows)
    return d / "data.npy", rows


def _not_regular(folder, ext):
    """A pipe, a folder and a link to the pipe, each under a name a user might give as an
    output."""
    fifo = folder / f"pipe{ext}"
    os.mkfifo(fifo)
    sub = folder / f"sub{ext}"
    sub.mkdir()
    link = folder / f"to-pipe{ext}"
    link.symlink_to(fifo.name)
    return [fifo, sub, link]


@pytest.mark.parametrize("command", ["build", "cluster"])
def test_the_command_refuses_an_output_that_is_not_a_regular_file(data, tmp_path, command):
    path, _ = data
    ext = ".vorin" if command == "build" else ".npy"
    targets = _not_regular(tmp_path, ext)
    # /dev/null is safe to name only where this process could not replace it anyway.
    if os.geteuid() != 0:
        targets.append("/dev/null")
    for target in targets:
        if command == "build":
            r = run("-q", "build", path, "-o", target)
        else:
            r = run("-q", "cluster", path, "-n", 4, "-o", target)
        assert r.status == 2, r
        assert r.error_line() == f"vorin {command}: error: {target} is not a regular file"
    assert stat.S_ISFIFO(os.lstat(tmp_path / f"pipe{ext}").st_mode)
    assert (tmp_path / f"sub{ext}").is_dir()
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert leftovers(tmp_path) == []


def test_the_command_writes_through_a_symlink_and_keeps_the_link(data, tmp_path):
    path, rows = data
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "current.vorin").symlink_to("real/v1.vorin")
    r = run("-q", "build", path, "-o", tmp_path / "current.vorin", "--algorithm", "linear")
    assert r.status == 0, r
    assert (tmp_path / "current.vorin").is_symlink()
    index = vorin.load(str(real / "v1.vorin"))
    ids, _ = index.search(rows[:3], k=1)
    assert ids[:, 0].tolist() == [0, 1, 2]
    assert leftovers(tmp_path) == [] and leftovers(real) == []


def test_the_library_writes_through_a_symlink_and_refuses_a_pipe(data, tmp_path):
    _, rows = data
    index = vorin.Index(rows, algorithm="linear")
    target = tmp_path / "target.vorin"
    (tmp_path / "link.vorin").symlink_to(target)
    index.save(str(tmp_path / "link.vorin"))
    assert (tmp_path / "link.vorin").is_symlink() and target.is_file()
    fifo = tmp_path / "pipe.vorin"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match=re.escape(f"{fifo} is not a regular file")):
        index.save(str(fifo))
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_a_link_whose_text_names_no_place_is_refused_by_library_and_command(data, tmp_path):
    # A link into /proc/self/fd reads as "/memfd:name (deleted)": followed by its text, a save
    # once made that file in / and left the memory file empty.
    _, rows = data
    memory = os.memfd_create("vorin-save-target-test")
    try:
        link = tmp_path / "to-memory.vorin"
        link.symlink_to(f"/proc/self/fd/{memory}")
        named = os.path.realpath(link)
        message = re.escape(f"{link} leads to a file that cannot be replaced by name")
        with pytest.raises(OSError, match=message):
            vorin.Index(rows, algorithm="linear").save(str(link))
        with pytest.raises(files.FileFormatError, match=message):
            files.save_target(link)
        assert not os.path.lexists(named)
        assert os.fstat(memory).st_size == 0
        assert sorted(os.listdir(tmp_path)) == ["to-memory.vorin"]
    finally:
        os.close(memory)


def _ended_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_a_save_removes_the_temporaries_its_dead_writers_left(tmp_path):
    ended = _ended_pid()
    stale = tmp_path / f".out.npy.{ended}.abc_123.part.npy"
    fresh = tmp_path / f".out.npy.{ended}.def.part.npy"
    living = tmp_path / f".out.npy.{os.getppid()}.ghi.part.npy"
    other = tmp_path / f".other.npy.{ended}.abc.part.npy"
    for p in (stale, fresh, living, other):
        p.write_bytes(b"left behind")
    hour_ago = time.time() - 3600
    for p in (stale, living, other):
        os.utime(p, (hour_ago, hour_ago))
    files.write_vectors(tmp_path / "out.npy", np.zeros((2, 3), np.float32))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [fresh.name, living.name, other.name, "out.npy"])


def test_a_killed_save_leaves_a_temporary_the_next_save_removes(data, tmp_path):
    path, _ = data
    out = tmp_path / "c.npy"
    # A command stopped for good in the middle of its write, as by SIGKILL.
    code = (
        "import os, sys\n"
        "from vorin import files\n"
        "with files.replacing(sys.argv[1]) as tmp:\n"
        "    open(tmp, 'wb').write(b'half')\n"
        "    os._exit(9)\n"
    )
    subprocess.run([sys.executable, "-c", code, str(out)], check=False)
    left = leftovers(tmp_path)
    assert len(left) == 1 and left[0].startswith(".c.npy.")
    hour_ago = time.time() - 3600
    os.utime(tmp_path / left[0], (hour_ago, hour_ago))
    r = run("-q", "cluster", path, "-n", 4, "-o", out)
    assert r.status == 0, r
    assert leftovers(tmp_path) == []
