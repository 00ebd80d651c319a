"""A sharded vorin index on a Dask cluster.

The rows are split into shards, one index per shard, each built (or loaded) on a worker and kept
there. A search sends every block of queries to every shard, each shard answers its own k nearest
with distances, and the answers are merged by (distance, global id).

Ids are global. Without ids of the caller's, a row's id is its global row number (shard offset +
row in the shard), as it always was; with `ids=` each shard keeps the global ids of its rows. Either
way `search`, `radius_search`, `add_points`, `remove` and a search's `filter` speak global ids
(or, for a boolean filter mask, global rows: each shard's rows in turn, see `ShardedIndex.ids`).
A shard without ids of the caller's gives its added rows its own ids, the global ones less its
offset, so that every answer is still its own id plus the offset.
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

Every change of a shard (an add, a removal, a compaction) is numbered and kept in the shard's
record on the client (added rows included) until the next `save` writes it into the shard's
file. Each replica counts the changes it has applied; a replica made anew applies its recipe's
record in order, and a change reaching a replica that has it already (sent again after a lost
home, or to a second replica on the same worker, which shares the index) is skipped. So every
replica holds the build plus every change, in order, exactly once.
"""

from __future__ import annotations

import functools
import heapq
import math
import os
import threading
import uuid
import weakref
from dataclasses import dataclass, field, replace
from typing import Any, Callable, List, Optional, Sequence

import numpy as np

import vorin

# The manifest's format, its checks and its writing are a module of their own; MANIFEST and
# MANIFEST_FORMAT stay names of this one.
from ._shard_manifest import MANIFEST, MANIFEST_FORMAT, _load_manifest, _write_manifest

__all__ = ["ShardedIndex"]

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
    # The number of the last change (see _Shard.log) that what this recipe makes already holds:
    # 0 for a build, the last one saved for a file.
    applied: int = 0


class _Held:
    """A shard's index on this worker, with the number of the last change applied to it."""

    def __init__(self, index, applied):
        self.index = index
        self.applied = applied
        # One change at a time, in order: a change submitted again (after a lost home) may run
        # beside its first submission.
        self.lock = threading.Lock()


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
    return index


def _apply(index, kind, payload):
    if kind == "add":
        points, ids = payload
        index.add_points(points, ids=ids)
    elif kind == "remove":
        index.remove(payload)
    else:
        index.compact()


def _catch_up(recipe, held, changes):
    """Applies to the held index, in order, each of `changes` ((number, kind, payload), numbered
    one after another) it does not hold yet: a change it has is never applied twice."""
    with held.lock:
        for number, kind, payload in changes:
            if number <= held.applied:
                continue
            if number != held.applied + 1:
                raise vorin.Error(f"{recipe.name} holds the changes up to {held.applied}, and "
                                  f"was sent change {number}")
            _apply(held.index, kind, payload)
            held.applied = number
        return len(held.index), held.index.live_count


def _check_loaded(index, shard, rows, dim, fingerprint):
    if len(index) != rows or index.dim != dim:
        raise vorin.Error(f"{shard} holds {len(index)} rows of {index.dim} values where the "
                          f"manifest says {rows} of {dim}")
    if fingerprint is not None and index.fingerprint != fingerprint:
        raise vorin.Error(f"{shard} holds other rows than the manifest records: their "
                          f"fingerprint is {index.fingerprint:016x}, the manifest's "
                          f"{fingerprint:016x}")


def _build_shard(recipe, rows, changes):
    """Makes the shard on this worker unless it is here already, and applies the changes it
    lacks; (rows, dim, live rows, kind, element type) of it."""
    with _LOCAL_LOCK:
        held = _LOCAL.get(recipe.key)
    if held is None:
        made = _Held(_make(recipe, rows), recipe.applied)
        with _LOCAL_LOCK:
            held = _LOCAL.setdefault(recipe.key, made)
    rows, live = _catch_up(recipe, held, changes)
    return rows, held.index.dim, live, held.index.algorithm, held.index.dtype.name


def _held(recipe):
    with _LOCAL_LOCK:
        held = _LOCAL.get(recipe.key)
    if held is None:
        # Tasks run only on a shard's homes, after the task that made it there.
        raise vorin.Error(f"{recipe.name} is not held on the worker its task ran on")
    return held


def _drop_shards(keys, dask_worker=None):
    with _LOCAL_LOCK:
        for key in keys:
            _LOCAL.pop(key, None)


def _held_keys(dask_worker=None):
    with _LOCAL_LOCK:
        return sorted(_LOCAL)


def _save_shard(recipe, made, path):
    """Saves the shard; (fingerprint, the number of its last change) of what was saved."""
    held = _held(recipe)
    with held.lock:
        held.index.save(path, include_data=True)
        return held.index.fingerprint, held.applied


def _global(ids, offset):
    ids = ids.astype(np.int64, copy=False)
    if offset is None:
        return ids
    return np.where(ids >= 0, ids + offset, -1)


def _search_shard(recipe, made, queries, k, checks, offset, restriction=None):
    ids, dists = _held(recipe).index.search(queries, k=k, checks=checks, num_threads=1,
                                            filter=restriction)
    return _global(ids, offset), dists


def _radius_shard(recipe, made, queries, radius, cap, checks, offset, restriction=None):
    ids, dists, cut = _held(recipe).index.radius_search(queries, radius, max_results=cap,
                                                        checks=checks, num_threads=1,
                                                        filter=restriction)
    return [_global(i, offset) for i in ids], dists, cut


def _rows_in_shard(recipe, made, ids):
    """The shard's row of each of ids (the shard's own), -1 where it holds none."""
    return _held(recipe).index.rows_of(ids)


def _ids_of_shard(recipe, made, offset):
    return _global(_held(recipe).index.ids, offset)


def _change_shard(recipe, made, changes):
    return _catch_up(recipe, _held(recipe), changes)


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


def _merge_radius(parts, cap):
    """Per query, every shard's rows within the radius, nearest first by (distance, global id),
    at most cap of them; a query is cut where a shard's answer was, or the merge cuts it."""
    ids, dists, cut = [], [], np.zeros(len(parts[0][2]), bool)
    for q in range(len(cut)):
        i = np.concatenate([p[0][q] for p in parts])
        d = np.concatenate([p[1][q] for p in parts]).astype(np.float32, copy=False)
        order = np.lexsort((i, d))
        cut[q] = len(order) > cap or any(bool(p[2][q]) for p in parts)
        ids.append(i[order[:cap]])
        dists.append(d[order[:cap]])
    return ids, dists, cut


@dataclass
class _Shard:
    offset: int          # added to the shard's own ids to make them global, unless it has own ids
    rows: int            # its rows, removed ones included until compacted
    recipe: _Recipe
    source: Any          # the dask Delayed of the shard's rows when it is built over them, or None
    homes: List[str]     # the worker each replica lives on
    replicas: List[Any]  # per replica, the future of the task that made it on its home
    live: int = 0        # its rows not removed
    kind: str = ""       # the kind of its index (the one chosen, for algorithm="auto")
    dtype: str = ""      # the element type of its rows: "float32" or "uint8"
    # Every change since the recipe's source: (number, "add" | "remove" | "compact", payload),
    # numbered on from recipe.applied. A replica made anew applies all of them, in order.
    log: List[tuple] = field(default_factory=list)
    # The number of the last change every replica applied.
    confirmed: int = 0

    @property
    def last(self):
        return self.log[-1][0] if self.log else self.recipe.applied

    def unconfirmed(self):
        """The changes some replica may lack."""
        return [c for c in self.log if c[0] > self.confirmed]


def _one_change_at_a_time(method):
    @functools.wraps(method)
    def one(self, *args, **kwargs):
        with self._changing:
            return method(self, *args, **kwargs)
    return one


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
        # One more than the largest global id the index ever held: where ids of added rows
        # start. None for an index loaded from an older manifest of the caller's ids, until an
        # add asks for it.
        self._next_id = None
        # Changes (adds, removals, compactions, saves) one at a time: each numbers its place in
        # the shards' records.
        self._changing = threading.RLock()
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
        for s, (rows, dim, *_) in zip(made, shapes):
            s.offset = offset
            offset += rows
        index.dim = shapes[0][1]
        index._next_id = offset if ids is None else (int(ids.max()) + 1 if len(ids) else 0)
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
        m = _load_manifest(os.path.abspath(os.fspath(folder)))
        workers = _workers(client)
        uid = uuid.uuid4().hex
        made = [_Shard(id_offset, rows,
                       _Recipe(f"vorin-shard-{uid}-{i}", f"{m.path}: shard {i} ({name})",
                               m.algorithm, (), file, True, (rows, m.dim, fingerprint),
                               own_ids=own),
                       None, _plan(workers, i, replicas), [])
                for i, (file, (name, _, rows, fingerprint, own, id_offset))
                in enumerate(zip(m.files, m.entries))]
        index = cls(client, made, m.dim, m.algorithm, m.params)
        index._make_replicas()
        index._next_id = m.next_id
        return index

    # ------------------------------------------------------------------ use

    def __len__(self) -> int:
        """The rows of every shard, removed ones included until `compact` (as `vorin.Index`
        counts them): the length of a boolean `filter` mask."""
        return sum(s.rows for s in self._shards)

    @property
    def live_count(self) -> int:
        """The rows not removed, over every shard."""
        return sum(s.live for s in self._shards)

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

    @property
    def ids(self) -> np.ndarray:
        """The global id of every global row, in row order (int64; -1 for a removed row): the
        rows of shard 0, then those of shard 1, and so on, each shard's added rows after its
        others. With it a boolean `filter` mask over the global rows is made."""
        self._open()

        def submit():
            return [self._client.submit(_ids_of_shard, s.recipe, s.replicas[0],
                                        None if s.recipe.own_ids else s.offset,
                                        workers=s.homes[:1], allow_other_workers=False,
                                        pure=False)
                    for s in self._shards]

        return np.concatenate(self._gather(submit, lambda futures, lost: futures))

    def __repr__(self) -> str:
        return (f"ShardedIndex(rows={len(self)}, dim={self.dim}, shards={self.num_shards}, "
                f"replicas={self.replicas}, algorithm={self.algorithm!r})")

    def _local(self, s, ids):
        """The shard's own ids among global ids: all of them for a shard of the caller's ids,
        else the global ids less the shard's offset, those not negative (global ids are unique
        and each shard adds its offset to all of its own, so a shard holds its own id i exactly
        when the index holds the global id i + offset there)."""
        if s.recipe.own_ids:
            return ids
        return ids[ids >= s.offset] - s.offset

    def _starts(self):
        """The global row each shard's rows start at."""
        return np.cumsum([0] + [s.rows for s in self._shards])

    def _restrictions(self, filter):
        """Each shard's part of a search's filter (None: none)."""
        mask, ids = vorin._filter_parts(filter, len(self))
        if mask is not None:
            starts = self._starts()
            return [np.ascontiguousarray(mask[starts[i]:starts[i + 1]])
                    for i in range(len(self._shards))]
        if ids is not None:
            return [self._local(s, _global_ids(ids)) for s in self._shards]
        return [None] * len(self._shards)

    def _rows_of(self, parts):
        """Each shard's row of each of its own ids in parts (-1 where it holds none)."""
        return self._gather(lambda: self._on_first_replicas(_rows_in_shard, parts),
                            lambda futures, lost: futures)

    @_one_change_at_a_time
    def add_points(self, points, ids=None) -> None:
        """Inserts the rows of `points` (2-d, the index's width) into the shards, every replica
        of each.

        Each row in turn goes to the shard with the fewest live rows (counting the rows of this
        call placed before it), the first by number among equals, so the shards stay even in
        size, and so in search time and memory, whatever was removed where; hashing the id would
        keep them even only on average and never refill a shard that lost rows. A shard taking
        rows must be of a kind that adds them (a graph); and a shard answering its own row
        numbers plus an offset (built without ids=) takes only ids from its offset up.

        `ids` gives each row a global id (1-d, one per row, non-negative, below 2**63, none given
        twice, none the index holds); without them the rows take the ids after the largest the
        index ever held, as on one machine. Bad points or ids raise ValueError, and an index
        whose shards cannot add rows `vorin.Error`, before anything changes. The change is
        recorded with the shard (the points kept on the client until the next `save`), so that a
        replica made anew after its worker is lost applies it too, once.
        """
        self._open()
        points = vorin._as_matrix(points, "point matrix", allow_uint8=False)
        if points.shape[1] != self.dim:
            raise ValueError(f"The point matrix has {points.shape[1]} columns, the index's rows "
                             f"have {self.dim}")
        n = points.shape[0]
        if ids is not None:
            ids = _global_ids(vorin._as_ids(ids, n, "points"))
        if n == 0:
            return
        takers = [i for i, s in enumerate(self._shards) if s.kind == "graph"]
        if not takers:
            raise vorin.Error("This index kind cannot add points; only a graph index can")
        bad = ~np.isfinite(points)
        if bad.any():
            row, col = (int(x) for x in np.argwhere(bad)[0])
            raise ValueError(f"The point matrix holds "
                             f"{'a NaN' if np.isnan(points[row, col]) else 'an infinite value'} "
                             f"at row {row}, column {col}")
        if any(self._shards[i].dtype == "uint8" for i in takers):
            bad = (points != np.round(points)) | (points < 0) | (points > 255)
            if bad.any():
                row, col = (int(x) for x in np.argwhere(bad)[0])
                raise vorin.Error(f"A byte index takes only integers 0..255; row {row} column "
                                  f"{col} holds {points[row, col]:f}")
        if ids is None:
            if self._next_id is None:
                self._next_id = self._largest_held() + 1
            if self._next_id > np.iinfo(np.int64).max - n + 1:
                raise ValueError(f"No ids are left after {self._next_id - 1} for rows added "
                                 f"without ids; give them ids")
            ids = np.arange(self._next_id, self._next_id + n, dtype=np.int64)
        else:
            parts = [self._local(s, ids) for s in self._shards]
            starts = self._starts()
            first = None
            for i, (s, p, rows) in enumerate(zip(self._shards, parts, self._rows_of(parts))):
                hit = rows >= 0
                if not hit.any():
                    continue
                held = p[hit] if s.recipe.own_ids else p[hit] + s.offset
                at = int(np.flatnonzero(np.isin(ids, held))[0])
                if first is None or at < first[0]:
                    row = rows[hit][np.flatnonzero(held == ids[at])[0]]
                    first = (at, int(starts[i] + row))
            if first is not None:
                raise ValueError(f"The id {ids[first[0]]} (at position {first[0]}) is already in "
                                 f"the index, at row {first[1]}")
            _refuse_repeats(ids)
        where = self._place(ids, takers)
        changes = {}
        for i in takers:
            rows = np.flatnonzero(where == i)
            if len(rows):
                s = self._shards[i]
                changes[i] = ("add", (np.ascontiguousarray(points[rows]),
                                      self._local(s, ids[rows])))
        try:
            self._change(changes)
        finally:
            self._next_id = max(self._next_id or 0, int(ids.max()) + 1)

    def _place(self, ids, takers):
        """The shard of each new row, by the rule of `add_points`."""
        live = {i: self._shards[i].live for i in takers}
        # The least id each shard takes: shards of row numbers only those from their offset up.
        least = {i: 0 if self._shards[i].recipe.own_ids else self._shards[i].offset
                 for i in takers}
        where = np.empty(len(ids), np.int64)
        if all(v <= int(ids.min()) for v in least.values()):
            # Every shard takes every row: a heap of (live rows, shard number).
            heap = [(live[i], i) for i in takers]
            heapq.heapify(heap)
            for n in range(len(ids)):
                rows, i = heap[0]
                where[n] = i
                heapq.heapreplace(heap, (rows + 1, i))
            return where
        for n, g in enumerate(ids.tolist()):
            able = [i for i in takers if least[i] <= g]
            if not able:
                raise ValueError(f"The id {g} (at position {n}) is below the ids every shard "
                                 f"that adds rows can take (a shard built without ids= takes "
                                 f"ids from its offset up)")
            i = min(able, key=lambda j: (live[j], j))
            where[n] = i
            live[i] += 1
        return where

    def _largest_held(self):
        """The largest global id any shard holds (-1: none), for an index whose manifest did not
        record it."""
        ids = self.ids
        return int(ids.max()) if ids.size else -1

    def _change(self, changes):
        """Records each shard's change ({shard number: (kind, payload)}) and applies it to every
        replica of the shard. A replica made anew meanwhile (its home lost) applies the record
        when it is made; the change sent to it again then, and to a replica that applied it
        before the loss, is skipped where it has it, so every replica applies it exactly once."""
        touched = []
        for i, (kind, payload) in changes.items():
            s = self._shards[i]
            s.log.append((s.last + 1, kind, payload))
            touched.append(s)
        self._send(touched)

    def _send(self, touched):
        """Sends every replica of the shards `touched` the changes of their records that some
        replica may lack, and waits until all have them."""
        if not touched:
            return

        def submit():
            return [self._client.submit(_change_shard, s.recipe, s.replicas[r], s.unconfirmed(),
                                        workers=[s.homes[r]], allow_other_workers=False,
                                        pure=False)
                    for s in touched for r in range(len(s.homes))]

        # On a failure other than a lost home (a worker out of memory), the change stays
        # recorded: a replica that missed it applies it with the next change, and one made anew
        # with the record.
        done = self._gather(submit, lambda futures, lost: futures)
        for n, s in enumerate(touched):
            s.rows, s.live = done[n * len(s.homes)]
            s.confirmed = s.last

    @_one_change_at_a_time
    def remove(self, ids) -> None:
        """Removes the rows of the global ids from the shards that hold them (every replica):
        no search returns them again. All or nothing: an id no shard holds, or one given twice,
        raises ValueError naming it and removes nothing. Recorded with the shard as an add is."""
        self._open()
        ids = _global_ids(np.atleast_1d(ids))
        _refuse_repeats(ids)
        parts = [self._local(s, ids) for s in self._shards]
        found = np.zeros(len(ids), bool)
        changes = {}
        for i, (s, p, rows) in enumerate(zip(self._shards, parts, self._rows_of(parts))):
            local = p[rows >= 0]
            if len(local):
                changes[i] = ("remove", local)
                found |= np.isin(ids, local if s.recipe.own_ids else local + s.offset)
        if not found.all():
            at = int(np.flatnonzero(~found)[0])
            raise ValueError(f"The index has no row with id {ids[at]} (at position {at})")
        self._change(changes)

    @_one_change_at_a_time
    def compact(self) -> None:
        """Drops the removed rows of every shard, on every replica, and their memory, as
        `vorin.Index.compact` does (the rows keep their ids; the global rows are renumbered, so
        a boolean filter mask is made from `ids` anew). Shards of a kind that cannot compact
        (any but the graph) raise `vorin.Error` before anything changes. Recorded with the shard
        as an add is."""
        self._open()
        if any(s.kind != "graph" for s in self._shards):
            raise vorin.Error("This index kind cannot drop its removed rows in place; build a new "
                              "index over the live rows (only a graph index compacts)")
        self._change({i: ("compact", None) for i, s in enumerate(self._shards)
                      if s.live < s.rows})

    def search(self, queries, k: int = 10, checks: int = 32, block: int = 1000, filter=None):
        """The k nearest rows of every query over all shards: `(ids, distances)`.

        ids are global ids (the global row numbers, shard offset + row in the shard, unless the
        index was built with ids= or has added rows), int64, -1 where fewer than k rows exist;
        distances float32 under the index's metric (squared Euclidean unless built with another
        `metric`; infinite where the id is -1). `filter` restricts the answers as
        `vorin.Index.search`'s does: a boolean mask over the global rows (see `ids`), or the
        global ids allowed. `checks`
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
        q, single = self._queries(queries)
        if q.shape[0] == 0:
            return (np.empty((0, k), np.int64), np.empty((0, k), np.float32))
        results = self._search_blocks([q[lo:lo + block] for lo in range(0, q.shape[0], block)],
                                      _search_shard, (k, checks), _merge, k, restrictions)
        ids = np.concatenate([r[0] for r in results])
        dists = np.concatenate([r[1] for r in results])
        return (ids[0], dists[0]) if single else (ids, dists)

    def radius_search(self, queries, radius, max_results: int = 1000, checks=None,
                      block: int = 1000, filter=None):
        """Every row within distance `radius` of each query over all shards, nearest first:
        `(ids, distances, truncated)`, shaped as `vorin.Index.radius_search` gives them (lists of
        one int64 and one float32 array per query and a bool array; two arrays and a bool for
        one 1-d query).

        Each shard answers its rows within the radius, at most `max_results` of them; the
        answers merge by (distance, global id) and keep the nearest `max_results`. `truncated`
        is true for a query where any shard or the merge left rows within the radius out. The
        radius and `checks` (None: each shard's default; -1: exact) go to the shards as they
        are, which check them as one index does; `filter` and `block` as for `search`. A dask
        array of queries is computed first.
        """
        self._open()
        radius = vorin._check_number(radius, "radius")
        max_results = vorin._check_int(max_results, "max_results", 1)
        if checks is not None:
            checks = vorin._check_int(checks, "checks")
        block = _positive(block, "block")
        restrictions = self._restrictions(filter)
        q, single = self._queries(np.asarray(queries))
        results = self._search_blocks([q[lo:lo + block] for lo in range(0, q.shape[0], block)],
                                      _radius_shard, (radius, max_results, checks),
                                      _merge_radius, max_results, restrictions)
        ids = [i for r in results for i in r[0]]
        dists = [d for r in results for d in r[1]]
        cut = np.concatenate([r[2] for r in results]) if results else np.zeros(0, bool)
        return (ids[0], dists[0], bool(cut[0])) if single else (ids, dists, cut)

    def _queries(self, queries):
        """(queries as a 2-d array, whether one 1-d query was given)."""
        q = np.asarray(queries)
        single = q.ndim == 1
        if single:
            q = q[None, :]
        if q.ndim != 2 or q.shape[1] != self.dim:
            raise ValueError(f"queries must have {self.dim} columns, got shape {np.shape(queries)}")
        return q, single

    def _search_blocks(self, blocks, task, args, merge, merge_arg, restrictions):
        """merge(the answers of task(recipe, replica, block, *args, offset, restriction) on one
        replica of every shard, merge_arg) for every block."""
        first = self._next
        self._next += len(blocks)

        def submit():
            return [self._submit_block(b, first + n, task, args, merge, merge_arg, restrictions)
                    for n, b in enumerate(blocks)]

        # A merge that is not done when a home is lost may wait on a task pinned to it: all of
        # them are submitted again, to the replaced homes.
        return self._gather(submit, lambda futures, lost: futures)

    def _submit_block(self, q, turn, task, args, merge, merge_arg, restrictions):
        if isinstance(q, np.ndarray) and q.nbytes > 1 << 20:
            # Once to the cluster rather than once per shard; again at every attempt, as the
            # worker it went to may be the one lost.
            q = self._client.scatter(q, hash=False)
        parts = []
        for s, restriction in zip(self._shards, restrictions):
            j = turn % len(s.homes)
            parts.append(self._client.submit(task, s.recipe, s.replicas[j], q, *args,
                                             None if s.recipe.own_ids else s.offset,
                                             restriction, workers=[s.homes[j]],
                                             allow_other_workers=False, pure=False))
        return self._client.submit(merge, parts, merge_arg, pure=False)

    def _search_dask(self, queries, k, checks, restrictions):
        import dask.array as dsa
        if queries.ndim != 2 or queries.shape[1] != self.dim:
            raise ValueError(f"queries must have {self.dim} columns, got shape {queries.shape}")
        queries = queries.rechunk({1: -1})
        # The query blocks are computed on the cluster and go from there to the shards; only
        # the answers come back, chunked as the queries were.
        blocks = self._client.compute(list(queries.to_delayed().ravel()))
        results = self._search_blocks(blocks, _search_shard, (k, checks), _merge, k,
                                      restrictions)
        chunks = (queries.chunks[0], (k,))
        ids = np.concatenate([r[0] for r in results]) if results else np.empty((0, k), np.int64)
        dists = (np.concatenate([r[1] for r in results]) if results
                 else np.empty((0, k), np.float32))
        return dsa.from_array(ids, chunks=chunks), dsa.from_array(dists, chunks=chunks)

    # ------------------------------------------------------------------ files

    @_one_change_at_a_time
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

        # Every replica holds the whole record before the files do, so that none is left
        # waiting for a change the record no longer keeps.
        self._send([s for s in self._shards if s.confirmed < s.last])

        def submit():
            return self._on_first_replicas(_save_shard, paths)

        saved = self._gather(submit, lambda futures, lost: futures)
        fingerprints = [f for f, _ in saved]
        if self._next_id is None:
            self._next_id = self._largest_held() + 1
        _write_manifest(folder, self.dim, self.algorithm, self.params, len(self), self._next_id,
                        [(n, start, s.rows, f, s.recipe.own_ids, s.offset)
                         for n, s, f, start in zip(names, self._shards, fingerprints,
                                                   self._starts())])
        # Each shard's recipe becomes its file, under the same key: its homes keep the index
        # they hold, and a replaced home loads the file instead of building.
        # The changes the files hold are dropped from the record.
        for i, (s, p, (_, applied)) in enumerate(zip(self._shards, paths, saved)):
            s.recipe = replace(s.recipe, name=f"{p} (shard {i})", path=p, loads_index=True,
                               expect=(s.rows, self.dim, fingerprints[i]), ids=None,
                               applied=applied)
            s.log = [c for c in s.log if c[0] > applied]
            s.confirmed = max(s.confirmed, applied)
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
        # The whole record of changes goes with it: a replica made anew holds them all.
        return self._client.submit(_build_shard, s.recipe, rows, list(s.log),
                                   key=f"{s.recipe.key}-{r}-{uuid.uuid4().hex}", workers=[home],
                                   allow_other_workers=False, pure=False)

    def _make_replicas(self):
        """Makes every replica that has no task yet on its home; (rows, dim, live rows, kind,
        element type) of every shard, which its record keeps."""
        for s in self._shards:
            while len(s.replicas) < len(s.homes):
                s.replicas.append(self._submit_replica(s, len(s.replicas)))
        def lost_ones(futures, lost):
            return [f for s in self._shards for f, h in zip(s.replicas, s.homes) if h in lost]

        made = self._gather(lambda: [f for s in self._shards for f in s.replicas], lost_ones)
        shapes = made[::len(self._shards[0].homes)]
        for i, (s, (rows, dim, live, kind, dtype)) in enumerate(zip(self._shards, shapes)):
            if dim != shapes[0][1]:
                raise ValueError(f"shard {i} has rows of {dim} values, shard 0 of {shapes[0][1]}")
            s.rows, s.live, s.kind, s.dtype = rows, live, kind, dtype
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
