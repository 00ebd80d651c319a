"""The vorin command: build, search, evaluate and cluster from the shell.

Run ``vorin --help`` (or ``python3 -m vorin --help``) for the subcommands. File formats follow the
file names, see :mod:`vorin.files`. Exit status: 0 done, 1 the library failed, 2 a bad flag or a
wrong or damaged file, 130 interrupted (Ctrl-C); an interrupted command leaves no output file.
"""

from __future__ import annotations

import argparse
import itertools
import math
import os
import signal
import sys
import threading
import time

import numpy as np

from . import compare, eval, files
from . import kinds as _kinds
from .eval import human_bytes
from .progress import Progress, interrupted, mode_for, on_interrupt

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

ALGORITHMS = _kinds.COMMAND_ORDER + ("auto",)
CENTERS_INIT = _kinds.CENTERS_INIT
# The settings flags each kind reads, from the library's kinds table; "auto" chooses them, under
# the metric it is given.
KIND_SETTINGS = {**{kind: _kinds.settings_of(kind) for kind in _kinds.COMMAND_ORDER},
                 "auto": ("metric",)}
DEFAULT_CHECKS = _kinds.DEFAULT_CHECKS
DEFAULT_SWEEP = "16,32,64,128,256,512"
DEFAULT_TARGET = _kinds.DEFAULT_TARGET


class UsageError(Exception):
    """A flag value or a combination of flags the command cannot act on."""


# ---- printing -----------------------------------------------------------------------------


def progress_mode(args):
    return mode_for(args.quiet)


def say(args, text=""):
    if not args.quiet:
        print(text, flush=True)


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


def _whole(low, high, below):
    """A whole number from low to high; below(value) says why one under low is refused."""
    return _number(int, lambda v: low <= v <= high,
                   lambda v: below(v) if v < low else f"{v} is more than {high}")


# Counts, budgets and settings are C ints in the library; the seed is 32 bits.
INT_MAX = 2**31 - 1
_positive_int = _whole(1, INT_MAX, lambda v: f"{v} is not at least 1")
_checks = _whole(-1, INT_MAX, lambda v: f"{v}: checks are -1 (exact) or at least 0")
_int = _whole(-INT_MAX - 1, INT_MAX, lambda v: f"{v} is less than {-INT_MAX - 1}")
_seed = _whole(0, 2**32 - 1, lambda v: f"{v} is not at least 0")
_fraction = _number(float, lambda v: 0 < v <= 1, lambda v: f"{v} is not in (0, 1]")
_positive_float = _number(float, lambda v: 0 < v < math.inf,
                         lambda v: f"{v} is not a finite number above 0")
_weight = _number(float, lambda v: v >= 0 and math.isfinite(v),
                  lambda v: f"{v} is not a finite number of at least 0")
_finite = _number(float, math.isfinite, lambda v: f"{v} is not a finite number")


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


def _flag_type(record):
    """The flag's reading of a setting of the kinds table: counts (unsigned) positive, names one
    of the setting's choices."""
    if record["choices"]:
        return _choice_of(tuple(record["choices"]))
    return {"uint": _positive_int, "int": _int, "float": float}[record["type"]]


def _add_kind_flags(p, wrap=lambda f: f):
    """A flag for every setting of the kinds table, and --param for any other."""
    for name in _kinds.KIND_SETTING_NAMES:
        record = _kinds.BY_NAME[name]
        p.add_argument("--" + name.replace("_", "-"), type=wrap(_flag_type(record)),
                       help=f"{record['help']} (default {record['default']})")
    p.add_argument(
        "--param",
        type=_param,
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="any other setting the library reads, by its name, repeatable",
    )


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
    _add_kind_flags(p, wrap)
    p.add_argument("--target-precision", type=_fraction,
                   help="recall at k asked of --algorithm auto, on queries not indexed (default "
                   f"{DEFAULT_TARGET})")
    p.add_argument("--kinds", type=_list_of(_choice_of(_kinds.COMMAND_ORDER)), metavar="KIND,...",
                   help="auto: the kinds weighed (default every kind)")
    p.add_argument("--tune-queries", metavar="FILE",
                   help="auto: queries to measure the recall on (default: rows held out)")
    p.add_argument("--time-budget", type=_positive_float, metavar="SECONDS",
                   help="auto: seconds the choice may take (default two and a half times the predicted "
                   "build of the best candidate)")
    p.add_argument("--build-weight", type=_weight, default=0.0,
                   help="auto: seconds of searching 1000 queries one second of build counts as")
    p.add_argument("--memory-weight", type=_weight, default=0.0, help="auto: weight of memory")
    p.add_argument(
        "--sample-fraction", type=_fraction, default=0.1,
        help="auto: share of the rows the larger tuning sample takes (at least 10000)"
    )
    p.add_argument(
        "--include-graph",
        action="store_true",
        help="auto: weigh the graph index too (the default; --kinds narrows the choice)",
    )
    p.add_argument("--seed", type=_seed, help="seed of the library's random generator")


def _add_threads(p):
    p.add_argument("--threads", type=_positive_int, metavar="T",
                   help="search threads (default: every core, as in Python's Index.search)")


def _every_core():
    """The cores this process may run on: the library's "every core"."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _add_dim(p):
    p.add_argument("--dim", type=_positive_int, help="row length of raw .u8/.f32/.i32 files")


def _subcommand(sub, name, **kwargs):
    p = sub.add_parser(name, **kwargs)
    # -q after the subcommand too; not given there, it keeps what came before it.
    p.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                   help="print nothing but errors")
    return p


def build_parser():
    parser = argparse.ArgumentParser(
        prog="vorin",
        description="Approximate nearest-neighbour search and clustering from the shell.",
        epilog="Files: vectors as .npy, .fvecs, .bvecs, .u8/.f32 (raw, with --dim), .dat/.txt "
        "(text matrix) or .hdr (binary matrix); neighbours as .ivecs, .npy, .i32 or .txt.",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    p = _subcommand(sub, "build", help="build an index and save it")
    p.add_argument("data", help="vectors to index")
    p.add_argument("-o", "--output", required=True, help="index file to write")
    p.add_argument("--ids", metavar="IDS", help="id list (.npy, .i64, .txt): the id of each row, "
                   "which searches then answer (default: the row numbers)")
    p.add_argument("-k", type=_positive_int, default=10,
                   help="auto: neighbours the recall counts (default 10)")
    _add_settings(p)
    _add_dim(p)
    p.set_defaults(run=cmd_build)

    p = _subcommand(sub, "create", help="create an index of no rows, to be filled by vorin add")
    p.add_argument("--dimension", type=_positive_int, required=True, metavar="D",
                   help="values per row")
    p.add_argument("--element-type", choices=("float32", "uint8"), default="float32",
                   help="what the index keeps its rows in (default float32; uint8 takes whole "
                   "numbers 0..255)")
    p.add_argument("--algorithm", metavar="KIND", type=_choice_of(_kinds.COMMAND_ORDER),
                   default="graph", help="index kind (default graph, the only one that takes "
                   "added points)")
    _add_kind_flags(p)
    p.add_argument("-o", "--output", required=True, help="index file to write")
    p.set_defaults(run=cmd_create)

    p = _subcommand(sub, "add", help="add vectors to a graph index and save it")
    p.add_argument("index", help="index file of a graph (from vorin build)")
    p.add_argument("points", help="vectors to add")
    p.add_argument("--ids", metavar="IDS", help="id list (.npy, .i64, .txt): the id of each "
                   "point (default: the ids after the largest the index held)")
    p.add_argument("-o", "--output", required=True, help="index file to write (may be INDEX)")
    _add_dim(p)
    p.set_defaults(run=cmd_add)

    p = _subcommand(sub, "search", help="search the k nearest neighbours of queries")
    p.add_argument("index", help="index file (from vorin build)")
    p.add_argument("queries", help="query vectors")
    p.add_argument("-k", type=_positive_int, default=10, help="neighbours per query (default 10)")
    p.add_argument("--checks", type=_checks, help="search budget, -1 exact (default: the "
                   "budget an automatic build chose, else 32)")
    _add_threads(p)
    p.add_argument("-o", "--output", required=True, help="neighbour file to write")
    p.add_argument("--distances", help="also write the distances under the index's metric "
                   "(squared Euclidean unless built with another; a vector file)")
    p.add_argument("--allowed-ids", metavar="IDS", help="id list (.npy, .i64, .txt): answer "
                   "only rows of these ids (ids the index does not hold are ignored)")
    p.add_argument("--radius", type=_finite, metavar="R", help="answer every row within "
                   "distance R (the index's metric: squared Euclidean unless built with another; "
                   "below 0 only under ip) instead of the k nearest (at most --max-results per "
                   "query); the outputs are then .txt or .dat, one line per query")
    p.add_argument("--max-results", type=_positive_int, default=1000, metavar="N",
                   help="with --radius: rows per query at most (default 1000)")
    _add_dim(p)
    p.set_defaults(run=cmd_search)

    p = _subcommand(sub, "remove", help="remove rows from an index by id and save it")
    p.add_argument("index", help="index file")
    p.add_argument("--ids", metavar="IDS", required=True, help="id list (.npy, .i64, .txt) of "
                   "the rows to remove (the row numbers when the index has no ids of its own)")
    p.add_argument("--compact", action="store_true", help="drop the removed rows for good "
                   "(a graph index; the others keep them as marks)")
    p.add_argument("-o", "--output", required=True, help="index file to write (may be INDEX)")
    p.set_defaults(run=cmd_remove)

    p = _subcommand(
        sub,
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
    _add_threads(p)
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

    p = _subcommand(sub, "cluster", help="compute cluster centres")
    p.add_argument("data", help="vectors to cluster")
    p.add_argument("-n", type=_positive_int, required=True, help="largest number of centres")
    for name in ("branching", "iterations", "centers_init"):
        record = _kinds.BY_NAME[name]
        p.add_argument("--" + name.replace("_", "-"), type=_flag_type(record),
                       default=record["default"],
                       help=f"{record['help']} (default {record['default']})")
    p.add_argument("--seed", type=_seed, default=0, help="random seed (default 0)")
    p.add_argument("-o", "--output", required=True, help="vector file of the centres")
    _add_dim(p)
    p.set_defaults(run=cmd_cluster)

    p = _subcommand(sub, "groundtruth", help="exact k nearest neighbours of queries")
    p.add_argument("data", help="vectors searched")
    p.add_argument("queries", help="query vectors")
    p.add_argument("-k", type=_positive_int, required=True, help="neighbours per query")
    p.add_argument("-o", "--output", required=True, help="neighbour file to write")
    record = _kinds.BY_NAME["metric"]
    p.add_argument("--metric", type=_flag_type(record), default=record["default"],
                   help=f"{record['help']} (default {record['default']})")
    _add_dim(p)
    p.set_defaults(run=cmd_groundtruth)

    p = _subcommand(sub, "info", help="describe an index file")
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
    for name in _kinds.KIND_SETTING_NAMES:
        if getattr(args, name) is None:
            continue
        if not any(name in KIND_SETTINGS.get(k, ()) for k in kinds):
            flag = "--" + name.replace("_", "-")
            raise UsageError(f"{flag} does not apply to {', '.join(kinds)}")


def _check_auto_flags(kinds, args):
    if "auto" in kinds:
        return
    for flag in ("kinds", "tune_queries", "time_budget"):
        if getattr(args, flag) is not None:
            raise UsageError(f"--{flag.replace('_', '-')} needs --algorithm auto")


def _build(data, kind, settings, args, ids=None):
    """Builds one index; returns (index, seconds, the candidates an automatic build measured)."""
    import vorin

    if ids is not None:
        settings = {**settings, "ids": ids}
    start = time.perf_counter()
    if kind == "auto":
        target = args.target_precision if args.target_precision is not None else DEFAULT_TARGET
        queries = None
        if args.tune_queries is not None:
            queries = files.read_vectors(args.tune_queries, args.dim)
            _check_queries(queries, data.shape[1], args.tune_queries)
        import warnings

        with warnings.catch_warnings():
            # A missed target is reported by the command itself.
            warnings.simplefilter("ignore", RuntimeWarning)
            index = vorin.Index(
                data,
                algorithm="auto",
                target_precision=target,
                k=args.k,
                queries=queries,
                time_budget=args.time_budget,
                kinds=args.kinds,
                build_weight=args.build_weight,
                memory_weight=args.memory_weight,
                sample_fraction=args.sample_fraction,
                **({} if args.seed is None else {"seed": args.seed}),
                **({} if ids is None else {"ids": ids}),
                **({"metric": settings["metric"]} if "metric" in settings else {}),
            )
    else:
        if args.seed is not None:
            settings = {**settings, "seed": args.seed}
        index = vorin.Index(data, algorithm=kind, **settings)
    return index, time.perf_counter() - start, index.candidates


CANDIDATE_HEADER = ("candidate", "rows", "recall", "checks", "q/s", "build s", "memory",
                    "q/s all", "build s all", "cost")


def _candidate_table(candidates):
    """The measured candidates of an automatic build as the command's table: what each measured
    on its largest sample, and what it predicts over every row."""
    rows = [CANDIDATE_HEADER]
    for c in candidates:
        rows.append((
            c["label"] + (" (chosen)" if c["chosen"] else ""),
            str(c["rows"]),
            f"{c['recall']:.3f}" + ("" if c["reached"] else " <"),
            str(c["checks"]),
            f"{c['queries_per_second']:.0f}",
            f"{c['build_seconds']:.3f}",
            human_bytes(c["memory_bytes"]),
            f"{c['predicted_queries_per_second']:.0f}",
            f"{c['predicted_build_seconds']:.2f}",
            "-" if math.isnan(c["cost"]) else f"{c['cost']:.3f}",
        ))
    widths = [max(len(r[i]) for r in rows) for i in range(len(CANDIDATE_HEADER))]
    lines = ["  " + "  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                              for i, (cell, w) in enumerate(zip(r, widths))).rstrip()
             for r in rows]
    notes = [f"  {c['label']}: {c['note']}" for c in candidates if c["note"]]
    return lines + (["  (< : below the target; notes:)"] + notes if notes else [])


def _load_index(path):
    import vorin

    if not os.path.exists(path):
        raise files.FileFormatError(f"{path}: No such file or directory")
    try:
        return vorin.load(path)
    except (vorin.Error, OSError, ValueError) as e:
        text = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        lines = text.strip().splitlines()
        why = lines[0] if lines else type(e).__name__
        # The library's message names the file too; the line names it once.
        for sep in (": ", " :: "):
            if why.startswith(path + sep):
                why = why[len(path) + len(sep):]
        raise files.FileFormatError(f"{path}: not a readable index file ({why})")


def _save_index(index, path):
    with files.replacing(path) as tmp:
        index.save(tmp, include_data=True)


def _index_settings(index):
    """The settings the index's kind reads that can change its answers (for a kind the kinds
    table gives no settings, or an unknown kind, every one it reports but the automatic choice's
    budget and speed-up)."""
    params = index.params
    known = KIND_SETTINGS.get(index.algorithm)
    if not known:
        return {k: v for k, v in params.items() if k not in ("algorithm", "checks", "speedup")}
    # A setting that never changes the answers (copy_rows) says nothing about the index measured;
    # nor does the metric l2, which every index had before there were others.
    return {k: params[k] for k in known if k in params and not _kinds.BY_NAME[k]["same_answers"]
            and not (k == "metric" and params[k] == "l2")}


def _auto_choice(index):
    params = index.params
    speedup = params.get("speedup")
    shown = f"checks={params.get('checks')}"
    if isinstance(params.get("recall"), float):
        shown += f", measured recall {params['recall']:.3f}"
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


# ---- subcommands --------------------------------------------------------------------------


def _files_of(path, reading):
    """The files a vector, neighbour or index path stands for: itself, and for a binary matrix
    header its data file (the one the header names when reading, <path>.bin when writing)."""
    found = [path]
    if files.suffix(path) == ".hdr":
        data = os.fspath(path) + ".bin"
        if reading:
            try:
                with open(path, "rb") as f:
                    tokens = f.read(4096).split()
                if len(tokens) >= 2 and tokens[0] == b"BINARY":
                    data = os.fsdecode(tokens[1])
            except OSError:
                pass
        found.append(data)
    return found


def _refuse_overwriting_inputs(outputs, inputs):
    """Refuses, before any work, an output that is one of the inputs: the same file (device and
    inode) under any name, through a link or a hard link, which the write would replace."""
    read = {}
    for name in inputs:
        for f in _files_of(name, reading=True) if name is not None else ():
            try:
                st = os.stat(f)
            except OSError:
                continue  # a missing input is reported where it is read
            read.setdefault((st.st_dev, st.st_ino), name)
    for name in outputs:
        for f in _files_of(name, reading=False) if name is not None else ():
            try:
                st = os.stat(f)
            except OSError:
                continue
            if (st.st_dev, st.st_ino) in read:
                raise UsageError(
                    f"{name}: the output would replace the input {read[st.st_dev, st.st_ino]}"
                )


def _check_index_output(path):
    files.refuse_non_regular(path)
    folder = os.path.dirname(os.path.abspath(files.save_target(path)))
    if not os.path.isdir(folder):
        raise files.FileFormatError(f"{path}: the folder {folder} does not exist")


def cmd_build(args):
    _refuse_overwriting_inputs([args.output], [args.data, args.ids])
    _check_index_output(args.output)
    kind = args.algorithm or ("auto" if args.target_precision is not None else "kmeans")
    if kind != "auto" and args.target_precision is not None:
        raise UsageError("--target-precision needs --algorithm auto")
    if kind != "auto" and args.include_graph:
        raise UsageError("--include-graph needs --algorithm auto")
    _check_auto_flags([kind], args)
    _check_flags_apply([kind], args)
    data = files.read_vectors(args.data, args.dim)
    ids = _read_ids_for(args.ids, data.shape[0], "rows", args.data)
    settings = _settings_for(kind, args)
    with Progress(progress_mode(args)):
        index, seconds, candidates = _build(data, kind, settings, args, ids)
        _save_index(index, args.output)
    say(args, f"built {index.algorithm} over {data.shape[0]} x {data.shape[1]} {data.dtype} "
              f"in {seconds:.2f} s, memory {human_bytes(index.memory_bytes)}")
    say(args, f"settings: {describe_settings(_index_settings(index))}")
    if kind == "auto":
        target = args.target_precision or DEFAULT_TARGET
        say(args, f"search budget for recall@{args.k} {target} on queries not indexed: "
                  f"{_auto_choice(index)}")
        count = len(candidates)
        say(args, f"measured {count} candidate{'' if count == 1 else 's'} (in the order measured):")
        for line in _candidate_table(candidates):
            say(args, line)
        if index._core.choice_message:
            print(f"vorin: {index._core.choice_message}", file=sys.stderr)
    say(args, f"wrote {args.output}")
    return 0


def cmd_create(args):
    import vorin

    _check_index_output(args.output)
    _check_flags_apply([args.algorithm], args)
    index = vorin.Index.empty(args.dimension, args.algorithm, dtype=args.element_type,
                              **_settings_for(args.algorithm, args))
    _save_index(index, args.output)
    say(args, f"created {index.algorithm} of 0 x {index.dim} {index.dtype}, settings: "
              f"{describe_settings(_index_settings(index))}")
    say(args, f"wrote {args.output}")
    return 0


def _read_ids_for(path, count, unit, of):
    """The id list at path (None: none), which must hold one id per one of count units of `of`."""
    if path is None:
        return None
    ids = files.read_ids(path)
    if len(ids) != count:
        raise files.FileFormatError(f"{path}: holds {len(ids)} ids for the {count} {unit} of {of}")
    return ids


def cmd_add(args):
    _refuse_overwriting_inputs([args.output], [args.points, args.ids])
    _check_index_output(args.output)
    index = _load_index(args.index)
    points = files.read_vectors(args.points, args.dim)
    if points.shape[1] != index.dim:
        raise files.FileFormatError(f"{args.points}: the points have {points.shape[1]} values per "
                                    f"row, the index {index.dim}")
    ids = _read_ids_for(args.ids, points.shape[0], "rows", args.points)
    before = len(index)
    with Progress(progress_mode(args)):
        start = time.perf_counter()
        index.add_points(points, ids=ids)
        seconds = time.perf_counter() - start
        _save_index(index, args.output)
    say(args, f"added {len(index) - before} points to {index.algorithm} of {before} rows in "
              f"{seconds:.2f} s")
    say(args, f"wrote {args.output}")
    return 0


def _search_inputs(args):
    """What both searches read: the index, the queries checked against it, the allowed ids and
    the budget."""
    index = _load_index(args.index)
    queries = files.read_vectors(args.queries, args.dim)
    _check_queries(queries, index.dim, args.queries)
    allowed = None if args.allowed_ids is None else files.read_ids(args.allowed_ids)
    return index, queries, allowed, _search_checks(index, args.checks)


def cmd_search(args):
    _refuse_overwriting_inputs([args.output, args.distances],
                               [args.index, args.queries, args.allowed_ids])
    if args.radius is not None:
        return _radius_search(args)
    files.check_output(args.output, "neighbour")
    if args.distances:
        files.check_output(args.distances, "vector")
    index, queries, allowed, checks = _search_inputs(args)
    with Progress(progress_mode(args)):
        start = time.perf_counter()
        ids, dists = index.search(queries, k=args.k, checks=checks, num_threads=args.threads,
                                  filter=allowed)
        seconds = time.perf_counter() - start
    files.write_neighbors(args.output, ids)
    if args.distances:
        files.write_vectors(args.distances, np.ascontiguousarray(dists, np.float32))
    rate = queries.shape[0] / seconds if seconds > 0 else float("inf")
    say(args, f"searched {queries.shape[0]} queries, k={args.k}, checks={checks}, "
              f"{args.threads} thread(s): {seconds:.3f} s, {rate:.0f} queries/s")
    say(args, f"wrote {args.output}" + (f" and {args.distances}" if args.distances else ""))
    return 0


def _radius_search(args):
    """vorin search --radius: ragged answers, one text line per query."""
    for path in (args.output, args.distances):
        if path is not None and files.suffix(path) not in (".txt", ".dat"):
            raise UsageError(f"{path}: --radius writes one line per query of varying length; "
                             f"name a .txt or .dat file")
        if path is not None:
            files.check_output(path, "neighbour")
    index, queries, allowed, checks = _search_inputs(args)
    metric = index.params.get("metric", "l2")
    # ip distances, 1 - <x, q>, go below 0; the others do not.
    if args.radius < 0 and metric != "ip":
        raise UsageError(f"argument --radius: {args.radius} is not a finite number of at least 0 "
                         f"(the index's metric is {metric}; only ip takes a radius below 0)")
    with Progress(progress_mode(args)):
        start = time.perf_counter()
        ids, dists, cut = index.radius_search(queries, args.radius, max_results=args.max_results,
                                              checks=checks, num_threads=args.threads,
                                              filter=allowed)
        seconds = time.perf_counter() - start
    files.write_lines(args.output, [" ".join(map(str, row.tolist())) for row in ids])
    if args.distances:
        files.write_lines(args.distances, [" ".join(f"{d:.9g}" for d in row.tolist())
                                           for row in dists])
    found = sum(len(row) for row in ids)
    within = "squared distance" if metric == "l2" else f"{metric} distance"
    say(args, f"searched {queries.shape[0]} queries within {within} {args.radius:g}, "
              f"checks={checks}: {found} rows in {seconds:.3f} s")
    if int(np.sum(cut)):
        say(args, f"{int(np.sum(cut))} queries had more than {args.max_results} rows within the "
                  f"radius; each kept its {args.max_results} nearest (raise --max-results)")
    say(args, f"wrote {args.output}" + (f" and {args.distances}" if args.distances else ""))
    return 0


def cmd_remove(args):
    _refuse_overwriting_inputs([args.output], [args.ids])
    _check_index_output(args.output)
    index = _load_index(args.index)
    ids = files.read_ids(args.ids)
    before = index.live_count
    index.remove(ids)
    if args.compact:
        index.compact()
    _save_index(index, args.output)
    say(args, f"removed {before - index.live_count} rows, {index.live_count} remain"
              + (" (compacted)" if args.compact else ""))
    say(args, f"wrote {args.output}")
    return 0


def cmd_cluster(args):
    import vorin

    _refuse_overwriting_inputs([args.output], [args.data])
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
    _refuse_overwriting_inputs([args.output], [args.data, args.queries])
    files.check_output(args.output, "neighbour")
    data = files.read_vectors(args.data, args.dim)
    queries = files.read_vectors(args.queries, args.dim)
    _check_queries(queries, data.shape[1], args.queries)
    with Progress(progress_mode(args)) as progress:
        start = time.perf_counter()
        gt = eval.ground_truth(data, queries, args.k, progress, metric=args.metric)
        seconds = time.perf_counter() - start
    files.write_neighbors(args.output, gt)
    say(args, f"exact {gt.shape[1]} neighbours of {queries.shape[0]} queries among "
              f"{data.shape[0]} rows in {seconds:.2f} s"
              + ("" if args.metric == "l2" else f" under {args.metric}"))
    say(args, f"wrote {args.output}")
    return 0


def cmd_info(args):
    index = _load_index(args.index)
    say(args, f"index:     {args.index} ({human_bytes(os.path.getsize(args.index))})")
    say(args, f"kind:      {index.algorithm}")
    say(args, f"rows:      {len(index)} x {index.dim} {index.dtype}")
    if index.live_count != len(index):
        say(args, f"removed:   {len(index) - index.live_count} rows ({index.live_count} live)")
    ids = index.ids
    live = ids[ids >= 0]
    if live.size and not np.array_equal(live, np.flatnonzero(ids >= 0)):
        say(args, f"ids:       the caller's, {int(live.min())} to {int(live.max())}")
    say(args, f"memory:    {human_bytes(index.memory_bytes)} besides the data")
    say(args, f"settings:  {describe_settings(_index_settings(index))}")
    if "checks" in index.params:
        say(args, f"automatic: {_auto_choice(index)}")
    return 0


# ---- eval ---------------------------------------------------------------------------------


def _eval_settings(args):
    """Every (kind, settings) combination the eval flags ask for."""
    kinds = args.algorithm or ["kmeans"]
    if "auto" in kinds and args.target_precision is None:
        args.target_precision = DEFAULT_TARGET
    _check_flags_apply(kinds, args)
    _check_auto_flags(kinds, args)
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
    _refuse_overwriting_inputs([args.output + ext for ext in (".csv", ".png", ".svg")],
                               [args.source, args.queries, args.ground_truth])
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
            metric = index.params.get("metric", "l2")
        else:
            metric = _eval_metric(args)
            data = files.read_vectors(args.source, args.dim)
            _check_queries(queries, data.shape[1], args.queries)
            built = None
        truth = _read_or_compute_truth(args, data, queries, progress, metric)
        if built is not None:
            for index, label, seconds in built:
                curves.append(eval.sweep(index, label, queries, truth, args.k, args.checks,
                                         args.threads, seconds, progress))
        else:
            for kind, settings in _eval_settings(args):
                index, seconds, _ = _build(data, kind, settings, args)
                label = _label(kind, _index_settings(index))
                if kind == "auto":
                    label = f"auto {args.target_precision} -> " + _label(
                        index.algorithm, _index_settings(index)
                    )
                curves.append(eval.sweep(index, label, queries, truth, args.k, args.checks,
                                         args.threads, seconds, progress))
                del index
        for name in args.compare:
            peer = compare.measure(name, data, queries, truth, args.k, args.checks, args.threads,
                                   progress, metric)
            if peer is None:
                say(args, compare.missing_note(name))
            else:
                curves.append(peer)

    rows = eval.table_rows(curves, args.k, args.threads)
    for line in ([] if args.quiet else eval.table_lines(rows, args.k)):
        print(line)
    csv_path, png_path, svg_path = (args.output + ext for ext in (".csv", ".png", ".svg"))
    eval.write_csv(csv_path, rows)
    title = args.title or (
        f"{os.path.basename(args.source)}: {data.shape[0]} x {data.shape[1]}, "
        f"{queries.shape[0]} queries, k={args.k}, {args.threads} thread(s)"
    )
    eval.plot(curves, args.k, title, png_path, svg_path)
    say(args, f"wrote {csv_path}, {png_path}, {svg_path}")
    return 0


def _eval_metric(args):
    """The one metric of the indexes eval builds, which its ground truth and peers take."""
    metrics = sorted(set(args.metric or ["l2"]))
    if len(metrics) > 1:
        raise UsageError("--metric takes one metric in eval: the recall of every index is "
                         f"measured against one ground truth (got {', '.join(metrics)})")
    return metrics[0]


def _read_or_compute_truth(args, data, queries, progress, metric="l2"):
    if args.ground_truth is None:
        return eval.ground_truth(data, queries, args.k, progress, metric=metric)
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


# ---- entry --------------------------------------------------------------------------------


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    prog = f"vorin {args.command}"
    if getattr(args, "threads", 0) is None:
        args.threads = _every_core()
    try:
        import vorin
    except ImportError as e:
        print(f"{prog}: error: the vorin module cannot be loaded ({e})", file=sys.stderr)
        return EXIT_FAILED
    interrupted.clear()
    in_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, on_interrupt) if in_main_thread else None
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
