"""The graph searched on codes from Python and from the command: the quantizer keyword and flag,
exact answers under l2, ip and cosine, files and refusals."""

import numpy as np
import pytest

import vorin
from vorin import files

from cli_support import run


@pytest.fixture(scope="module")
def rows(base):
    data, queries = base
    return data[:2000], queries


def recall(found, truth):
    return np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found, truth)])


@pytest.mark.parametrize("quantizer", ["sq8", "sq4"])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_coded_graph_finds_and_measures_exactly(rows, quantizer, dtype):
    data, queries = rows
    truth = vorin.Index(data, "linear").search(queries, 10, checks=-1)
    index = vorin.Index(data.astype(dtype), "graph", graph_degree=16, build_width=64,
                        quantizer=quantizer)
    assert index.params["quantizer"] == quantizer
    ids, dists = index.search(queries, 10, checks=64)
    assert recall(ids, truth[0]) >= 0.95
    want = ((data[ids].astype(np.float64) - queries[:, None, :]) ** 2).sum(-1)
    np.testing.assert_array_equal(dists, want.astype(np.float32))
    exact = index.search(queries, 10, checks=-1)
    np.testing.assert_array_equal(exact[0], truth[0])
    np.testing.assert_array_equal(exact[1], truth[1])


def metric_distances(data, ids, queries, metric):
    rows = data[ids].astype(np.float64)
    q = queries.astype(np.float64)[:, None, :]
    dot = (rows * q).sum(-1)
    if metric == "ip":
        return 1 - dot
    norms = np.sqrt((rows * rows).sum(-1) * (q * q).sum(-1))
    return np.where(norms == 0, 1.0, 1 - dot / np.where(norms == 0, 1.0, norms))


@pytest.mark.parametrize("metric", ["cosine", "ip"])
@pytest.mark.parametrize("quantizer", ["sq8", "sq4"])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_coded_graph_under_ip_and_cosine(rows, metric, quantizer, dtype, tmp_path):
    data, queries = rows
    data = data.astype(dtype)
    truth = vorin.Index(data, "linear", metric=metric).search(queries, 10, checks=-1)
    index = vorin.Index(data, "graph", graph_degree=16, build_width=64, quantizer=quantizer,
                        metric=metric)
    assert index.params["quantizer"] == quantizer and index.params["metric"] == metric
    ids, dists = index.search(queries, 10, checks=64)
    assert recall(ids, truth[0]) >= 0.9
    want = metric_distances(data, ids, queries, metric)
    np.testing.assert_allclose(dists, want, rtol=1e-6, atol=1e-6)
    assert np.all(np.diff(dists, axis=1) >= 0)
    exact = index.search(queries, 10, checks=-1)
    np.testing.assert_array_equal(exact[0], truth[0])
    np.testing.assert_array_equal(exact[1], truth[1])
    index.save(tmp_path / "g.vorin", include_data=True)
    loaded = vorin.load(tmp_path / "g.vorin")
    got = loaded.search(queries, 10, checks=32)
    again = index.search(queries, 10, checks=32)
    np.testing.assert_array_equal(got[0], again[0])
    np.testing.assert_array_equal(got[1], again[1])


def test_coded_graph_round_trips_through_a_file(rows, tmp_path):
    data, queries = rows
    index = vorin.Index(data, "graph", graph_degree=16, quantizer="sq4")
    index.add_points(data[:10] + 300)  # beyond the codes' range: coded at its ends
    index.save(tmp_path / "g.vorin", include_data=True)
    loaded = vorin.load(tmp_path / "g.vorin")
    assert loaded.params["quantizer"] == "sq4" and loaded.memory_bytes == index.memory_bytes
    for checks in (10, 64, -1):
        got, want = loaded.search(queries, 10, checks), index.search(queries, 10, checks)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


def test_an_unknown_quantizer_is_refused(rows):
    with pytest.raises(ValueError, match="quantizer must be one of none, sq8, sq4"):
        vorin.Index(rows[0], "graph", quantizer="pq")


def test_the_command_builds_a_coded_graph(rows, tmp_path):
    data, queries = rows
    np.save(tmp_path / "data.npy", data)
    np.save(tmp_path / "queries.npy", queries)
    r = run("build", tmp_path / "data.npy", "-o", tmp_path / "i.vorin", "--algorithm", "graph",
            "--quantizer", "sq8", "--graph-degree", 16, "--seed", 3)
    assert r.status == 0, r
    r = run("search", tmp_path / "i.vorin", tmp_path / "queries.npy", "-k", 10, "--checks", 40,
            "-o", tmp_path / "r.ivecs")
    assert r.status == 0, r
    want = vorin.Index(data, "graph", graph_degree=16, quantizer="sq8", seed=3).search(
        queries, 10, checks=40)[0]
    np.testing.assert_array_equal(files.read_neighbors(tmp_path / "r.ivecs"), want)
    r = run("build", tmp_path / "data.npy", "-o", tmp_path / "j.vorin", "--algorithm", "graph",
            "--quantizer", "sq2")
    assert r.status != 0
    assert "argument --quantizer: invalid choice: 'sq2' (choose from none, sq8, sq4)" in r.err
