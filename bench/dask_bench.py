#!/usr/bin/env python3
"""Sharded search on a local Dask cluster over sift200k: shards and replicas against one index.

One thread per worker. For 1, 2 and 4 shards (one replica) and for 1 shard with 1, 2 and 4
replicas it builds the sharded index, finds the smallest per-shard budget of the sweep reaching
recall@10 >= 0.9, and measures queries/s of the whole query set at that budget, build time and,
after all the searches, the shard copies the workers hold against the planned ones and the
largest worker's share of memory (with one replica: 1/shards of the rows, and an index over
them). The same search on one in-process index (no Dask) gives the time Dask itself adds.

    /usr/bin/python3 bench/dask_bench.py [--data ../shared/data/sift200k] [--queries 2000]
"""

import argparse
import logging
import os
import time

import numpy as np

import vorin
from vorin.distributed import ShardedIndex

CHECKS = (16, 32, 64, 128, 256, 512)


def read_set(folder, nq):
    base = np.fromfile(os.path.join(folder, "base.u8"), np.uint8).reshape(-1, 128)
    query = np.fromfile(os.path.join(folder, "query.u8"), np.uint8).reshape(-1, 128)[:nq]
    truth = np.fromfile(os.path.join(folder, "groundtruth.i32"), "<i4").reshape(-1, 100)[:nq]
    return base, query, truth


def recall10(ids, truth):
    hits = sum(len(np.intersect1d(a[:10], b[:10])) for a, b in zip(ids, truth))
    return hits / (10 * len(truth))


def rss_of_workers(client):
    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0
    return client.run(rss)


def index_bytes_of_workers(client):
    """(shards held, bytes of their rows, bytes of their indexes) of each worker."""
    def held():
        from vorin import distributed as vd
        held = [h.index for h in vd._LOCAL.values()]
        return (len(held), sum(int(ix.data.nbytes) for ix in held),
                sum(int(ix.memory_bytes) for ix in held))
    return client.run(held)


def sweep(search, truth):
    """(checks, recall, q/s) at the first budget reaching 0.9, timing the best of two passes."""
    for checks in CHECKS:
        ids, _ = search(checks)
        r = recall10(ids, truth)
        if r >= 0.9:
            best = float("inf")
            for _ in range(2):
                t = time.perf_counter()
                search(checks)
                best = min(best, time.perf_counter() - t)
            return checks, r, len(truth) / best
    return None, r, float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--data", default=os.path.join(here, "..", "..", "shared", "data", "sift200k"))
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--branching", type=int, default=32)
    ap.add_argument("--iterations", type=int, default=5)
    args = ap.parse_args()

    import dask.array as dsa
    import distributed

    base, query, truth = read_set(args.data, args.queries)
    params = dict(branching=args.branching, iterations=args.iterations, seed=0)

    t = time.perf_counter()
    local = vorin.Index(base, algorithm="kmeans", **params)
    local_build = time.perf_counter() - t
    checks, r, qps = sweep(lambda c: local.search(query, k=10, checks=c, num_threads=1), truth)
    print(f"in-process, one thread: build {local_build:.2f} s, checks {checks}, "
          f"recall@10 {r:.3f}, {qps:.0f} q/s")
    local_at = {checks: qps}

    print("| shards | replicas | workers | build s | checks | recall@10 | q/s | x 1 worker "
          "| in-process q/s at that budget | Dask share of search time | copies held / planned "
          "| rows per worker MiB (max) | index per worker MiB (max) | RSS growth per worker MiB (max) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    single = None
    for shards, replicas in ((1, 1), (2, 1), (4, 1), (1, 2), (1, 4)):
        workers = shards * replicas
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=":0", host="127.0.0.1",
                                      silence_logs=logging.ERROR) as lc, distributed.Client(lc) as c:
            arr = dsa.from_array(base, chunks=(-(-len(base) // shards), -1))
            idle = rss_of_workers(c)
            t = time.perf_counter()
            idx = ShardedIndex.build(c, arr, algorithm="kmeans", replicas=replicas, **params)
            build = time.perf_counter() - t
            block = max(1, len(query) // (4 * workers))
            checks, r, qps = sweep(lambda ch: idx.search(query, k=10, checks=ch, block=block),
                                   truth)
            # After every search: a worker holding a shard it was not given shows here.
            grown = max(v - idle[w] for w, v in rss_of_workers(c).items()) / 2**20
            held_by = index_bytes_of_workers(c).values()
            copies = sum(n for n, _, _ in held_by)
            held_rows = max(r for _, r, _ in held_by) / 2**20
            held_index = max(i for _, _, i in held_by) / 2**20
            idx.close()
        if single is None:
            single = qps
        if checks not in local_at:
            t = time.perf_counter()
            local.search(query, k=10, checks=checks, num_threads=1)
            local_at[checks] = len(query) / (time.perf_counter() - t)
        # One worker running the same budget in-process spends 1/local_at per query; what
        # the sharded search spends beyond that (per worker) is Dask's and the merge's.
        dask_share = 1 - (qps / workers * shards) / local_at[checks] if shards == 1 else float("nan")
        print(f"| {shards} | {replicas} | {workers} | {build:.2f} | {checks} | {r:.3f} | {qps:.0f} "
              f"| {qps / single:.2f} | {local_at[checks]:.0f} | "
              f"{'' if dask_share != dask_share else f'{dask_share:.0%}'} "
              f"| {copies} / {shards * replicas} | {held_rows:.1f} | {held_index:.1f} "
              f"| {grown:.0f} |")


if __name__ == "__main__":
    main()
