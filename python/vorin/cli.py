"""The vorin command: build, search, evaluate and cluster from the shell.

Run ``vorin --help`` (or ``python3 -m vorin --help``) for the subcommands. File formats follow the
file names, see :mod:`vorin.files`. Exit status: 0 done, 1 the library failed, 2 a bad flag or a
wrong or damaged file, 130 interrupted (Ctrl-C); an interrupted command leaves no output file.
"""

from __future__ import annotations

import argparse
import csv
import itertools
import json
import logging
import math
import os
import signal
import sys
import threading
import time

import numpy as np

from . import files

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

ALGORITHMS = ("kmeans", "kdtree", "composite", "linear", "graph", "auto")
CENTERS_INIT = ("random", "gonzales", "kmeanspp")
# The settings flags each kind reads; any other kind (the graph) takes --param settings only.
KIND_SETTINGS = {
    "kmeans": ("branching", "iterations", "centers_init"),
    "kdtree": ("trees",),
    "composite": ("branching", "iterations", "centers_init", "trees"),
    "linear": (),
    "graph": (),
    "auto": (),  # it chooses them
}
DEFAULT_CHECKS = 32
DEFAULT_SWEEP = "16,32,64,128,256,512"
DEFAULT_TARGET = 0.9
# A timed search repeats until it has run this long, so that small query sets still give a
# steady queries/s figure; the fastest pass counts.
MIN_TIMED_SECONDS = 0.2


class UsageError(Exception):
    """A flag value or a combination of flags the command cannot act on."""


# Set by Ctrl-C. While a Progress is showing, Ctrl-C only sets it: the handler may run inside
# Python code the library calls (its log messages), where an exception cannot stop the work;
# the next progress report stops it instead. Elsewhere Ctrl-C raises KeyboardInterrupt as usual.
interrupted = threading.Event()


def _on_interrupt(signum, frame):
    interrupted.set()
    if not Progress.showing:
        raise KeyboardInterrupt


# ---- progress -----------------------------------------------------------------------------


class Progress:
    """Shows the library's progress reports, and the command's own, on standard error.

    ``bar``: a tqdm bar per stage, cleared when the stage ends; ``lines``: a plain line when a
    stage starts, when it ends, and in between at most every LINE_SECONDS; ``quiet``: nothing. Whatever the mode it is
    installed as the library's callback, so that Ctrl-C reaches long work and stops it.
    """

    LINE_SECONDS = 2.0
    showing = False  # whether one is installed as the library's callback

    def __init__(self, mode, stream=None):
        self.mode = mode
        self.stream = stream if stream is not None else sys.stderr
        self.muted = False
        self._stage = None
        self._total = 0
        self._bar = None
        self._started = self._last_line = 0.0

    def __call__(self, stage, done, total):
        """The library's callback: False stops its work after Ctrl-C."""
        if interrupted.is_set():
            return False
        self._show(stage, done, total)
        return True

    def step(self, stage, done, total):
        """The command's own progress; raises KeyboardInterrupt after Ctrl-C."""
        if interrupted.is_set():
            raise KeyboardInterrupt
        self._show(stage, done, total)

    def _show(self, stage, done, total):
        if self.muted or self.mode == "quiet":
            return
        if stage != self._stage or total != self._total:
            self.close()
            self._stage, self._total = stage, total
            self._open()
        ended = bool(total) and done >= total
        if self.mode == "bar":
            self._bar.n = done
            self._bar.refresh()
        elif ended or time.monotonic() - self._last_line >= self.LINE_SECONDS:
            self._line(done, ended)
        if ended:
            self.close()

    def _open(self):
        if self.mode == "bar":
            import shutil

            from tqdm import tqdm

            # A few columns stay free: the terminal echoes Ctrl-C as "^C" after the bar, and on a
            # full line that would wrap, leaving the bar behind when it is cleared.
            width = shutil.get_terminal_size().columns - 4
            self._bar = tqdm(
                total=self._total or None,
                desc=self._stage,
                file=self.stream,
                leave=False,
                ncols=max(width, 20),
                mininterval=0.1,
            )
        else:
            self._started = time.monotonic()
            self._last_line = -math.inf

    def _line(self, done, ended):
        self._last_line = time.monotonic()
        if self._total:
            text = f"{done}/{self._total} ({100 * done // self._total}%)"
        else:
            text = str(done)
        if ended:
            text += f", done in {self._last_line - self._started:.1f} s"
        print(f"vorin: {self._stage}: {text}", file=self.stream, flush=True)

    def close(self):
        if self._bar is not None:
            self._bar.close()
        self._bar = None
        self._stage = None

    def __enter__(self):
        import vorin

        vorin.set_progress_callback(self)
        Progress.showing = True
        return self

    def __exit__(self, *exc):
        import vorin

        Progress.showing = False
        self.close()
        vorin.set_progress_callback(None)
        return False


def progress_mode(args):
    if args.quiet:
        return "quiet"
    return "bar" if sys.stderr.isatty() else "lines"


# ---- printing -----------------------------------------------------------------------------


def say(args, text=""):
    if not args.quiet:
        print(text, flush=True)


def human_bytes(n):
    for unit in ("B", "KB", "MB", "GB"):
        if abs(n) < 1024 or unit == "GB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n} B"


def describe_settings(settings):
    return " ".join(f"{k}={v}" for k, v in settings.items()) or "(no settings)"


# ---- flags --------------------------------------------------------------------------------


def _number(kind, accept, rule):
    """An argparse type: the text read as kind (int or float), refused unless accept(value);
    rule(value) says why."""

    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            what = "a whole number" if kind is int else "a number"
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}")
        if not accept(value):
            raise argparse.ArgumentTypeError(rule(value))
        return value

    return parse


_positive_int = _number(int, lambda v: v >= 1, lambda v: f"{v} is not at least 1")
_checks = _number(int, lambda v: v >= -1, lambda v: f"{v}: checks are -1 (exact) or at least 0")
_fraction = _number(float, lambda v: 0 < v <= 1, lambda v: f"{v} is not in (0, 1]")
_weight = _number(float, lambda v: v >= 0 and math.isfinite(v),
                  lambda v: f"{v} is not a finite number of at least 0")


def _list_of(convert):
    def parse(text):
        items = [t.strip() for t in text.split(",")]
        if not all(items):
            raise argparse.ArgumentTypeError(f"{text!r} has an empty item")
        return [convert(t) for t in items]

    return parse


def _choice_of(choices):
    def parse(text):
        if text not in choices:
            raise argparse.ArgumentTypeError(
                f"invalid choice: {text!r} (choose from {', '.join(choices)})"
            )
        return text

    return parse


def _param(text):
    key, sep, value = text.partition("=")
    if not sep or not key.strip() or not value.strip():
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=VALUE")
    value = value.strip()
    for convert in (int, float):
        try:
            return key.strip(), convert(value)
        except ValueError:
            pass
    return key.strip(), value


def _add_settings(p, many=False):
    """Index settings; with many=True each takes a comma-separated list (eval sweeps them)."""
    wrap = _list_of if many else (lambda f: f)
    kinds = "kinds" if many else "kind"
    p.add_argument(
        "--algorithm",
        metavar="KIND" + (",..." if many else ""),
        type=wrap(_choice_of(ALGORITHMS)),
        help=f"index {kinds}: {', '.join(ALGORITHMS)} (default kmeans; auto chooses for "
        "--target-precision)",
    )
    p.add_argument("--branching", type=wrap(_positive_int), help="k-means branching factor")
    p.add_argument("--iterations", type=wrap(int), help="k-means iterations per node (-1: converge)")
    p.add_argument("--centers-init", type=wrap(_choice_of(CENTERS_INIT)), help="k-means seeding")
    p.add_argument("--trees", type=wrap(_positive_int), help="number of kd-trees")
    p.add_argument(
        "--param",
        type=_param,
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="any other setting of the index kind (e.g. the graph index's), repeatable",
    )
    p.add_argument("--target-precision", type=_fraction, help="precision asked of --algorithm auto")
    p.add_argument("--build-weight", type=_weight, default=0.01, help="auto: weight of build time")
    p.add_argument("--memory-weight", type=_weight, default=0.0, help="auto: weight of memory")
    p.add_argument(
        "--sample-fraction", type=_fraction, default=0.1, help="auto: share of rows tuned on"
    )
    p.add_argument(
        "--include-graph",
        action="store_true",
        help="auto: choose among the graph index too, not only the trees",
    )
    p.add_argument("--seed", type=int, help="seed of the library's random generator")


def _add_dim(p):
    p.add_argument("--dim", type=_positive_int, help="row length of raw .u8/.f32/.i32 files")


def build_parser():
    parser = argparse.ArgumentParser(
        prog="vorin",
        description="Approximate nearest-neighbour search and clustering from the shell.",
        epilog="Files: vectors as .npy, .fvecs, .bvecs, .u8/.f32 (raw, with --dim), .dat/.txt "
        "(text matrix) or .hdr (binary matrix); neighbours as .ivecs, .npy, .i32 or .txt.",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    p = sub.add_parser("build", help="build an index and save it")
    p.add_argument("data", help="vectors to index")
    p.add_argument("-o", "--output", required=True, help="index file to write")
    _add_settings(p)
    _add_dim(p)
    p.set_defaults(run=cmd_build)

    p = sub.add_parser("search", help="search the k nearest neighbours of queries")
    p.add_argument("index", help="index file (from vorin build)")
    p.add_argument("queries", help="query vectors")
    p.add_argument("-k", type=_positive_int, default=10, help="neighbours per query (default 10)")
    p.add_argument("--checks", type=_checks, help="search budget, -1 exact (default: the "
                   "budget an automatic build chose, else 32)")
    p.add_argument("--threads", type=_positive_int, default=1, metavar="T",
                   help="search threads (default 1)")
    p.add_argument("-o", "--output", required=True, help="neighbour file to write")
    p.add_argument("--distances", help="also write the squared distances (a vector file)")
    _add_dim(p)
    p.set_defaults(run=cmd_search)

    p = sub.add_parser(
        "eval",
        help="measure recall and speed over a budget sweep, as a table, CSV and plot",
        description="Measures an index file, or indexes built from DATA with --algorithm (each "
        "setting flag may list several values: every combination is one curve).",
    )
    p.add_argument("source", help="index file, or vectors with --algorithm")
    p.add_argument("queries", help="query vectors")
    p.add_argument("--ground-truth", metavar="GT", help="exact neighbours of the queries (computed if absent)")
    p.add_argument("-k", type=_positive_int, default=10, help="neighbours per query (default 10)")
    p.add_argument(
        "--checks",
        metavar="C,C,...",
        type=_list_of(_checks),
        default=_list_of(_checks)(DEFAULT_SWEEP),
        help=f"budgets to sweep (default {DEFAULT_SWEEP})",
    )
    p.add_argument("--threads", type=_positive_int, default=1, metavar="T",
                   help="search threads (default 1)")
    p.add_argument(
        "-o", "--output", default="eval", metavar="PREFIX", help="writes OUTPUT.csv, OUTPUT.png and OUTPUT.svg"
    )
    p.add_argument("--title", help="plot title (default: the files and the sizes)")
    p.add_argument(
        "--compare",
        metavar="LIB,...",
        type=_list_of(_choice_of(("faiss", "hnswlib"))),
        default=[],
        help="also measure these libraries (faiss, hnswlib) when installed",
    )
    _add_settings(p, many=True)
    _add_dim(p)
    p.set_defaults(run=cmd_eval)

    p = sub.add_parser("cluster", help="compute cluster centres")
    p.add_argument("data", help="vectors to cluster")
    p.add_argument("-n", type=_positive_int, required=True, help="largest number of centres")
    p.add_argument("--branching", type=_positive_int, default=32, help="branching (default 32)")
    p.add_argument("--iterations", type=int, default=7, help="k-means iterations (default 7)")
    p.add_argument("--centers-init", type=_choice_of(CENTERS_INIT), default="random")
    p.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    p.add_argument("-o", "--output", required=True, help="vector file of the centres")
    _add_dim(p)
    p.set_defaults(run=cmd_cluster)

    p = sub.add_parser("groundtruth", help="exact k nearest neighbours of queries")
    p.add_argument("data", help="vectors searched")
    p.add_argument("queries", help="query vectors")
    p.add_argument("-k", type=_positive_int, required=True, help="neighbours per query")
    p.add_argument("-o", "--output", required=True, help="neighbour file to write")
    _add_dim(p)
    p.set_defaults(run=cmd_groundtruth)

    p = sub.add_parser("info", help="describe an index file")
    p.add_argument("index", help="index file")
    p.set_defaults(run=cmd_info)
    return parser


# ---- the library --------------------------------------------------------------------------


def _settings_for(kind, args, values=None):
    """The keyword settings of one index of `kind`, from the flags (or from `values`, one
    choice per flag, when eval sweeps lists)."""
    values = values if values is not None else {}
    settings = {}
    for name in KIND_SETTINGS.get(kind, ()):
        value = values.get(name, getattr(args, name))
        if value is not None:
            settings[name] = value
    settings.update(dict(args.param))
    return settings


def _check_flags_apply(kinds, args):
    for name in ("branching", "iterations", "centers_init", "trees"):
        if getattr(args, name) is None:
            continue
        if not any(name in KIND_SETTINGS.get(k, ()) for k in kinds):
            flag = "--" + name.replace("_", "-")
            raise UsageError(f"{flag} does not apply to {', '.join(kinds)}")


def _build(data, kind, settings, args):
    """Builds one index; returns (index, seconds, candidate log lines of an automatic build)."""
    import vorin

    candidates = []
    start = time.perf_counter()
    if kind == "auto":
        target = args.target_precision if args.target_precision is not None else DEFAULT_TARGET
        with _candidate_lines(candidates):
            index = vorin.Index(
                data,
                algorithm="auto",
                target_precision=target,
                build_weight=args.build_weight,
                memory_weight=args.memory_weight,
                sample_fraction=args.sample_fraction,
                include_graph=args.include_graph,
                **({} if args.seed is None else {"seed": args.seed}),
            )
    else:
        if args.seed is not None:
            settings = {**settings, "seed": args.seed}
        index = vorin.Index(data, algorithm=kind, **settings)
    return index, time.perf_counter() - start, candidates


class _candidate_lines:
    """Collects the automatic build's report of every candidate it measured from the library's
    log (logger "vorin", info level) for the length of the block."""

    def __init__(self, out):
        self.out = out
        self.handler = logging.Handler(logging.INFO)
        self.handler.emit = self._emit

    def _emit(self, record):
        text = record.getMessage()
        if text.startswith(("KMeans, ", "kd-tree, ", "graph, ")):
            self.out.append(text)

    def __enter__(self):
        log = logging.getLogger("vorin")
        self.level = log.level
        log.addHandler(self.handler)
        if log.getEffectiveLevel() > logging.INFO:
            log.setLevel(logging.INFO)
        self.propagate = log.propagate
        # The candidates are printed by the command; the log itself stays where it was going.
        log.propagate = False
        return self

    def __exit__(self, *exc):
        log = logging.getLogger("vorin")
        log.removeHandler(self.handler)
        log.setLevel(self.level)
        log.propagate = self.propagate
        return False


def _load_index(path):
    import vorin

    if not os.path.exists(path):
        raise files.FileFormatError(f"{path}: No such file or directory")
    try:
        return vorin.load(path)
    except (vorin.Error, OSError, ValueError) as e:
        lines = str(e).strip().splitlines()
        raise files.FileFormatError(
            f"{path}: not a readable index file ({lines[0] if lines else type(e).__name__})"
        )


def _save_index(index, path):
    with files.replacing(path) as tmp:
        index.save(tmp, include_data=True)


def _index_settings(index):
    """The settings the index's kind reads, then any others it reports but the automatic
    choice's budget and speed-up (all of them for a kind without flags of its own, such as the
    graph, or an unknown kind)."""
    params = index.params
    known = KIND_SETTINGS.get(index.algorithm)
    if not known:
        return {k: v for k, v in params.items() if k not in ("algorithm", "checks", "speedup")}
    return {k: params[k] for k in known if k in params}


def _auto_choice(index):
    params = index.params
    speedup = params.get("speedup")
    shown = f"checks={params.get('checks')}"
    return shown + (f", measured speed-up {speedup:.1f}x over a linear scan" if speedup else "")


def _search_checks(index, asked):
    if asked is not None:
        return asked
    chosen = index.params.get("checks")
    return chosen if isinstance(chosen, int) else DEFAULT_CHECKS


def _check_queries(queries, index_dim, path):
    if queries.shape[1] != index_dim:
        raise files.FileFormatError(
            f"{path}: the queries have {queries.shape[1]} values per row, the index {index_dim}"
        )


def _ground_truth(data, queries, k, progress):
    """Exact neighbours by the library's threaded scan, a slice of queries at a time so that
    progress shows and Ctrl-C stops it between slices."""
    import vorin

    k = min(k, data.shape[0])
    n = queries.shape[0]
    step = max(1, min(1000, n // 100))
    out = np.empty((n, k), np.int64)
    progress.step("ground truth", 0, n)
    progress.muted = True
    try:
        for start in range(0, n, step):
            stop = min(n, start + step)
            out[start:stop] = vorin.ground_truth(data, queries[start:stop], k)
            progress.muted = False
            progress.step("ground truth", stop, n)
            progress.muted = True
    finally:
        progress.muted = False
    return out


# ---- subcommands --------------------------------------------------------------------------


def _check_index_output(path):
    files.refuse_non_regular(path)
    folder = os.path.dirname(os.path.abspath(files.save_target(path)))
    if not os.path.isdir(folder):
        raise files.FileFormatError(f"{path}: the folder {folder} does not exist")


def cmd_build(args):
    _check_index_output(args.output)
    kind = args.algorithm or ("auto" if args.target_precision is not None else "kmeans")
    if kind != "auto" and args.target_precision is not None:
        raise UsageError("--target-precision needs --algorithm auto")
    if kind != "auto" and args.include_graph:
        raise UsageError("--include-graph needs --algorithm auto")
    _check_flags_apply([kind], args)
    data = files.read_vectors(args.data, args.dim)
    settings = _settings_for(kind, args)
    with Progress(progress_mode(args)):
        index, seconds, candidates = _build(data, kind, settings, args)
        _save_index(index, args.output)
    say(args, f"built {index.algorithm} over {data.shape[0]} x {data.shape[1]} {data.dtype} "
              f"in {seconds:.2f} s, memory {human_bytes(index.memory_bytes)}")
    say(args, f"settings: {describe_settings(_index_settings(index))}")
    if kind == "auto":
        say(args, f"search budget for precision {args.target_precision or DEFAULT_TARGET}: "
                  f"{_auto_choice(index)}")
        say(args, f"measured {len(candidates)} candidates (best first within each kind):")
        for line in candidates:
            say(args, "  " + line)
    say(args, f"wrote {args.output}")
    return 0


def cmd_search(args):
    files.check_output(args.output, "neighbour")
    if args.distances:
        files.check_output(args.distances, "vector")
    index = _load_index(args.index)
    queries = files.read_vectors(args.queries, args.dim)
    _check_queries(queries, index.dim, args.queries)
    checks = _search_checks(index, args.checks)
    with Progress(progress_mode(args)):
        start = time.perf_counter()
        ids, dists = index.search(queries, k=args.k, checks=checks, num_threads=args.threads)
        seconds = time.perf_counter() - start
    files.write_neighbors(args.output, ids)
    if args.distances:
        files.write_vectors(args.distances, np.ascontiguousarray(dists, np.float32))
    rate = queries.shape[0] / seconds if seconds > 0 else float("inf")
    say(args, f"searched {queries.shape[0]} queries, k={args.k}, checks={checks}, "
              f"{args.threads} thread(s): {seconds:.3f} s, {rate:.0f} queries/s")
    say(args, f"wrote {args.output}" + (f" and {args.distances}" if args.distances else ""))
    return 0


def cmd_cluster(args):
    import vorin

    files.check_output(args.output, "vector")
    data = files.read_vectors(args.data, args.dim)
    with Progress(progress_mode(args)):
        centres = vorin.cluster_centers(
            data,
            args.n,
            branching=args.branching,
            iterations=args.iterations,
            centers_init=args.centers_init,
            seed=args.seed,
        )
    files.write_vectors(args.output, centres)
    say(args, f"{centres.shape[0]} centres of {data.shape[0]} rows (asked for at most {args.n}, "
              f"branching {args.branching})")
    say(args, f"wrote {args.output}")
    return 0


def cmd_groundtruth(args):
    files.check_output(args.output, "neighbour")
    data = files.read_vectors(args.data, args.dim)
    queries = files.read_vectors(args.queries, args.dim)
    _check_queries(queries, data.shape[1], args.queries)
    with Progress(progress_mode(args)) as progress:
        start = time.perf_counter()
        gt = _ground_truth(data, queries, args.k, progress)
        seconds = time.perf_counter() - start
    files.write_neighbors(args.output, gt)
    say(args, f"exact {gt.shape[1]} neighbours of {queries.shape[0]} queries among "
              f"{data.shape[0]} rows in {seconds:.2f} s")
    say(args, f"wrote {args.output}")
    return 0


def cmd_info(args):
    index = _load_index(args.index)
    say(args, f"index:     {args.index} ({human_bytes(os.path.getsize(args.index))})")
    say(args, f"kind:      {index.algorithm}")
    say(args, f"rows:      {len(index)} x {index.dim} {index.dtype}")
    say(args, f"memory:    {human_bytes(index.memory_bytes)} besides the data")
    say(args, f"settings:  {describe_settings(_index_settings(index))}")
    if "checks" in index.params:
        say(args, f"automatic: {_auto_choice(index)}")
    return 0


# ---- eval ---------------------------------------------------------------------------------


def recalls(found, truth, k):
    """(recall@1, recall@k): the share of queries whose nearest row is found first, and the
    mean share of the k nearest rows found among the first k results (by row number)."""
    found = np.asarray(found)[:, :k]
    truth = np.asarray(truth)[:, :k]
    at1 = float(np.mean(found[:, 0] == truth[:, 0]))
    hits = (found[:, :, None] == truth[:, None, :]) & (found[:, :, None] >= 0)
    atk = float(hits.any(axis=2).sum(axis=1).mean() / k)
    return at1, atk


def _timed(search):
    """Runs search() until MIN_TIMED_SECONDS have passed; returns (result, best seconds)."""
    best = math.inf
    spent = 0.0
    result = None
    while spent < MIN_TIMED_SECONDS or result is None:
        start = time.perf_counter()
        result = search()
        seconds = time.perf_counter() - start
        best = min(best, seconds)
        spent += seconds
    return result, best


class Curve:
    def __init__(self, label, build_seconds, memory_bytes):
        self.label = label
        self.build_seconds = build_seconds
        self.memory_bytes = memory_bytes
        self.points = []  # (checks, recall@1, recall@k, queries/s)


def _sweep_vorin(index, label, build_seconds, queries, truth, args, progress):
    curve = Curve(label, build_seconds, index.memory_bytes)
    for n, checks in enumerate(args.checks):
        progress.step(f"sweep {label}", n, len(args.checks))
        (ids, _), seconds = _timed(
            lambda: index.search(queries, k=args.k, checks=checks, num_threads=args.threads)
        )
        at1, atk = recalls(ids, truth, args.k)
        curve.points.append((checks, at1, atk, queries.shape[0] / seconds))
    progress.step(f"sweep {label}", len(args.checks), len(args.checks))
    return curve


def _eval_settings(args):
    """Every (kind, settings) combination the eval flags ask for."""
    kinds = args.algorithm or ["kmeans"]
    if "auto" in kinds and args.target_precision is None:
        args.target_precision = DEFAULT_TARGET
    _check_flags_apply(kinds, args)
    combos = []
    for kind in kinds:
        names = [n for n in KIND_SETTINGS.get(kind, ()) if getattr(args, n) is not None]
        for values in itertools.product(*(getattr(args, n) for n in names)):
            chosen = dict(zip(names, values))
            combos.append((kind, {**chosen, **dict(args.param)}))
    return combos


def _label(kind, settings):
    return kind + ("" if not settings else " " + describe_settings(settings))


def cmd_eval(args):
    from . import compare

    _check_index_output(args.output)
    queries = files.read_vectors(args.queries, args.dim)
    mode = progress_mode(args)
    curves = []
    with Progress(mode) as progress:
        if args.algorithm is None:
            if args.target_precision is not None:
                raise UsageError("--target-precision needs --algorithm auto")
            index = _load_index(args.source)
            _check_queries(queries, index.dim, args.queries)
            data = index.data
            built = [(index, _label(index.algorithm, _index_settings(index)), math.nan)]
        else:
            data = files.read_vectors(args.source, args.dim)
            _check_queries(queries, data.shape[1], args.queries)
            built = None
        truth = _read_or_compute_truth(args, data, queries, progress)
        if built is not None:
            for index, label, seconds in built:
                curves.append(_sweep_vorin(index, label, seconds, queries, truth, args, progress))
        else:
            for kind, settings in _eval_settings(args):
                index, seconds, _ = _build(data, kind, settings, args)
                label = _label(kind, _index_settings(index))
                if kind == "auto":
                    label = f"auto {args.target_precision} -> " + _label(
                        index.algorithm, _index_settings(index)
                    )
                curves.append(_sweep_vorin(index, label, seconds, queries, truth, args, progress))
                del index
        for name in args.compare:
            peer = compare.measure(name, data, queries, truth, args, recalls, _timed, progress)
            if peer is None:
                say(args, compare.missing_note(name))
            else:
                curves.append(peer)

    rows = _table_rows(curves, args)
    _print_table(rows, args)
    csv_path, png_path, svg_path = (args.output + ext for ext in (".csv", ".png", ".svg"))
    _write_csv(csv_path, rows, args)
    title = args.title or (
        f"{os.path.basename(args.source)}: {data.shape[0]} x {data.shape[1]}, "
        f"{queries.shape[0]} queries, k={args.k}, {args.threads} thread(s)"
    )
    plot(curves, args.k, title, png_path, svg_path)
    say(args, f"wrote {csv_path}, {png_path}, {svg_path}")
    return 0


def _read_or_compute_truth(args, data, queries, progress):
    if args.ground_truth is None:
        return _ground_truth(data, queries, args.k, progress)
    # A raw ground-truth file has one row per query, which gives its row length.
    truth = files.read_neighbors(args.ground_truth, rows=queries.shape[0])
    path = args.ground_truth
    if truth.shape[0] != queries.shape[0]:
        raise files.FileFormatError(
            f"{path}: holds {truth.shape[0]} rows of neighbours for {queries.shape[0]} queries"
        )
    if truth.shape[1] < min(args.k, data.shape[0]):
        raise files.FileFormatError(
            f"{path}: holds {truth.shape[1]} neighbours per query, fewer than k={args.k}"
        )
    if truth.max() >= data.shape[0]:
        raise files.FileFormatError(
            f"{path}: names row {int(truth.max())}, the data has {data.shape[0]} rows"
        )
    return truth


CSV_FIELDS = (
    "setting",
    "checks",
    "recall_at_1",
    "recall_at_k",
    "k",
    "queries_per_second",
    "threads",
    "build_seconds",
    "memory_bytes",
)


def _table_rows(curves, args):
    rows = []
    for c in curves:
        for checks, at1, atk, qps in c.points:
            rows.append(
                {
                    "setting": c.label,
                    "checks": checks,
                    "recall_at_1": at1,
                    "recall_at_k": atk,
                    "k": args.k,
                    "queries_per_second": qps,
                    "threads": args.threads,
                    "build_seconds": c.build_seconds,
                    "memory_bytes": c.memory_bytes,
                }
            )
    return rows


def _print_table(rows, args):
    if args.quiet:
        return
    k = args.k
    width = max([len("setting")] + [len(r["setting"]) for r in rows])
    head = f"{'setting':<{width}} {'checks':>7} {'recall@1':>9} {f'recall@{k}':>9} {'queries/s':>10} " \
           f"{'build s':>8} {'memory':>9}"
    print(head)
    print("-" * len(head))
    for r in rows:
        build = "" if math.isnan(r["build_seconds"]) else f"{r['build_seconds']:.2f}"
        memory = "" if math.isnan(r["memory_bytes"]) else human_bytes(r["memory_bytes"])
        print(
            f"{r['setting']:<{width}} {r['checks']:>7} {r['recall_at_1']:>9.4f} "
            f"{r['recall_at_k']:>9.4f} {r['queries_per_second']:>10.0f} {build:>8} {memory:>9}"
        )


def _write_csv(path, rows, args):
    with files.replacing(path) as tmp:
        with open(tmp, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=CSV_FIELDS)
            w.writeheader()
            for r in rows:
                w.writerow({k: ("" if isinstance(v, float) and math.isnan(v) else v)
                            for k, v in r.items()})


def plot(curves, k, title, png_path, svg_path):
    """Recall@k against queries/s (log scale), one curve per setting, to PNG and SVG. Both files
    carry the plotted points as JSON in their description metadata; in the SVG each curve's line
    is the group with id "curve-<n>"."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
    markers = "osD^v<>pPX*h"
    for n, c in enumerate(curves):
        xs = [p[2] for p in c.points]
        ys = [p[3] for p in c.points]
        (line,) = ax.plot(xs, ys, marker=markers[n % len(markers)], label=c.label)
        line.set_gid(f"curve-{n}")
    ax.set_yscale("log")
    ax.set_xlabel(f"recall@{k}")
    ax.set_ylabel("queries per second (log scale)")
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    if curves:
        ax.legend(fontsize=8, loc="best")
    fig.tight_layout()
    points = json.dumps(
        [{"setting": c.label, "points": [[p[0], p[2], p[3]] for p in c.points]} for c in curves]
    )
    meta = {"Title": title, "Description": points}
    try:
        with files.replacing(png_path) as tmp:
            fig.savefig(tmp, format="png", metadata=meta)
        with files.replacing(svg_path) as tmp:
            fig.savefig(tmp, format="svg", metadata=meta)
    finally:
        plt.close(fig)


# ---- entry --------------------------------------------------------------------------------


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    prog = f"vorin {args.command}"
    try:
        import vorin
    except ImportError as e:
        print(f"{prog}: error: the vorin module cannot be loaded ({e})", file=sys.stderr)
        return EXIT_FAILED
    interrupted.clear()
    in_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, _on_interrupt) if in_main_thread else None
    try:
        return args.run(args)
    except KeyboardInterrupt:
        return _stopped(prog)
    except (files.FileFormatError, UsageError) as e:
        print(f"{prog}: error: {_one_line(e)}", file=sys.stderr)
        return EXIT_USAGE
    except ValueError as e:
        # The library refusing a setting it was given (branching 1, an unknown kind).
        print(f"{prog}: error: {_one_line(e)}", file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        return EXIT_FAILED
    except OSError as e:
        where = f"{e.filename}: " if getattr(e, "filename", None) else ""
        print(f"{prog}: error: {where}{e.strerror or _one_line(e)}", file=sys.stderr)
        return EXIT_USAGE
    except vorin.Error as e:
        if isinstance(e, vorin.Cancelled) and interrupted.is_set():
            return _stopped(prog)
        print(f"{prog}: error: {_one_line(e)}", file=sys.stderr)
        return EXIT_FAILED
    finally:
        if in_main_thread:
            signal.signal(signal.SIGINT, previous)


def _stopped(prog):
    if sys.stderr.isatty():
        sys.stderr.write("\r\x1b[K")  # the "^C" the terminal echoed
    print(f"{prog}: interrupted; nothing written", file=sys.stderr)
    return EXIT_INTERRUPTED


def _one_line(e):
    lines = str(e).strip().splitlines()
    return lines[0] if lines else type(e).__name__
