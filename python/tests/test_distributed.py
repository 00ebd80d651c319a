"""The sharded index on a local Dask cluster of worker processes (loopback only)."""

import logging
import os
import signal
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
dsa = pytest.importorskip("dask.array")

import vorin
from vorin.distributed import ShardedIndex


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", scheduler_port=0,
                                  host="127.0.0.1", silence_logs=logging.ERROR) as c:
        yield c


@pytest.fixture()
def client(cluster):
    with distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def rows(sift):
    return np.ascontiguousarray(sift[:3000]), np.ascontiguousarray(sift[9000:9200])


def recall(ids, truth, k):
    return np.mean([len(set(a[:k]) & set(b[:k])) / k for a, b in zip(ids, truth)])


@pytest.mark.parametrize("shards", [1, 3, 4])
def test_exact_sharded_search_equals_one_exact_index(client, rows, shards):
    data, queries = rows
    whole = vorin.Index(data, algorithm="linear")
    want_ids, want_d = whole.search(queries, k=10, checks=-1)
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(1000, -1)),
                                 algorithm="kmeans", shards=shards, branching=16)
    assert sharded.num_shards == shards and len(sharded) == len(data)
    ids, d = sharded.search(queries, k=10, checks=-1)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(d, want_d)


def test_more_neighbours_than_rows_fill_with_minus_one(client):
    data = np.arange(5 * 4, dtype=np.float32).reshape(5, 4)
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(2, 4)), algorithm="linear")
    ids, d = sharded.search(data[0], k=8, checks=-1)
    assert list(ids[:5]) == [0, 1, 2, 3, 4] and list(ids[5:]) == [-1, -1, -1]
    assert d[0] == 0 and np.all(np.isinf(d[5:]))


def test_approximate_recall_no_worse_than_one_index(client, rows):
    data, queries = rows
    truth, _ = vorin.Index(data, algorithm="linear").search(queries, k=10, checks=-1)
    params = dict(branching=16, iterations=5, seed=0)
    one = vorin.Index(data, algorithm="kmeans", **params)
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(1000, -1)),
                                 algorithm="kmeans", **params)
    for checks in (8, 32):
        single = recall(one.search(queries, k=10, checks=checks)[0], truth, 10)
        many = recall(sharded.search(queries, k=10, checks=checks)[0], truth, 10)
        assert many >= single - 0.01, (checks, many, single)


def test_dask_queries_give_dask_answers(client, rows):
    data, queries = rows
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(1500, -1)),
                                 algorithm="linear")
    want = sharded.search(queries, k=5, checks=-1)
    ids, d = sharded.search(dsa.from_array(queries, chunks=(64, -1)), k=5, checks=-1)
    assert isinstance(ids, dsa.Array)
    np.testing.assert_array_equal(ids.compute(), want[0])
    np.testing.assert_array_equal(d.compute(), want[1])


def test_files_as_shards_and_save_load_on_other_workers(cluster, rows, tmp_path):
    data, queries = rows
    files = []
    for i, lo in enumerate(range(0, len(data), 1000)):
        path = tmp_path / f"part{i}.bin"
        vorin.write_matrix(str(path), data[lo:lo + 1000], format="bin")
        files.append(str(path))
    with distributed.Client(cluster) as client:
        sharded = ShardedIndex.build(client, files, algorithm="kmeans", branching=16, seed=3)
        before = sharded.search(queries, k=10, checks=32)
        sharded.save(tmp_path / "saved")
    assert sorted(os.listdir(tmp_path / "saved")) == [
        "manifest.json", "shard-00000.vorin", "shard-00001.vorin", "shard-00002.vorin"]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", host="127.0.0.1",
                                  silence_logs=logging.ERROR) as other, distributed.Client(other) as c2:
        loaded = ShardedIndex.load(c2, tmp_path / "saved", replicas=2)
        assert loaded.replicas == 2 and len(loaded) == len(data)
        after = loaded.search(queries, k=10, checks=32)
    np.testing.assert_array_equal(after[0], before[0])
    np.testing.assert_array_equal(after[1], before[1])


@pytest.mark.parametrize("damage, message", [
    ("missing", "No such file"),
    ("not json", "not a sharded index manifest"),
    ("format 9", "manifest format 9 is not supported"),
])
def test_damaged_manifest_is_a_clear_error(client, tmp_path, damage, message):
    folder = tmp_path / "bad"
    folder.mkdir()
    if damage == "not json":
        (folder / "manifest.json").write_text("{shards")
    elif damage == "format 9":
        (folder / "manifest.json").write_text('{"format": 9, "shards": []}')
    with pytest.raises((vorin.Error, OSError), match=message):
        ShardedIndex.load(client, folder)


def test_bad_arguments(client, rows):
    data, _ = rows
    arr = dsa.from_array(data, chunks=(1000, -1))
    with pytest.raises(ValueError, match="replicas"):
        ShardedIndex.build(client, arr, replicas=0)
    with pytest.raises(ValueError, match="every shard needs a row"):
        ShardedIndex.build(client, arr[:3], shards=5)
    sharded = ShardedIndex.build(client, arr, algorithm="linear")
    with pytest.raises(ValueError, match="128 columns"):
        sharded.search(np.zeros((2, 7), np.float32))


@pytest.mark.parametrize("saved, files_gone", [(False, False), (True, False), (True, True)],
                         ids=["rebuilt from rows", "reloaded from file", "file gone: an error"])
def test_killed_worker_during_search_still_gives_the_right_answer(rows, tmp_path, saved,
                                                                   files_gone):
    data, queries = rows
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", host="127.0.0.1",
                                  silence_logs=logging.CRITICAL) as lc, \
            distributed.Client(lc) as client:
        sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(1000, -1)),
                                     algorithm="kmeans", branching=16, seed=1)
        if saved:
            sharded.save(tmp_path / "kill")
        want = sharded.search(queries, k=10, checks=16)
        if files_gone:
            for f in (tmp_path / "kill").glob("shard-*"):
                f.unlink()
        victim = sharded._shards[0].homes[0]
        pid = client.run(os.getpid, workers=[victim])[victim]
        started = threading.Event()

        def kill():
            started.wait(10)
            os.kill(pid, signal.SIGKILL)

        t = threading.Thread(target=kill)
        t.start()
        many = np.repeat(queries, 10, axis=0)
        started.set()
        if files_gone:
            # The lost shard cannot come back: the search fails rather than answer without it.
            with pytest.raises(OSError, match="shard-00000.vorin"):
                sharded.search(many, k=10, checks=16, block=20)
            t.join()
            return
        got = sharded.search(many, k=10, checks=16, block=20)
        t.join()
        assert victim not in client.scheduler_info()["workers"]
        np.testing.assert_array_equal(got[0], np.repeat(want[0], 10, axis=0))
        np.testing.assert_array_equal(got[1], np.repeat(want[1], 10, axis=0))
