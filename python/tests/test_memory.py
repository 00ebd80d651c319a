"""Building and freeing many indexes holds no memory and no references."""

import gc
import os
import sys

import numpy as np
import pytest

import vorin


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads /proc/self/statm")
def test_two_thousand_build_search_free_cycles_stay_flat():
    rng = np.random.default_rng(1)
    data = rng.random((300, 16), dtype=np.float32)
    bytes_ = (data * 255).astype(np.uint8)
    queries = data[:20]
    kinds = [("kmeans", {"branching": 8}), ("kdtree", {"trees": 2}), ("composite", {"trees": 1}),
             ("linear", {})]
    refs = sys.getrefcount(data), sys.getrefcount(bytes_)

    def cycle(i):
        algorithm, settings = kinds[i % len(kinds)]
        index = vorin.Index(data if i % 2 else bytes_, algorithm, **settings)
        index.search(queries, 5, checks=16)
        vorin.cluster_centers(data, 10, branching=4)

    for i in range(200):
        cycle(i)
    gc.collect()
    warm = resident_kib()
    for i in range(200, 2000):
        cycle(i)
    gc.collect()
    grown = resident_kib() - warm
    assert (sys.getrefcount(data), sys.getrefcount(bytes_)) == refs
    assert grown < 2048, f"resident memory grew by {grown} KiB over 1800 cycles"
