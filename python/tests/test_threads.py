"""Searches from many Python threads, and batches split over threads, answer as one thread does."""

import threading

import numpy as np
import pytest

import vorin

def in_threads(count, run):
    """Runs run(t) for t in 0 .. count-1, each in its own thread, all started together."""
    start = threading.Barrier(count)

    def body(t):
        start.wait()
        run(t)

    threads = [threading.Thread(target=body, args=(t,)) for t in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


KINDS = [("linear", {}), ("kdtree", {"trees": 4}), ("kmeans", {"branching": 16}),
         ("composite", {"trees": 2, "branching": 16})]


@pytest.mark.parametrize("algorithm,settings", KINDS, ids=[k[0] for k in KINDS])
def test_batch_split_over_threads_is_unchanged(base, algorithm, settings):
    data, queries = base
    index = vorin.Index(data, algorithm, **settings)
    one = index.search(queries, 10, checks=64, num_threads=1)
    for threads in (2, 8, 100):
        many = index.search(queries, 10, checks=64, num_threads=threads)
        np.testing.assert_array_equal(many[0], one[0])
        np.testing.assert_array_equal(many[1], one[1])


@pytest.mark.parametrize("algorithm,settings", KINDS, ids=[k[0] for k in KINDS])
def test_eight_python_threads_search_one_index(base, algorithm, settings):
    data, queries = base
    index = vorin.Index(data, algorithm, **settings)
    expected = [index.search(q, 10, checks=c, num_threads=1) for q in queries for c in (8, 64, -1)]
    results = [None] * 8

    def run(t):
        got = []
        for _ in range(3):
            got = [index.search(q, 10, checks=c, num_threads=1) for q in queries for c in (8, 64, -1)]
        results[t] = got

    in_threads(8, run)
    for got in results:
        for (ids, dists), (want_ids, want_dists) in zip(got, expected):
            np.testing.assert_array_equal(ids, want_ids)
            np.testing.assert_array_equal(dists, want_dists)


def test_builds_from_many_threads_are_each_as_alone(base):
    # Builds on several threads run at once, each drawing from its own seeded generator.
    data, queries = base
    alone = vorin.Index(data[:1000], "kdtree", seed=5).search(queries, 5, checks=16)[0]
    results = [None] * 6

    def run(t):
        results[t] = vorin.Index(data[:1000], "kdtree", seed=5).search(queries, 5, checks=16)[0]

    in_threads(6, run)
    for got in results:
        np.testing.assert_array_equal(got, alone)
