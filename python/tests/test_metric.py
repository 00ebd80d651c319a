"""The metrics ip and cosine from Python and the command: every kind's exact answer is the
metric's brute force, files keep the metric, ground truth and eval measure by it."""

import numpy as np
import pytest

import vorin
from cli_support import run

KINDS = {"linear": {}, "graph": {"graph_degree": 12, "build_width": 40},
         "kmeans": {"branching": 8}, "kdtree": {"trees": 2},
         "composite": {"branching": 8, "trees": 2}}


def brute_force(data, queries, k, metric):
    """(ids, distances) by the metric's definition in float64, ties to the lower row."""
    x = data.astype(np.float64)
    q = queries.astype(np.float64)
    if metric == "l2":
        d = ((q[:, None, :] - x[None, :, :]) ** 2).sum(axis=2)
    else:
        dot = q @ x.T
        if metric == "ip":
            d = 1.0 - dot
        else:
            norms = np.outer(np.linalg.norm(q, axis=1), np.linalg.norm(x, axis=1))
            d = np.where(norms == 0, 1.0, 1.0 - dot / np.where(norms == 0, 1, norms))
    ids = np.argsort(d, axis=1, kind="stable")[:, :k]
    return ids, np.take_along_axis(d, ids, axis=1)


@pytest.fixture(scope="module")
def embeddings():
    rng = np.random.default_rng(4)
    data = rng.standard_normal((600, 24)).astype(np.float32)
    data[5] = 0  # a zero vector: cosine distance 1 from every query
    return data, rng.standard_normal((30, 24)).astype(np.float32)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_every_kind_answers_exactly_by_the_metric(embeddings, kind, metric):
    data, queries = embeddings
    index = vorin.Index(data, kind, metric=metric, **KINDS[kind])
    assert index.params["metric"] == metric
    ids, dists = index.search(queries, k=10, checks=-1)
    want_ids, want_dists = brute_force(data, queries, 10, metric)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_allclose(dists, want_dists, rtol=1e-5, atol=1e-6)
    assert not np.isnan(index.search(np.zeros(24, np.float32), k=5, checks=-1)[1]).any()


def test_unit_vectors_order_alike_under_every_metric(embeddings):
    data, queries = embeddings
    unit = data[np.linalg.norm(data, axis=1) > 0]
    unit = unit / np.linalg.norm(unit, axis=1, keepdims=True)
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    answers = {m: vorin.Index(unit, "graph", metric=m).search(q, k=10, checks=200)
               for m in ("l2", "ip", "cosine")}
    np.testing.assert_array_equal(answers["l2"][0], answers["cosine"][0])
    np.testing.assert_array_equal(answers["ip"][0], answers["cosine"][0])
    np.testing.assert_allclose(answers["l2"][1], 2 * answers["cosine"][1], atol=1e-5)


def test_a_metric_that_is_none_is_refused(embeddings):
    data, _ = embeddings
    with pytest.raises(ValueError, match="metric must be one of l2, ip, cosine, got 'dot'"):
        vorin.Index(data, "graph", metric="dot")


def test_files_keep_the_metric(embeddings, tmp_path):
    data, queries = embeddings
    index = vorin.Index(data, "kdtree", metric="cosine", trees=2)
    index.save(tmp_path / "cos.vorin", include_data=True)
    loaded = vorin.load(tmp_path / "cos.vorin")
    assert loaded.params["metric"] == "cosine"
    for a, b in zip(loaded.search(queries, k=5, checks=64), index.search(queries, k=5, checks=64)):
        np.testing.assert_array_equal(a, b)


def test_ground_truth_is_the_metrics(embeddings):
    data, queries = embeddings
    for metric in ("l2", "ip", "cosine"):
        np.testing.assert_array_equal(vorin.ground_truth(data, queries, 7, metric=metric),
                                      brute_force(data, queries, 7, metric)[0])


def test_the_command_builds_searches_and_measures_under_the_metric(embeddings, tmp_path):
    data, queries = embeddings
    np.save(tmp_path / "data.npy", data)
    np.save(tmp_path / "queries.npy", queries)
    r = run("build", tmp_path / "data.npy", "-o", tmp_path / "ip.vorin", "--algorithm", "graph",
            "--metric", "ip")
    assert r.status == 0, r
    r = run("info", tmp_path / "ip.vorin")
    assert r.status == 0 and "metric=ip" in r.out, r
    r = run("search", tmp_path / "ip.vorin", tmp_path / "queries.npy", "-k", "5", "--checks",
            "-1", "-o", tmp_path / "found.npy", "--distances", tmp_path / "dists.npy")
    assert r.status == 0, r
    want_ids, want_dists = brute_force(data, queries, 5, "ip")
    np.testing.assert_array_equal(np.load(tmp_path / "found.npy"), want_ids)
    np.testing.assert_allclose(np.load(tmp_path / "dists.npy"), want_dists, rtol=1e-5)

    r = run("groundtruth", tmp_path / "data.npy", tmp_path / "queries.npy", "-k", "5",
            "--metric", "cosine", "-o", tmp_path / "gt.npy")
    assert r.status == 0 and "under cosine" in r.out, r
    np.testing.assert_array_equal(np.load(tmp_path / "gt.npy"),
                                  brute_force(data, queries, 5, "cosine")[0])

    # eval of a file measures against the file's metric: the exact budget recalls everything.
    r = run("eval", tmp_path / "ip.vorin", tmp_path / "queries.npy", "-k", "5", "--checks",
            "-1", "-o", tmp_path / "ev")
    assert r.status == 0, r
    assert "1.000" in r.out, r
    r = run("eval", tmp_path / "data.npy", tmp_path / "queries.npy", "--algorithm", "linear",
            "--metric", "ip,cosine", "-o", tmp_path / "ev2")
    assert r.status == 2 and "--metric takes one metric in eval" in r.err, r
    r = run("build", tmp_path / "data.npy", "-o", tmp_path / "x.vorin", "--metric", "dot")
    assert r.status == 2 and "dot" in r.err, r


def test_the_automatic_choice_builds_and_measures_under_the_metric(embeddings):
    data, queries = embeddings
    index = vorin.Index(data, "auto", metric="cosine", target_precision=0.9,
                        kinds=["graph", "kmeans"], queries=queries, time_budget=30)
    assert index.params["metric"] == "cosine"
    for c in index.candidates:
        assert c["settings"]["metric"] == "cosine", c
    exact = vorin.ground_truth(data, queries, 10, metric="cosine")
    ids = index.search(queries, k=10)[0]
    assert np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids, exact)]) >= 0.85
    with pytest.raises(ValueError, match="metric must be one of l2, ip, cosine, got 'dot'"):
        vorin.Index(data, "auto", metric="dot")
