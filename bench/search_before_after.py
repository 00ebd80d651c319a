#!/usr/bin/env python3
"""Times one index file's searches under two builds of the Python module, in turns, on one core,
and checks that both return the same ids: the evidence that a refactor of a search path kept its
answers and its speed.

    python3 bench/search_before_after.py BEFORE_PYTHONPATH AFTER_PYTHONPATH \\
        [--kind graph] [--checks 32,128] [--rounds 6] [--core 3] [--keep DIR]
        [--data ../shared/data/sift200k]

Each PYTHONPATH is a build's `python/` folder (e.g. `build/python`). The index is built once over
`base.u8` of `--data` with the BEFORE module (one seed, four build threads) and saved;
then every round runs BEFORE and AFTER one after the other, each in a fresh process pinned with
`taskset` to the same core, searching the 2,000 queries with one thread (the best of ten passes,
in process CPU time, so that time spent descheduled on a busy machine does not count). The table
gives each side's median over the rounds, the median of the rounds' AFTER / BEFORE and their
range (the noise of the machine).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data",
                    "sift200k")

# Run in the child process: argv = data folder, index file, out folder, label, checks...
CHILD = r"""
import sys, time
import numpy as np
import vorin
data, path, out, label = sys.argv[1:5]
budgets = [int(c) for c in sys.argv[5:]]
base = np.fromfile(f"{data}/base.u8", np.uint8).reshape(-1, 128)
queries = np.fromfile(f"{data}/query.u8", np.uint8).reshape(-1, 128)
truth = np.fromfile(f"{data}/groundtruth.i32", np.int32).reshape(-1, 100)[:, :10]
index = vorin.load(path, base)
for checks in budgets:
    index.search(queries[:200], 10, checks=checks, num_threads=1)
    best = float("inf")
    for _ in range(10):
        start = time.process_time()
        ids, _ = index.search(queries, 10, checks=checks, num_threads=1)
        best = min(best, time.process_time() - start)
    np.save(f"{out}/{label}-{checks}.npy", ids)
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids, truth)])
    print(checks, len(queries) / best, recall, flush=True)
"""

BUILD = r"""
import sys
import numpy as np
import vorin
data, kind, path = sys.argv[1:4]
base = np.fromfile(f"{data}/base.u8", np.uint8).reshape(-1, 128)
settings = {"build_threads": 4} if kind == "graph" else {}
vorin.Index(base, kind, seed=1, **settings).save(path)
"""


def run(pythonpath, core, script, *args):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(pythonpath), PYTHONDONTWRITEBYTECODE="1")
    cmd = ["taskset", "-c", str(core), sys.executable, "-c", script, *map(str, args)]
    return subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--kind", default="graph")
    ap.add_argument("--checks", default="32,128")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--core", type=int, default=3)
    ap.add_argument("--data", default=DATA)
    ap.add_argument("--keep", help="folder for the index file and the ids (default: temporary)")
    a = ap.parse_args()
    budgets = [int(c) for c in a.checks.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        out = a.keep or tmp
        os.makedirs(out, exist_ok=True)
        path = os.path.join(out, f"sift200k-{a.kind}.vorin")
        if not os.path.exists(path):
            run(a.before, a.core, BUILD, a.data, a.kind, path)
        speeds = {(side, c): [] for side in ("before", "after") for c in budgets}
        recalls = {}
        for _ in range(a.rounds):
            for side, pp in (("before", a.before), ("after", a.after)):
                for line in run(pp, a.core, CHILD, a.data, path, out, side, *budgets).split("\n"):
                    if line:
                        checks, qps, recall = line.split()
                        speeds[(side, int(checks))].append(float(qps))
                        recalls[(side, int(checks))] = float(recall)
            for c in budgets:
                with open(f"{out}/before-{c}.npy", "rb") as x, open(f"{out}/after-{c}.npy", "rb") as y:
                    if x.read() != y.read():
                        sys.exit(f"checks {c}: the two builds return different ids")
        print("| checks | recall@10 | before q/s | after q/s | after / before | per round |")
        print("|---|---|---|---|---|---|")
        for c in budgets:
            b, f = speeds[("before", c)], speeds[("after", c)]
            ratios = sorted(y / x for x, y in zip(b, f))
            print(f"| {c} | {recalls[('after', c)]:.4f} | {statistics.median(b):,.0f} "
                  f"| {statistics.median(f):,.0f} | {statistics.median(ratios):.3f} "
                  f"| {ratios[0]:.3f} .. {ratios[-1]:.3f} |")
        print(f"{a.rounds} rounds in turns on core {a.core}; the same ids from both builds")


if __name__ == "__main__":
    main()
