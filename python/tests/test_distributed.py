"""The sharded index on a local Dask cluster of worker processes (loopback only)."""

import contextlib
import json
import logging
import os
import shutil
import re
import signal
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
dsa = pytest.importorskip("dask.array")

import vorin
from vorin.distributed import ShardedIndex, _held_keys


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


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_sharded_search_under_a_metric_merges_by_its_distance(client, rows, tmp_path, metric):
    data, queries = rows
    whole = vorin.Index(data, algorithm="linear", metric=metric)
    want_ids, want_d = whole.search(queries, k=10, checks=-1)
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(1000, -1)),
                                 algorithm="graph", metric=metric, graph_degree=16)
    ids, d = sharded.search(queries, k=10, checks=-1)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(d, want_d)
    sharded.save(tmp_path / "saved")
    with open(tmp_path / "saved" / "manifest.json") as f:
        assert json.load(f)["params"]["metric"] == metric
    loaded = ShardedIndex.load(client, tmp_path / "saved")
    for got, want in zip(loaded.search(queries, k=10, checks=64), sharded.search(queries, k=10,
                                                                                  checks=64)):
        np.testing.assert_array_equal(got, want)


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


@pytest.fixture(scope="module")
def saved(cluster, rows, tmp_path_factory):
    """Three 1000-row shards saved once, with their exact answers; each test edits a copy."""
    data, queries = rows
    folder = tmp_path_factory.mktemp("saved") / "index"
    with distributed.Client(cluster) as c:
        sharded = ShardedIndex.build(c, dsa.from_array(data, chunks=(1000, -1)),
                                     algorithm="kmeans", branching=16, seed=2)
        sharded.save(folder)
        want = sharded.search(queries, k=10, checks=-1)
        sharded.close()
    return folder, want


def edit_manifest(folder, change):
    path = folder / "manifest.json"
    manifest = json.loads(path.read_text())
    change(manifest)
    path.write_text(json.dumps(manifest))


def swap_files(folder):
    a, b = folder / "shard-00000.vorin", folder / "shard-00001.vorin"
    a.rename(folder / "t")
    b.rename(a)
    (folder / "t").rename(b)


def symlink_to_outside_copy(folder):
    shutil.copy(folder / "shard-00001.vorin", folder.parent / "copy.vorin")
    (folder / "shard-00000.vorin").unlink()
    (folder / "shard-00000.vorin").symlink_to(folder.parent / "copy.vorin")


def symlink_to_inside_copy(folder):
    shutil.copy(folder / "shard-00001.vorin", folder / "copy.vorin")
    (folder / "shard-00000.vorin").unlink()
    (folder / "shard-00000.vorin").symlink_to("copy.vorin")


def symlink_to_other_shard(folder):
    (folder / "shard-00000.vorin").unlink()
    (folder / "shard-00000.vorin").symlink_to("shard-00001.vorin")


def hard_link_to_other_shard(folder):
    (folder / "shard-00000.vorin").unlink()
    os.link(folder / "shard-00001.vorin", folder / "shard-00000.vorin")


def directory_for_shard(folder):
    (folder / "shard-00002.vorin").unlink()
    (folder / "shard-00002.vorin").mkdir()


def set_shard(i, **fields):
    return lambda m: m["shards"][i].update(fields)


def drop_field(i, field):
    return lambda m: m["shards"][i].pop(field)


def flip_fingerprint(m):
    f = m["shards"][2]["fingerprint"]
    m["shards"][2]["fingerprint"] = f[:-1] + ("0" if f[-1] != "0" else "1")


# Each edit of a saved folder (of its manifest or of its files), and the error naming what is
# wrong (always the shard where one is to blame).
ON_MANIFEST, ON_FILES = "manifest", "files"
MANIFEST_EDITS = {
    "two files swapped": (ON_FILES, swap_files,
                          r"shard [01] \(shard-0000[01].vorin\) holds other rows than the manifest "
                          r"records: their fingerprint is [0-9a-f]{16}"),
    "one listed twice": (ON_MANIFEST, set_shard(1, file="shard-00000.vorin"),
                         r"shard 1 \(shard-00000.vorin\) is the same file as shard 0"),
    "offset 0": (ON_MANIFEST, set_shard(1, offset=0),
                 r"shard 1 \(shard-00001.vorin\) starts at row 0, but the shards before it "
                 r"end at row 1000"),
    "offset -100": (ON_MANIFEST, set_shard(2, offset=-100),
                    r"the offset of shard 2 \(shard-00002.vorin\) is -100, not a whole number"),
    "offset past a gap": (ON_MANIFEST, set_shard(2, offset=2500),
                          r"shard 2 .* starts at row 2500"),
    "rows changed": (ON_MANIFEST, lambda m: (set_shard(2, rows=999)(m), m.update(rows=2999)),
                     r"shard 2 .* holds 1000 rows of 128 values where the manifest says 999 of 128"),
    "last shard dropped": (ON_MANIFEST, lambda m: m["shards"].pop(),
                           r"the manifest says 3000 rows in all, its shards hold 2000"),
    "wrong total": (ON_MANIFEST, lambda m: m.update(rows=3100),
                    r"the manifest says 3100 rows in all, its shards hold 3000"),
    "no total": (ON_MANIFEST, lambda m: m.pop("rows"),
                 r"incomplete sharded index manifest \(no 'rows'\)"),
    "no fingerprint": (ON_MANIFEST, drop_field(1, "fingerprint"),
                       r"incomplete sharded index manifest \(no 'fingerprint'\)"),
    "fingerprint not hex": (ON_MANIFEST, set_shard(1, fingerprint="xyz"),
                            r"the fingerprint of shard 1 .* is 'xyz', not 16 hexadecimal"),
    "fingerprint changed": (ON_MANIFEST, flip_fingerprint,
                            r"shard 2 .* holds other rows than the manifest"),
    "symlink to a copy outside": (ON_FILES, symlink_to_outside_copy,
                                  r"shard 0 \(shard-00000.vorin\) leads to .*copy.vorin, "
                                  r"outside the manifest's folder"),
    "symlink to a copy inside": (ON_FILES, symlink_to_inside_copy, r"shard 0 .* holds other rows"),
    "symlink to another shard": (ON_FILES, symlink_to_other_shard,
                                 r"shard 1 \(shard-00001.vorin\) is the same file as shard 0"),
    "hard link to another shard": (ON_FILES, hard_link_to_other_shard,
                                   r"shard 1 \(shard-00001.vorin\) is the same file as shard 0"),
    "a directory": (ON_FILES, directory_for_shard,
                    r"shard 2 \(shard-00002.vorin\) is not a regular file"),
    "a file missing": (ON_FILES, lambda f: (f / "shard-00001.vorin").unlink(),
                       r"shard 1 \(shard-00001.vorin\): No such file or directory"),
    "a path, not a name": (ON_MANIFEST, set_shard(0, file="../index/shard-00000.vorin"),
                           r"shard 0: '../index/shard-00000.vorin' is not the name of a file"),
    "rows not a number": (ON_MANIFEST, set_shard(0, rows="1000"),
                          r"the row count of shard 0 .* is '1000'"),
    "id offset negative": (ON_MANIFEST, set_shard(2, id_offset=-1),
                           r"the id offset of shard 2 \(shard-00002.vorin\) is -1, not a whole"),
    "no id offset": (ON_MANIFEST, drop_field(1, "id_offset"),
                     r"incomplete sharded index manifest \(no 'id_offset'\)"),
    "next id not a number": (ON_MANIFEST, lambda m: m.update(next_id=1.5),
                             r"the next id is 1.5, not a whole number of at least 0"),
}


@pytest.mark.parametrize("edit", MANIFEST_EDITS, ids=list(MANIFEST_EDITS))
def test_edited_manifest_or_shard_files_are_refused_naming_the_shard(client, saved, tmp_path,
                                                                     edit):
    folder = tmp_path / "index"
    shutil.copytree(saved[0], folder, symlinks=True)
    on, change, message = MANIFEST_EDITS[edit]
    if on == ON_FILES:
        change(folder)
    else:
        edit_manifest(folder, change)
    with pytest.raises(vorin.Error, match=message):
        ShardedIndex.load(client, folder)


def test_untouched_copy_loads_and_answers_as_saved(client, rows, saved, tmp_path):
    folder = tmp_path / "index"
    shutil.copytree(saved[0], folder)
    loaded = ShardedIndex.load(client, folder)
    ids, d = loaded.search(rows[1], k=10, checks=-1)
    np.testing.assert_array_equal(ids, saved[1][0])
    np.testing.assert_array_equal(d, saved[1][1])


def test_manifest_of_an_older_version_loads_with_a_warning_and_its_checks(client, rows, saved,
                                                                          tmp_path):
    folder = tmp_path / "index"
    shutil.copytree(saved[0], folder)

    def older(m):
        m["format"] = 1
        for e in m["shards"]:
            del e["fingerprint"]

    edit_manifest(folder, older)
    with pytest.warns(UserWarning, match="records no fingerprints of its shards"):
        loaded = ShardedIndex.load(client, folder)
    np.testing.assert_array_equal(loaded.search(rows[1], k=10, checks=-1)[0],
                                  saved[1][0])
    # What can be checked without fingerprints still is.
    edit_manifest(folder, set_shard(1, offset=0))
    with pytest.raises(vorin.Error, match="shard 1 .* starts at row 0"), \
            pytest.warns(UserWarning):
        ShardedIndex.load(client, folder)


def test_fingerprint_is_that_of_the_rows_as_the_file_records_them(rows, tmp_path):
    data, _ = rows
    index = vorin.Index(data[:500], algorithm="kmeans", branching=16)
    assert vorin.Index(data[:500].copy(), algorithm="linear").fingerprint == index.fingerprint
    assert vorin.Index(data[1:501], algorithm="linear").fingerprint != index.fingerprint
    index.save(tmp_path / "a.vorin", include_data=True)
    assert vorin.load(tmp_path / "a.vorin").fingerprint == index.fingerprint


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


def held_by_workers(client, index):
    """{worker: [shard numbers]} of what each worker holds of `index` (workers holding none of it
    left out)."""
    number = {s.recipe.key: i for i, s in enumerate(index._shards)}
    held = client.run(_held_keys)
    return {w: sorted(number[k] for k in keys if k in number)
            for w, keys in held.items() if any(k in number for k in keys)}


@pytest.mark.parametrize("workers, shards, replicas", [(4, 2, 1), (4, 2, 2), (3, 3, 2), (2, 3, 1)])
def test_each_worker_holds_exactly_its_planned_shards_after_many_searches(rows, workers, shards,
                                                                          replicas):
    # More workers than homes, and queries in many small exact blocks: the idle workers are
    # where work stealing would take search tasks, and build their shards a second time.
    data, queries = rows
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", host="127.0.0.1",
                                  silence_logs=logging.ERROR) as lc, \
            distributed.Client(lc) as client:
        index = ShardedIndex.build(client, dsa.from_array(data, chunks=(1000, -1)),
                                   algorithm="linear", shards=shards, replicas=replicas)
        planned = index.placement
        assert sum(len(v) for v in planned.values()) == shards * min(replicas, workers)
        want = vorin.Index(data, algorithm="linear").search(queries, k=10, checks=-1)
        for _ in range(5):
            got = index.search(np.repeat(queries, 2, axis=0), k=10, checks=-1, block=4)
            np.testing.assert_array_equal(got[0], np.repeat(want[0], 2, axis=0))
        assert held_by_workers(client, index) == planned
        index.close()
        assert held_by_workers(client, index) == {}


@contextlib.contextmanager
def cluster_to_lose_a_worker_of():
    """A client of a cluster of its own, of three workers, whose loss of one is not logged."""
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", host="127.0.0.1",
                                  silence_logs=logging.CRITICAL) as lc, \
            distributed.Client(lc) as client:
        yield client


@pytest.mark.parametrize("saved, damage, error", [
    (False, None, None), (True, None, None),
    (True, "gone", (OSError, "shard-00000.vorin")),
    (True, "replaced", (vorin.Error, r"shard-00000.vorin \(shard 0\) holds other rows")),
], ids=["rebuilt from rows", "reloaded from file", "file gone: an error",
        "file replaced by another shard's: an error"])
def test_killed_worker_during_search_still_gives_the_right_answer(rows, tmp_path, saved, damage,
                                                                   error):
    data, queries = rows
    with cluster_to_lose_a_worker_of() as client:
        sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(1000, -1)),
                                     algorithm="kmeans", branching=16, seed=1)
        if saved:
            sharded.save(tmp_path / "kill")
        want = sharded.search(queries, k=10, checks=16)
        if damage == "gone":
            for f in (tmp_path / "kill").glob("shard-*"):
                f.unlink()
        elif damage == "replaced":
            shutil.copy(tmp_path / "kill" / "shard-00001.vorin", tmp_path / "kill" / "x")
            os.replace(tmp_path / "kill" / "x", tmp_path / "kill" / "shard-00000.vorin")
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
        if error:
            # The lost shard cannot come back as it was: the search fails rather than answer
            # without it, or from other rows.
            with pytest.raises(error[0], match=error[1]):
                sharded.search(many, k=10, checks=16, block=20)
            t.join()
            return
        got = sharded.search(many, k=10, checks=16, block=20)
        t.join()
        assert victim not in client.scheduler_info()["workers"]
        np.testing.assert_array_equal(got[0], np.repeat(want[0], 10, axis=0))
        np.testing.assert_array_equal(got[1], np.repeat(want[1], 10, axis=0))
        # The lost shard has a live home, holding it, and nobody else took it.
        assert victim not in sharded.placement and sum(map(len, sharded.placement.values())) == 3
        np.testing.assert_array_equal(sharded.search(queries, k=10, checks=16)[0], want[0])
        assert held_by_workers(client, sharded) == sharded.placement


# ---- global ids: builds with the caller's ids, searches, filters and removals by global id over
# every shard, and files that keep them


def exact_over(data, queries, k, allowed):
    rows = np.flatnonzero(allowed)
    found, dists = vorin.Index(data[rows], "linear").search(queries, k, checks=-1)
    return np.where(found >= 0, rows[found], -1), dists


@pytest.mark.parametrize("own", [False, True], ids=["row numbers", "own ids"])
def test_search_filter_remove_and_files_speak_global_ids(client, random_data, own, tmp_path):
    data, queries = np.ascontiguousarray(random_data[0][:900]), random_data[1][:20]
    ids = (10**13 + np.arange(len(data), dtype=np.int64)[::-1] * 11) if own else np.arange(len(data))
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)), algorithm="kdtree",
                                 trees=2, replicas=2, **({"ids": ids} if own else {}))
    everything = np.ones(len(data), bool)
    want, want_d = exact_over(data, queries, 8, everything)
    got, got_d = sharded.search(queries, k=8, checks=-1)
    np.testing.assert_array_equal(got, ids[want])
    np.testing.assert_array_equal(got_d, want_d)

    rng = np.random.default_rng(5)
    mask = rng.random(len(data)) < 0.3
    want, want_d = exact_over(data, queries, 8, mask)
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
    want, want_d = exact_over(data, queries, 8, live)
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
    want, want_d = exact_over(data, queries, 8, live & mask)
    np.testing.assert_array_equal(got, ids[want])
    np.testing.assert_array_equal(got_d, want_d)
    loaded.close()
    sharded.close()


def test_bad_global_ids_are_refused_before_anything_is_built(client, random_data):
    data = np.ascontiguousarray(random_data[0][:900])
    chunks = dsa.from_array(data, chunks=(300, -1))
    for ids, message in [
        (np.arange(899), "The ids hold 899 entries for 900 rows"),
        (np.r_[np.arange(899), 5], "The id 5 is given twice, at position 5 and position 899"),
        (np.r_[np.arange(899), -1], "Ids must be non-negative; got -1 at position 899"),
    ]:
        with pytest.raises(ValueError, match=message):
            ShardedIndex.build(client, chunks, algorithm="linear", ids=ids)


# ---- a living sharded index: adds, radius search, compaction, and changes that reach every
# replica exactly once, a replica made anew after a lost worker included

# The worker-side helpers below reach the workers by value (the workers cannot import this file).
cloudpickle = pytest.importorskip("cloudpickle")
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def replica_states(client, index):
    """{shard number: [(changes applied, rows, live rows, ids in row order) of every replica]}."""
    def state(keys):
        from vorin import distributed as d
        with d._LOCAL_LOCK:
            held = {k: d._LOCAL[k] for k in keys if k in d._LOCAL}
        return {k: (h.applied, len(h.index), h.index.live_count, h.index.ids.tolist())
                for k, h in held.items()}

    number = {s.recipe.key: i for i, s in enumerate(index._shards)}
    found = client.run(state, list(number))
    out = {}
    for i, s in enumerate(index._shards):
        out[i] = [found[home][s.recipe.key] for home in s.homes]
    return out


def assert_replicas_agree(client, index):
    for shard, states in replica_states(client, index).items():
        assert all(st == states[0] for st in states), (shard, [st[:3] for st in states])


def exact_with_ids(rows, ids, queries, k):
    """The exact k nearest of rows (whose ids are ids) as ids, with their distances."""
    found, dists = vorin.Index(rows, "linear").search(queries, k, checks=-1)
    return np.where(found >= 0, ids[found], -1), dists


@pytest.fixture()
def growing(random_data):
    """900 rows to build on, 300 to add, 20 queries."""
    data = np.ascontiguousarray(random_data[0])
    return data[:900], data[900:1200], random_data[1][:20]


@pytest.mark.parametrize("own", [False, True], ids=["row numbers", "own ids"])
def test_added_rows_are_found_by_global_id_on_every_replica_and_after_save_and_load(
        client, growing, own, tmp_path):
    data, more, queries = growing
    built_ids = (7 * np.arange(len(data), dtype=np.int64) + 3) if own else np.arange(len(data))
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)),
                                 algorithm="graph", graph_degree=12, replicas=2,
                                 **({"ids": built_ids} if own else {}))
    top = int(built_ids.max())
    sharded.add_points(more[:100])                                  # ids after the largest
    given = np.arange(10**12, 10**12 + 100, dtype=np.int64)[::-1]   # the caller's
    sharded.add_points(more[100:200], ids=given)
    rows = np.vstack([data, more[:200]])
    ids = np.r_[built_ids, np.arange(top + 1, top + 101), given]
    assert len(sharded) == sharded.live_count == 1100
    want = exact_with_ids(rows, ids, queries, 10)
    for _ in range(2):  # the replicas in turn
        got = sharded.search(queries, k=10, checks=-1)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    assert sorted(sharded.ids) == sorted(ids)
    assert_replicas_agree(client, sharded)
    # Rows without ids continue after the largest id ever held, the caller's included.
    sharded.add_points(more[200:203])
    assert sorted(sharded.ids)[-3:] == [10**12 + 100, 10**12 + 101, 10**12 + 102]

    sharded.save(tmp_path / "grown")
    loaded = ShardedIndex.load(client, tmp_path / "grown", replicas=2)
    for got, want in zip(loaded.search(queries, k=10, checks=-1),
                         sharded.search(queries, k=10, checks=-1)):
        np.testing.assert_array_equal(got, want)
    assert sorted(loaded.ids) == sorted(sharded.ids)
    loaded.add_points(more[203:204])
    assert int(loaded.ids.max()) == 10**12 + 103
    loaded.close()
    sharded.close()


def test_added_rows_go_to_the_shard_with_the_fewest_live_rows(client, growing):
    data, more, _ = growing
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)),
                                 algorithm="graph", graph_degree=12)
    sharded.remove(np.arange(300, 400))   # shard 1 keeps 200 live rows
    sharded.add_points(more[:103])
    by_shard = np.split(sharded.ids, np.cumsum([s.rows for s in sharded._shards])[:-1])
    # Shard 1 takes rows until it is level (the first 100); then the shards take one each in
    # turn, the first by number among equals.
    assert list(by_shard[0][300:]) == [1000]
    assert list(by_shard[1][300:]) == list(range(900, 1000)) + [1001]
    assert list(by_shard[2][300:]) == [1002]
    assert [s.live for s in sharded._shards] == [301, 301, 301]
    # A shard of row numbers answers its own ids plus its offset, so it takes no id below that:
    # id 7 goes to shard 0 although shard 2 has the fewest live rows; id 601 goes to shard 2.
    sharded.remove([7, 600, 601, 602])
    sharded.add_points(more[103:105], ids=[7, 601])
    by_shard = np.split(sharded.ids, np.cumsum([s.rows for s in sharded._shards])[:-1])
    assert by_shard[0][-1] == 7 and by_shard[2][-1] == 601
    assert [s.live for s in sharded._shards] == [301, 301, 299]
    np.testing.assert_array_equal(sharded.search(more[103:105], k=1, checks=-1)[0][:, 0],
                                  [7, 601])


def test_bad_adds_are_refused_and_change_nothing(client, growing):
    data, more, queries = growing
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)),
                                 algorithm="graph", graph_degree=12, replicas=2)
    sharded.add_points(more[:10], ids=np.arange(5000, 5010))
    before = sharded.search(queries, k=10, checks=-1)
    nan = more[:3].copy()
    nan[2, 5] = np.nan
    for points, ids, error, message in [
        (more[:3, :5], None, ValueError, "The point matrix has 5 columns, the index's rows have 24"),
        (nan, None, ValueError, "The point matrix holds a NaN at row 2, column 5"),
        (more[:3], [1, 2], ValueError, "The ids hold 2 entries for 3 points"),
        (more[:3], [7000, -4, 7001], ValueError, "Ids must be non-negative; got -4 at position 1"),
        (more[:3], [7000, 7001, 7000], ValueError,
         "The id 7000 is given twice, at position 0 and position 2"),
        # Held by a shard of built rows, and by one of added rows: the global row is named
        # (the 10 rows added went to shards 0, 1, 2, 0, ...: shard 2 starts at row 304 + 303).
        (more[:3], [7000, 650, 7001], ValueError,
         r"The id 650 \(at position 1\) is already in the index, at row 657"),
        (more[:3], [7000, 7001, 5004], ValueError,
         r"The id 5004 \(at position 2\) is already in the index, at row \d+"),
    ]:
        with pytest.raises(error, match=message):
            sharded.add_points(points, ids=ids)
        assert len(sharded) == sharded.live_count == 910
        assert_replicas_agree(client, sharded)
    for got, want in zip(sharded.search(queries, k=10, checks=-1), before):
        np.testing.assert_array_equal(got, want)
    held = sharded.ids
    assert held[held >= 0].max() == 5009
    # The largest id there is taken, no id is left for rows without ids.
    sharded.add_points(more[20:21], ids=[2**63 - 1])
    with pytest.raises(ValueError, match="No ids are left after 9223372036854775807 for rows "
                                         "added without ids; give them ids"):
        sharded.add_points(more[21:22])
    sharded.remove([2**63 - 1])
    # The id of a removed row may be given again (an update).
    sharded.remove([650])
    sharded.add_points(more[:1] + 1, ids=[650])
    np.testing.assert_array_equal(sharded.search(more[:1] + 1, k=1, checks=-1)[0], [[650]])


@pytest.mark.parametrize("kind", ["kmeans", "kdtree", "linear"])
def test_kinds_that_cannot_add_or_compact_refuse_as_on_one_machine(client, growing, kind):
    data, more, _ = growing
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)), algorithm=kind)
    one = vorin.Index(data, algorithm=kind)
    for call in (lambda i: i.add_points(more[:2]), lambda i: i.compact()):
        with pytest.raises(vorin.Error) as alone:
            call(one)
        with pytest.raises(vorin.Error, match=re.escape(str(alone.value))):
            call(sharded)
    assert len(sharded) == sharded.live_count == 900


def test_compact_drops_removed_rows_on_every_replica(client, growing, tmp_path):
    data, more, queries = growing
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)),
                                 algorithm="graph", graph_degree=12, replicas=2)
    sharded.add_points(more[:60])
    gone = np.arange(0, 960, 4)
    sharded.remove(gone)
    keep = np.setdiff1d(np.arange(960), gone)
    rows = np.vstack([data, more[:60]])
    want = exact_with_ids(rows[keep], keep, queries, 10)
    assert len(sharded) == 960 and sharded.live_count == len(keep)
    sharded.compact()
    assert len(sharded) == sharded.live_count == len(keep)
    assert sorted(sharded.ids) == list(keep)
    assert_replicas_agree(client, sharded)
    for _ in range(2):
        got = sharded.search(queries, k=10, checks=-1)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    # A boolean mask follows the rows as they are after the compaction.
    mask = np.isin(sharded.ids, keep[keep % 3 == 0])
    want = exact_with_ids(rows[keep[keep % 3 == 0]], keep[keep % 3 == 0], queries, 5)
    np.testing.assert_array_equal(sharded.search(queries, k=5, checks=-1, filter=mask)[0],
                                  want[0])
    sharded.save(tmp_path / "compacted")
    loaded = ShardedIndex.load(client, tmp_path / "compacted")
    np.testing.assert_array_equal(loaded.search(queries, k=5, checks=-1, filter=mask)[0], want[0])
    # A shard compacted past every row it had is saved and loaded as a shard of no rows.
    last = sharded.ids[-sharded._shards[2].rows:]   # compacted: no -1 among them
    sharded.remove(last)
    sharded.compact()
    assert sharded._shards[2].rows == 0
    sharded.save(tmp_path / "emptied")
    loaded = ShardedIndex.load(client, tmp_path / "emptied")
    keep = np.setdiff1d(keep, last)
    want = exact_with_ids(rows[keep], keep, queries, 10)
    for index in (sharded, loaded):
        np.testing.assert_array_equal(index.search(queries, k=10, checks=-1)[0], want[0])
    assert len(loaded) == loaded.live_count == len(keep)


def exact_radius(rows, ids, queries, radius, cap, metric="l2", allowed=None):
    index = vorin.Index(rows, "linear", metric=metric)
    found, dists, cut = index.radius_search(queries, radius, max_results=cap, checks=-1,
                                            filter=allowed)
    return [ids[f] for f in found], dists, cut


# Under ip distances go below 0, and so may the radius: the shards take it as one index does.
@pytest.mark.parametrize("metric, radius", [("l2", 30.0), ("cosine", 0.5), ("ip", -12.0)])
@pytest.mark.parametrize("cap", [1000, 4], ids=["all", "capped"])
def test_radius_search_equals_one_exact_index(client, growing, metric, radius, cap):
    data, more, queries = growing
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)),
                                 algorithm="graph", graph_degree=12, metric=metric)
    sharded.add_points(more[:50])
    sharded.remove(np.arange(0, 950, 5))
    rows = np.vstack([data, more[:50]])
    keep = np.setdiff1d(np.arange(950), np.arange(0, 950, 5))
    want = exact_radius(rows[keep], keep, queries, radius, cap, metric)
    ids, dists, cut = sharded.radius_search(queries[3], radius, max_results=cap, checks=-1)
    np.testing.assert_array_equal(ids, want[0][3])
    np.testing.assert_array_equal(dists, want[1][3])
    assert cut is bool(want[2][3])
    got = sharded.radius_search(queries, radius, max_results=cap, checks=-1, block=7)
    assert len(got[0]) == len(got[1]) == len(queries)
    for g, w in zip(got[0], want[0]):
        np.testing.assert_array_equal(g, w)
    for g, w in zip(got[1], want[1]):
        np.testing.assert_array_equal(g, w)
    np.testing.assert_array_equal(got[2], want[2])
    assert got[2].dtype == np.bool_
    if cap == 4:
        assert got[2].any() and not got[2].all()   # some queries cut, others not
    # Filtered, by ids and by a mask over the global rows: the allowed rows alone.
    allowed = keep[keep % 2 == 1]
    want = exact_radius(rows[allowed], allowed, queries, radius, cap, metric)
    for f in (allowed, np.isin(sharded.ids, allowed)):
        got = sharded.radius_search(queries, radius, max_results=cap, checks=-1, filter=f)
        for g, w in zip(got[0], want[0]):
            np.testing.assert_array_equal(g, w)
        np.testing.assert_array_equal(got[2], want[2])


def test_radius_search_arguments_are_checked_as_on_one_machine(client, growing):
    data, _, queries = growing
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)),
                                 algorithm="linear")
    one = vorin.Index(data, "linear")
    for args, kwargs in [((queries, -1.0), {}), ((queries, 1.0), {"max_results": 0}),
                         ((queries, "far"), {}), ((queries, 1.0), {"checks": 1.5}),
                         ((queries[:, :3], 1.0), {})]:
        with pytest.raises(ValueError) as alone:
            one.radius_search(*args, **kwargs)
        with pytest.raises(ValueError) as sharded_error:
            sharded.radius_search(*args, **kwargs)
        if args[0].shape[1] == 24:
            assert str(sharded_error.value) == str(alone.value)
    ids, dists, cut = sharded.radius_search(queries[:0], 1.0)
    assert ids == [] and dists == [] and cut.shape == (0,)


def block_changes():
    """Run on a worker: every change applied there from now on hangs (until the worker is
    killed), as one caught mid-change by the loss of its machine."""
    from vorin import distributed as d
    d._apply = lambda *args: time.sleep(3600)


def applied_there(keys):
    from vorin import distributed as d
    with d._LOCAL_LOCK:
        return {k: d._LOCAL[k].applied for k in keys if k in d._LOCAL}


@pytest.mark.parametrize("saved", [False, True], ids=["made from rows", "loaded from file"])
@pytest.mark.parametrize("change", ["add", "remove", "compact"])
def test_change_under_way_when_a_home_is_lost_reaches_every_replica_once(growing, tmp_path,
                                                                          saved, change):
    data, more, queries = growing
    with cluster_to_lose_a_worker_of() as client:
        sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)),
                                     algorithm="graph", graph_degree=12, replicas=2)
        # Changes before the loss, which a replica made anew replays in order.
        sharded.add_points(more[:30])
        sharded.remove(np.arange(0, 930, 7))
        if saved:
            sharded.save(tmp_path / "saved")
            sharded.add_points(more[30:40])   # and one after the file
        rows = np.vstack([data, more])
        live = np.setdiff1d(np.arange(940 if saved else 930), np.arange(0, 930, 7))

        shard = sharded._shards[0]
        victim, other = shard.homes
        pid = client.run(os.getpid, workers=[victim])[victim]
        client.run(block_changes, workers=[victim])
        before = shard.last
        killed = threading.Event()

        def kill_once_the_other_replica_has_it():
            # The victim is stuck in the change while the other replica has applied it: the
            # change must now reach the victim's replacement, and not the other replica again.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if client.run(applied_there, [shard.recipe.key],
                              workers=[other])[other].get(shard.recipe.key, 0) > before:
                    break
                time.sleep(0.02)
            os.kill(pid, signal.SIGKILL)
            killed.set()

        t = threading.Thread(target=kill_once_the_other_replica_has_it)
        t.start()
        top = 940 if saved else 930
        if change == "add":
            sharded.add_points(more[top - 900:top - 840])   # ids top, top + 1, ...
            live = np.r_[live, np.arange(top, top + 60)]
        elif change == "remove":
            gone = live[::3]
            sharded.remove(gone)
            live = np.setdiff1d(live, gone)
        else:
            sharded.compact()
        t.join()
        assert killed.is_set() and victim not in client.scheduler_info()["workers"]
        assert victim not in sharded.placement
        assert_replicas_agree(client, sharded)
        assert sharded.live_count == len(live)
        assert sorted(i for i in sharded.ids if i >= 0) == list(live)
        if change == "compact":
            assert len(sharded) == len(live)
        want = exact_with_ids(rows[live], live, queries, 10)
        for _ in range(2):
            got = sharded.search(queries, k=10, checks=-1)
            np.testing.assert_array_equal(got[0], want[0])
            np.testing.assert_array_equal(got[1], want[1])
        # The record goes on from there, on the replacements too.
        sharded.remove(live[:5])
        assert_replicas_agree(client, sharded)
        assert sharded.live_count == len(live) - 5


@pytest.mark.parametrize("own", [False, True], ids=["row numbers", "own ids"])
def test_manifest_of_format_3_loads_and_adds_continue_after_its_largest_id(client, growing, own,
                                                                           tmp_path):
    # Format 3 (global ids, no adds yet) recorded neither where ids of added rows start nor an
    # id offset apart from the row offset.
    data, more, queries = growing
    ids = 10 * np.arange(len(data), dtype=np.int64) if own else np.arange(len(data))
    sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)),
                                 algorithm="graph", graph_degree=12,
                                 **({"ids": ids} if own else {}))
    sharded.save(tmp_path / "old")

    def format_3(m):
        m["format"] = 3
        del m["next_id"]
        for e in m["shards"]:
            del e["id_offset"]

    edit_manifest(tmp_path / "old", format_3)
    loaded = ShardedIndex.load(client, tmp_path / "old")
    for got, want in zip(loaded.search(queries, k=10, checks=-1),
                         sharded.search(queries, k=10, checks=-1)):
        np.testing.assert_array_equal(got, want)
    loaded.add_points(more[:2])
    assert sorted(loaded.ids)[-2:] == [int(ids.max()) + 1, int(ids.max()) + 2]
    np.testing.assert_array_equal(loaded.search(more[:2], k=1, checks=-1)[0][:, 0],
                                  [int(ids.max()) + 1, int(ids.max()) + 2])


def fail_the_next_change():
    """Run on a worker: the next change applied there fails as a worker out of memory would."""
    from vorin import distributed as d
    real = d._apply

    def fail(*args):
        d._apply = real
        raise MemoryError("no memory left for the change")

    d._apply = fail


def test_change_failing_on_a_replica_stays_recorded_and_reaches_it_with_the_next(growing):
    data, more, queries = growing
    with cluster_to_lose_a_worker_of() as client:
        sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(300, -1)),
                                     algorithm="graph", graph_degree=12, replicas=2)
        client.run(fail_the_next_change, workers=[sharded._shards[0].homes[0]])
        with pytest.raises(MemoryError, match="no memory left for the change"):
            sharded.add_points(more[:30])
        # One replica missed the add; the next change (to every shard) brings it along.
        assert any(len({st[0] for st in states}) > 1
                   for states in replica_states(client, sharded).values())
        sharded.add_points(more[30:33])
        assert_replicas_agree(client, sharded)
        assert len(sharded) == sharded.live_count == 933
        want = exact_with_ids(np.vstack([data, more[:33]]), np.arange(933), queries, 10)
        for _ in range(2):
            np.testing.assert_array_equal(sharded.search(queries, k=10, checks=-1)[0], want[0])


def test_replicas_sharing_a_worker_apply_each_change_once():
    # More replicas than workers: two replicas of a shard live on one worker and share its
    # index there, so each change reaches that index twice and must be applied once.
    rng = np.random.default_rng(3)
    data, more = rng.random((400, 8), dtype=np.float32), rng.random((20, 8), dtype=np.float32)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", host="127.0.0.1",
                                  silence_logs=logging.ERROR) as lc, \
            distributed.Client(lc) as client:
        sharded = ShardedIndex.build(client, dsa.from_array(data, chunks=(200, -1)),
                                     algorithm="graph", graph_degree=8, replicas=3)
        assert any(len(set(s.homes)) < len(s.homes) for s in sharded._shards)
        sharded.add_points(more)
        sharded.remove(np.arange(0, 420, 2))
        sharded.compact()
        live = np.arange(1, 420, 2)
        assert len(sharded) == sharded.live_count == len(live)
        assert_replicas_agree(client, sharded)
        rows = np.vstack([data, more])
        want = exact_with_ids(rows[live], live, more, 5)
        for _ in range(3):
            np.testing.assert_array_equal(sharded.search(more, k=5, checks=-1)[0], want[0])
