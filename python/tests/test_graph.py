"""The graph index from Python: settings, exact search, points added later, files."""

import numpy as np
import pytest

import vorin


@pytest.fixture(scope="module")
def rows(base):
    data, queries = base
    return data[:2000], queries


def recall(found, truth):
    return np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found, truth)])


@pytest.fixture(scope="module")
def truth(rows):
    data, queries = rows
    return vorin.Index(data, "linear").search(queries, 10, checks=-1)


@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_graph_search_recall_and_exact_search(rows, truth, dtype):
    data, queries = rows
    index = vorin.Index(data.astype(dtype), "graph", graph_degree=16, build_width=64)
    assert index.algorithm == "graph" and index.dtype == dtype
    assert index.params["graph_degree"] == 16 and index.params["build_width"] == 64
    ids, dists = index.search(queries, 10, checks=64)
    assert recall(ids, truth[0]) >= 0.95
    exact = index.search(queries, 10, checks=-1)
    np.testing.assert_array_equal(exact[0], truth[0])
    np.testing.assert_array_equal(exact[1], truth[1])
    # Distances returned are the exact squared distances of the rows returned.
    want = ((data[ids].astype(np.float64) - queries[:, None, :]) ** 2).sum(-1)
    np.testing.assert_array_equal(dists, want.astype(np.float32))


def test_points_added_later_continue_the_row_numbers(rows, truth):
    data, queries = rows
    index = vorin.Index(np.ascontiguousarray(data[:1000]), "graph", graph_degree=16)
    index.add_points(data[1000:1500])
    index.add_points(data[1500:].astype(np.float64))  # converted once, like any input
    assert len(index) == len(data)
    ids, _ = index.search(queries, 10, checks=64)
    whole = vorin.Index(data, "graph", graph_degree=16).search(queries, 10, checks=64)[0]
    assert recall(ids, truth[0]) >= recall(whole, truth[0]) - 0.01
    np.testing.assert_array_equal(index.search(queries, 10, checks=-1)[0], truth[0])


def test_same_seed_same_graph(rows):
    data, queries = rows
    a = vorin.Index(data, "graph", graph_degree=12, seed=5).search(queries, 10, checks=20)
    b = vorin.Index(data, "graph", graph_degree=12, seed=5).search(queries, 10, checks=20)
    np.testing.assert_array_equal(a[0], b[0])


def test_graph_round_trips_through_a_file(rows, tmp_path):
    data, queries = rows
    index = vorin.Index(data, "graph", graph_degree=16)
    index.add_points(data[:10] + 1)
    index.save(tmp_path / "g.vorin", include_data=True)
    loaded = vorin.load(tmp_path / "g.vorin")
    assert len(loaded) == len(index) and loaded.memory_bytes == index.memory_bytes
    for checks in (10, 64, -1):
        got, want = loaded.search(queries, 10, checks), index.search(queries, 10, checks)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("settings, error, message", [
    ({"graph_degree": 1}, ValueError, "graph-degree"),
    ({"graph_degree": 16, "build_width": 8}, ValueError, "build-width"),
    ({"trees": 4}, ValueError, "Unknown setting trees for algorithm 'graph'"),
])
def test_bad_graph_settings(rows, settings, error, message):
    with pytest.raises(error, match=message):
        vorin.Index(rows[0], "graph", **settings)


def test_adding_points_is_refused_where_it_cannot_work(rows):
    data, _ = rows
    with pytest.raises(vorin.Error, match="cannot add points"):
        vorin.Index(data, "kmeans", branching=16).add_points(data[:3])
    graph = vorin.Index(data, "graph", graph_degree=8)
    with pytest.raises(ValueError, match="columns"):
        graph.add_points(np.zeros((2, 5), np.float32))
    with pytest.raises(ValueError, match="holds a NaN at row 0"):
        graph.add_points(np.full((1, data.shape[1]), np.nan, np.float32))
    assert len(graph) == len(data)


def test_graph_saved_after_several_adds_loads_and_keeps_its_memory(rows, tmp_path):
    # Each add used to double the reserved room: 12 one-row adds to a 1000-row graph reached
    # 850 MB, and a file saved after two adds was refused on loading.
    data, queries = rows
    index = vorin.Index(np.ascontiguousarray(data[:1000]), "graph", graph_degree=8, seed=2)
    for row in range(1000, 1040):
        index.add_points(data[row:row + 1])
    once = vorin.Index(np.ascontiguousarray(data[:1040]), "graph", graph_degree=8, seed=2)
    assert once.memory_bytes <= index.memory_bytes <= 1.5 * once.memory_bytes
    for with_data in (False, True):
        path = tmp_path / f"grown-{with_data}.vorin"
        index.save(path, include_data=with_data)
        loaded = vorin.load(path) if with_data else vorin.load(path, data[:1000])
        assert len(loaded) == 1040
        for checks in (10, 64, -1):
            got, want = loaded.search(queries, 10, checks), index.search(queries, 10, checks)
            np.testing.assert_array_equal(got[0], want[0])
            np.testing.assert_array_equal(got[1], want[1])
