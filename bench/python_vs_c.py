#!/usr/bin/env python3
"""Queries per second through the Python package against the C interface, same index and budget.

Builds each index twice with the same settings and seed, once through the package and once
through libvorin's C interface (ctypes), checks that both answer the same rows, then times whole
batches of queries on each, alternating the two so that both see the same load. Thread counts
are given as a list: 1 is num_threads=1 / vorin_set_num_threads(1), "all" every core
(num_threads=None / vorin_set_num_threads(0)); with several, each side's scaling over the first.

    taskset -c 3 /usr/bin/python3 bench/python_vs_c.py --threads 1
    /usr/bin/python3 bench/python_vs_c.py --threads 1,all

Needs a CMake build with the package (default: build/; its libvorin.so and build/python) and
../shared/data/sift200k (base.u8 200000 x 128, query.u8). The C interface takes float rows, so
both indexes are built over the base converted to float32 (exact: the values are bytes).
"""

import argparse
import ctypes
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]

KINDS = {"linear": 0, "kdtree": 1, "kmeans": 2, "composite": 3}
CASES = [
    # (algorithm, settings, checks)
    ("kmeans", {"branching": 32, "iterations": 5}, 64),
    ("kmeans", {"branching": 32, "iterations": 5}, 256),
    ("kdtree", {"trees": 4}, 64),
    ("kdtree", {"trees": 4}, 256),
    ("linear", {}, -1),
]


class IndexParameters(ctypes.Structure):
    _fields_ = [("algorithm", ctypes.c_int), ("checks", ctypes.c_int), ("trees", ctypes.c_int),
                ("branching", ctypes.c_int), ("iterations", ctypes.c_int),
                ("centers_init", ctypes.c_int), ("target_precision", ctypes.c_float),
                ("build_weight", ctypes.c_float), ("memory_weight", ctypes.c_float),
                # Room for settings a newer header appends; zero means "not set".
                ("spare", ctypes.c_int * 16)]


class VORINParameters(ctypes.Structure):
    _fields_ = [("log_level", ctypes.c_int), ("log_destination", ctypes.c_char_p),
                ("random_seed", ctypes.c_long)]


def c_interface(path):
    lib = ctypes.CDLL(str(path))
    fp = ctypes.POINTER(ctypes.c_float)
    lib.vorin_build_index.argtypes = [fp, ctypes.c_int, ctypes.c_int, fp,
                                      ctypes.POINTER(IndexParameters),
                                      ctypes.POINTER(VORINParameters)]
    lib.vorin_find_nearest_neighbors_index.argtypes = [
        ctypes.c_int, fp, ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_int,
        ctypes.POINTER(VORINParameters)]
    lib.vorin_free_index.argtypes = [ctypes.c_int, ctypes.POINTER(VORINParameters)]
    lib.vorin_set_num_threads.argtypes = [ctypes.c_int]
    return lib


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build"), help="CMake build folder")
    ap.add_argument("--data", default=str(ROOT.parent / "shared" / "data" / "sift200k"))
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--threads", default="1",
                    help="comma-separated thread counts, 'all' for every core (default 1)")
    ap.add_argument("--repeat", type=int, default=7, help="timed passes of each side; best kept")
    ap.add_argument("--only", help="run only this index kind")
    args = ap.parse_args()

    build = pathlib.Path(args.build)
    sys.path.insert(0, str(build / "python"))
    import vorin

    lib = c_interface(build / "libvorin.so")
    counts = [0 if t == "all" else int(t) for t in args.threads.split(",")]

    data = pathlib.Path(args.data)
    base = np.fromfile(data / "base.u8", dtype=np.uint8).reshape(-1, 128).astype(np.float32)
    queries = np.fromfile(data / "query.u8", dtype=np.uint8).reshape(-1, 128)[: args.queries]
    queries = np.ascontiguousarray(queries, dtype=np.float32)
    n, k = len(queries), args.k
    fparams = VORINParameters(3, None, 0)  # warnings only, standard error, seed 0
    as_floats = ctypes.POINTER(ctypes.c_float)

    print(f"{len(base)} x 128 rows, {n} queries, k = {k}, best of {args.repeat}")
    names = ["all" if t == 0 else str(t) for t in counts]
    head = "".join(f" C q/s ({t}) | Python q/s ({t}) | Python / C ({t}) |" for t in names)
    if len(counts) > 1:
        head += "".join(f" scaling C, Python ({t} / {names[0]}) |" for t in names[1:])
    print("| index | checks |" + head)
    print("|---|---|" + "---|" * (head.count("|")))
    for algorithm, settings, checks in CASES:
        if args.only and algorithm != args.only:
            continue
        index = vorin.Index(base, algorithm, seed=0, **settings)
        p = IndexParameters(algorithm=KINDS[algorithm], checks=checks,
                            trees=settings.get("trees", 1),
                            branching=settings.get("branching", 32),
                            iterations=settings.get("iterations", 5), centers_init=0,
                            target_precision=-1.0, build_weight=0.0, memory_weight=0.0)
        cid = lib.vorin_build_index(base.ctypes.data_as(as_floats), len(base), 128, None,
                                    ctypes.byref(p), ctypes.byref(fparams))
        if cid < 0:
            sys.exit("vorin_build_index failed")
        result = np.empty((n, k), dtype=np.int32)

        threads = 0

        def run_c():
            lib.vorin_set_num_threads(threads)
            rc = lib.vorin_find_nearest_neighbors_index(
                cid, queries.ctypes.data_as(as_floats), n,
                result.ctypes.data_as(ctypes.POINTER(ctypes.c_int)), k, checks,
                ctypes.byref(fparams))
            if rc != 0:
                sys.exit("vorin_find_nearest_neighbors_index failed")

        def run_python():
            return index.search(queries, k=k, checks=checks, num_threads=threads or None)

        run_c()
        ids, _ = run_python()
        if not np.array_equal(ids, result):
            sys.exit(f"{algorithm}: the two indexes answer differently")
        best = {}
        for r in range(args.repeat):
            for threads in counts:
                # Each side goes first every other pass, so neither always inherits the other's
                # cache.
                for run in (run_c, run_python) if r % 2 == 0 else (run_python, run_c):
                    t = time.perf_counter()
                    run()
                    key = (run, threads)
                    best[key] = min(best.get(key, float("inf")), time.perf_counter() - t)
        lib.vorin_free_index(cid, ctypes.byref(fparams))
        shown = ", ".join(f"{key} {value}" for key, value in settings.items())
        row = f"| {algorithm}{' ' + shown if shown else ''} | {checks} |"
        for t in counts:
            c, py = best[(run_c, t)], best[(run_python, t)]
            row += f" {n / c:.0f} | {n / py:.0f} | {c / py:.3f} |"
        for t in counts[1:]:
            row += (f" {best[(run_c, counts[0])] / best[(run_c, t)]:.2f}, "
                    f"{best[(run_python, counts[0])] / best[(run_python, t)]:.2f} |")
        print(row, flush=True)


if __name__ == "__main__":
    main()
