"""The measurement library: recall, timing, a sweep's curve, its table and CSV, and that it stands
on its own (the command and the comparison import it, never the other way round)."""

import csv
import math
import subprocess
import sys

import numpy as np
import pytest

import vorin
from cli_support import brute_force, env, sift_rows
from vorin import eval


@pytest.mark.parametrize(
    "found, truth, k, expected",
    [
        # Every row found, in another order: recall@k counts sets, recall@1 the first place.
        ([[2, 1, 0], [5, 4, 3]], [[0, 1, 2], [3, 4, 5]], 3, (0.0, 1.0)),
        ([[0, 7, 8], [3, 4, 9]], [[0, 1, 2], [3, 4, 5]], 3, (1.0, 0.5)),
        # Only the first k places of each count, whatever the arrays hold beyond.
        ([[0, 9, 1], [3, 4, 5]], [[0, 1, 2], [3, 5, 4]], 2, (1.0, 0.5)),
        # -1 marks a place with no row: never a hit, even where the truth has -1 too.
        ([[0, -1, -1]], [[0, -1, -1]], 3, (1.0, 1 / 3)),
        ([[-1, -1]], [[-1, -1]], 2, (0.0, 0.0)),
    ],
)
def test_recalls_count_rows_found_among_the_true_ones(found, truth, k, expected):
    assert eval.recalls(np.array(found), np.array(truth), k) == pytest.approx(expected)


def test_timed_runs_at_least_once_and_keeps_the_fastest_pass():
    passes = []

    def search():
        passes.append(len(passes))
        return len(passes)

    result, best = eval.timed(search, min_seconds=0)
    assert (result, passes) == (1, [0])
    assert best >= 0

    passes.clear()
    result, best = eval.timed(search, min_seconds=0.05)
    # The last pass's result comes back, after as many passes as the time asked for.
    assert result == len(passes) > 1
    assert best <= 0.05


@pytest.fixture(scope="module")
def sift():
    data = sift_rows(0, 3000)
    queries = sift_rows(5000, 5060)
    return data, queries, brute_force(data, queries, 10)


def test_ground_truth_is_exact_whatever_the_slices(sift):
    data, queries, truth = sift
    seen = []

    class Watch:
        muted = False

        def step(self, stage, done, total):
            seen.append((stage, done, total))

    np.testing.assert_array_equal(eval.ground_truth(data, queries, 10, Watch()), truth)
    assert seen[0] == ("ground truth", 0, 60) and seen[-1] == ("ground truth", 60, 60)
    # More neighbours than rows: as many as there are.
    assert eval.ground_truth(data[:4], queries[:2], 10).shape == (2, 4)


def test_a_sweep_measures_the_answers_the_index_gives_at_each_budget(sift):
    data, queries, truth = sift
    index = vorin.Index(data, algorithm="kdtree", trees=2, seed=1)
    budgets = [1, 16, -1]
    curve = eval.sweep(index, "kdtree trees=2", queries, truth, 10, budgets, threads=2,
                       build_seconds=1.5)
    assert (curve.label, curve.build_seconds, curve.memory_bytes) == (
        "kdtree trees=2", 1.5, index.memory_bytes)
    assert [p.checks for p in curve.points] == budgets
    for p in curve.points:
        ids, _ = index.search(queries, k=10, checks=p.checks)
        assert (p.recall_at_1, p.recall_at_k) == eval.recalls(ids, truth, 10)
        assert p.queries_per_second > 0
    # The fixture must show a sweep that moves: a budget too small to be exact, then exact.
    assert curve.points[0].recall_at_k < 1.0 == curve.points[-1].recall_at_k


def test_table_and_csv_leave_figures_not_known_empty(tmp_path):
    built = eval.Curve("kmeans branching=16", build_seconds=2.345, memory_bytes=3 * 1024 * 1024)
    built.points = [eval.Point(16, 0.5, 0.625, 1234.4), eval.Point(64, 1.0, 0.9875, 99.6)]
    peer = eval.Curve("peer")  # neither built here nor measured for memory
    peer.points = [eval.Point(10, 0.25, 0.5, 10.0)]
    rows = eval.table_rows([built, peer], k=10, threads=4)

    lines = eval.table_lines(rows, 10)
    assert lines[0].split() == ["setting", "checks", "recall@1", "recall@10", "queries/s",
                                "build", "s", "memory"]
    assert set(lines[1]) == {"-"} and len(lines[1]) == len(lines[0])
    assert lines[2].split() == ["kmeans", "branching=16", "16", "0.5000", "0.6250", "1234",
                                "2.35", "3.0", "MB"]
    assert lines[4].split() == ["peer", "10", "0.2500", "0.5000", "10"]
    assert len({len(line) for line in lines}) == 1  # one width: the columns line up

    eval.write_csv(tmp_path / "t.csv", rows)
    back = list(csv.DictReader(open(tmp_path / "t.csv")))
    assert list(back[0]) == list(eval.CSV_FIELDS)
    assert back[0]["memory_bytes"] == str(3 * 1024 * 1024) and back[0]["threads"] == "4"
    assert (back[2]["build_seconds"], back[2]["memory_bytes"]) == ("", "")
    assert float(back[1]["queries_per_second"]) == 99.6
    assert math.isnan(peer.memory_bytes)


@pytest.mark.parametrize(
    "module, kept_out",
    [
        ("vorin.eval", ["vorin.cli", "vorin.compare", "vorin.progress", "matplotlib"]),
        ("vorin.compare", ["vorin.cli", "vorin.progress"]),
        ("vorin.progress", ["vorin.cli", "vorin.eval", "tqdm"]),
    ],
)
def test_the_libraries_of_the_command_import_nothing_above_them(module, kept_out):
    code = f"import sys, {module}; print(' '.join(m for m in {kept_out!r} if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env(),
                         check=True).stdout
    assert out.strip() == ""


@pytest.mark.parametrize("module", [vorin, eval])
def test_the_examples_in_the_module_docs_run(module):
    import doctest

    result = doctest.testmod(module)
    assert result.attempted > 0 and result.failed == 0
