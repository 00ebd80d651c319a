"""Other libraries measured beside vorin by ``vorin eval --compare``, in the same run, on the
same data, queries and ground truth: FAISS (an HNSW graph) and hnswlib. Each is used only when its
Python module can be imported; the budget sweep maps onto its search breadth (efSearch / ef, at
least k)."""

from __future__ import annotations

import importlib
import math
import time

import numpy as np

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


def measure(name, data, queries, truth, args, recalls, timed, progress):
    """The Curve of library `name`, or None when its module is not installed."""
    from .cli import Curve

    module = _module(name)
    if module is None:
        return None
    floats = np.ascontiguousarray(data, dtype=np.float32)
    q = np.ascontiguousarray(queries, dtype=np.float32)
    label = f"{name} HNSW M={HNSW_M}"
    progress.step(f"build {label}", 0, 1)
    start = time.perf_counter()
    search = _hnswlib(module, floats, args) if name == "hnswlib" else _faiss(module, floats, args)
    curve = Curve(label, time.perf_counter() - start, math.nan)
    progress.step(f"build {label}", 1, 1)
    for n, checks in enumerate(args.checks):
        progress.step(f"sweep {label}", n, len(args.checks))
        ef = max(args.k, checks if checks > 0 else data.shape[0])
        ids, seconds = timed(lambda: search(q, args.k, ef))
        at1, atk = recalls(ids, truth, args.k)
        curve.points.append((ef, at1, atk, q.shape[0] / seconds))
    progress.step(f"sweep {label}", len(args.checks), len(args.checks))
    return curve


def _hnswlib(hnswlib, data, args):
    index = hnswlib.Index(space="l2", dim=data.shape[1])
    index.init_index(max_elements=data.shape[0], ef_construction=HNSW_EF_CONSTRUCTION, M=HNSW_M)
    index.add_items(data, np.arange(data.shape[0]), num_threads=args.threads)

    def search(q, k, ef):
        index.set_ef(ef)
        labels, _ = index.knn_query(q, k=k, num_threads=args.threads)
        return np.asarray(labels, dtype=np.int64)

    return search


def _faiss(faiss, data, args):
    faiss.omp_set_num_threads(args.threads)
    index = faiss.IndexHNSWFlat(data.shape[1], HNSW_M)
    index.hnsw.efConstruction = HNSW_EF_CONSTRUCTION
    index.add(data)

    def search(q, k, ef):
        index.hnsw.efSearch = ef
        _, labels = index.search(q, k)
        return np.asarray(labels, dtype=np.int64)

    return search
