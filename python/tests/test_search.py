"""Search results: the same as the C++ library's, distances as numpy computes them."""

import numpy as np
import pytest

import vorin
from conftest import brute_force

KINDS = [
    ("linear", {}),
    ("kdtree", {"trees": 4}),
    ("kmeans", {"branching": 16, "iterations": 5, "centers_init": "random"}),
    ("kmeans", {"branching": 32, "iterations": 7, "centers_init": "gonzales"}),
    ("kmeans", {"branching": 8, "iterations": 3, "centers_init": "kmeanspp"}),
    ("composite", {"trees": 2, "branching": 16, "iterations": 4, "centers_init": "random"}),
]


@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
@pytest.mark.parametrize("checks", [16, 128, -1])
@pytest.mark.parametrize("algorithm,settings", KINDS, ids=lambda v: v if isinstance(v, str) else "")
def test_results_equal_the_library(base, reference, algorithm, settings, checks, dtype):
    data, queries = (a.astype(dtype) for a in base)
    index = vorin.Index(data, algorithm, seed=3, **settings)
    ids, _ = index.search(queries, k=7, checks=checks)
    expected = reference.search(data, queries, algorithm, 7, checks, 3, **settings)
    np.testing.assert_array_equal(ids, expected)


@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
@pytest.mark.parametrize("algorithm,settings", KINDS[:2] + KINDS[5:], ids=lambda v: v if isinstance(v, str) else "")
def test_exact_search_matches_brute_force(base, algorithm, settings, dtype):
    data, queries = (a.astype(dtype) for a in base)
    ids, dists = vorin.Index(data, algorithm, **settings).search(queries, k=10, checks=-1)
    full = brute_force(data, queries)
    order = np.argsort(full, axis=1, kind="stable")[:, :10]
    # SIFT rows are integer-valued, so every distance is exact in float32 and in float64.
    np.testing.assert_array_equal(dists, np.take_along_axis(full, order, 1).astype(np.float32))
    np.testing.assert_array_equal(ids, order)


@pytest.mark.parametrize("algorithm", ["linear", "kdtree", "kmeans", "composite"])
def test_distances_are_those_of_the_returned_rows(random_data, algorithm):
    data, queries = random_data
    ids, dists = vorin.Index(data, algorithm).search(queries, k=5, checks=32)
    assert ids.dtype == np.int64 and dists.dtype == np.float32
    expected = np.take_along_axis(brute_force(data, queries), ids, 1)
    np.testing.assert_allclose(dists, expected, rtol=1e-5, atol=1e-4)
    assert (np.diff(dists, axis=1) >= 0).all()


def test_a_one_dimensional_query_gives_one_dimensional_results(base):
    data, queries = base
    index = vorin.Index(data, "kmeans")
    ids, dists = index.search(queries[3], k=4)
    assert ids.shape == (4,) and dists.shape == (4,)
    batch_ids, batch_dists = index.search(queries, k=4)
    np.testing.assert_array_equal(ids, batch_ids[3])
    np.testing.assert_array_equal(dists, batch_dists[3])


@pytest.mark.parametrize("algorithm,settings", [
    ("linear", {}), ("kdtree", {"trees": 1}), ("kmeans", {"branching": 2}),
    ("composite", {"branching": 2, "trees": 1})], ids=lambda v: v if isinstance(v, str) else "")
def test_more_neighbours_than_rows_are_marked(algorithm, settings):
    data = np.arange(15, dtype=np.float32).reshape(5, 3)
    ids, dists = vorin.Index(data, algorithm, **settings).search(data[:2], k=8, checks=-1)
    assert (ids[:, 5:] == -1).all() and np.isinf(dists[:, 5:]).all()
    assert sorted(ids[0, :5]) == [0, 1, 2, 3, 4]
    assert ids[1, 0] == 1 and dists[1, 0] == 0


def test_no_queries_give_empty_results(base):
    data, _ = base
    ids, dists = vorin.Index(data, "linear").search(np.empty((0, 128), np.float32), k=3)
    assert ids.shape == (0, 3) and dists.shape == (0, 3)


def test_queries_of_any_real_dtype_are_converted(base):
    data, queries = base
    index = vorin.Index(data.astype(np.uint8), "kmeans")
    expected = index.search(queries, k=5)
    for q in (queries.astype(np.uint8), queries.astype(np.float64), queries.astype(np.int32)):
        np.testing.assert_array_equal(index.search(q, k=5)[0], expected[0])


def test_ground_truth_is_the_exact_answer(base):
    data, queries = base
    order = np.argsort(brute_force(data, queries), axis=1, kind="stable")[:, :12]
    for threads in (1, 4):
        gt = vorin.ground_truth(data, queries, 12, num_threads=threads)
        assert gt.dtype == np.int64
        np.testing.assert_array_equal(gt, order)


def test_a_larger_budget_finds_closer_neighbours(base):
    data, queries = base
    index = vorin.Index(data, "kmeans", branching=16)
    exact = vorin.ground_truth(data, queries, 10)
    recall = [np.mean([len(set(a) & set(b)) / 10 for a, b in zip(index.search(queries, 10, c)[0], exact)])
              for c in (1, 16, 256)]
    assert recall[0] < recall[2] and recall[1] <= recall[2] and recall[2] > 0.9
