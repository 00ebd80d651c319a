#!/usr/bin/env python3
"""100,000 single-row adds with ids into a graph index, against the same rows built at once.

Builds a graph over the first row only and adds the next rows one call each, every row with an id
of its own (through the Python package: `Index.add_points(row, ids=[id])`), timing each call by
the process's CPU time; then builds a graph over all the rows at once with the same settings. It
reports the time per add (mean, median, 99th percentile, worst), the build's time per row, each
index's memory_bytes, and recall@10 of both at the same budget against the exact answers.

    taskset -c 13 /usr/bin/python3 bench/single_adds.py [--rows 100000] [--build build]

Needs a CMake build with the package (default build/, its build/python) and
../shared/data/sift200k (base.u8, query.u8).
"""

import argparse
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--data", default=str(ROOT.parent / "shared" / "data" / "sift200k"))
    ap.add_argument("--degree", type=int, default=16)
    ap.add_argument("--width", type=int, default=100)
    ap.add_argument("--checks", type=int, default=64)
    args = ap.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build) / "python"))
    import vorin

    vorin.set_progress_callback(None)
    base = np.fromfile(pathlib.Path(args.data) / "base.u8", np.uint8).reshape(-1, 128)[:args.rows]
    queries = np.fromfile(pathlib.Path(args.data) / "query.u8", np.uint8).reshape(-1, 128)[:500]
    rows = base.astype(np.float32)
    ids = 7_000_000_000 + np.arange(args.rows, dtype=np.int64) * 3
    settings = dict(graph_degree=args.degree, build_width=args.width, build_threads=1, seed=1)

    grown = vorin.Index(rows[:1], "graph", ids=ids[:1], **settings)
    times = np.empty(args.rows - 1)
    for i in range(1, args.rows):
        start = time.process_time()
        grown.add_points(rows[i:i + 1], ids=ids[i:i + 1])
        times[i - 1] = time.process_time() - start
    start = time.process_time()
    whole = vorin.Index(rows, "graph", ids=ids, **settings)
    build = time.process_time() - start

    truth, _ = vorin.Index(rows, "linear", ids=ids).search(queries, 10, checks=-1, num_threads=1)
    def recall(index):
        found, _ = index.search(queries, 10, checks=args.checks, num_threads=1)
        return np.mean([len(set(a) & set(b)) / 10 for a, b in zip(found, truth)])

    us = times * 1e6
    print(f"rows {args.rows}, graph degree {args.degree}, build width {args.width}, one thread")
    print(f"single-row adds with ids: mean {us.mean():.0f} us, median {np.median(us):.0f} us, "
          f"p99 {np.percentile(us, 99):.0f} us, worst {us.max():.0f} us; "
          f"total {times.sum():.1f} s")
    print(f"built at once: {build:.1f} s ({build / args.rows * 1e6:.0f} us per row)")
    print(f"memory_bytes: grown {grown.memory_bytes:,}, built at once {whole.memory_bytes:,}, "
          f"ratio {grown.memory_bytes / whole.memory_bytes:.3f}")
    print(f"recall@10 at checks {args.checks}: grown {recall(grown):.3f}, "
          f"built at once {recall(whole):.3f}")
    assert (grown.ids == ids).all()


if __name__ == "__main__":
    main()
