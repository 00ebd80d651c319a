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


def brute(data, queries, k, allowed_rows):
    rows = np.flatnonzero(allowed_rows)
    d = ((data[rows].astype(np.float64)[None, :, :] - queries[:, None, :]) ** 2).sum(-1)
    d = d.astype(np.float32)
    order = np.lexsort((np.broadcast_to(rows, d.shape), d), axis=1)[:, :k]
    return rows[order], np.take_along_axis(d, order, axis=1)


@pytest.mark.parametrize("kind,settings", KINDS, ids=[k for k, _ in KINDS])
def test_removed_ids_never_come_back_and_filters_equal_brute_force(random_data, kind, settings,
                                                                   tmp_path):
    data, queries = random_data
    data, queries = data[:500], queries[:15]
    ids = ids_for(len(data))
    index = vorin.Index(data, kind, ids=ids, **settings)
    rng = np.random.default_rng(3)
    gone = rng.choice(len(data), 150, replace=False)
    index.remove(ids[gone])
    live = np.ones(len(data), bool)
    live[gone] = False
    assert index.live_count == 350 and len(index) == 500
    assert (index.ids[gone] == -1).all()
    rows, dists = brute(data, queries, 10, live)
    found, found_d = index.search(queries, 10, checks=-1)
    np.testing.assert_array_equal(found, ids[rows])
    np.testing.assert_array_equal(found_d, dists)
    for checks in (1, 16):
        found, _ = index.search(queries, 10, checks=checks)
        assert (found >= 0).all() and np.isin(found, ids[live]).all()

    mask = rng.random(len(data)) < 0.2
    allowed = ids[mask]
    want_rows, want_d = brute(data, queries, 10, mask & live)
    for f in (mask, allowed, np.concatenate([allowed, [1, 2, 3]]).astype(np.uint64)):
        found, found_d = index.search(queries, 10, checks=-1, filter=f)
        np.testing.assert_array_equal(found, ids[want_rows])
        np.testing.assert_array_equal(found_d, want_d)
        approx, _ = index.search(queries, 10, checks=8, filter=f)
        assert np.isin(approx[approx >= 0], ids[mask & live]).all()
        assert ((approx >= 0).sum(axis=1) == min(10, (mask & live).sum())).all()
    few = ids[np.flatnonzero(live)[:3]]
    found, _ = index.search(queries, 5, checks=-1, filter=few)
    assert (np.sort(found[:, :3], axis=1) == np.sort(few)).all() and (found[:, 3:] == -1).all()

    # Radius: exact, within the cap, and the cut queries are flagged.
    d_all = ((data.astype(np.float64)[None] - queries[:, None]) ** 2).sum(-1).astype(np.float32)
    radius = float(np.quantile(d_all, 0.02))
    got_ids, got_d, cut = index.radius_search(queries, radius, max_results=6, checks=-1)
    for i in range(len(queries)):
        inside = np.flatnonzero((d_all[i] <= radius) & live)
        order = inside[np.lexsort((inside, d_all[i][inside]))]
        assert cut[i] == (len(order) > 6)
        np.testing.assert_array_equal(got_ids[i], ids[order[:6]])
        np.testing.assert_array_equal(got_d[i], d_all[i][order[:6]])
    empty = index.radius_search(queries[:0], radius)
    assert empty[0] == [] and empty[1] == [] and len(empty[2]) == 0
    one = index.radius_search(queries[0], radius, max_results=500, checks=-1, filter=mask)
    inside = np.flatnonzero((d_all[0] <= radius) & live & mask)
    assert sorted(one[0].tolist()) == sorted(ids[inside].tolist()) and one[2] is False

    path = tmp_path / "removed.vidx"
    index.save(path, include_data=True)
    loaded = vorin.load(path)
    assert loaded.live_count == 350
    np.testing.assert_array_equal(loaded.search(queries, 10, checks=-1)[0], ids[rows])

    if kind == "graph":
        index.add_points(data[gone[:5]], ids=ids[gone[:5]])  # updates: the ids come back
        index.compact()
        assert len(index) == 355 and sorted(index.ids.tolist()) == sorted(ids[live | np.isin(np.arange(500), gone[:5])].tolist())
        found, _ = index.search(data[gone[:5]], 1, checks=-1)
        np.testing.assert_array_equal(found[:, 0], ids[gone[:5]])
    else:
        with pytest.raises(vorin.Error, match="only a graph index compacts"):
            index.compact()


def test_bad_removals_filters_and_radii_raise_and_change_nothing(rows):
    data, queries = rows
    ids = ids_for(len(data))
    index = vorin.Index(data, "kdtree", ids=ids, trees=2)
    index.remove(ids[:2])
    before = index.search(queries, 5, checks=-1)
    for call, error, message in [
        (lambda: index.remove([ids[5], 42]), ValueError, "The index has no row with id 42 \\(at position 1\\)"),
        (lambda: index.remove([ids[0]]), ValueError, f"The index has no row with id {ids[0]}"),
        (lambda: index.remove([ids[5], ids[5]]), ValueError, "is given twice, at position 0 and position 1"),
        (lambda: index.search(queries, 5, filter=np.ones(599, bool)), ValueError,
         "The filter mask has 599 entries for an index of 600 rows"),
        (lambda: index.search(queries, 5, filter=np.ones(600)), ValueError,
         "a boolean mask over the rows or an array of allowed ids"),
        (lambda: index.radius_search(queries, -1.0), ValueError,
         "A radius search needs a radius of at least 0, not -1"),
        (lambda: index.radius_search(queries, float("nan")), ValueError,
         "A radius search needs a radius of at least 0, not nan"),
        (lambda: index.radius_search(queries, 1.0, max_results=0), ValueError,
         "The max_results must be at least 1"),
    ]:
        with pytest.raises(error, match=message):
            call()
        assert index.live_count == 598
        for a, b in zip(index.search(queries, 5, checks=-1), before):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind,settings", KINDS, ids=[k for k, _ in KINDS])
def test_a_negative_radius_under_ip_finds_the_rows_of_large_inner_product(rows, kind, settings):
    # ip distances are 1 - <x, q>: -0.5 asks for an inner product of at least 1.5. Scaled SIFT
    # rows put a part of every query's distances below 0 and the rest above.
    data, queries = rows
    data = np.ascontiguousarray(data[:300] / 300, dtype=np.float32)
    queries = np.ascontiguousarray(queries[:8] / 300, dtype=np.float32)
    ids = ids_for(len(data))
    index = vorin.Index(data, kind, ids=ids, metric="ip", **settings)
    index.remove(ids[[4, 40]])
    live = np.ones(len(data), bool)
    live[[4, 40]] = False
    d_all = (1.0 - queries.astype(np.float64) @ data.astype(np.float64).T).astype(np.float32)
    radius = float(np.quantile(d_all, 0.1))
    assert radius < 0
    got_ids, got_d, cut = index.radius_search(queries, radius, max_results=20, checks=-1)
    for i in range(len(queries)):
        inside = np.flatnonzero((d_all[i] <= np.float32(radius)) & live)
        order = inside[np.lexsort((inside, d_all[i][inside]))]
        assert cut[i] == (len(order) > 20)
        np.testing.assert_array_equal(got_ids[i], ids[order[:20]])
        np.testing.assert_array_equal(got_d[i], d_all[i][order[:20]])
    # +inf bounds nothing: every live row.
    every, _, cut = index.radius_search(queries[0], float("inf"), max_results=1000, checks=-1)
    assert sorted(every.tolist()) == sorted(ids[live].tolist()) and cut is False
    for radius, message in [(float("nan"), "not nan"), (float("-inf"), "not -inf")]:
        with pytest.raises(ValueError, match="A radius search under the ip metric needs a "
                                             "number or inf as its radius, " + message):
            index.radius_search(queries, radius)
    cosine = vorin.Index(data, kind, metric="cosine", **settings)
    with pytest.raises(ValueError, match="A radius search needs a radius of at least 0, not -0.5"):
        cosine.radius_search(queries, -0.5)


@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
@pytest.mark.parametrize("settings", [{}, {"quantizer": "sq8"}, {"metric": "cosine"}],
                         ids=["plain", "sq8", "cosine"])
def test_an_empty_graph_fills_by_adds_and_saves_at_every_stage(rows, dtype, settings, tmp_path):
    data, queries = rows
    points = np.ascontiguousarray(data[:200], dtype=np.float32)
    index = vorin.Index.empty(data.shape[1], "graph", dtype=dtype, graph_degree=8,
                              build_width=32, **settings)
    assert len(index) == 0 and index.dim == data.shape[1] and index.dtype == np.dtype(dtype)
    assert index.data.shape == (0, data.shape[1]) and index.data.dtype == np.dtype(dtype)
    found, dists = index.search(queries, 5)
    assert (found == -1).all() and np.isinf(dists).all()
    got, _, cut = index.radius_search(queries[0], 1e30, checks=-1)
    assert len(got) == 0 and cut is False

    def same(a, b):
        for checks in (-1, 16):
            for x, y in zip(a.search(queries, 5, checks=checks), b.search(queries, 5, checks=checks)):
                np.testing.assert_array_equal(x, y)

    for stage in range(4):
        if stage == 1:
            index.add_points(points[:150])
            index.add_points(points[150:], ids=np.arange(50) + 10**9)
        if stage == 2:
            index.remove([3, 10**9 + 4])
        if stage == 3:
            index.compact()
        for include_data in (False, True):
            path = tmp_path / f"e{stage}{include_data}.vidx"
            index.save(path, include_data=include_data)
            loaded = vorin.load(path)
            assert len(loaded) == len(index) and loaded.live_count == index.live_count
            np.testing.assert_array_equal(loaded.ids, index.ids)
            assert loaded.data.shape == (0, data.shape[1])
            same(loaded, index)
    exact, _ = index.search(points[:3], 1, checks=-1)
    assert exact[:, 0].tolist() == [0, 1, 2]
    # Every point removed and compacted: empty again, and it still saves, loads and grows.
    index.remove(index.ids)
    index.compact()
    path = tmp_path / "none.vidx"
    index.save(path)
    loaded = vorin.load(path)
    assert len(loaded) == 0
    loaded.add_points(points[:5])
    assert loaded.ids.tolist() == list(range(10**9 + 50, 10**9 + 55))


def test_only_the_graph_starts_empty_and_bad_arguments_raise():
    for kind in ("linear", "kdtree", "kmeans", "composite"):
        with pytest.raises(ValueError, match=f"A {kind} index cannot start empty: it takes no "
                                             "added points; only a graph index does"):
            vorin.Index.empty(8, kind)
    for call, message in [
        (lambda: vorin.Index.empty(0), "The dimension must be at least 1, got 0"),
        (lambda: vorin.Index.empty(8, dtype=np.float64), "The dtype must be float32 or uint8, got float64"),
        (lambda: vorin.Index.empty(8, dtype="bytes?"), "The dtype must be float32 or uint8"),
        (lambda: vorin.Index.empty(8, "auto"), "The automatic choice measures rows"),
        (lambda: vorin.Index.empty(8, "octree"), "Unknown index algorithm: 'octree'"),
        (lambda: vorin.Index.empty(8, trees=3), "Unknown setting trees for algorithm 'graph'"),
        (lambda: vorin.Index.empty(8, graph_degree=1), "graph-degree must be between 2"),
        (lambda: vorin.Index.empty(8, quantizer="sq3", metric="ip"),
         "quantizer must be one of none, sq8, sq4, got 'sq3'"),
    ]:
        with pytest.raises(ValueError, match=message):
            call()
    index = vorin.Index.empty(4, dtype=np.uint8)
    with pytest.raises(vorin.Error, match="A byte index takes only integers 0..255"):
        index.add_points(np.full((1, 4), 0.5))
    assert len(index) == 0
