"""Other libraries measured beside vorin by ``vorin eval --compare``, in the same run, on the
same data, queries and ground truth: FAISS (an HNSW graph) and hnswlib. Each is used only when its
Python module can be imported; the budget sweep maps onto its search breadth (efSearch / ef, at
least k). Under ``ip`` and ``cosine`` both are built with their inner-product metric (hnswlib's
spaces of those names; FAISS's METRIC_INNER_PRODUCT, over unit copies of the rows and queries for
cosine)."""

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


def measure(name, data, queries, truth, k, budgets, threads, progress=None, metric="l2"):
    """The Curve of library `name` searched with `threads` threads at each budget of `budgets`
    as its search breadth (at least k; -1, exact, as the number of rows) under `metric`, or None
    when its module is not installed."""
    module = _module(name)
    if module is None:
        return None
    progress = watched(progress)
    floats = np.ascontiguousarray(data, dtype=np.float32)
    q = np.ascontiguousarray(queries, dtype=np.float32)
    label = f"{name} HNSW M={HNSW_M}"
    progress.step(f"build {label}", 0, 1)
    start = time.perf_counter()
    if name == "hnswlib":
        search = _hnswlib(module, floats, threads, metric)
    else:
        search = _faiss(module, floats, threads, metric)
    curve = Curve(label, time.perf_counter() - start)
    progress.step(f"build {label}", 1, 1)
    for n, checks in enumerate(budgets):
        progress.step(f"sweep {label}", n, len(budgets))
        ef = max(k, checks if checks > 0 else data.shape[0])
        curve.measure(ef, lambda: search(q, k, ef), q, truth, k)
    progress.step(f"sweep {label}", len(budgets), len(budgets))
    return curve


def _unit(rows):
    norms = np.linalg.norm(rows, axis=1, keepdims=True)
    return np.ascontiguousarray(rows / np.where(norms == 0, 1, norms), dtype=np.float32)


def _hnswlib(hnswlib, data, threads, metric):
    index = hnswlib.Index(space=metric, dim=data.shape[1])
    index.init_index(max_elements=data.shape[0], ef_construction=HNSW_EF_CONSTRUCTION, M=HNSW_M)
    index.add_items(data, np.arange(data.shape[0]), num_threads=threads)

    def search(q, k, ef):
        index.set_ef(ef)
        labels, _ = index.knn_query(q, k=k, num_threads=threads)
        return np.asarray(labels, dtype=np.int64)

    return search


def _faiss(faiss, data, threads, metric):
    faiss.omp_set_num_threads(threads)
    if metric == "l2":
        index = faiss.IndexHNSWFlat(data.shape[1], HNSW_M)
    else:
        index = faiss.IndexHNSWFlat(data.shape[1], HNSW_M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = HNSW_EF_CONSTRUCTION
    index.add(_unit(data) if metric == "cosine" else data)

    def search(q, k, ef):
        index.hnsw.efSearch = ef
        _, labels = index.search(_unit(q) if metric == "cosine" else q, k)
        return np.asarray(labels, dtype=np.int64)

    return search
