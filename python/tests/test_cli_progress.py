"""Progress from Python: the callback's reports, cancelling through it, exceptions and Ctrl-C
coming back out of the work, and the command stopping cleanly on Ctrl-C."""

import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vorin
from cli_support import env, leftovers, sift_rows


@pytest.fixture(scope="module")
def data():
    return sift_rows(0, 3000)


@pytest.fixture(autouse=True)
def no_callback_left():
    yield
    vorin.set_progress_callback(None)


def test_reports_follow_each_build_stage(data):
    seen = []
    vorin.set_progress_callback(lambda stage, done, total: seen.append((stage, done, total)))
    vorin.Index(data, algorithm="composite", branching=16, trees=3)
    stages = [s for i, (s, _, _) in enumerate(seen) if i == 0 or seen[i - 1][0] != s]
    assert stages == ["k-means tree build", "kd-tree build"]
    kmeans = [(d, t) for s, d, t in seen if s == "k-means tree build"]
    assert kmeans[0] == (0, 3000) and kmeans[-1] == (3000, 3000)
    assert [d for d, _ in kmeans] == sorted(d for d, _ in kmeans)
    assert [(d, t) for s, d, t in seen if s == "kd-tree build"] == [(0, 3), (1, 3), (2, 3),
                                                                      (3, 3)]


@pytest.mark.parametrize("answer", [None, True, 1, "yes"])
def test_anything_but_false_lets_the_work_go_on(data, answer):
    vorin.set_progress_callback(lambda *report: answer)
    assert len(vorin.Index(data[:500], algorithm="kmeans", branching=8)) == 500


@pytest.mark.parametrize(
    "build, stage",
    [
        (lambda d: vorin.Index(d, algorithm="kmeans", branching=8), "k-means tree build"),
        (lambda d: vorin.Index(d, algorithm="kdtree", trees=6), "kd-tree build"),
        (lambda d: vorin.cluster_centers(d, 50, branching=8), "k-means tree build"),
        (lambda d: vorin.Index(d, algorithm="auto", target_precision=0.8), "tuning candidates"),
    ],
)
def test_false_cancels_with_the_stage_named(data, build, stage):
    calls = []

    def stop_at_third(s, done, total):
        calls.append(s)
        return len(calls) < 3

    vorin.set_progress_callback(stop_at_third)
    with pytest.raises(vorin.Cancelled, match=f'in stage "{stage}"') as e:
        build(data)
    assert isinstance(e.value, vorin.Error)
    assert len(calls) == 3
    # Cancelling leaves the library as it was: the same build goes through afterwards.
    vorin.set_progress_callback(None)
    build(data[:1000])


def test_an_exception_from_the_callback_comes_out_of_the_build(data):
    class Mine(Exception):
        pass

    def fail(stage, done, total):
        if done > 0:
            raise Mine(f"stopped at {done}")

    vorin.set_progress_callback(fail)
    with pytest.raises(Mine, match="stopped at"):
        vorin.Index(data, algorithm="kmeans", branching=8)


def test_callbacks_belong_to_their_thread(data):
    mine, theirs = [], []
    vorin.set_progress_callback(lambda *r: mine.append(r))

    def other():
        vorin.Index(data[:800], algorithm="kdtree", trees=2)
        vorin.set_progress_callback(lambda *r: theirs.append(r))
        vorin.Index(data[:800], algorithm="kdtree", trees=2)
        vorin.set_progress_callback(None)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert mine == []
    assert [r[0] for r in theirs] == ["kd-tree build"] * 3
    vorin.Index(data[:800], algorithm="kdtree", trees=2)
    assert len(mine) == 3


def test_a_callback_that_is_not_callable_is_refused():
    with pytest.raises(TypeError, match="callable or None"):
        vorin.set_progress_callback(42)


def test_ctrl_c_reaches_a_build_through_the_callback(data):
    # SIGINT raised from inside a report stands for Ctrl-C arriving while the library works
    # without the GIL: the next report lets Python raise KeyboardInterrupt.
    def interrupt(stage, done, total):
        if done > 0:
            signal.raise_signal(signal.SIGINT)
        return True

    vorin.set_progress_callback(interrupt)
    with pytest.raises(KeyboardInterrupt):
        vorin.Index(data, algorithm="kmeans", branching=8)


def _start(args, cwd):
    return subprocess.Popen([sys.executable, "-m", "vorin", *map(str, args)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())


@pytest.mark.parametrize("command", ["build", "eval"])
def test_ctrl_c_stops_the_command_with_130_and_no_output(tmp_path, command):
    # The automatic choice over 10000 rows runs for many seconds.
    data = sift_rows(0, 10000)
    np.save(tmp_path / "data.npy", data)
    np.save(tmp_path / "q.npy", data[:20])
    before = sorted(p.name for p in tmp_path.iterdir())
    # Its first report means it has started.
    if command == "build":
        args = ["build", "data.npy", "-o", "index.vorin", "--algorithm", "auto"]
    else:
        args = ["eval", "data.npy", "q.npy", "--algorithm", "auto", "-o", "ev"]
    proc = _start(args, tmp_path)
    seen = []
    for line in proc.stderr:
        seen.append(line)
        if "tuning candidates" in line:
            break
    assert "tuning candidates" in seen[-1], "".join(seen)
    time.sleep(0.5)
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    assert time.monotonic() - start < 10
    assert proc.returncode == 130, err
    assert "Traceback" not in err
    assert err.strip().splitlines()[-1] == f"vorin {command}: interrupted; nothing written"
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert leftovers(tmp_path) == []


def _on_a_terminal(args, cwd):
    """Runs the command with standard error on a pseudo-terminal; returns (status, stderr)."""
    import os
    import pty

    leader, follower = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "vorin", *map(str, args)], cwd=cwd,
                            stdout=subprocess.DEVNULL, stderr=follower, env=env())
    os.close(follower)
    chunks = []
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the other side closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(leader)
    return proc.wait(timeout=60), b"".join(chunks).decode()


def _screen_lines(text):
    """What a terminal shows: each carriage return rewrites its line from the start."""
    shown = []
    for line in text.replace("\r\n", "\n").split("\n"):
        screen = ""
        for part in line.split("\r"):
            screen = part + screen[len(part):]
        shown.append(screen.rstrip())
    return [s for s in shown if s]


def test_on_a_terminal_the_bar_is_drawn_and_cleared(data, tmp_path):
    np.save(tmp_path / "d.npy", data)
    np.save(tmp_path / "q.npy", data[:300])
    status, err = _on_a_terminal(["groundtruth", "d.npy", "q.npy", "-k", 3, "-o", "g.npy"],
                                 tmp_path)
    assert status == 0, err
    # tqdm's bar was drawn: a stage name, a percentage and the bar's edge ...
    assert re.search(r"ground truth:\s+\d+%\|", err), err
    # ... and nothing of it stays on the screen, nor any plain progress line.
    assert _screen_lines(err) == []


@pytest.mark.parametrize("thread", [False, True], ids=["main thread", "other thread"])
def test_a_program_that_leaves_its_callback_set_exits(thread):
    # The callback outlives the interpreter in the library's and the thread's storage; dropping
    # it at exit must not wait for the GIL of a finalized interpreter.
    program = (
        "import threading, numpy as np, vorin\n"
        "def work():\n"
        "    vorin.set_progress_callback(lambda *r: None)\n"
        "    vorin.Index(np.ones((300, 4), np.float32) * np.arange(300)[:, None], 'kdtree', trees=2)\n"
        + ("t = threading.Thread(target=work); t.start(); t.join()\n" if thread else "work()\n")
        + "print('done')\n"
    )
    proc = subprocess.run([sys.executable, "-c", program], env=env(), capture_output=True,
                          text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "done\n", "")
