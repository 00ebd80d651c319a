"""The automatic choice: recall at k on queries that are not indexed rows, its candidates handed
back as records, its time budget, a target it cannot reach and the arguments it refuses."""

import math
import time
import warnings

import numpy as np
import pytest

import vorin


@pytest.fixture(scope="module")
def split(sift):
    """SIFT rows to index, and rows never indexed to check the promise on."""
    return np.ascontiguousarray(sift[:4000]), np.ascontiguousarray(sift[9000:9500])


def recall(index, data, queries, k=10):
    exact = vorin.ground_truth(data, queries, k)
    found = index.search(queries, k=k)[0]  # at the budget the choice found
    return np.mean([len(set(a) & set(b)) / k for a, b in zip(found, exact)])


@pytest.fixture(scope="module")
def tuned(split):
    data, _ = split
    return vorin.Index(data, "auto", target_precision=0.9, kinds=["kmeans", "kdtree", "graph"],
                       seed=3)


def test_the_budget_reaches_the_target_on_queries_never_indexed(split, tuned):
    data, queries = split
    assert tuned.params["recall"] >= 0.9
    assert recall(tuned, data, queries) >= 0.9
    assert tuned.speedup > 1


def test_every_candidate_comes_back_with_its_measurements_and_one_is_chosen(tuned):
    candidates = tuned.candidates
    kinds = [c["kind"] for c in candidates]
    assert kinds[:3] == ["kmeans", "kdtree", "graph"]  # the kinds' defaults come first
    assert set(kinds) <= {"kmeans", "kdtree", "graph"}
    for c in candidates:
        assert c["settings"]["algorithm"] == c["kind"]
        assert c["label"].startswith(c["kind"])
        assert c["k"] == 10 and c["rows"] in (1800, 3600)
        assert 0 <= c["recall"] <= 1
        assert c["queries_per_second"] > 0 and c["predicted_queries_per_second"] > 0
        assert c["build_seconds"] >= 0 and c["memory_bytes"] > 0
        assert c["predicted_memory_bytes"] >= c["memory_bytes"]
        assert c["reached"] or math.isnan(c["cost"])
        assert c["reached"] or c["note"]
    chosen = [c for c in candidates if c["chosen"]]
    assert len(chosen) == 1
    assert chosen[0]["kind"] == tuned.algorithm and chosen[0]["reached"]
    assert min(c["cost"] for c in candidates if c["reached"]) == 1.0
    # The chosen record's settings are the ones the index was built with, by their Python names.
    params = tuned.params
    assert chosen[0]["settings"] == {
        k: v for k, v in params.items() if k not in ("checks", "recall", "speedup")}


def test_given_queries_and_byte_rows(split):
    data, queries = split
    rows = data.astype(np.uint8)
    index = vorin.Index(rows, "auto", target_precision=0.9, k=5, queries=queries[:250],
                        kinds="kmeans", seed=1)
    assert index.dtype == np.uint8 and index.algorithm == "kmeans"
    assert index.params["recall"] >= 0.9
    # Measured on the final index itself: the same queries give the recall reported.
    assert recall(index, rows, queries[:250], k=5) == pytest.approx(index.params["recall"])
    assert {c["k"] for c in index.candidates} == {5}


def test_a_time_budget_bounds_the_call(split):
    data, _ = split
    start = time.monotonic()
    index = vorin.Index(data, "auto", target_precision=0.95, time_budget=0.5)
    assert time.monotonic() - start < 0.5 + 3.0
    assert len(index.candidates) < 13


def test_a_hopeless_target_warns_and_builds_the_best_found(split):
    data, _ = split
    with pytest.warns(RuntimeWarning, match=r"^No candidate reached recall@10 of 1\.000 within "
                      r"the time budget; the best found, graph graph-degree=32, reached 0\.\d+ "
                      r"at checks \d+ \(the time budget ran out\)$"):
        index = vorin.Index(data, "auto", target_precision=1.0, time_budget=0.05, kinds="graph")
    assert index.algorithm == "graph" and len(index) == len(data)
    best = index.candidates[0]
    assert best["chosen"] and not best["reached"]
    assert index.params["checks"] == best["checks"]


DATA = np.random.default_rng(1).random((300, 8), dtype=np.float32)


@pytest.mark.parametrize("settings, message", [
    ({"target_precision": 0}, r"The target_precision must be in \(0, 1\], got 0"),
    ({"target_precision": 1.5}, r"The target_precision must be in \(0, 1\], got 1.5"),
    ({"k": 0}, "The number of neighbours must be at least 1, got 0"),
    ({"k": 290}, "The automatic choice needs at least 322 rows to hold a tenth out as queries "
                 r"\(k = 290\), got 300"),
    ({"time_budget": 0}, "The time_budget must be a finite number of seconds above 0, got 0"),
    ({"time_budget": float("inf")}, "The time_budget must be a finite number of seconds"),
    ({"kinds": ["graph", "forest"]}, "Unknown index algorithm in kinds: 'forest'"),
    ({"kinds": []}, "The automatic choice needs at least one kind to weigh"),
    ({"kinds": ["graph"], "include_graph": False},
     "The automatic choice needs at least one kind to weigh"),
    ({"queries": np.zeros((3, 4), np.float32)},
     "The query matrix has 4 columns, the dataset's rows have 8"),
    ({"queries": np.zeros((0, 8), np.float32)}, "The automatic choice needs at least one query"),
    ({"queries": np.full((2, 8), np.nan, np.float32)}, "query matrix"),
    ({"verbose": 1}, "verbose must be True or False, got 1"),
    ({"build_weight": -1}, "The build_weight must be a finite number of at least 0, got -1"),
    ({"checks": 5}, "Unknown setting checks for algorithm 'auto'"),
])
def test_bad_arguments_are_refused(settings, message):
    with pytest.raises(ValueError, match=message):
        vorin.Index(DATA, "auto", **settings)


def test_an_index_with_given_settings_or_loaded_has_no_candidates(tmp_path):
    data = np.random.default_rng(2).random((200, 4), dtype=np.float32)
    index = vorin.Index(data, "kdtree", trees=2)
    assert index.candidates == []
    index.save(tmp_path / "i.vorin")
    assert vorin.load(tmp_path / "i.vorin", data).candidates == []
