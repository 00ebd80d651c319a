"""The automatic choice hands back every candidate it measured as records."""

import numpy as np
import pytest

import vorin


@pytest.fixture(scope="module")
def tuned():
    rng = np.random.default_rng(4)
    data = rng.random((1000, 8), dtype=np.float32)
    return vorin.Index(data, "auto", target_precision=0.8, include_graph=True, seed=3)


def test_every_candidate_comes_back_with_its_measurements_and_one_is_chosen(tuned):
    candidates = tuned.candidates
    assert len(candidates) == 29
    assert [c["kind"] for c in candidates] == ["kmeans"] * 20 + ["kdtree"] * 5 + ["graph"] * 4
    for c in candidates:
        assert c["settings"]["algorithm"] == c["kind"]
        assert c["checks"] >= 1
        assert 0 <= c["precision"] <= 1
        assert c["queries_per_second"] > 0 and c["build_seconds"] >= 0
        assert c["memory_bytes"] > 0
        assert c["label"].startswith({"kmeans": "KMeans, ", "kdtree": "kd-tree, ",
                                      "graph": "graph, "}[c["kind"]])
    # Best first within each kind.
    for kind in ("kmeans", "kdtree", "graph"):
        costs = [c["cost"] for c in candidates if c["kind"] == kind]
        assert costs == sorted(costs)
    chosen = [c for c in candidates if c["chosen"]]
    assert len(chosen) == 1
    assert chosen[0]["kind"] == tuned.algorithm
    # The chosen record's settings are the ones the index was built with, by their Python names.
    params = tuned.params
    assert {k: v for k, v in chosen[0]["settings"].items()} == {
        k: v for k, v in params.items() if k not in ("checks", "speedup")}


def test_an_index_with_given_settings_or_loaded_has_no_candidates(tmp_path):
    data = np.random.default_rng(2).random((200, 4), dtype=np.float32)
    index = vorin.Index(data, "kdtree", trees=2)
    assert index.candidates == []
    index.save(tmp_path / "i.vorin")
    assert vorin.load(tmp_path / "i.vorin", data).candidates == []
