"""Own ids from Python: every kind answers the ids it was given, through build, add, save and
load; bad ids raise ValueError and leave the index as it was."""

import numpy as np
import pytest

import vorin

KINDS = [
    ("linear", {}),
    ("kdtree", {"trees": 2}),
    ("kmeans", {"branching": 8, "iterations": 3}),
    ("composite", {"trees": 2, "branching": 8, "iterations": 3}),
    ("graph", {"graph_degree": 8, "build_width": 32}),
]


@pytest.fixture(scope="module")
def rows(base):
    data, queries = base
    return data[:600], queries[:20]


def ids_for(n, base=7 * 10**15):
    # Far from the row numbers and descending, so a row number passed off as an id shows.
    return base - np.arange(n, dtype=np.int64) * 1009


@pytest.mark.parametrize("kind,settings", KINDS, ids=[k for k, _ in KINDS])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_every_kind_answers_its_ids_through_build_add_save_and_load(rows, kind, settings, dtype,
                                                                    tmp_path):
    data, queries = rows
    data = data.astype(dtype)
    ids = ids_for(len(data))
    plain = vorin.Index(data, kind, **settings)
    index = vorin.Index(data, kind, ids=ids, **settings)
    every = ids.copy()
    if kind == "graph":
        extra = np.ascontiguousarray(data[:30]).astype(np.float32) + 1
        index.add_points(extra[:20], ids=np.arange(20) + 5)
        plain.add_points(extra[:20])
        index.add_points(extra[20:])
        plain.add_points(extra[20:])
        every = np.concatenate([ids, np.arange(20) + 5, ids.max() + 1 + np.arange(10)])
        assert plain.ids.tolist() == list(range(len(data) + 30))
    np.testing.assert_array_equal(index.ids, every)
    np.testing.assert_array_equal(index.rows_of(every[::-1]), np.arange(len(every))[::-1])
    assert index.rows_of([12345]).tolist() == [-1]
    for checks in (-1, 8, 64):
        found, dists = index.search(queries, 10, checks=checks)
        rows_found, plain_dists = plain.search(queries, 10, checks=checks)
        np.testing.assert_array_equal(found, np.where(rows_found >= 0, every[rows_found], -1))
        np.testing.assert_array_equal(dists, plain_dists)
    path = tmp_path / "ids.vidx"
    index.save(path, include_data=True)
    for loaded in (vorin.load(path), vorin.load(path, data)):
        np.testing.assert_array_equal(loaded.ids, every)
        for checks in (-1, 8):
            for a, b in zip(loaded.search(queries, 5, checks=checks),
                            index.search(queries, 5, checks=checks)):
                np.testing.assert_array_equal(a, b)


def test_bad_ids_raise_value_error_and_change_nothing(rows):
    data, queries = rows
    ids = ids_for(len(data))
    twice = ids.copy()
    twice[9] = twice[2]
    for bad, message in [
        (ids[:-1], "The ids hold 599 entries for 600 rows"),
        (twice, f"The id {ids[2]} is given twice, at position 2 and position 9"),
        (np.where(np.arange(len(ids)) == 4, -1, ids), "Ids must be non-negative; got -1 at position 4"),
        (ids.astype(np.float64), "The ids must be integers, got dtype float64"),
        (ids.reshape(2, -1), "The ids must be a 1-d array, got 2 dimensions"),
        (np.full(600, 2**63, dtype=np.uint64), "The ids must be below 2**63"),
    ]:
        with pytest.raises(ValueError, match=message.replace("*", r"\*")):
            vorin.Index(data, "linear", ids=bad)

    index = vorin.Index(data, "graph", ids=ids, graph_degree=8, build_width=16)
    before = index.search(queries, 5, checks=-1)
    points = data[:3].astype(np.float32)
    for bad, message in [
        ([1, 2], "The ids hold 2 entries for 3 points"),
        ([1, ids[7], 2], f"The id {ids[7]} \\(at position 1\\) is already in the index, at row 7"),
        ([1, 2, 1], "The id 1 is given twice, at position 0 and position 2"),
    ]:
        with pytest.raises(ValueError, match=message):
            index.add_points(points, ids=bad)
        assert len(index) == len(data)
        np.testing.assert_array_equal(index.ids, ids)
        for a, b in zip(index.search(queries, 5, checks=-1), before):
            np.testing.assert_array_equal(a, b)
    # A kind that cannot grow refuses as it always did, whatever the ids.
    with pytest.raises(vorin.Error, match="only a graph index can"):
        vorin.Index(data, "linear").add_points(points, ids=[1000, 1001, 1002])
