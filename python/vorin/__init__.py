"""Approximate nearest-neighbour search and clustering over numpy arrays.

    >>> import numpy as np, vorin
    >>> data = np.random.default_rng(0).random((1000, 16), dtype=np.float32)
    >>> index = vorin.Index(data, algorithm="kmeans", branching=16)
    >>> ids, distances = index.search(data[:5], k=3)
    >>> ids[:, 0].tolist()
    [0, 1, 2, 3, 4]

Indexes are built over 2-d float32 or uint8 arrays, rows being the vectors. Searches return row
numbers (int64, -1 where fewer than k rows exist) and distances (float32) under the index's
metric: squared Euclidean by default, or ``metric="ip"`` (1 - inner product) or ``"cosine"``
(1 - cosine similarity); smaller is nearer under every metric.
Library errors raise :class:`vorin.Error`, bad arguments :class:`ValueError` and failing file
operations :class:`OSError`, each with the library's own message. The library logs through the
:mod:`logging` logger ``"vorin"``.
"""

from __future__ import annotations

import os

import numpy as np

from . import _vorin
from . import kinds as _kinds

__version__ = _vorin.__version__

Error = _vorin.Error
Cancelled = _vorin.Cancelled

__all__ = [
    "Cancelled",
    "Error",
    "Index",
    "cluster_centers",
    "ground_truth",
    "load",
    "read_matrix",
    "set_progress_callback",
    "write_matrix",
]

ALGORITHMS = _kinds.ALGORITHMS
CENTERS_INIT = _kinds.CENTERS_INIT

# The settings each index kind reads, by their Python names, with their defaults, from the
# library's kinds table; the library's keys are the same words joined by hyphens, except
# "iterations".
_SETTINGS = {kind: _kinds.defaults_of(kind) for kind in ALGORITHMS}
_DEFAULT_CHECKS = _kinds.DEFAULT_CHECKS
_library_key = _kinds.library_key
_python_name = _kinds.python_name
_EVERY_SETTING = set(_kinds.KIND_SETTING_NAMES)


def _as_matrix(data, name, allow_uint8=True):
    """The array the library can use: 2-d, C-contiguous, float32 (or uint8 where allowed).

    Arrays already in that form are returned as they are (no copy); others are converted once:
    any other real dtype to float32, any other layout to C order.
    """
    a = np.asarray(data)
    if a.ndim != 2:
        raise ValueError(f"The {name} must be a 2-d array, got {a.ndim} dimensions")
    if a.dtype == np.float32 or (allow_uint8 and a.dtype == np.uint8):
        return np.ascontiguousarray(a)
    if a.dtype.kind not in "fiub":
        raise ValueError(f"The {name} must hold real numbers, got dtype {a.dtype}")
    return np.ascontiguousarray(a, dtype=np.float32)


# The library counts in C int.
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1


def _check_int(value, name, minimum=None, maximum=_INT_MAX):
    """value as an int within [minimum (or INT_MIN), maximum]; maximum None: any size."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"The {name} must be an integer, got {value!r}")
    value = int(value)
    if minimum is not None and value < minimum:
        raise ValueError(f"The {name} must be at least {minimum}, got {value}")
    if maximum is not None and not _INT_MIN <= value <= maximum:
        low = _INT_MIN if minimum is None else minimum
        raise ValueError(f"The {name} must be from {low} to {maximum}, got {value}")
    return value


def _check_seed(seed):
    if seed is None:
        return None
    seed = _check_int(seed, "seed", 0, maximum=None)
    if seed >= 2**32:
        raise ValueError(f"The seed must be below 2**32, got {seed}")
    return seed


def _threads(num_threads):
    # 0 asks the library for every core.
    if num_threads is None:
        return 0
    return _check_int(num_threads, "number of threads", 1)


def _settings(algorithm, given):
    known = _SETTINGS[algorithm]
    unknown = sorted(set(given) - set(known))
    if unknown:
        allowed = ", ".join(known) if known else "none"
        raise ValueError(
            f"Unknown setting {', '.join(unknown)} for algorithm {algorithm!r} (it takes: {allowed})"
        )
    chosen = {**known, **given}
    for name, value in chosen.items():
        record = _kinds.BY_NAME[name]
        if record["type"] == "text":
            if value not in record["choices"]:
                raise ValueError(
                    f"{name} must be one of {', '.join(record['choices'])}, got {value!r}"
                )
        elif record["type"] == "float":
            chosen[name] = _check_number(value, name)
        else:
            _check_int(value, name)
    return {_library_key(name): value for name, value in chosen.items()}


def _as_ids(ids, count, unit):
    """A 1-d C-contiguous int64 copy (or view) of *ids*, of *count* entries when count is given."""
    a = np.asarray(ids)
    if a.ndim != 1:
        raise ValueError(f"The ids must be a 1-d array, got {a.ndim} dimensions")
    if a.size == 0 and a.dtype.kind == "f":
        a = a.astype(np.int64)
    if a.dtype.kind not in "iu":
        raise ValueError(f"The ids must be integers, got dtype {a.dtype}")
    if a.dtype.kind == "u" and a.size and int(a.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"The ids must be below 2**63, got {int(a.max())}")
    if count is not None and len(a) != count:
        raise ValueError(f"The ids hold {len(a)} entries for {count} {unit}")
    return np.ascontiguousarray(a, dtype=np.int64)


def _filter_parts(filter, rows):
    """(mask, allowed ids) of a search's *filter* over *rows* rows, either None: a boolean mask
    of one entry per row, or an integer array of ids."""
    if filter is None:
        return None, None
    f = np.asarray(filter)
    if f.ndim != 1:
        raise ValueError(f"The filter must be a 1-d array, got {f.ndim} dimensions")
    if f.dtype == np.bool_:
        if len(f) != rows:
            raise ValueError(f"The filter mask has {len(f)} entries for an index of {rows} rows")
        return np.ascontiguousarray(f), None
    if f.dtype.kind in "iu" or f.size == 0:
        return None, _as_ids(f, None, "")
    raise ValueError("The filter must be a boolean mask over the rows or an array of "
                     f"allowed ids, got dtype {f.dtype}")


def _check_number(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"The {name} must be a number, got {value!r}")
    return float(value)


def _check_weight(value, name):
    value = _check_number(value, name)
    if not value >= 0 or value == float("inf"):
        raise ValueError(f"The {name} must be a finite number of at least 0, got {value}")
    return value


def _shown_settings(kind, params):
    """params (library keys) by their Python names, leaving out the settings of other kinds
    than kind."""
    own = _SETTINGS.get(kind)
    shown = {}
    for key, value in params.items():
        name = _python_name(key)
        if own is None or name in own or name not in _EVERY_SETTING:
            shown[name] = value
    return shown


# What Index(data, "auto", ...) takes besides the data and the seed.
_AUTO_SETTINGS = ("target_precision", "k", "queries", "time_budget", "kinds", "include_graph",
                  "build_weight", "memory_weight", "sample_fraction", "verbose", "metric")


def _check_flag(value, name):
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def _autotune(data, seed, settings):
    """The core of an automatic build: the arguments checked, the choice made."""
    unknown = sorted(set(settings) - set(_AUTO_SETTINGS))
    if unknown:
        raise ValueError(
            f"Unknown setting {', '.join(unknown)} for algorithm 'auto' "
            f"(it takes: {', '.join(_AUTO_SETTINGS)})"
        )
    target = _check_number(settings.get("target_precision", _kinds.DEFAULT_TARGET),
                           "target_precision")
    if not 0 < target <= 1:
        raise ValueError(f"The target_precision must be in (0, 1], got {target}")
    k = _check_int(settings.get("k", 10), "number of neighbours", 1)
    weights = {name: _check_weight(settings.get(name, 0.0), name)
               for name in ("build_weight", "memory_weight")}
    fraction = _check_number(settings.get("sample_fraction", 0.1), "sample_fraction")
    if not 0 < fraction <= 1:
        raise ValueError(f"The sample_fraction must be in (0, 1], got {fraction}")
    budget = settings.get("time_budget")
    if budget is not None:
        budget = _check_number(budget, "time_budget")
        if not 0 < budget < float("inf"):
            raise ValueError(f"The time_budget must be a finite number of seconds above 0, "
                             f"got {budget}")
    kinds = settings.get("kinds")
    if kinds is None:
        kinds = list(ALGORITHMS)
    else:
        if isinstance(kinds, str):
            kinds = [kinds]
        try:
            kinds = list(kinds)
        except TypeError:
            raise ValueError(f"kinds must be a kind's name or a list of them, got {kinds!r}")
        for kind in kinds:
            if not isinstance(kind, str) or kind not in ALGORITHMS:
                raise ValueError(f"Unknown index algorithm in kinds: {kind!r} "
                                 f"(known: {', '.join(ALGORITHMS)})")
    if not _check_flag(settings.get("include_graph", True), "include_graph"):
        kinds = [kind for kind in kinds if kind != "graph"]
    if not kinds:
        raise ValueError("The automatic choice needs at least one kind to weigh")
    queries = settings.get("queries")
    if queries is not None:
        queries = np.asarray(queries)
        if queries.ndim == 1:
            queries = queries.reshape(1, -1)
        queries = _as_matrix(queries, "query matrix", allow_uint8=False)
        if queries.shape[0] == 0:
            raise ValueError("The automatic choice needs at least one query")
        if queries.shape[1] != data.shape[1]:
            raise ValueError(f"The query matrix has {queries.shape[1]} columns, the dataset's "
                             f"rows have {data.shape[1]}")

    # Every candidate is built, and measured, under the caller's metric.
    metric = settings.get("metric", _kinds.BY_NAME["metric"]["default"])
    if metric not in _kinds.BY_NAME["metric"]["choices"]:
        raise ValueError(f"metric must be one of {', '.join(_kinds.BY_NAME['metric']['choices'])}, "
                         f"got {metric!r}")

    def choose():
        return _vorin.Index.autotune(data, target, k, queries, budget, weights["build_weight"],
                                     weights["memory_weight"], fraction, kinds, seed, metric)

    if _check_flag(settings.get("verbose", False), "verbose"):
        from .progress import Progress, mode_for

        with Progress(mode_for(False)):
            core = choose()
    else:
        core = choose()
    if core.choice_message:
        import warnings

        warnings.warn(core.choice_message, RuntimeWarning, stacklevel=4)
    return core


class Index:
    """A nearest-neighbour index over the rows of a 2-d float32 or uint8 array.

    ``Index(data, algorithm="kmeans", **settings)`` builds the index at once.

    *data* is used without copying when it is a C-contiguous float32 or uint8 array; the index
    keeps a reference to it, and it must not be changed while the index lives. Any other layout
    or real dtype is converted once to a C-contiguous float32 copy (``index.data`` is the array
    the index searches).

    *algorithm* and its settings:

    - ``"kmeans"``: hierarchical k-means tree; ``branching`` (32), ``iterations`` (7, negative:
      until convergence), ``centers_init`` (``"random"``, ``"gonzales"`` or ``"kmeanspp"``),
      ``copy_rows`` (1: the tree searches its own copy of the rows, leaf after leaf, as bytes when
      every value is a whole number 0..255, counted in ``memory_bytes``; 0: the array given; the
      answers are the same).
    - ``"kdtree"``: forest of randomized kd-trees; ``trees`` (4), ``copy_rows`` (as for
      ``"kmeans"``; the copy holds the rows in the order of the first tree's leaves).
    - ``"composite"``: both, searched together; the settings of both (the forest reads the k-means
      tree's copy of the rows: one copy).
    - ``"linear"``: exact scan; only ``metric``.
    - ``"graph"``: navigable graph; ``graph_degree`` (32, the links of a point), ``build_width``
      (100, the candidates an insertion weighs; at least ``graph_degree``), ``build_threads``
      (1: the same graph for the same seed every time; 0: every core). Grows by
      :meth:`add_points`.
    - ``"auto"``: the library chooses kind, settings and search budget so that searches for the
      ``k`` (10) nearest rows reach recall ``target_precision`` (0.9) on queries that are not
      indexed rows: ``queries`` (an array of them) when given, else a sample of the rows held
      out of every candidate. Every kind is weighed (``kinds``, a name or a list, narrows it;
      ``include_graph=False`` leaves the graph out), each at the settings that matter, measured
      on two samples of the rows (``sample_fraction`` (0.1) of them, at least 10000, and half of
      that) to predict its cost over every row; the cheapest by search time (plus build time
      by ``build_weight`` (0) and memory by ``memory_weight`` (0)) is built, and its budget
      found with a small margin above the target. ``time_budget`` (seconds; default two and
      a half times the predicted build of the best candidate) bounds the call; ``verbose`` (False)
      shows its progress on standard error. When no candidate reaches the target a
      RuntimeWarning says so and the one that came closest is built. ``index.params`` holds the
      choice (``checks``, the measured ``recall``), ``index.candidates`` every candidate
      measured and ``index.speedup`` the measured speed-up over a linear scan (see
      docs/choosing_settings.md).

    ``metric`` (every kind): ``"l2"`` (default) squared Euclidean distance, ``"ip"`` 1 - <x, q>,
    ``"cosine"`` 1 - <x, q> / (|x| |q|), a zero vector being at cosine distance 1 from everything.
    Under every metric smaller is nearer and results come nearest first. The linear scan and the
    graph rank by the metric itself; the trees are built over a copy of the rows on which squared
    Euclidean distance orders as the metric does (unit rows for cosine; one coordinate added for
    ip), counted in ``memory_bytes``. The rows stay as given, also in saved files.

    ``seed`` (0) seeds the library's random generator before the build, so the same data and
    settings give the same index; ``None`` continues from the generator's current state.

    ``ids`` (None) gives each row an id of the caller's: a 1-d array of one non-negative integer
    per row (below 2**63), all different. Searches then answer these ids instead of row numbers,
    and :meth:`remove` and filters take them. Without them a row's id is its row number.
    Bad arguments raise ValueError (bad ids before anything is built); the build releases the GIL.
    """

    def __init__(self, data, algorithm="kmeans", *, seed=0, ids=None, **settings):
        if not isinstance(algorithm, str) or algorithm not in ALGORITHMS + ("auto",):
            raise ValueError(
                f"Unknown index algorithm: {algorithm!r} (known: {', '.join(ALGORITHMS)}, auto)"
            )
        data = _as_matrix(data, "dataset")
        seed = _check_seed(seed)
        if ids is not None:
            ids = _as_ids(ids, data.shape[0], "rows")
            _vorin.check_new_ids(ids)
        if algorithm == "auto":
            core = _autotune(data, seed, settings)
        else:
            core = _vorin.Index.build(data, algorithm, _settings(algorithm, settings), seed)
        if ids is not None:
            core.set_ids(ids)
        self._setup(core)

    @classmethod
    def empty(cls, dim, algorithm="graph", *, dtype=np.float32, **settings):
        """An index of no rows yet, for rows of *dim* values, filled by :meth:`add_points`.

        Only ``"graph"`` starts empty (the other kinds take no added points and raise
        ValueError naming the kind); *settings* are a graph's (``graph_degree``, ``build_width``,
        ``build_threads``, ``prune_slack``, ``quantizer``, ``metric``). *dtype* is the element
        type the index keeps its rows in, ``numpy.float32`` or ``numpy.uint8`` (every value added
        must then be a whole number 0..255). A quantized one sets its code grid from all its
        points at each add until 1000 have been seen. Until points are added a search finds
        nothing (-1 and +inf in every place). It adds with or without ids, removes, compacts and
        saves as a built graph does; its file holds every point, so :func:`load` needs no *data*
        for it.
        """
        if not isinstance(algorithm, str) or algorithm not in ALGORITHMS:
            known = ", ".join(ALGORITHMS)
            if algorithm == "auto":
                raise ValueError("The automatic choice measures rows, which an empty index has "
                                 f"none of: give it a kind ({known})")
            raise ValueError(f"Unknown index algorithm: {algorithm!r} (known: {known})")
        dim = _check_int(dim, "dimension", 1)
        try:
            name = np.dtype(dtype).name
        except TypeError:
            raise ValueError(f"The dtype must be float32 or uint8, got {dtype!r}")
        if name not in ("float32", "uint8"):
            raise ValueError(f"The dtype must be float32 or uint8, got {name}")
        index = cls.__new__(cls)
        index._setup(_vorin.Index.empty(dim, algorithm, name, _settings(algorithm, settings)))
        return index

    def _setup(self, core):
        self._core = core
        params = core.params
        self._checks = params.get("checks", _DEFAULT_CHECKS)
        self._speedup = params.get("speedup")

    def _restriction(self, filter):
        return _filter_parts(filter, len(self))

    def _queries(self, queries):
        q = np.asarray(queries)
        single = q.ndim == 1
        if single:
            q = q.reshape(1, -1)
        return _as_matrix(q, "query matrix", allow_uint8=False), single

    def search(self, queries, k=10, checks=None, num_threads=None, filter=None):
        """The k nearest rows of each query: ``(ids, distances)``.

        *queries* is an (n, dim) array, or one query of dim values; any real dtype (converted to
        float32). *checks* is the search budget, more being slower and more precise: for the
        trees how many branches the search may take from its queue, for the graph how many
        candidates its search keeps (never fewer than k); -1 searches exactly. The default is 32,
        or the budget the automatic choice found. The linear scan ignores it. *num_threads* splits a batch over that
        many threads (default: every core); the answers do not depend on it. Any number of Python
        threads may search one index at the same time.

        Returns int64 ids (the row numbers, unless the index was given ids of its own), nearest
        first, with -1 where fewer than k rows exist, and
        float32 distances under the index's metric (squared Euclidean unless built with another
        ``metric``; +inf beside a -1): (n, k) arrays, or (k,) arrays for
        one 1-d query. Removed rows are never returned. The GIL is released while searching.

        *filter* restricts the answers to some rows: a boolean array of one entry per row
        (``len(index)``, in row order: see :attr:`ids`), or an integer array of the ids allowed
        (ids the index does not hold are ignored). The answer is then the k nearest allowed rows,
        with checks=-1 exactly those a brute force over the allowed rows finds; the library reads
        the array itself (no Python call per row).
        """
        q, single = self._queries(queries)
        k = _check_int(k, "number of neighbours", 1)
        checks = self._checks if checks is None else _check_int(checks, "checks")
        mask, allowed = self._restriction(filter)
        ids, distances = self._core.search(q, k, checks, _threads(num_threads), mask, allowed)
        if single:
            return ids[0], distances[0]
        return ids, distances

    def radius_search(self, queries, radius, max_results=1000, checks=None, num_threads=None,
                      filter=None):
        """Every row within distance *radius* (at most; in the index's metric) of each query,
        nearest first: ``(ids, distances, truncated)``.

        At most *max_results* rows per query are returned; ``truncated`` says where more lay
        within the radius (the nearest found are kept). For an (n, dim) array of queries, ids and
        distances are lists of n arrays (int64, float32) and truncated a bool array of n; for one
        1-d query, two arrays and a bool. Exact for the linear scan and checks=-1; otherwise as
        far as the budget reaches (the graph: the rows within the radius among the candidates
        its search keeps). *checks*, *num_threads* and *filter* as for :meth:`search`. Under
        ``metric="ip"`` distances are 1 - <x, q> and go below 0, so any radius is taken (-0.5
        asks for an inner product of at least 1.5); under l2 and cosine a negative radius raises
        ValueError. A NaN radius raises ValueError, and so does -inf; +inf takes every row (up
        to *max_results*).
        """
        q, single = self._queries(queries)
        radius = _check_number(radius, "radius")
        max_results = _check_int(max_results, "max_results", 1)
        checks = self._checks if checks is None else _check_int(checks, "checks")
        mask, allowed = self._restriction(filter)
        offsets, ids, dists, truncated = self._core.radius_search(
            q, radius, max_results, checks, _threads(num_threads), mask, allowed)
        ids = np.split(ids, offsets[1:-1]) if len(offsets) > 1 else []
        dists = np.split(dists, offsets[1:-1]) if len(offsets) > 1 else []
        if single:
            return ids[0], dists[0], bool(truncated[0])
        return ids, dists, truncated

    def remove(self, ids):
        """Removes the rows holding *ids* (an integer array, or one id): no search returns them
        again, and searches still find k rows while k are live. All or nothing: an id the index
        does not hold, or one given twice, raises ValueError and removes nothing. A removed row
        keeps its place in the rows (``len(index)``; its id in :attr:`ids` becomes -1; a graph
        still routes through it) until :meth:`compact`. Its id may be given to a new point, which
        updates it. Searches may run in other threads meanwhile."""
        self._core.remove(_as_ids(np.atleast_1d(ids), None, ""))

    def compact(self):
        """Drops the removed rows of a graph index and their memory; the other rows are
        renumbered in order and keep their ids. Other kinds raise :class:`vorin.Error`. Once rows
        of the array it was built on are dropped, the index no longer searches that array: save
        it with ``include_data=True`` to load it again."""
        self._core.compact()

    @property
    def live_count(self):
        """The rows not removed."""
        return self._core.live_count

    def add_points(self, points, ids=None):
        """Inserts the rows of *points* (2-d, the index's width) into a graph index. *ids* gives
        each an id (as for the constructor's ``ids``; none may be held by the index already);
        without them they take the ids after the largest the index ever held, which are the row
        numbers after the existing ones while the index has no ids of its own. Bad ids raise
        ValueError and add nothing. The index copies the points (they are not part of
        :attr:`data`). Other kinds raise :class:`vorin.Error`: their structure is fixed at build.
        Searches may run in other threads meanwhile. The GIL is released while inserting.
        """
        points = _as_matrix(points, "point matrix", allow_uint8=False)
        if ids is not None:
            ids = _as_ids(ids, points.shape[0], "points")
        self._core.add_points(points, ids)

    @property
    def ids(self):
        """Each row's id, in row order (int64; -1 for a removed row): with :meth:`rows_of`, what
        a boolean ``filter`` mask over the rows is made from."""
        return self._core.ids

    def rows_of(self, ids):
        """The row of each of *ids* (int64 array; -1 where the index holds no such id)."""
        return self._core.rows_of(_as_ids(ids, None, ""))

    def save(self, path, include_data=False):
        """Writes the index to an index file at *path*, replacing it only once complete.

        The file records the kind, its settings and a fingerprint of the rows; with
        *include_data* it also holds the rows, so that :func:`load` needs nothing else.
        Failures raise OSError with the library's message. The GIL is released while writing.
        """
        self._core.save(os.fsencode(path), bool(include_data))

    def __len__(self):
        return self._core.size

    @property
    def dim(self):
        """The length of each row."""
        return self._core.dim

    @property
    def dtype(self):
        """The element type of the indexed rows: numpy.float32 or numpy.uint8."""
        return np.dtype(self._core.dtype)

    @property
    def algorithm(self):
        """The index kind: "linear", "kdtree", "kmeans", "composite" or "graph" (for "auto", the
        one chosen)."""
        return self._core.algorithm

    @property
    def memory_bytes(self):
        """The memory the index itself uses, in bytes (the data it searches not included)."""
        return self._core.memory_bytes

    @property
    def fingerprint(self):
        """A 64-bit fingerprint (XXH3) of the rows the index searches, the one its index file
        records: two indexes over the same rows in the same order have the same fingerprint."""
        return self._core.fingerprint

    @property
    def params(self):
        """The settings the index was built with, by their Python names, "algorithm" included.

        After an automatic build also "checks" (the budget reaching the target precision, the
        default of :meth:`search`) and "speedup". Only the settings of the index's own kind are
        shown: the automatic choice fills in every kind's.
        """
        return _shown_settings(self.algorithm, self._core.params)

    @property
    def candidates(self):
        """What the automatic choice measured, one dict per candidate in the order measured
        (empty for an index built or loaded with given settings).

        Each holds ``kind``, ``settings`` (by their Python names, as :attr:`params` gives them),
        ``label``, ``k``, ``checks`` and ``recall`` (the budget found on the largest sample it
        was measured on and the recall at k there), ``reached`` (whether that met the target
        with the margin), ``rows`` (of that sample), ``queries_per_second``, ``build_seconds``
        and ``memory_bytes`` there, the ``predicted_queries_per_second``,
        ``predicted_build_seconds`` and ``predicted_memory_bytes`` of an index over every row,
        ``cost`` (what the choice ranked by; 1 is the cheapest), ``note`` (why it was not
        measured to the end, when it was not) and ``chosen``.
        """
        out = []
        for c in self._core.candidates:
            c = dict(c)
            c["settings"] = _shown_settings(c["kind"], c["settings"])
            out.append(c)
        return out

    @property
    def speedup(self):
        """The speed-up over a linear scan that the automatic choice measured; None otherwise."""
        return self._speedup

    @property
    def data(self):
        """The array the index searches (the caller's own when it needed no conversion)."""
        return self._core.data

    def __repr__(self):
        # Four significant digits: a measured speed-up is not known closer than that.
        shown = ", ".join(
            f"{name}={float(f'{value:.4g}') if isinstance(value, float) else value!r}"
            for name, value in self.params.items()
            if name != "algorithm"
        )
        return (
            f"<vorin.Index {self.algorithm} over {len(self)} x {self.dim} {self.dtype}"
            + (f", {shown}" if shown else "")
            + f", {self.memory_bytes} bytes>"
        )


def load(path, data=None, *, mmap=False):
    """The index saved in the index file at *path* (see :meth:`Index.save`).

    *data* must be the rows the index was built on (same shape, dtype and values: the file's
    fingerprint is checked); None takes the rows stored in the file, which then must hold them
    (``include_data=True``). They are read into memory the index owns, so the file may be
    changed, replaced or removed afterwards. A damaged or foreign file raises
    :class:`vorin.Error` or OSError naming it.

    With *mmap* true the stored rows are mapped from the file instead (read-only): loading reads
    only what searches touch, and processes mapping one file share its pages. Each search and
    save then checks the file first; one shortened, grown or rewritten in place since the load
    raises :class:`vorin.Error` ("... load it again"), while a file renamed over *path* is no
    change. What the check cannot prevent: a file shortened while a search is under way (or
    while ``index.data`` is read) ends the process with SIGBUS, and a change that keeps the
    file's size and modification time goes unseen.
    """
    if data is not None:
        data = _as_matrix(data, "dataset")
    index = Index.__new__(Index)
    index._setup(_vorin.Index.load(os.fsencode(path), data, bool(mmap)))
    return index


def cluster_centers(data, n, branching=32, iterations=7, centers_init="random", seed=0):
    """Up to *n* cluster centres of the rows of *data*, as a float32 array (m, dim), m <= n.

    A k-means tree of the given *branching* is built and the centres of the set of its nodes of
    least total variance that does not exceed *n* are returned; each split adds branching - 1
    centres, so m is often below n (94 for n = 100 and branching 32).
    """
    data = _as_matrix(data, "dataset")
    n = _check_int(n, "number of clusters", 1)
    # The tree is never searched: no copy of the rows.
    settings = _settings(
        "kmeans",
        {
            "branching": branching,
            "iterations": iterations,
            "centers_init": centers_init,
            "copy_rows": 0,
        },
    )
    return _vorin.cluster_centers(data, n, settings, _check_seed(seed))


def ground_truth(data, queries, k, num_threads=None, metric="l2"):
    """The exact k nearest rows of *data* for each query under *metric* ("l2", "ip" or
    "cosine"), int64 (n, k), nearest first.

    Equal distances rank the lower row first; -1 fills places beyond the number of rows. The
    queries are split over *num_threads* threads (default: every core).
    """
    exact = Index(data, algorithm="linear", metric=metric)
    return exact.search(queries, k=k, checks=-1, num_threads=num_threads)[0]


def _is_ubyte_binary(path):
    """Whether path is a binary matrix header naming ubyte elements."""
    with open(path, "rb") as f:
        head = f.read(4096)
    tokens = head.split()
    return len(tokens) >= 4 and tokens[0] == b"BINARY" and tokens[3] == b"ubyte"


def read_matrix(path, dtype=None):
    """The matrix in a library matrix file (text "dat" or binary header + data "bin").

    *dtype* None gives uint8 for a binary file of ubyte elements and float32 otherwise; "float32"
    or "uint8" asks for that type (values that are not bytes fail the read as uint8).
    """
    path = os.fspath(path)
    if dtype is None:
        dtype = "uint8" if _is_ubyte_binary(path) else "float32"
    else:
        dtype = np.dtype(dtype).name
        if dtype not in ("float32", "uint8"):
            raise ValueError(f"The dtype must be float32 or uint8, got {dtype}")
    return _vorin.read_matrix(os.fsencode(path), dtype)


def write_matrix(path, array, format="bin"):
    """Writes a 2-d array as a library matrix file, replacing it.

    ``format="bin"``: a text header at *path* and the raw rows at *path* + ".bin"; ``"dat"``: one
    text line per row. uint8 arrays are written as bytes, other dtypes as float32.
    """
    if format not in ("bin", "dat"):
        raise ValueError(f"No such format: {format} (known: bin, dat)")
    _vorin.write_matrix(os.fsencode(path), _as_matrix(array, "matrix"), format)


def set_progress_callback(callback):
    """Reports the long work of the calling thread (index builds and cluster centres, the
    automatic choice with its ground truth and precision probes) to ``callback(stage, done,
    total)``; None stops reporting.

    *stage* names the step (``"k-means tree build"``, ``"kd-tree build"``, ``"graph build"``,
    ``"graph insertion"`` (:meth:`Index.add_points`), ``"tuning candidates"``, ``"precision
    probes"``, ``"ground truth"``), *done* counts its units (the graph's: points inserted) and
    *total* is their number (0 when not known in advance). It is called when a step starts, about
    every thousandth of it and at its end, possibly from the library's worker threads (one call
    at a time). Returning False stops the work: the call running it raises :class:`Cancelled`
    and keeps nothing it built (a stopped :meth:`Index.add_points` keeps the index and the
    points inserted until then: the first rows given, in order). An exception the callback raises stops the work the same way and
    is raised in its place; so is Ctrl-C, which reaches long work only while a callback is set.
    """
    if callback is not None and not callable(callback):
        raise TypeError("The progress callback must be callable or None")
    _vorin.set_progress_callback(callback)
