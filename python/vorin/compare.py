"""Other libraries measured beside vorin by ``vorin eval --compare``, in the same run, on the
same data, queries and ground truth: FAISS (an HNSW graph) and hnswlib. Each is used only when its
Python module can be imported; the budget sweep maps onto its search breadth (efSearch / ef, at
least k)."""

from __future__ import annotations

import importlib
import time

import numpy as np

from .eval import Curve, watched

# Graph settings of both peers: a common middle ground for SIFT-like data.
HNSW_M = 16
HNSW_EF_CONSTRUCTION = 200


def missing_note(name):
    return f"note: --compare {name} skipped: the Python module {name!r} is not installed"


def _module(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def measure(name, data, queries, truth, k, budgets, threads, progress=None):
    """The Curve of library `name` searched with `threads` threads at each budget of `budgets`
    as its search breadth (at least k; -1, exact, as the number of rows), or None when its
    module is not installed."""
    module = _module(name)
    if module is None:
        return None
    progress = watched(progress)
    floats = np.ascontiguousarray(data, dtype=np.float32)
    q = np.ascontiguousarray(queries, dtype=np.float32)
    label = f"{name} HNSW M={HNSW_M}"
    progress.step(f"build {label}", 0, 1)
    start = time.perf_counter()
    search = _hnswlib(module, floats, threads) if name == "hnswlib" else _faiss(module, floats, threads)
    curve = Curve(label, time.perf_counter() - start)
    progress.step(f"build {label}", 1, 1)
    for n, checks in enumerate(budgets):
        progress.step(f"sweep {label}", n, len(budgets))
        ef = max(k, checks if checks > 0 else data.shape[0])
        curve.measure(ef, lambda: search(q, k, ef), q, truth, k)
    progress.step(f"sweep {label}", len(budgets), len(budgets))
    return curve


def _hnswlib(hnswlib, data, threads):
    index = hnswlib.Index(space="l2", dim=data.shape[1])
    index.init_index(max_elements=data.shape[0], ef_construction=HNSW_EF_CONSTRUCTION, M=HNSW_M)
    index.add_items(data, np.arange(data.shape[0]), num_threads=threads)

    def search(q, k, ef):
        index.set_ef(ef)
        labels, _ = index.knn_query(q, k=k, num_threads=threads)
        return np.asarray(labels, dtype=np.int64)

    return search


def _faiss(faiss, data, threads):
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexHNSWFlat(data.shape[1], HNSW_M)
    index.hnsw.efConstruction = HNSW_EF_CONSTRUCTION
    index.add(data)

    def search(q, k, ef):
        index.hnsw.efSearch = ef
        _, labels = index.search(q, k)
        return np.asarray(labels, dtype=np.int64)

    return search
