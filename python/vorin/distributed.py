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
import stat
import threading
import uuid
import warnings
import weakref
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

import vorin

__all__ = ["ShardedIndex"]

MANIFEST = "manifest.json"
MANIFEST_FORMAT = 2


# Indexes built or loaded on this worker, by shard key. The task result Dask keeps for a shard is
# only its recipe (a _Recipe, a few bytes); the index itself stays here, so it is never pickled
# or moved. A task that finds its shard missing (it runs on another worker after a loss, or the
# worker restarted) makes it again from the recipe: the same seed and rows build the same index.
_LOCAL = {}
_LOCAL_LOCK = threading.Lock()


@dataclass(frozen=True)
class _Recipe:
    key: str
    algorithm: str
    params: tuple  # sorted (name, value) pairs
    path: Optional[str]  # a matrix file to build over, or an index file to load
    loads_index: bool
    rows: int
    dim: int
    # What a loaded index file must hold, checked at every load (recovery loads included):
    # (rows, dim, fingerprint or None, the words naming the shard in an error).
    expect: Optional[tuple] = None


def _make(recipe, rows):
    if recipe.loads_index:
        index = vorin.load(recipe.path)
        if recipe.expect is not None:
            _check_loaded(index, *recipe.expect)
        return index
    if recipe.path is not None:
        rows = vorin.read_matrix(recipe.path)
    return vorin.Index(np.ascontiguousarray(rows), algorithm=recipe.algorithm,
                       **dict(recipe.params))


def _check_loaded(index, rows, dim, fingerprint, shard):
    if len(index) != rows or index.dim != dim:
        raise vorin.Error(f"{shard} holds {len(index)} rows of {index.dim} values where the "
                          f"manifest says {rows} of {dim}")
    if fingerprint is not None and index.fingerprint != fingerprint:
        raise vorin.Error(f"{shard} holds other rows than the manifest records: their "
                          f"fingerprint is {index.fingerprint:016x}, the manifest's "
                          f"{fingerprint:016x}")


def _local_index(recipe, rows):
    with _LOCAL_LOCK:
        index = _LOCAL.get(recipe.key)
    if index is None:
        index = _make(recipe, rows)
        with _LOCAL_LOCK:
            index = _LOCAL.setdefault(recipe.key, index)
    return index


def _build_shard(key, rows, algorithm, params, path, loads_index, alias=None, expect=None):
    recipe = _Recipe(key, algorithm, tuple(sorted(params.items())), path, loads_index, 0, 0,
                     expect)
    if alias is not None:
        # The index saved to `path` is still here under its old key: keep it rather than load it.
        with _LOCAL_LOCK:
            if alias in _LOCAL:
                _LOCAL.setdefault(key, _LOCAL[alias])
    index = _local_index(recipe, rows)
    return _Recipe(key, algorithm, recipe.params, path, loads_index, len(index), index.dim,
                   expect)


def _drop_shards(keys, dask_worker=None):
    with _LOCAL_LOCK:
        for key in keys:
            _LOCAL.pop(key, None)


def _save_shard(recipe, rows, path):
    index = _local_index(recipe, rows)
    index.save(path, include_data=True)
    return index.fingerprint


def _search_shard(recipe, rows, queries, k, checks, offset):
    index = _local_index(recipe, rows)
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
    source: Any          # future of the shard's rows (a dask array block), or None
    replicas: List[Any]  # futures of each replica's _Recipe; the index lives on its worker
    homes: List[str]     # the worker each replica was placed on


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
        keys = [f.key for s in shards for f in s.replicas]
        self._finalizer = weakref.finalize(self, _release, client, keys)

    # ------------------------------------------------------------------ construction

    @classmethod
    def build(cls, client, data, algorithm: str = "kmeans", shards: Optional[int] = None,
              replicas: int = 1, **params) -> "ShardedIndex":
        """Builds one index per shard on the cluster's workers.

        `data` is a dask array of rows (one shard per row chunk, or `shards` equal row chunks) or a
        list of matrix files that every worker can read (one shard per file, in order).
        `replicas` copies of every shard are kept on different workers where there are enough of
        them. `params` are the index settings of `vorin.Index` (`seed` included).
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
            # Each shard's rows stay a task of the array's graph, so a lost shard can be rebuilt.
            blocks = client.compute(list(da.to_delayed().ravel()))
            sources = [(b, None) for b in blocks]

        placed = [_place(client, workers, i, replicas, rows, algorithm, params, path, False)
                  for i, (rows, path) in enumerate(sources)]
        recipes = client.gather([futs[0] for futs, _ in placed])
        offsets = np.concatenate([[0], np.cumsum([r.rows for r in recipes])[:-1]]).astype(int)
        built = [_Shard(int(o), r.rows, src, futs, homes)
                 for o, r, (src, _), (futs, homes) in zip(offsets, recipes, sources, placed)]
        return cls(client, built, recipes[0].dim, algorithm, params)

    @classmethod
    def load(cls, client, folder, replicas: int = 1) -> "ShardedIndex":
        """Loads a sharded index written by `save`, on however many workers the client has.

        The manifest is checked whole before any shard is loaded (the shards follow one another
        from row 0, their rows add up to the total, each is a regular file of its own inside the
        folder), and every shard loaded, then or after a worker's loss, must hold the rows whose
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
        placed = [_place(client, workers, i, replicas, None, algorithm, {}, file, True,
                         expect=(rows, dim, fingerprint, f"{path}: shard {i} ({name})"))
                  for i, (file, (name, _, rows, fingerprint)) in enumerate(zip(files, entries))]
        client.gather([futs[0] for futs, _ in placed])
        shard_list = [_Shard(offset, rows, None, futs, homes)
                      for (_, offset, rows, _), (futs, homes) in zip(entries, placed)]
        return cls(client, shard_list, dim, algorithm, params)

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
        k rows exist; distances float32 squared Euclidean (infinite where the id is -1). `checks`
        is every shard's own budget (-1: exact, and then the answer equals one exact index over
        all rows). The queries go in blocks of `block` rows, each block to one replica of every
        shard, in turn. Numpy queries give numpy answers; a dask array of queries (its blocks
        computed on the cluster) gives dask arrays chunked as the queries.
        """
        if self._finalizer.alive is False:
            raise vorin.Error("this sharded index has been closed")
        k = _positive(k, "k")
        block = _positive(block, "block")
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
        merged = [self._submit_block(q[lo:lo + block], k, checks)
                  for lo in range(0, q.shape[0], block)]
        results = self._client.gather(merged)
        ids = np.concatenate([r[0] for r in results])
        dists = np.concatenate([r[1] for r in results])
        return (ids[0], dists[0]) if single else (ids, dists)

    def _submit_block(self, q, k, checks):
        r = self._next
        self._next += 1
        if isinstance(q, np.ndarray) and q.nbytes > 1 << 20:
            q = self._client.scatter(q, hash=False)
        parts = []
        for s in self._shards:
            j = r % len(s.replicas)
            parts.append(self._client.submit(_search_shard, s.replicas[j], s.source, q, k, checks,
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
        worker and the client reach alike (a shared file system). From then on a shard lost with
        its worker is loaded again from its file rather than built again."""
        folder = os.path.abspath(os.fspath(folder))
        os.makedirs(folder, exist_ok=True)
        names = [f"shard-{i:05d}.vorin" for i in range(len(self._shards))]
        paths = [os.path.join(folder, n) for n in names]
        fingerprints = self._client.gather([
            self._client.submit(_save_shard, s.replicas[0], s.source, p, workers=s.homes[:1],
                                allow_other_workers=True, pure=False)
            for s, p in zip(self._shards, paths)])
        manifest = {
            "format": MANIFEST_FORMAT,
            "dim": self.dim,
            "algorithm": self.algorithm,
            "params": self.params,
            "rows": len(self),
            "shards": [{"file": n, "offset": s.offset, "rows": s.rows, "fingerprint": f"{f:016x}"}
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
        # Each replica's recipe becomes its file, so that a later loss means a load, not a build;
        # where the replica's worker still holds the index it keeps it under the new key.
        workers = _workers(self._client)
        old = [f.key for s in self._shards for f in s.replicas]
        for i, (s, p) in enumerate(zip(self._shards, paths)):
            expect = (s.rows, self.dim, fingerprints[i], f"{p} (shard {i})")
            s.replicas, s.homes = _place(self._client, workers, i, len(s.replicas), None,
                                         self.algorithm, {}, p, True, homes=s.homes,
                                         aliases=[f.key for f in s.replicas], expect=expect)
            s.source = None
            self._client.gather(s.replicas)
        self._finalizer.detach()
        _release(self._client, old)
        keys = [f.key for s in self._shards for f in s.replicas]
        self._finalizer = weakref.finalize(self, _release, self._client, keys)

    def close(self) -> None:
        """Releases every shard on the workers; the index cannot search afterwards."""
        self._finalizer()
        self._shards = []


def _read_manifest(path, manifest):
    """(dim, algorithm, params, [(file, offset, rows, fingerprint or None)]) of a manifest whose
    shards follow one another from row 0 and add up to its total."""
    def whole(value, what, minimum):
        if not isinstance(value, int) or isinstance(value, bool) or value < minimum:
            raise vorin.Error(f"{path}: {what} is {value!r}, not a whole number of at least "
                              f"{minimum}")
        return value

    if not isinstance(manifest, dict) or "format" not in manifest:
        raise vorin.Error(f"{path}: not a sharded index manifest (no format)")
    form = manifest["format"]
    if form not in (1, MANIFEST_FORMAT):
        raise vorin.Error(f"{path}: manifest format {form!r} is not supported (this version "
                          f"reads 1 and {MANIFEST_FORMAT})")
    try:
        dim, algorithm, params = manifest["dim"], manifest["algorithm"], manifest["params"]
        shards = manifest["shards"]
        total = manifest["rows"] if form >= 2 or "rows" in manifest else None
        listed = [(e["file"], e["offset"], e["rows"], e["fingerprint"] if form >= 2 else None)
                  for e in shards]
    except (KeyError, TypeError) as e:
        raise vorin.Error(f"{path}: incomplete sharded index manifest (no {e})") from None
    dim = whole(dim, "the dimension", 1)
    if not isinstance(algorithm, str) or not isinstance(params, dict):
        raise vorin.Error(f"{path}: incomplete sharded index manifest (algorithm or params)")
    if not listed:
        raise vorin.Error(f"{path}: the manifest lists no shards")
    entries, end = [], 0
    for i, (file, offset, rows, fingerprint) in enumerate(listed):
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
        entries.append((file, offset, rows, fingerprint))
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
    for i, (file, _, _, _) in enumerate(entries):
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


def _release(client, keys):
    try:
        if client.status == "running":
            client.run(_drop_shards, keys)
    except Exception:  # the cluster may already be gone; its workers' memory went with it
        pass


def _place(client, workers, shard, replicas, rows, algorithm, params, path, loads_index,
           homes=None, aliases=None, expect=None):
    """Submits `replicas` tasks making shard `shard`, each on its own worker where there are
    enough (the scheduler may run one elsewhere when that worker is gone). Returns the futures
    and the workers asked for."""
    if homes is None:
        homes = [workers[(shard * replicas + r) % len(workers)] for r in range(replicas)]
    futs = []
    for r, w in enumerate(homes):
        key = f"vorin-shard-{shard}-{r}-{uuid.uuid4().hex}"
        alias = aliases[r] if aliases else None
        futs.append(client.submit(_build_shard, key, rows, algorithm, params, path, loads_index,
                                  alias, expect, key=key, workers=[w], allow_other_workers=True,
                                  pure=False))
    return futs, homes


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
