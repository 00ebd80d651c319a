"""A sharded vorin index on a Dask cluster.

The rows are split into shards, one index per shard, each built (or loaded) on a worker and kept
there. A search sends every block of queries to every shard, each shard answers its own k nearest
with distances, and the answers are merged by (distance, global id).

Ids are global. Without ids of the caller's, a row's id is its global row number (shard offset +
row in the shard), as it always was; with `ids=` each shard keeps the global ids of its rows. Either
way `search`, `remove` and a search's `filter` speak global ids (or, for a boolean filter mask,
global row numbers).
Every metric's distance is smaller for nearer rows (squared Euclidean, or 1 - inner product, or
1 - cosine similarity: the `metric` setting, which every shard is built with and the manifest
keeps among the settings), so the merge is the same under each.

Where a shard lives is decided here, not by the scheduler: every replica of a shard has a home
worker, and every task that makes or searches that replica runs on its home and nowhere else
(`workers=[home]`, `allow_other_workers=False`), so work stealing can move no such task to a worker
that would have to build the shard a second time. A home that leaves the cluster is replaced: each
of its replicas goes to the live worker holding no replica of that shard (any live worker when
all do) with the fewest replicas of this index, the first by address among equals, and is made
there again from its rows (before `save`) or its file (after `save` and `load`); whatever was in
flight then is submitted again. A search either returns every shard's answer or raises: the
merge never runs on a missing part.
"""

from __future__ import annotations

import json
import math
import os
import stat
import threading
import uuid
import warnings
import weakref
from dataclasses import dataclass, field, replace
from typing import Any, Callable, List, Optional, Sequence

import numpy as np

import vorin

__all__ = ["ShardedIndex"]

MANIFEST = "manifest.json"
MANIFEST_FORMAT = 3

# How often a gather in progress looks for a lost home, in seconds.
_WATCH_INTERVAL = 0.1


# Indexes built or loaded on this worker, by shard key (one per shard, whichever replicas of it
# live here). The task result Dask keeps for a replica is a few bytes; the index itself stays here,
# so it is never pickled or moved.
_LOCAL = {}
_LOCAL_LOCK = threading.Lock()


@dataclass(frozen=True)
class _Recipe:
    """How a shard is made: built over rows (a dask block, or a matrix file) or loaded from its
    index file."""
    key: str
    name: str            # the words naming the shard in an error
    algorithm: str
    params: tuple        # sorted (name, value) pairs
    path: Optional[str]  # a matrix file to build over, or an index file to load
    loads_index: bool
    # What a loaded index file must hold, checked at every load (a home's replacement included):
    # (rows, dim, fingerprint or None).
    expect: Optional[tuple] = None
    # The global ids of the shard's rows when they are the caller's (a build with ids=), None
    # when its answers are its own row numbers, to which the shard's offset is added.
    ids: Any = field(default=None, compare=False)
    # Whether the shard answers global ids itself (built with ids=, or loaded from a file of
    # such a shard).
    own_ids: bool = False
    # Ids (the shard's own) removed since the shard was made from this recipe, removed again
    # whenever it is made anew.
    removed: tuple = ()


def _make(recipe, rows):
    if recipe.loads_index:
        index = vorin.load(recipe.path)
        if recipe.expect is not None:
            _check_loaded(index, recipe.name, *recipe.expect)
    else:
        if recipe.path is not None:
            rows = vorin.read_matrix(recipe.path)
        index = vorin.Index(np.ascontiguousarray(rows), algorithm=recipe.algorithm,
                            ids=recipe.ids, **dict(recipe.params))
    if recipe.removed:
        index.remove(np.array(recipe.removed, dtype=np.int64))
    return index


def _check_loaded(index, shard, rows, dim, fingerprint):
    if len(index) != rows or index.dim != dim:
        raise vorin.Error(f"{shard} holds {len(index)} rows of {index.dim} values where the "
                          f"manifest says {rows} of {dim}")
    if fingerprint is not None and index.fingerprint != fingerprint:
        raise vorin.Error(f"{shard} holds other rows than the manifest records: their "
                          f"fingerprint is {index.fingerprint:016x}, the manifest's "
                          f"{fingerprint:016x}")


def _build_shard(recipe, rows):
    """Makes the shard on this worker unless it is here already; (rows, dim) of it."""
    with _LOCAL_LOCK:
        index = _LOCAL.get(recipe.key)
    if index is None:
        index = _make(recipe, rows)
        with _LOCAL_LOCK:
            index = _LOCAL.setdefault(recipe.key, index)
    return len(index), index.dim


def _held(recipe):
    with _LOCAL_LOCK:
        index = _LOCAL.get(recipe.key)
    if index is None:
        # Tasks run only on a shard's homes, after the task that made it there.
        raise vorin.Error(f"{recipe.name} is not held on the worker its task ran on")
    return index


def _drop_shards(keys, dask_worker=None):
    with _LOCAL_LOCK:
        for key in keys:
            _LOCAL.pop(key, None)


def _held_keys(dask_worker=None):
    with _LOCAL_LOCK:
        return sorted(_LOCAL)


def _save_shard(recipe, made, path):
    index = _held(recipe)
    index.save(path, include_data=True)
    return index.fingerprint


def _search_shard(recipe, made, queries, k, checks, offset, restriction=None):
    ids, dists = _held(recipe).search(queries, k=k, checks=checks, num_threads=1,
                                      filter=restriction)
    ids = ids.astype(np.int64, copy=False)
    if offset is None:
        return ids, dists
    return np.where(ids >= 0, ids + offset, -1), dists


def _locate_in_shard(recipe, made, ids):
    """Which of ids (the shard's own) the shard holds."""
    return _held(recipe).rows_of(ids) >= 0


def _remove_from_shard(recipe, made, ids):
    _held(recipe).remove(ids)
    return len(ids)


def _merge(parts, k):
    """The k nearest of every shard's answers, ordered by (distance, global row id); -1 and an
    infinite distance where fewer than k rows exist in all shards together."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    dists = np.concatenate([p[1] for p in parts], axis=1).astype(np.float32, copy=False)
    missing = ids < 0
    keyed = np.where(missing, np.inf, dists)
    tiebreak = np.where(missing, np.iinfo(np.int64).max, ids)
    order = np.lexsort((tiebreak, keyed), axis=1)[:, :k]
    out_ids = np.take_along_axis(ids, order, axis=1)
    out_dists = np.take_along_axis(keyed, order, axis=1).astype(np.float32)
    return out_ids, out_dists


@dataclass
class _Shard:
    offset: int
    rows: int
    recipe: _Recipe
    source: Any          # the dask Delayed of the shard's rows when it is built over them, or None
    homes: List[str]     # the worker each replica lives on
    replicas: List[Any]  # per replica, the future of the task that made it on its home


class ShardedIndex:
    """Shards of one dataset, each a vorin index living on the Dask workers chosen for it.

    Create one with `ShardedIndex.build` or `ShardedIndex.load`; do not call the constructor.
    """

    def __init__(self, client, shards: List[_Shard], dim: int, algorithm: str, params: dict):
        self._client = client
        self._shards = shards
        self.dim = dim
        self.algorithm = algorithm
        self.params = dict(params)
        self._next = 0
        keys = [s.recipe.key for s in shards]
        self._finalizer = weakref.finalize(self, _release, client, keys)

    # ------------------------------------------------------------------ construction

    @classmethod
    def build(cls, client, data, algorithm: str = "kmeans", shards: Optional[int] = None,
              replicas: int = 1, ids=None, **params) -> "ShardedIndex":
        """Builds one index per shard on the cluster's workers.

        `data` is a dask array of rows (one shard per row chunk, or `shards` equal row chunks) or a
        list of matrix files that every worker can read (one shard per file, in order).
        `replicas` copies of every shard are kept on different workers where there are enough of
        them. `params` are the index settings of `vorin.Index` (`seed` included). `ids` gives
        every row a global id of the caller's (one per row of all shards, in order, distinct,
        non-negative); without it the ids are the global row numbers.
        """
        replicas = _positive(replicas, "replicas")
        workers = _workers(client)
        if isinstance(data, (list, tuple)):
            if shards is not None:
                raise ValueError("shards= applies to a dask array; a list of files gives one "
                                 "shard per file")
            if not data:
                raise ValueError("ShardedIndex.build needs at least one file")
            sources = [(None, os.path.abspath(os.fspath(p))) for p in data]
        else:
            da = _as_dask_array(data)
            if shards is not None:
                n = _positive(shards, "shards")
                if n > da.shape[0]:
                    raise ValueError(f"{n} shards over {da.shape[0]} rows: every shard needs a row")
                da = da.rechunk({0: math.ceil(da.shape[0] / n), 1: -1})
            else:
                da = da.rechunk({1: -1})
            # Each shard keeps its rows as a task of the array's graph, computed where the shard
            # is made, so that a replaced home can make it again.
            sources = [(b, None) for b in da.to_delayed().ravel()]
        parts = [None] * len(sources)
        if ids is not None:
            ids = _global_ids(ids)
            if not isinstance(data, (list, tuple)):
                if any(math.isnan(c) for c in da.chunks[0]):
                    raise ValueError("ids= needs a dask array whose row chunks are known")
                if len(ids) != da.shape[0]:
                    raise ValueError(f"The ids hold {len(ids)} entries for {da.shape[0]} rows")
                bounds = np.cumsum((0,) + da.chunks[0])
            else:
                # Files: their row counts are read first, so each shard gets its part of the ids.
                counts = [vorin.read_matrix(p).shape[0] for _, p in sources]
                if len(ids) != sum(counts):
                    raise ValueError(f"The ids hold {len(ids)} entries for {sum(counts)} rows")
                bounds = np.cumsum([0] + counts)
            _refuse_repeats(ids)
            parts = [ids[bounds[i]:bounds[i + 1]] for i in range(len(sources))]
        uid = uuid.uuid4().hex
        settings = tuple(sorted(params.items()))
        made = [_Shard(0, 0, _Recipe(f"vorin-shard-{uid}-{i}", f"shard {i}", algorithm, settings,
                                     path, False, ids=part, own_ids=part is not None),
                       rows, _plan(workers, i, replicas), [])
                for i, ((rows, path), part) in enumerate(zip(sources, parts))]
        index = cls(client, made, 0, algorithm, params)
        shapes = index._make_replicas()
        offset = 0
        for s, (rows, dim) in zip(made, shapes):
            s.offset, s.rows = offset, rows
            offset += rows
        index.dim = shapes[0][1]
        return index

    @classmethod
    def load(cls, client, folder, replicas: int = 1) -> "ShardedIndex":
        """Loads a sharded index written by `save`, on however many workers the client has.

        The manifest is checked whole before any shard is loaded (the shards follow one another
        from row 0, their rows add up to the total, each is a regular file of its own inside the
        folder), and every shard loaded, then or on a replaced home, must hold the rows whose
        fingerprint the manifest records; anything else raises `vorin.Error` naming the shard.
        """
        replicas = _positive(replicas, "replicas")
        folder = os.path.abspath(os.fspath(folder))
        path = os.path.join(folder, MANIFEST)
        with open(path, "r", encoding="utf-8") as f:
            try:
                manifest = json.load(f)
            except (json.JSONDecodeError, UnicodeDecodeError) as e:
                raise vorin.Error(f"{path}: not a sharded index manifest ({e})") from None
        dim, algorithm, params, entries = _read_manifest(path, manifest)
        files = _check_shard_files(path, folder, entries)
        workers = _workers(client)
        uid = uuid.uuid4().hex
        made = [_Shard(offset, rows,
                       _Recipe(f"vorin-shard-{uid}-{i}", f"{path}: shard {i} ({name})", algorithm,
                               (), file, True, (rows, dim, fingerprint), own_ids=own),
                       None, _plan(workers, i, replicas), [])
                for i, (file, (name, offset, rows, fingerprint, own))
                in enumerate(zip(files, entries))]
        index = cls(client, made, dim, algorithm, params)
        index._make_replicas()
        return index

    # ------------------------------------------------------------------ use

    def __len__(self) -> int:
        return sum(s.rows for s in self._shards)

    @property
    def num_shards(self) -> int:
        return len(self._shards)

    @property
    def replicas(self) -> int:
        return len(self._shards[0].homes)

    @property
    def placement(self) -> dict:
        """The shards each worker holds: {worker address: [shard numbers]}."""
        where = {}
        for i, s in enumerate(self._shards):
            for home in s.homes:
                where.setdefault(home, [])
                if i not in where[home]:
                    where[home].append(i)
        return where

    def __repr__(self) -> str:
        return (f"ShardedIndex(rows={len(self)}, dim={self.dim}, shards={self.num_shards}, "
                f"replicas={self.replicas}, algorithm={self.algorithm!r})")

    def _local(self, s, ids):
        """The shard's own ids among global ids: all of them for a shard of the caller's ids,
        else those of its row range, less its offset."""
        if s.recipe.own_ids:
            return ids
        inside = ids[(ids >= s.offset) & (ids < s.offset + s.rows)]
        return inside - s.offset

    def _restrictions(self, filter):
        """Each shard's part of a search's filter (None: none)."""
        mask, ids = vorin._filter_parts(filter, len(self))
        if mask is not None:
            return [np.ascontiguousarray(mask[s.offset:s.offset + s.rows]) for s in self._shards]
        if ids is not None:
            return [self._local(s, _global_ids(ids)) for s in self._shards]
        return [None] * len(self._shards)

    def remove(self, ids) -> None:
        """Removes the rows of the global ids from the shards that hold them (every replica):
        no search returns them again. All or nothing: an id no shard holds, or one given twice,
        raises ValueError naming it and removes nothing."""
        self._open()
        ids = _global_ids(np.atleast_1d(ids))
        _refuse_repeats(ids)
        parts = [self._local(s, ids) for s in self._shards]

        def locate():
            return self._on_first_replicas(_locate_in_shard, parts)

        held = self._gather(locate, lambda futures, lost: futures)
        found = np.zeros(len(ids), bool)
        mine = []
        for s, p, h in zip(self._shards, parts, held):
            local = p[h]
            mine.append(local)
            found |= np.isin(ids, local if s.recipe.own_ids else local + s.offset)
        if not found.all():
            at = int(np.flatnonzero(~found)[0])
            raise ValueError(f"The index has no row with id {ids[at]} (at position {at})")

        def remove():
            return [self._client.submit(_remove_from_shard, s.recipe, s.replicas[r], m,
                                        workers=[s.homes[r]], allow_other_workers=False,
                                        pure=False)
                    for s, m in zip(self._shards, mine) if len(m)
                    for r in range(len(s.homes))]

        self._gather(remove, lambda futures, lost: futures)
        for s, m in zip(self._shards, mine):
            if len(m):
                s.recipe = replace(s.recipe, removed=s.recipe.removed + tuple(int(i) for i in m))

    def search(self, queries, k: int = 10, checks: int = 32, block: int = 1000, filter=None):
        """The k nearest rows of every query over all shards: `(ids, distances)`.

        ids are global ids (the global row numbers, shard offset + row in the shard, unless the
        index was built with ids=), int64, -1 where fewer than k rows exist; distances float32
        under the index's metric (squared Euclidean unless built with another `metric`; infinite
        where the id is -1). `filter` restricts the answers as
        `vorin.Index.search`'s does: a boolean mask over the global rows, or the global ids
        allowed. `checks`
        is every shard's own budget (-1: exact, and then the answer equals one exact index over
        all rows). The queries go in blocks of `block` rows, each block to one replica of every
        shard, in turn. Numpy queries give numpy answers; a dask array of queries (its blocks
        computed on the cluster) gives dask arrays chunked as the queries.
        """
        self._open()
        k = _positive(k, "k")
        block = _positive(block, "block")
        restrictions = self._restrictions(filter)
        if _is_dask_array(queries):
            return self._search_dask(queries, k, checks, restrictions)
        q = np.asarray(queries)
        single = q.ndim == 1
        if single:
            q = q[None, :]
        if q.ndim != 2 or q.shape[1] != self.dim:
            raise ValueError(f"queries must have {self.dim} columns, got shape {np.shape(queries)}")
        if q.shape[0] == 0:
            return (np.empty((0, k), np.int64), np.empty((0, k), np.float32))
        results = self._search_blocks([q[lo:lo + block] for lo in range(0, q.shape[0], block)],
                                      k, checks, restrictions)
        ids = np.concatenate([r[0] for r in results])
        dists = np.concatenate([r[1] for r in results])
        return (ids[0], dists[0]) if single else (ids, dists)

    def _search_blocks(self, blocks, k, checks, restrictions):
        first = self._next
        self._next += len(blocks)

        def submit():
            return [self._submit_block(b, first + n, k, checks, restrictions)
                    for n, b in enumerate(blocks)]

        # A merge that is not done when a home is lost may wait on a task pinned to it: all of
        # them are submitted again, to the replaced homes.
        return self._gather(submit, lambda futures, lost: futures)

    def _submit_block(self, q, turn, k, checks, restrictions):
        if isinstance(q, np.ndarray) and q.nbytes > 1 << 20:
            # Once to the cluster rather than once per shard; again at every attempt, as the
            # worker it went to may be the one lost.
            q = self._client.scatter(q, hash=False)
        parts = []
        for s, restriction in zip(self._shards, restrictions):
            j = turn % len(s.homes)
            parts.append(self._client.submit(_search_shard, s.recipe, s.replicas[j], q, k,
                                             checks, None if s.recipe.own_ids else s.offset,
                                             restriction, workers=[s.homes[j]],
                                             allow_other_workers=False, pure=False))
        return self._client.submit(_merge, parts, k, pure=False)

    def _search_dask(self, queries, k, checks, restrictions):
        import dask.array as dsa
        if queries.ndim != 2 or queries.shape[1] != self.dim:
            raise ValueError(f"queries must have {self.dim} columns, got shape {queries.shape}")
        queries = queries.rechunk({1: -1})
        # The query blocks are computed on the cluster and go from there to the shards; only
        # the answers come back, chunked as the queries were.
        blocks = self._client.compute(list(queries.to_delayed().ravel()))
        results = self._search_blocks(blocks, k, checks, restrictions)
        chunks = (queries.chunks[0], (k,))
        ids = np.concatenate([r[0] for r in results]) if results else np.empty((0, k), np.int64)
        dists = (np.concatenate([r[1] for r in results]) if results
                 else np.empty((0, k), np.float32))
        return dsa.from_array(ids, chunks=chunks), dsa.from_array(dists, chunks=chunks)

    # ------------------------------------------------------------------ files

    def save(self, folder) -> None:
        """Writes one self-contained index file per shard and a manifest into `folder` (made if
        missing). The workers write the files, so on a cluster `folder` must be a path every
        worker and the client reach alike (a shared file system). From then on a shard whose home
        is replaced is loaded there from its file rather than built again."""
        self._open()
        folder = os.path.abspath(os.fspath(folder))
        os.makedirs(folder, exist_ok=True)
        names = [f"shard-{i:05d}.vorin" for i in range(len(self._shards))]
        paths = [os.path.join(folder, n) for n in names]

        def submit():
            return self._on_first_replicas(_save_shard, paths)

        fingerprints = self._gather(submit, lambda futures, lost: futures)
        manifest = {
            "format": MANIFEST_FORMAT,
            "dim": self.dim,
            "algorithm": self.algorithm,
            "params": self.params,
            "rows": len(self),
            "shards": [{"file": n, "offset": s.offset, "rows": s.rows, "fingerprint": f"{f:016x}",
                        "ids": s.recipe.own_ids}
                       for n, s, f in zip(names, self._shards, fingerprints)],
        }
        tmp = os.path.join(folder, f".{MANIFEST}.{uuid.uuid4().hex}")
        try:
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(manifest, f, indent=1)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, os.path.join(folder, MANIFEST))
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
        # Each shard's recipe becomes its file, under the same key: its homes keep the index
        # they hold, and a replaced home loads the file instead of building.
        for i, (s, p) in enumerate(zip(self._shards, paths)):
            s.recipe = replace(s.recipe, name=f"{p} (shard {i})", path=p, loads_index=True,
                               expect=(s.rows, self.dim, fingerprints[i]), ids=None, removed=())
            s.source = None
            s.replicas = []
        self._make_replicas()

    def close(self) -> None:
        """Releases every shard on the workers; the index cannot search afterwards."""
        self._finalizer()
        self._shards = []

    # ------------------------------------------------------------------ placement

    def _open(self):
        if self._finalizer.alive is False:
            raise vorin.Error("this sharded index has been closed")

    def _submit_replica(self, s, r):
        home = s.homes[r]
        rows = s.source
        if rows is not None:
            # Computed at the home (stealing may move it: rows are not a shard); the build task
            # holds it, so nothing here needs to keep it.
            rows = self._client.compute(rows, workers=[home], allow_other_workers=True)
        return self._client.submit(_build_shard, s.recipe, rows,
                                   key=f"{s.recipe.key}-{r}-{uuid.uuid4().hex}", workers=[home],
                                   allow_other_workers=False, pure=False)

    def _make_replicas(self):
        """Makes every replica that has no task yet on its home; (rows, dim) of every shard."""
        for s in self._shards:
            while len(s.replicas) < len(s.homes):
                s.replicas.append(self._submit_replica(s, len(s.replicas)))
        def lost_ones(futures, lost):
            return [f for s in self._shards for f, h in zip(s.replicas, s.homes) if h in lost]

        made = self._gather(lambda: [f for s in self._shards for f in s.replicas], lost_ones)
        shapes = made[::len(self._shards[0].homes)]
        for i, (rows, dim) in enumerate(shapes):
            if dim != shapes[0][1]:
                raise ValueError(f"shard {i} has rows of {dim} values, shard 0 of {shapes[0][1]}")
        return shapes

    def _on_first_replicas(self, task, per_shard):
        """task(recipe, first replica, argument) on each shard's first home, pinned there."""
        return [self._client.submit(task, s.recipe, s.replicas[0], arg, workers=s.homes[:1],
                                    allow_other_workers=False, pure=False)
                for s, arg in zip(self._shards, per_shard)]

    def _gather(self, submit: Callable[[], list], to_cancel: Callable[[list, set], list]):
        """The results of the futures `submit()` makes. A task pinned to a home that leaves the
        cluster would wait for it for ever; so while waiting, the homes are watched, and when one
        is lost the futures `to_cancel(futures, lost)` names are cancelled, the lost homes'
        replicas placed anew, and `submit()` called again."""
        while True:
            futures = submit()
            stop, lost = threading.Event(), set()

            def watch():
                while not stop.wait(_WATCH_INTERVAL):
                    gone = self._lost_homes()
                    if gone:
                        lost.update(gone)
                        self._client.cancel(to_cancel(futures, gone))
                        return

            watcher = threading.Thread(target=watch, name="vorin-shard-homes", daemon=True)
            watcher.start()
            try:
                return self._client.gather(futures)
            except Exception:
                if not lost:
                    raise
            finally:
                stop.set()
                watcher.join()
            self._rehome(lost)

    def _lost_homes(self):
        live = set(self._client.scheduler_info()["workers"])
        return {h for s in self._shards for h in s.homes if h not in live}

    def _rehome(self, lost):
        """Places each replica whose home is in `lost` on a live worker, by the rule of the
        module's note, and submits the task that makes it there."""
        live = [w for w in _workers(self._client) if w not in lost]
        if not live:
            raise vorin.Error("every worker holding a shard left the Dask cluster")
        load = {w: 0 for w in live}
        for s in self._shards:
            for h in s.homes:
                if h in load:
                    load[h] += 1
        for s in self._shards:
            for r, home in enumerate(s.homes):
                if home in load:
                    continue
                free = [w for w in live if w not in s.homes] or live
                new = min(free, key=lambda w: (load[w], w))
                load[new] += 1
                s.replicas[r].cancel()
                s.homes[r] = new
                s.replicas[r] = self._submit_replica(s, r)


def _plan(workers, shard, replicas):
    """The homes of a shard's replicas: the workers in turn, so that the replicas of one shard
    are on different workers where there are enough."""
    return [workers[(shard * replicas + r) % len(workers)] for r in range(replicas)]


def _read_manifest(path, manifest):
    """(dim, algorithm, params, [(file, offset, rows, fingerprint or None, own ids)]) of a
    manifest whose shards follow one another from row 0 and add up to its total."""
    def whole(value, what, minimum):
        if not isinstance(value, int) or isinstance(value, bool) or value < minimum:
            raise vorin.Error(f"{path}: {what} is {value!r}, not a whole number of at least "
                              f"{minimum}")
        return value

    if not isinstance(manifest, dict) or "format" not in manifest:
        raise vorin.Error(f"{path}: not a sharded index manifest (no format)")
    form = manifest["format"]
    if form not in (1, 2, MANIFEST_FORMAT):
        raise vorin.Error(f"{path}: manifest format {form!r} is not supported (this version "
                          f"reads 1 to {MANIFEST_FORMAT})")
    try:
        dim, algorithm, params = manifest["dim"], manifest["algorithm"], manifest["params"]
        shards = manifest["shards"]
        total = manifest["rows"] if form >= 2 or "rows" in manifest else None
        listed = [(e["file"], e["offset"], e["rows"], e["fingerprint"] if form >= 2 else None,
                   e["ids"] if form >= 3 else False)
                  for e in shards]
    except (KeyError, TypeError) as e:
        raise vorin.Error(f"{path}: incomplete sharded index manifest (no {e})") from None
    dim = whole(dim, "the dimension", 1)
    if not isinstance(algorithm, str) or not isinstance(params, dict):
        raise vorin.Error(f"{path}: incomplete sharded index manifest (algorithm or params)")
    if not listed:
        raise vorin.Error(f"{path}: the manifest lists no shards")
    entries, end = [], 0
    for i, (file, offset, rows, fingerprint, own) in enumerate(listed):
        if (not isinstance(file, str) or file in ("", ".", "..") or "/" in file
                or "\0" in file or (os.sep != "/" and os.sep in file)):
            raise vorin.Error(f"{path}: shard {i}: {file!r} is not the name of a file in the "
                              f"manifest's folder")
        name = f"shard {i} ({file})"
        offset = whole(offset, f"the offset of {name}", 0)
        rows = whole(rows, f"the row count of {name}", 1)
        if offset != end:
            raise vorin.Error(f"{path}: {name} starts at row {offset}, but the shards before it "
                              f"end at row {end}")
        if form >= 2:
            if not (isinstance(fingerprint, str) and len(fingerprint) == 16
                    and all(c in "0123456789abcdef" for c in fingerprint)):
                raise vorin.Error(f"{path}: the fingerprint of {name} is {fingerprint!r}, not "
                                  f"16 hexadecimal digits")
            fingerprint = int(fingerprint, 16)
        if not isinstance(own, bool):
            raise vorin.Error(f"{path}: the ids flag of {name} is {own!r}, not true or false")
        entries.append((file, offset, rows, fingerprint, own))
        end += rows
    if total is not None and whole(total, "the total row count", 1) != end:
        raise vorin.Error(f"{path}: the manifest says {total} rows in all, its shards hold {end}")
    if form < 2:
        warnings.warn(f"{path} was written by an older vorin and records no fingerprints of its "
                      f"shards, so a shard file replaced by another of the same size goes "
                      f"unnoticed; save the index again to record them", stacklevel=3)
    return dim, algorithm, params, entries


def _check_shard_files(path, folder, entries):
    """The path of every shard file, each a regular file inside `folder` (a symlink may lead only
    to one there) and none the same file as another."""
    inside = os.path.realpath(folder)
    seen = {}
    files = []
    for i, (file, *_) in enumerate(entries):
        name = f"shard {i} ({file})"
        listed = os.path.join(folder, file)
        real = os.path.realpath(listed)
        if os.path.commonpath([inside, real]) != inside:
            raise vorin.Error(f"{path}: {name} leads to {real}, outside the manifest's folder")
        try:
            st = os.stat(real)
        except OSError as e:
            raise vorin.Error(f"{path}: {name}: {e.strerror}") from None
        if not stat.S_ISREG(st.st_mode):
            raise vorin.Error(f"{path}: {name} is not a regular file")
        same = seen.setdefault((st.st_dev, st.st_ino), i)
        if same != i:
            raise vorin.Error(f"{path}: {name} is the same file as shard {same} "
                              f"({entries[same][0]})")
        files.append(listed)
    return files


def _global_ids(ids):
    """ids as a 1-d int64 array of non-negative ids."""
    a = np.asarray(ids)
    if a.ndim != 1:
        raise ValueError(f"The ids must be a 1-d array, got {a.ndim} dimensions")
    if a.size == 0:
        return a.astype(np.int64)
    if a.dtype.kind not in "iu":
        raise ValueError(f"The ids must be integers, got dtype {a.dtype}")
    if a.dtype.kind == "u" and int(a.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"The ids must be below 2**63, got {int(a.max())}")
    a = a.astype(np.int64)
    if (a < 0).any():
        at = int(np.flatnonzero(a < 0)[0])
        raise ValueError(f"Ids must be non-negative; got {a[at]} at position {at}")
    return a


def _refuse_repeats(ids):
    """ValueError naming the first id given twice (by value) and its first two places."""
    uniq, counts = np.unique(ids, return_counts=True)
    if (counts > 1).any():
        twice = uniq[counts > 1][0]
        where = np.flatnonzero(ids == twice)[:2]
        raise ValueError(f"The id {twice} is given twice, at position {where[0]} and position "
                         f"{where[1]}")


def _release(client, keys):
    try:
        if client.status == "running":
            client.run(_drop_shards, keys)
    except Exception:  # the cluster may already be gone; its workers' memory went with it
        pass


def _positive(n, name):
    if not isinstance(n, (int, np.integer)) or isinstance(n, bool) or n < 1:
        raise ValueError(f"{name} must be a whole number of at least 1, got {n!r}")
    return int(n)


def _workers(client) -> Sequence[str]:
    workers = sorted(client.scheduler_info()["workers"])
    if not workers:
        raise vorin.Error("the Dask cluster has no workers")
    return workers


def _is_dask_array(x) -> bool:
    try:
        import dask.array as dsa
    except ImportError:
        return False
    return isinstance(x, dsa.Array)


def _as_dask_array(data):
    if _is_dask_array(data):
        if data.ndim != 2:
            raise ValueError(f"data must be a 2-d array of rows, got {data.ndim} dimensions")
        return data
    raise TypeError("data must be a dask.array of rows or a list of matrix files")
