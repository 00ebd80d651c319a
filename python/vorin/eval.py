"""Measuring nearest-neighbour search: recall against exact neighbours, timed searches, recall
and speed curves over a budget sweep, and the curves as a table, a CSV file and a plot.

    >>> import numpy as np
    >>> from vorin import Index, eval
    >>> data = np.random.default_rng(0).random((2000, 16), dtype=np.float32)
    >>> queries, truth = data[:50], eval.ground_truth(data, data[:50], 10)
    >>> curve = eval.sweep(Index(data, algorithm="kdtree"), "kdtree", queries, truth, 10,
    ...                    [8, 64, -1])
    >>> [round(p.recall_at_k, 2) for p in curve.points][-1]
    1.0

``vorin eval`` is this module behind flags; ``vorin eval --compare`` adds the curves of other
libraries (:mod:`vorin.compare`) measured the same way.
"""

from __future__ import annotations

import csv
import json
import math
import time
from typing import NamedTuple

import numpy as np

from . import files

# A timed search repeats until it has run this long, so that small query sets still give a
# steady queries/s figure; the fastest pass counts.
MIN_TIMED_SECONDS = 0.2


class _Silent:
    """The progress of a measurement nobody watches."""

    muted = False

    def step(self, stage, done, total):
        pass


def watched(progress):
    """progress, or a display that shows nothing when it is None."""
    return _Silent() if progress is None else progress


def recalls(found, truth, k):
    """(recall@1, recall@k): the share of queries whose nearest row is found first, and the
    mean share of the k nearest rows found among the first k results (by row number; -1, the
    place of a row not found, never counts)."""
    found = np.asarray(found)[:, :k]
    truth = np.asarray(truth)[:, :k]
    at1 = float(np.mean((found[:, 0] == truth[:, 0]) & (found[:, 0] >= 0)))
    hits = (found[:, :, None] == truth[:, None, :]) & (found[:, :, None] >= 0)
    atk = float(hits.any(axis=2).sum(axis=1).mean() / k)
    return at1, atk


def timed(search, min_seconds=MIN_TIMED_SECONDS):
    """Runs search() until min_seconds have passed (at least once); returns (its last result,
    the fastest pass in seconds)."""
    best = math.inf
    spent = 0.0
    result = None
    ran = False
    while spent < min_seconds or not ran:
        start = time.perf_counter()
        result = search()
        seconds = time.perf_counter() - start
        ran = True
        best = min(best, seconds)
        spent += seconds
    return result, best


class Point(NamedTuple):
    checks: int
    recall_at_1: float
    recall_at_k: float
    queries_per_second: float


class Curve:
    """One setting's measurements: its label, build time and memory (NaN when not known) and a
    Point per budget."""

    def __init__(self, label, build_seconds=math.nan, memory_bytes=math.nan):
        self.label = label
        self.build_seconds = build_seconds
        self.memory_bytes = memory_bytes
        self.points = []

    def measure(self, checks, search, queries, truth, k):
        """Times search() (it returns the found ids) and adds its point at budget `checks`."""
        ids, seconds = timed(search)
        at1, atk = recalls(ids, truth, k)
        self.points.append(Point(checks, at1, atk, queries.shape[0] / seconds))


def sweep(index, label, queries, truth, k, budgets, threads=None, build_seconds=math.nan,
          progress=None):
    """The Curve of a vorin index searched at each budget of `budgets` with `threads` threads
    (None: every core)."""
    progress = watched(progress)
    curve = Curve(label, build_seconds, index.memory_bytes)
    stage = f"sweep {label}"
    for n, checks in enumerate(budgets):
        progress.step(stage, n, len(budgets))
        curve.measure(
            checks,
            lambda: index.search(queries, k=k, checks=checks, num_threads=threads)[0],
            queries,
            truth,
            k,
        )
    progress.step(stage, len(budgets), len(budgets))
    return curve


def ground_truth(data, queries, k, progress=None, num_threads=None, metric="l2"):
    """The exact neighbours (at most as many as there are rows) under the metric by the library's
    threaded scan, a slice of queries at a time so that progress shows and Ctrl-C stops it
    between slices."""
    import vorin

    progress = watched(progress)
    k = min(k, data.shape[0])
    n = queries.shape[0]
    step = max(1, min(1000, n // 100))
    out = np.empty((n, k), np.int64)
    progress.step("ground truth", 0, n)
    # The scan's own reports (a linear index build) would interleave with the slices'.
    progress.muted = True
    try:
        for start in range(0, n, step):
            stop = min(n, start + step)
            out[start:stop] = vorin.ground_truth(data, queries[start:stop], k, num_threads,
                                                 metric=metric)
            progress.muted = False
            progress.step("ground truth", stop, n)
            progress.muted = True
    finally:
        progress.muted = False
    return out


def human_bytes(n):
    for unit in ("B", "KB", "MB", "GB"):
        if abs(n) < 1024 or unit == "GB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n} B"


CSV_FIELDS = (
    "setting",
    "checks",
    "recall_at_1",
    "recall_at_k",
    "k",
    "queries_per_second",
    "threads",
    "build_seconds",
    "memory_bytes",
)


def table_rows(curves, k, threads):
    """One dict per point of every curve, keyed by CSV_FIELDS."""
    rows = []
    for c in curves:
        for p in c.points:
            rows.append(
                {
                    "setting": c.label,
                    "checks": p.checks,
                    "recall_at_1": p.recall_at_1,
                    "recall_at_k": p.recall_at_k,
                    "k": k,
                    "queries_per_second": p.queries_per_second,
                    "threads": threads,
                    "build_seconds": c.build_seconds,
                    "memory_bytes": c.memory_bytes,
                }
            )
    return rows


def table_lines(rows, k):
    """The rows as an aligned text table: a head, a rule, a line per row."""
    width = max([len("setting")] + [len(r["setting"]) for r in rows])
    head = f"{'setting':<{width}} {'checks':>7} {'recall@1':>9} {f'recall@{k}':>9} {'queries/s':>10} " \
           f"{'build s':>8} {'memory':>9}"
    lines = [head, "-" * len(head)]
    for r in rows:
        build = "" if math.isnan(r["build_seconds"]) else f"{r['build_seconds']:.2f}"
        memory = "" if math.isnan(r["memory_bytes"]) else human_bytes(r["memory_bytes"])
        lines.append(
            f"{r['setting']:<{width}} {r['checks']:>7} {r['recall_at_1']:>9.4f} "
            f"{r['recall_at_k']:>9.4f} {r['queries_per_second']:>10.0f} {build:>8} {memory:>9}"
        )
    return lines


def write_csv(path, rows):
    """The rows as CSV with a header line; a figure not known (NaN) is left empty. The file is
    replaced only once complete."""
    with files.replacing(path) as tmp:
        with open(tmp, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=CSV_FIELDS)
            w.writeheader()
            for r in rows:
                w.writerow({k: ("" if isinstance(v, float) and math.isnan(v) else v)
                            for k, v in r.items()})


def plot(curves, k, title, png_path, svg_path):
    """Recall@k against queries/s (log scale), one curve per setting, to PNG and SVG. Both files
    carry the plotted points as JSON in their description metadata; in the SVG each curve's line
    is the group with id "curve-<n>"."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
    markers = "osD^v<>pPX*h"
    for n, c in enumerate(curves):
        xs = [p.recall_at_k for p in c.points]
        ys = [p.queries_per_second for p in c.points]
        (line,) = ax.plot(xs, ys, marker=markers[n % len(markers)], label=c.label)
        line.set_gid(f"curve-{n}")
    ax.set_yscale("log")
    ax.set_xlabel(f"recall@{k}")
    ax.set_ylabel("queries per second (log scale)")
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    if curves:
        ax.legend(fontsize=8, loc="best")
    fig.tight_layout()
    points = json.dumps(
        [
            {"setting": c.label, "points": [[p.checks, p.recall_at_k, p.queries_per_second]
                                            for p in c.points]}
            for c in curves
        ]
    )
    meta = {"Title": title, "Description": points}
    try:
        with files.replacing(png_path) as tmp:
            fig.savefig(tmp, format="png", metadata=meta)
        with files.replacing(svg_path) as tmp:
            fig.savefig(tmp, format="svg", metadata=meta)
    finally:
        plt.close(fig)
