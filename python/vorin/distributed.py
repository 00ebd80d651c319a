"""A sharded vorin index on a Dask cluster.

The rows are split into shards, one index per shard, each built (or loaded) on a worker and kept
there. A search sends every block of queries to every shard, each shard answers its own k nearest
with distances, and the answers are merged by (distance, global row id).

Nothing here talks to the network itself: Dask schedules the work, moves the queries and the
answers, and recomputes what a lost worker held. A shard is the result of a task — "build this
index over these rows" or "load this index file" — so when the worker holding it dies the scheduler
runs that task again on another worker and retries the searches that needed it. After `save`, every
shard's task is "load this file", so a lost shard comes back from its file instead of being rebuilt.
A search either returns every shard's answer or raises: the merge never runs on a missing part.
"""

from __future__ import annotations

import json
import math
import os
import uuid
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

import vorin

__all__ = ["ShardedIndex"]

MANIFEST = "manifest.json"
MANIFEST_FORMAT = 1


def _build_shard(rows, algorithm, params):
    data = np.ascontiguousarray(rows)
    return vorin.Index(data, algorithm=algorithm, **params)


def _read_and_build(path, algorithm, params):
    return vorin.Index(vorin.read_matrix(path), algorithm=algorithm, **params)


def _load_shard(path):
    return vorin.load(path)


def _shard_rows(index):
    return len(index)


def _shard_dim(index):
    return index.dim


def _save_shard(index, path):
    index.save(path, include_data=True)
    return path


def _search_shard(index, queries, k, checks, offset):
    ids, dists = index.search(queries, k=k, checks=checks, num_threads=1)
    ids = ids.astype(np.int64, copy=False)
    return np.where(ids >= 0, ids + offset, -1), dists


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
    replicas: List[Any]  # futures, one per replica, each holding a vorin.Index on a worker
    homes: List[str]     # the worker each replica was placed on


def _register_sizeof():
    # The scheduler moves the smaller side of a task to the larger; an index holds its rows, so
    # it must weigh as much as it is, or the scheduler would try to ship it to the queries.
    from dask.sizeof import sizeof

    @sizeof.register(vorin.Index)
    def _index_size(index):
        return int(index.memory_bytes) + int(index.data.nbytes)


_register_sizeof()


class ShardedIndex:
    """Shards of one dataset, each a vorin index living on a Dask worker.

    Create one with `ShardedIndex.build` or `ShardedIndex.load`; do not call the constructor.
    """

    def __init__(self, client, shards: List[_Shard], dim: int, algorithm: str, params: dict):
        self._client = client
        self._shards = shards
        self.dim = dim
        self.algorithm = algorithm
        self.params = dict(params)
        self._next = 0

    # ------------------------------------------------------------------ construction

    @classmethod
    def build(cls, client, data, algorithm: str = "kmeans", shards: Optional[int] = None,
              replicas: int = 1, **params) -> "ShardedIndex":
        """Builds one index per shard on the cluster's workers.

        `data` is a dask array of rows (one shard per row chunk, or `shards` equal row chunks) or a
        list of matrix files that the workers can read (one shard per file, in order). `replicas`
        copies of every shard are kept on different workers where there are enough of them.
        `params` are the index settings of `vorin.Index`.
        """
        replicas = _positive(replicas, "replicas")
        workers = _workers(client)
        if isinstance(data, (list, tuple)):
            if shards is not None:
                raise ValueError("shards= applies to a dask array; a list of files gives one "
                                 "shard per file")
            if not data:
                raise ValueError("ShardedIndex.build needs at least one file")
            tasks = [(_read_and_build, (os.fspath(p), algorithm, params)) for p in data]
            dim = None
        else:
            da = _as_dask_array(data)
            if shards is not None:
                n = _positive(shards, "shards")
                if n > da.shape[0]:
                    raise ValueError(f"{n} shards over {da.shape[0]} rows: every shard needs a row")
                step = math.ceil(da.shape[0] / n)
                da = da.rechunk({0: step, 1: -1})
            else:
                da = da.rechunk({1: -1})
            dim = int(da.shape[1])
            # Each shard's rows stay a task of the array's graph, so a lost shard can be rebuilt.
            blocks = client.compute(list(da.to_delayed().ravel()))
            tasks = [(_build_shard, (b, algorithm, params)) for b in blocks]

        placed = [_place(client, workers, i, replicas, fn, *args) for i, (fn, args) in
                  enumerate(tasks)]
        rows = client.gather([client.submit(_shard_rows, futs[0], workers=homes[:1],
                                            allow_other_workers=True, pure=False)
                              for futs, homes in placed])
        offsets = np.concatenate([[0], np.cumsum(rows)[:-1]]).astype(int)
        built = [_Shard(int(o), int(n), futs, homes)
                 for o, n, (futs, homes) in zip(offsets, rows, placed)]
        if dim is None:
            dim = client.submit(_shard_dim, placed[0][0][0], workers=placed[0][1][:1],
                                allow_other_workers=True, pure=False).result()
        return cls(client, built, int(dim), algorithm, params)

    @classmethod
    def load(cls, client, folder, replicas: int = 1) -> "ShardedIndex":
        """Loads a sharded index written by `save`, on however many workers the client has."""
        replicas = _positive(replicas, "replicas")
        folder = os.fspath(folder)
        path = os.path.join(folder, MANIFEST)
        try:
            with open(path, "r", encoding="utf-8") as f:
                manifest = json.load(f)
        except json.JSONDecodeError as e:
            raise vorin.Error(f"{path}: not a sharded index manifest ({e})") from None
        try:
            if manifest["format"] != MANIFEST_FORMAT:
                raise vorin.Error(f"{path}: manifest format {manifest['format']} is not "
                                  f"supported (this version reads {MANIFEST_FORMAT})")
            entries = manifest["shards"]
            dim, algorithm, params = manifest["dim"], manifest["algorithm"], manifest["params"]
        except (KeyError, TypeError) as e:
            raise vorin.Error(f"{path}: incomplete sharded index manifest ({e})") from None
        workers = _workers(client)
        shard_list = []
        for i, entry in enumerate(entries):
            file = os.path.join(folder, entry["file"])
            futs, homes = _place(client, workers, i, replicas, _load_shard, file)
            shard_list.append(_Shard(int(entry["offset"]), int(entry["rows"]), futs, homes))
        index = cls(client, shard_list, int(dim), algorithm, params)
        index._check_rows()
        return index

    # ------------------------------------------------------------------ use

    def __len__(self) -> int:
        return sum(s.rows for s in self._shards)

    @property
    def num_shards(self) -> int:
        return len(self._shards)

    @property
    def replicas(self) -> int:
        return len(self._shards[0].replicas)

    def __repr__(self) -> str:
        return (f"ShardedIndex(rows={len(self)}, dim={self.dim}, shards={self.num_shards}, "
                f"replicas={self.replicas}, algorithm={self.algorithm!r})")

    def search(self, queries, k: int = 10, checks: int = 32, block: int = 1000):
        """The k nearest rows of every query over all shards: `(ids, distances)`.

        ids are global row numbers (shard offset + row in the shard), int64, -1 where fewer than
        k rows exist; distances float32 squared Euclidean. `checks` is every shard's own budget
        (-1: exact, and then the answer equals one exact index over all rows). Numpy queries give
        numpy answers; a dask array of queries (its blocks computed on the cluster) gives dask
        arrays chunked as the queries.
        """
        if k < 1:
            raise ValueError("k must be at least 1")
        if _is_dask_array(queries):
            return self._search_dask(queries, k, checks)
        q = np.asarray(queries)
        single = q.ndim == 1
        if single:
            q = q[None, :]
        if q.ndim != 2 or q.shape[1] != self.dim:
            raise ValueError(f"queries must have {self.dim} columns, got shape {np.shape(queries)}")
        if q.shape[0] == 0:
            return (np.empty((0, k), np.int64), np.empty((0, k), np.float32))
        merged = []
        for lo in range(0, q.shape[0], max(1, block)):
            merged.append(self._submit_block(q[lo:lo + block], k, checks))
        results = self._client.gather(merged)
        ids = np.concatenate([r[0] for r in results])
        dists = np.concatenate([r[1] for r in results])
        return (ids[0], dists[0]) if single else (ids, dists)

    def _submit_block(self, q, k, checks):
        r = self._next
        self._next += 1
        qf = q
        if isinstance(q, np.ndarray) and q.nbytes > 1 << 20:
            qf = self._client.scatter(q, hash=False)
        parts = []
        for s in self._shards:
            j = r % len(s.replicas)
            parts.append(self._client.submit(_search_shard, s.replicas[j], qf, k, checks,
                                             s.offset, workers=[s.homes[j]],
                                             allow_other_workers=True, pure=False))
        return self._client.submit(_merge, parts, k, pure=False)

    def _search_dask(self, queries, k, checks):
        import dask.array as dsa
        if queries.ndim != 2 or queries.shape[1] != self.dim:
            raise ValueError(f"queries must have {self.dim} columns, got shape {queries.shape}")
        queries = queries.rechunk({1: -1})
        # The query blocks are computed on the cluster and go from there to the shards; only
        # the answers come back, chunked as the queries were.
        blocks = self._client.compute(list(queries.to_delayed().ravel()))
        results = self._client.gather([self._submit_block(b, k, checks) for b in blocks])
        chunks = (queries.chunks[0], (k,))
        ids = np.concatenate([r[0] for r in results]) if results else np.empty((0, k), np.int64)
        dists = (np.concatenate([r[1] for r in results]) if results
                 else np.empty((0, k), np.float32))
        return dsa.from_array(ids, chunks=chunks), dsa.from_array(dists, chunks=chunks)

    # ------------------------------------------------------------------ files

    def save(self, folder) -> None:
        """Writes one self-contained index file per shard and a manifest into `folder` (made if
        missing). The workers write the files, so on a cluster `folder` must be a path every
        worker and the client can reach (a shared file system). From then on a shard lost with its
        worker is reloaded from its file."""
        folder = os.fspath(folder)
        os.makedirs(folder, exist_ok=True)
        names = [f"shard-{i:05d}.vorin" for i in range(len(self._shards))]
        paths = [os.path.join(os.path.abspath(folder), n) for n in names]
        saved = [self._client.submit(_save_shard, s.replicas[0], p, workers=s.homes[:1],
                                     allow_other_workers=True, pure=False)
                 for s, p in zip(self._shards, paths)]
        self._client.gather(saved)
        manifest = {
            "format": MANIFEST_FORMAT,
            "dim": self.dim,
            "algorithm": self.algorithm,
            "params": self.params,
            "rows": len(self),
            "shards": [{"file": n, "offset": s.offset, "rows": s.rows}
                       for n, s in zip(names, self._shards)],
        }
        tmp = os.path.join(folder, f".{MANIFEST}.{uuid.uuid4().hex}")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(folder, MANIFEST))
        workers = _workers(self._client)
        for i, (s, p) in enumerate(zip(self._shards, paths)):
            s.replicas, s.homes = _place(self._client, workers, i, len(s.replicas), _load_shard, p)
            self._client.gather(s.replicas)

    def _check_rows(self):
        counts = self._client.gather([self._client.submit(_shard_rows, s.replicas[0],
                                                          workers=s.homes[:1],
                                                          allow_other_workers=True, pure=False)
                                      for s in self._shards])
        for i, (s, n) in enumerate(zip(self._shards, counts)):
            if n != s.rows:
                raise vorin.Error(f"shard {i} holds {n} rows where the manifest says {s.rows}")

    def close(self) -> None:
        """Releases every shard on the workers."""
        for s in self._shards:
            for f in s.replicas:
                f.release()
        self._shards = []


def _place(client, workers, shard, replicas, fn, *args):
    """Submits `replicas` tasks making shard `shard`, each on its own worker where there are
    enough (the scheduler may run it elsewhere if that worker is gone). Returns the futures and
    the workers asked for."""
    homes = [workers[(shard * replicas + r) % len(workers)] for r in range(replicas)]
    futs = [client.submit(fn, *args, key=_key("vorin-shard", shard, r), workers=[w],
                          allow_other_workers=True, pure=False) for r, w in enumerate(homes)]
    return futs, homes


def _key(prefix, shard, replica):
    return f"{prefix}-{shard}-{replica}-{uuid.uuid4().hex}"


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
