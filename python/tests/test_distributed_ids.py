"""Global ids on the sharded index: builds with the caller's ids, searches, filters and removals
by global id over every shard, and files that keep them."""

import logging

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
dsa = pytest.importorskip("dask.array")

import vorin
from vorin.distributed import ShardedIndex


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", scheduler_port=0,
                                  host="127.0.0.1", silence_logs=logging.ERROR) as c:
        yield c


@pytest.fixture()
def client(cluster):
    with distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def rows(random_data):
    data, queries = random_data
    return np.ascontiguousarray(data[:900]), np.ascontiguousarray(queries[:20])


def exact(data, queries, k, allowed):
    rows = np.flatnonzero(allowed)
    found, dists = vorin.Index(data[rows], "linear").search(queries, k, checks=-1)
    return np.where(found >= 0, rows[found], -1), dists


@pytest.mark.parametrize("own", [False, True], ids=["row numbers", "own ids"])
def test_search_filter_remove_and_files_speak_global_ids(client, rows, own, tmp_path):
    data, queries = rows
    ids = (10**13 + np.arange(len(data), dtype=np.int64)[::-1] * 11) if own else np.arange(len(data))
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)), algorithm="kdtree",
                                 trees=2, replicas=2, **({"ids": ids} if own else {}))
    everything = np.ones(len(data), bool)
    want, want_d = exact(data, queries, 8, everything)
    got, got_d = sharded.search(queries, k=8, checks=-1)
    np.testing.assert_array_equal(got, ids[want])
    np.testing.assert_array_equal(got_d, want_d)

    rng = np.random.default_rng(5)
    mask = rng.random(len(data)) < 0.3
    want, want_d = exact(data, queries, 8, mask)
    for f in (mask, ids[mask]):
        got, got_d = sharded.search(queries, k=8, checks=-1, filter=f)
        np.testing.assert_array_equal(got, ids[want])
        np.testing.assert_array_equal(got_d, want_d)

    gone = rng.choice(len(data), 200, replace=False)
    live = everything.copy()
    live[gone] = False
    with pytest.raises(ValueError, match="The index has no row with id 99999999999999"):
        sharded.remove(np.r_[ids[gone[:3]], 99999999999999])
    with pytest.raises(ValueError, match="is given twice, at position 0 and position 1"):
        sharded.remove(ids[[gone[0], gone[0]]])
    sharded.remove(ids[gone])
    want, want_d = exact(data, queries, 8, live)
    # Every replica removed them: searches go to the replicas in turn.
    for _ in range(2):
        got, got_d = sharded.search(queries, k=8, checks=-1)
        np.testing.assert_array_equal(got, ids[want])
        np.testing.assert_array_equal(got_d, want_d)
    approx, _ = sharded.search(queries, k=8, checks=4)
    assert np.isin(approx, ids[live]).all()

    sharded.save(tmp_path / "sharded")
    loaded = ShardedIndex.load(client, tmp_path / "sharded")
    got, got_d = loaded.search(queries, k=8, checks=-1, filter=ids[mask])
    want, want_d = exact(data, queries, 8, live & mask)
    np.testing.assert_array_equal(got, ids[want])
    np.testing.assert_array_equal(got_d, want_d)
    loaded.close()
    sharded.close()


def test_bad_global_ids_are_refused_before_anything_is_built(client, rows):
    data, _ = rows
    chunks = dsa.from_array(data, chunks=(300, -1))
    for ids, message in [
        (np.arange(899), "The ids hold 899 entries for 900 rows"),
        (np.r_[np.arange(899), 5], "The id 5 is given twice, at position 5 and position 899"),
        (np.r_[np.arange(899), -1], "Ids must be non-negative; got -1 at position 899"),
    ]:
        with pytest.raises(ValueError, match=message):
            ShardedIndex.build(client, chunks, algorithm="linear", ids=ids)
