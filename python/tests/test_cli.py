"""The vorin command end to end, run as `python3 -m vorin` on small files: every subcommand, the
formats it reads and writes, bad files and flags, the eval table, CSV and plots."""

import csv
import json
import os
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

import numpy as np
import pytest

import vorin
from cli_support import SIFT, brute_force, leftovers, run, sift_rows
from vorin import cli, files

K = 5
# What the command's --threads means by default, and Python's num_threads=None.
CORES = len(os.sched_getaffinity(0))


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """2000 SIFT rows to index and 40 other rows as queries, as .npy files."""
    d = tmp_path_factory.mktemp("small")
    data, queries = sift_rows(0, 2000), sift_rows(9000, 9040)
    np.save(d / "data.npy", data)
    np.save(d / "queries.npy", queries)
    return d, data, queries


# ---- groundtruth and cluster ---------------------------------------------------------------


@pytest.mark.parametrize("data_name, query_name, dim",
                         [("d.npy", "q.npy", None), ("d.fvecs", "q.fvecs", None),
                          ("d.bvecs", "q.bvecs", None), ("d.u8", "q.u8", 128),
                          ("d.f32", "q.f32", 128), ("d.hdr", "q.hdr", None),
                          ("d.dat", "q.dat", None)])
def test_groundtruth_reads_every_vector_format_and_is_exact(small, tmp_path, data_name,
                                                            query_name, dim):
    _, data, queries = small
    files.write_vectors(tmp_path / data_name, data)
    files.write_vectors(tmp_path / query_name, queries)
    extra = ["--dim", dim] if dim else []
    r = run("groundtruth", tmp_path / data_name, tmp_path / query_name, "-k", K, "-o",
            tmp_path / "gt.ivecs", *extra)
    assert r.status == 0, r
    got = files.read_neighbors(tmp_path / "gt.ivecs")
    np.testing.assert_array_equal(got, brute_force(data, queries, K))
    assert f"exact {K} neighbours of 40 queries among 2000 rows" in r.out


@pytest.mark.parametrize("name", ["gt.ivecs", "gt.npy", "gt.txt", "gt.i32"])
def test_groundtruth_writes_every_neighbour_format(small, tmp_path, name):
    d, data, queries = small
    r = run("groundtruth", d / "data.npy", d / "queries.npy", "-k", 3, "-o", tmp_path / name)
    assert r.status == 0, r
    got = files.read_neighbors(tmp_path / name, 3 if name.endswith(".i32") else None)
    np.testing.assert_array_equal(got, brute_force(data, queries, 3))
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("name", ["c.npy", "c.fvecs", "c.f32", "c.dat", "c.hdr"])
def test_cluster_writes_the_library_centres(small, tmp_path, name):
    _, data, _ = small
    r = run("cluster", small[0] / "data.npy", "-n", 20, "--branching", 8, "--iterations", 3,
            "-o", tmp_path / name)
    assert r.status == 0, r
    expected = vorin.cluster_centers(data, 20, branching=8, iterations=3, seed=0)
    got = files.read_vectors(tmp_path / name, 128 if name.endswith(".f32") else None)
    if name.endswith(".dat"):  # the text matrix keeps two decimals
        np.testing.assert_allclose(got, expected, atol=0.006)
    else:
        np.testing.assert_array_equal(got, expected)
    assert f"{expected.shape[0]} centres of 2000 rows (asked for at most 20, branching 8)" in r.out


def test_cluster_on_the_bundled_text_file(tmp_path):
    r = run("cluster", SIFT, "-n", 100, "-o", tmp_path / "c.npy")
    assert r.status == 0, r
    assert "94 centres of 10000 rows" in r.out
    assert np.load(tmp_path / "c.npy").shape == (94, 128)


# ---- eval ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def evaluated(small, tmp_path_factory):
    d, data, queries = small
    out = tmp_path_factory.mktemp("eval")
    gt = out / "gt.ivecs"
    files.write_neighbors(gt, brute_force(data, queries, K))
    r = run("eval", d / "data.npy", d / "queries.npy", "--ground-truth", gt, "-k", K,
            "--algorithm", "kmeans,kdtree", "--branching", "8,16", "--trees", "2",
            "--checks", "4,16,64", "--seed", 3, "-o", out / "run")
    assert r.status == 0, r
    with open(out / "run.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    return out, r, rows


def test_eval_sweeps_one_curve_per_setting(evaluated):
    _, r, rows = evaluated
    settings = sorted({row["setting"] for row in rows})
    assert settings == ["kdtree trees=2", "kmeans branching=16 iterations=7 centers_init=random",
                        "kmeans branching=8 iterations=7 centers_init=random"]
    for s in settings:
        assert [int(row["checks"]) for row in rows if row["setting"] == s] == [4, 16, 64]
    # The table on standard output holds the same rows.
    for row in rows:
        assert re.search(rf"{re.escape(row['setting'])}\s+{row['checks']}\s+"
                         rf"{float(row['recall_at_1']):.4f}\s+{float(row['recall_at_k']):.4f}",
                         r.out), row


def _recall_by_sets(found, truth, k):
    at1 = sum(int(f[0] == t[0]) for f, t in zip(found, truth)) / len(truth)
    atk = sum(len(set(f[:k].tolist()) & set(t[:k].tolist())) for f, t in zip(found, truth))
    return at1, atk / (k * len(truth))


def test_eval_csv_matches_a_recomputation(small, evaluated):
    _, data, queries = small
    _, _, rows = evaluated
    truth = brute_force(data, queries, K)
    kinds = {"kdtree trees=2": ("kdtree", {"trees": 2}),
             "kmeans branching=8 iterations=7 centers_init=random": ("kmeans", {"branching": 8}),
             "kmeans branching=16 iterations=7 centers_init=random": ("kmeans", {"branching": 16})}
    for label, (kind, settings) in kinds.items():
        index = vorin.Index(data, algorithm=kind, seed=3, **settings)
        for row in (r for r in rows if r["setting"] == label):
            ids, _ = index.search(queries, k=K, checks=int(row["checks"]), num_threads=1)
            at1, atk = _recall_by_sets(ids, truth, K)
            assert float(row["recall_at_1"]) == pytest.approx(at1, abs=1e-12), row
            assert float(row["recall_at_k"]) == pytest.approx(atk, abs=1e-12), row
            assert int(row["memory_bytes"]) == index.memory_bytes
            assert float(row["queries_per_second"]) > 0
            assert float(row["build_seconds"]) > 0
            assert int(row["k"]) == K and int(row["threads"]) == CORES
    # More budget never finds fewer of the true neighbours.
    for label in kinds:
        recall = [float(r["recall_at_k"]) for r in rows if r["setting"] == label]
        assert recall == sorted(recall)


def _png_chunks(raw):
    assert raw[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, []
    while pos < len(raw):
        (length,) = struct.unpack(">I", raw[pos:pos + 4])
        kind, body = raw[pos + 4:pos + 8], raw[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", raw[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        chunks.append((kind, body))
        pos += 12 + length
    return chunks


def _plotted(rows):
    by = {}
    for r in rows:
        by.setdefault(r["setting"], []).append(
            [int(r["checks"]), float(r["recall_at_k"]), float(r["queries_per_second"])])
    return by


def test_png_is_valid_and_carries_the_plotted_points(evaluated):
    out, _, rows = evaluated
    chunks = _png_chunks((out / "run.png").read_bytes())
    kinds = [c[0] for c in chunks]
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND" and b"IDAT" in kinds
    width, height = struct.unpack(">II", chunks[0][1][:8])
    assert width > 400 and height > 300
    text = dict(c[1].split(b"\0", 1) for c in chunks if c[0] == b"tEXt")
    points = json.loads(text[b"Description"])
    assert {c["setting"]: c["points"] for c in points} == pytest.approx(_plotted(rows))


def test_svg_draws_each_curve_through_its_points_on_a_log_speed_axis(evaluated):
    out, _, rows = evaluated
    root = ET.parse(out / "run.svg").getroot()
    ns = {"svg": "http://www.w3.org/2000/svg"}
    plotted = _plotted(rows)
    xs, ys, recalls, speeds = [], [], [], []
    for n, c in enumerate(json.loads(root.find(".//{http://purl.org/dc/elements/1.1/}"
                                               "description").text)):
        group = root.find(f".//svg:g[@id='curve-{n}']", ns)
        assert group is not None, n
        path = group.find("svg:path", ns).get("d")
        vertices = [tuple(map(float, v)) for v in re.findall(r"[ML] ([-\d.]+) ([-\d.]+)", path)]
        assert len(vertices) == len(plotted[c["setting"]])
        for (x, y), (_, recall, qps) in zip(vertices, plotted[c["setting"]]):
            xs.append(x)
            ys.append(y)
            recalls.append(recall)
            speeds.append(np.log10(qps))
    # Screen position is linear in recall across the x axis and in log10(q/s) up the y axis
    # (SVG y grows downwards).
    for screen, value, sign in ((xs, recalls, 1), (ys, speeds, -1)):
        slope, icept = np.polyfit(value, screen, 1)
        assert np.sign(slope) == sign
        assert np.abs(np.polyval([slope, icept], value) - screen).max() < 0.05


def test_eval_computes_the_ground_truth_when_none_is_given(small, tmp_path):
    d, data, queries = small
    r = run("eval", d / "data.npy", d / "queries.npy", "--algorithm", "linear", "-k", K,
            "--checks", "1", "-o", tmp_path / "lin")
    assert r.status == 0, r
    rows = list(csv.DictReader(open(tmp_path / "lin.csv")))
    # An exact scan against the exact neighbours finds all of them.
    assert [(row["setting"], row["recall_at_1"], row["recall_at_k"]) for row in rows] == [
        ("linear", "1.0", "1.0")]
    assert "vorin: ground truth: 0/40 (0%)" in r.err
    assert re.search(r"vorin: ground truth: 40/40 \(100%\), done in [\d.]+ s", r.err)


def _peer_path(folder, modules):
    """PYTHONPATH with folder first, holding the given stand-in modules."""
    import os

    folder.mkdir()
    for name, text in modules.items():
        (folder / f"{name}.py").write_text(text)
    return os.pathsep.join(p for p in [str(folder), os.environ.get("PYTHONPATH", "")] if p)


def test_compare_with_missing_modules_says_so_and_plots_the_rest(small, tmp_path):
    d, _, _ = small
    # Stand-ins that fail to import, so the peers are missing even where they are installed.
    absent = 'raise ImportError("not here")\n'
    r = run("eval", d / "data.npy", d / "queries.npy", "--algorithm", "kdtree", "-k", K,
            "--checks", "8", "--compare", "faiss,hnswlib", "-o", tmp_path / "cmp",
            extra_env={"PYTHONPATH": _peer_path(tmp_path / "peers",
                                                {"faiss": absent, "hnswlib": absent})})
    assert r.status == 0, r
    assert "note: --compare faiss skipped: the Python module 'faiss' is not installed" in r.out
    assert "note: --compare hnswlib skipped: the Python module 'hnswlib' is not installed" in r.out
    assert [row["setting"] for row in csv.DictReader(open(tmp_path / "cmp.csv"))] == [
        "kdtree trees=4"]


FAKE_HNSWLIB = '''
import numpy as np

class Index:
    """Just the calls the comparison makes, answered by brute force."""
    def __init__(self, space, dim):
        assert space == "l2"
        self.dim = dim
    def init_index(self, max_elements, ef_construction, M):
        self.data = np.empty((0, self.dim), np.float32)
    def add_items(self, data, ids, num_threads):
        self.data = np.asarray(data, np.float32)
    def set_ef(self, ef):
        self.ef = ef
    def knn_query(self, q, k, num_threads):
        d = ((q[:, None, :] - self.data[None, :, :]) ** 2).sum(-1)
        order = np.argsort(d, axis=1, kind="stable")[:, :k]
        # A small breadth misses the nearest: the curve must come from these answers.
        if self.ef < 10:
            order = np.roll(order, 1, axis=1)
        return order.astype(np.uint64), np.take_along_axis(d, order, 1)
'''


def test_compare_puts_an_installed_peer_on_the_same_plot(small, tmp_path):
    d, _, _ = small
    path = _peer_path(tmp_path / "peers", {"hnswlib": FAKE_HNSWLIB})
    r = run("eval", d / "data.npy", d / "queries.npy", "--algorithm", "kdtree", "-k", K,
            "--checks", "4,16", "--compare", "hnswlib", "-o", tmp_path / "cmp",
            extra_env={"PYTHONPATH": path})
    assert r.status == 0, r
    rows = [row for row in csv.DictReader(open(tmp_path / "cmp.csv"))
            if row["setting"].startswith("hnswlib")]
    # ef is the budget but never below k; a rolled answer misses the first place.
    assert [(int(row["checks"]), float(row["recall_at_1"]), float(row["recall_at_k"]))
            for row in rows] == [(5, 0.0, 1.0), (16, 1.0, 1.0)]
    points = json.loads(dict(c[1].split(b"\0", 1) for c in _png_chunks(
        (tmp_path / "cmp.png").read_bytes()) if c[0] == b"tEXt")[b"Description"])
    assert [c["setting"] for c in points] == ["kdtree trees=4", "hnswlib HNSW M=16"]


# ---- build, search and info ----------------------------------------------------------------


@pytest.mark.parametrize("algorithm, flags", [("kmeans", ["--branching", "16"]),
                                              ("kdtree", ["--trees", "2"]),
                                              ("composite", []), ("linear", [])])
def test_build_then_search_answers_as_the_library(small, tmp_path, algorithm, flags):
    d, data, queries = small
    r = run("build", d / "data.npy", "-o", tmp_path / "i.vorin", "--algorithm", algorithm,
            "--seed", 5, *flags)
    assert r.status == 0, r
    assert f"built {algorithm} over 2000 x 128 float32" in r.out
    r = run("search", tmp_path / "i.vorin", d / "queries.npy", "-k", K, "--checks", 24,
            "-o", tmp_path / "r.ivecs", "--distances", tmp_path / "dist.npy")
    assert r.status == 0, r
    settings = {"branching": 16} if algorithm == "kmeans" else {"trees": 2} if (
        algorithm == "kdtree") else {}
    ids, dist = vorin.Index(data, algorithm=algorithm, seed=5, **settings).search(
        queries, k=K, checks=24)
    np.testing.assert_array_equal(files.read_neighbors(tmp_path / "r.ivecs"), ids)
    np.testing.assert_array_equal(np.load(tmp_path / "dist.npy"), dist)
    r = run("info", tmp_path / "i.vorin")
    assert r.status == 0, r
    assert f"kind:      {algorithm}" in r.out
    assert "rows:      2000 x 128 float32" in r.out


def test_automatic_build_prints_every_candidate(small, tmp_path):
    d, _, _ = small
    r = run("build", d / "data.npy", "-o", tmp_path / "a.vorin", "--algorithm", "auto",
            "--target-precision", "0.8", "--kinds", "kmeans,graph", "-k", "5")
    assert r.status == 0, r
    count = int(re.search(r"^measured (\d+) candidates", r.out, re.M).group(1))
    rows = re.findall(r"^  (kmeans|graph) \S+( \(chosen\))? +\d+ +[0-9.]+", r.out, re.M)
    assert len(rows) == count and 2 <= count <= 7
    assert len(re.findall(r"\(chosen\)", r.out)) == 1
    assert re.search(r"^  candidate +rows +recall +checks +q/s", r.out, re.M), r.out
    assert "search budget for recall@5 0.8 on queries not indexed: checks=" in r.out
    chosen = re.search(r"^built (\w+) ", r.out, re.M).group(1)
    assert chosen in ("kmeans", "graph")
    if chosen == "graph":
        assert re.search(r"^settings: .*graph_degree=\d+", r.out, re.M), r.out


def test_automatic_build_says_when_it_misses_the_target(small, tmp_path):
    d, _, _ = small
    r = run("build", d / "data.npy", "-o", tmp_path / "a.vorin", "--algorithm", "auto",
            "--target-precision", "1", "--kinds", "graph", "--time-budget", "0.05")
    assert r.status == 0, r
    assert re.search(r"^vorin: No candidate reached recall@10 of 1.000 within the time budget; "
                     r"the best found, graph graph-degree=32, reached", r.err, re.M), r.err
    assert (tmp_path / "a.vorin").exists()


# ---- bad files and flags ---------------------------------------------------------------


def _write(path, content):
    path.write_bytes(content)
    return path


BAD_RUNS = [
    ("missing data", lambda d, t: ["groundtruth", t / "none.npy", d / "queries.npy", "-k", 1,
                                   "-o", t / "g.ivecs"], "none.npy: No such file or directory"),
    ("truncated fvecs", lambda d, t: ["cluster", _write(t / "bad.fvecs", b"\x04\0\0\0\0\0"),
                                      "-n", 4, "-o", t / "c.npy"],
     "6 bytes is not a whole number of rows of dimension 4"),
    ("raw without dim", lambda d, t: ["cluster", _write(t / "r.u8", bytes(64)), "-n", 2, "-o",
                                      t / "c.npy"], "give its row length with --dim"),
    ("wrong query width", lambda d, t: ["groundtruth", d / "data.npy",
                                        _write(t / "q.f32", bytes(4 * 64)), "--dim", 64, "-k", 1,
                                        "-o", t / "g.ivecs"],
     "the queries have 64 values per row, the index 128"),
    ("unknown output type", lambda d, t: ["groundtruth", d / "data.npy", d / "queries.npy",
                                          "-k", 1, "-o", t / "g.csv"],
     '".csv" is not a neighbour file type'),
    ("short ground truth", lambda d, t: ["eval", d / "data.npy", d / "queries.npy",
                                         "--algorithm", "linear", "-k", 5, "--ground-truth",
                                         _gt(t / "g.npy", 40, 3), "-o", t / "e"],
     "holds 3 neighbours per query, fewer than k=5"),
    ("ground truth of other queries", lambda d, t: ["eval", d / "data.npy", d / "queries.npy",
                                                    "--algorithm", "linear", "--ground-truth",
                                                    _gt(t / "g.npy", 7, 10), "-o", t / "e"],
     "holds 7 rows of neighbours for 40 queries"),
    ("ground truth out of range", lambda d, t: ["eval", d / "data.npy", d / "queries.npy",
                                                "--algorithm", "linear", "--ground-truth",
                                                _gt(t / "g.npy", 40, 10, 5000), "-o", t / "e"],
     "names row 5000, the data has 2000 rows"),
    ("damaged index", lambda d, t: ["info", _write(t / "i.vorin", b"VORIN? no")],
     "i.vorin: not a readable index file"),
    ("missing index", lambda d, t: ["search", t / "gone.vorin", d / "queries.npy", "-o",
                                    t / "r.ivecs"], "gone.vorin: No such file or directory"),
    ("flag of another kind", lambda d, t: ["build", d / "data.npy", "-o", t / "i.vorin",
                                           "--algorithm", "kmeans", "--trees", 4],
     "--trees does not apply to kmeans"),
    ("target without auto", lambda d, t: ["build", d / "data.npy", "-o", t / "i.vorin",
                                          "--algorithm", "kdtree", "--target-precision", 0.9],
     "--target-precision needs --algorithm auto"),
    ("wider choice without auto", lambda d, t: ["build", d / "data.npy", "-o", t / "i.vorin",
                                                "--algorithm", "graph", "--include-graph"],
     "--include-graph needs --algorithm auto"),
    ("kinds without auto", lambda d, t: ["build", d / "data.npy", "-o", t / "i.vorin",
                                         "--kinds", "graph"],
     "--kinds needs --algorithm auto"),
    ("time budget without auto", lambda d, t: ["build", d / "data.npy", "-o", t / "i.vorin",
                                               "--algorithm", "kdtree", "--time-budget", "3"],
     "--time-budget needs --algorithm auto"),
    ("branching the library refuses", lambda d, t: ["cluster", d / "data.npy", "-n", 4,
                                                    "--branching", 1, "-o", t / "c.npy"],
     "Branching factor must be at least 2"),
    ("setting past the int range", lambda d, t: ["build", d / "data.npy", "-o", t / "i.vorin",
                                                 "--algorithm", "graph", "--param",
                                                 f"graph_degree={2**31}"],
     "The graph_degree must be from -2147483648 to 2147483647, got 2147483648"),
]


def _gt(path, rows, cols, value=0):
    np.save(path, np.full((rows, cols), value, np.int32))
    return path


@pytest.mark.parametrize("case, argv, message", BAD_RUNS, ids=[c[0] for c in BAD_RUNS])
def test_bad_files_and_settings_give_one_line_and_status_2(small, tmp_path, case, argv,
                                                           message):
    r = run(*argv(small[0], tmp_path))
    assert r.status == 2, r
    line = r.error_line()
    assert line.startswith(f"vorin {argv(small[0], tmp_path)[0]}: error: ")
    assert message in line
    assert r.out == ""
    assert leftovers(tmp_path) == []


OUTPUT_FOLDERS = [
    # (command and arguments before -o, the output given, the folder in the way)
    (lambda d: ["build", d / "data.npy", "--algorithm", "linear"], "out.vorin", "out.vorin"),
    (lambda d: ["cluster", d / "data.npy", "-n", 4], "out.npy", "out.npy"),
    (lambda d: ["groundtruth", d / "data.npy", d / "queries.npy", "-k", 2], "out.ivecs",
     "out.ivecs"),
    (lambda d: ["eval", d / "data.npy", d / "queries.npy", "--algorithm", "linear", "--checks",
                1], "out", "out.csv"),
]


@pytest.mark.parametrize("argv, output, folder", OUTPUT_FOLDERS,
                         ids=[o[1] for o in OUTPUT_FOLDERS])
def test_an_output_that_is_a_folder_is_named_as_given(small, tmp_path, argv, output, folder):
    (tmp_path / folder).mkdir()
    r = run("-q", *argv(small[0]), "-o", tmp_path / output)
    assert r.status == 2, r
    line = r.error_line()
    # The name given, never the temporary the command wrote beside it.
    assert f"{tmp_path / folder}" in line and ".part" not in line, line
    assert (tmp_path / folder).is_dir() and leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "argv, message",
    [
        (["eval", "d", "q", "--checks", "16,abc"], "argument --checks: 'abc' is not a whole number"),
        (["eval", "d", "q", "--checks", "16,,32"], "has an empty item"),
        (["eval", "d", "q", "--checks", "-2"], "checks are -1 (exact) or at least 0"),
        (["search", "i", "q", "-k", "0", "-o", "r.ivecs"], "argument -k: 0 is not at least 1"),
        (["build", "d"], "the following arguments are required: -o/--output"),
        (["build", "d", "-o", "i", "--algorithm", "hnsw"], "invalid choice: 'hnsw'"),
        (["build", "d", "-o", "i", "--target-precision", "1.5"], "1.5 is not in (0, 1]"),
        (["build", "d", "-o", "i", "--param", "degree"], "'degree' is not NAME=VALUE"),
        (["eval", "d", "q", "--compare", "annoy"], "invalid choice: 'annoy'"),
        (["frobnicate"], "invalid choice: 'frobnicate'"),
    ]
    # Every whole-number flag, one past what the library's int (or the 32-bit seed) holds.
    + [(argv + [flag, value], f"argument {flag}: {value} is more than {value - 1}")
       for argv, flags in [
           (["search", "i", "q", "-o", "r.ivecs"], ["-k", "--checks", "--threads", "--dim"]),
           (["eval", "d", "q"], ["-k", "--checks", "--threads", "--branching", "--iterations",
                                 "--trees", "--graph-degree", "--build-width",
                                 "--build-threads", "--copy-rows", "--seed", "--dim"]),
           (["build", "d", "-o", "i"], ["--branching", "--iterations", "--trees",
                                        "--graph-degree", "--build-width", "--build-threads",
                                        "--copy-rows", "--seed", "--dim"]),
           (["cluster", "d", "-o", "c.npy", "-n", "4"], ["-n", "--branching", "--iterations",
                                                         "--seed", "--dim"]),
           (["groundtruth", "d", "q", "-o", "g.ivecs", "-k", "1"], ["-k", "--dim"]),
       ]
       for flag in flags
       for value in [2**32 if flag == "--seed" else 2**31]]
    + [(["build", "d", "-o", "i", "--iterations", str(-(2**31) - 1)],
        "argument --iterations: -2147483649 is less than -2147483648"),
       (["build", "d", "-o", "i", "--seed", "-1"], "argument --seed: -1 is not at least 0")],
)
def test_bad_flags_are_usage_errors(argv, message):
    r = run(*argv)
    assert r.status == 2, r
    assert "Traceback" not in r.err
    assert message in r.err.splitlines()[-1]


def test_no_subcommand_shows_the_commands():
    r = run()
    assert r.status == 2
    for name in ("build", "search", "eval", "cluster", "groundtruth", "info"):
        assert name in r.err


@pytest.mark.parametrize("before, after", [(["-q"], []), (["--quiet"], []), ([], ["-q"]),
                                           ([], ["--quiet"]), (["-q"], ["--quiet"])])
def test_quiet_prints_nothing(small, tmp_path, before, after):
    d, _, _ = small
    r = run(*before, "groundtruth", d / "data.npy", d / "queries.npy", "-k", 2, "-o",
            tmp_path / "g.npy", *after)
    assert (r.status, r.out, r.err) == (0, "", "")
    assert np.load(tmp_path / "g.npy").shape == (40, 2)


def test_build_takes_quiet_after_its_arguments(small, tmp_path):
    d, _, _ = small
    r = run("build", d / "data.npy", "-o", tmp_path / "i.vorin", "--algorithm", "linear",
            "--quiet")
    assert (r.status, r.out, r.err) == (0, "", "")
    assert vorin.load(tmp_path / "i.vorin").algorithm == "linear"
    # Not given, the command speaks.
    assert run("info", tmp_path / "i.vorin").out.startswith("index:")


def test_search_uses_every_core_by_default_as_python_does(small, tmp_path):
    d, _, _ = small
    assert run("build", d / "data.npy", "-o", tmp_path / "i.vorin", "--algorithm",
               "linear").status == 0
    r = run("search", tmp_path / "i.vorin", d / "queries.npy", "-o", tmp_path / "r.ivecs")
    assert r.status == 0, r
    assert f"{CORES} thread(s)" in r.out
    r = run("search", tmp_path / "i.vorin", d / "queries.npy", "-o", tmp_path / "r.ivecs",
            "--threads", 1)
    assert "1 thread(s)" in r.out
    for command in ("search", "eval"):
        assert "default: every core" in " ".join(run(command, "--help").out.split())


@pytest.mark.parametrize("content", [b"VORIN? no", None])
def test_info_of_a_bad_file_names_it_once(tmp_path, content):
    path = tmp_path / "bad.vorin"
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)
    r = run("info", path)
    assert r.status == 2, r
    line = r.error_line()
    assert line.count("bad.vorin") == 1, line
    assert line.startswith(f"vorin info: error: {path}: not a readable index file (")


def test_the_console_script_runs_the_command():
    import importlib
    import tomllib

    from cli_support import SOURCE

    with open(SOURCE / "pyproject.toml", "rb") as f:
        target = tomllib.load(f)["project"]["scripts"]["vorin"]
    module, _, name = target.partition(":")
    main = getattr(importlib.import_module(module), name)
    assert main is cli.main
    # What the generated script does: exit with main's status.
    with pytest.raises(SystemExit) as e:
        sys.exit(main(["frobnicate"]))
    assert e.value.code == 2


def test_eval_of_an_index_file_measures_that_index(small, tmp_path):
    d, data, queries = small
    assert run("build", d / "data.npy", "-o", tmp_path / "i.vorin", "--algorithm", "kdtree",
               "--trees", 2, "--seed", 3).status == 0
    gt = tmp_path / "gt.npy"
    np.save(gt, brute_force(data, queries, K))
    r = run("eval", tmp_path / "i.vorin", d / "queries.npy", "--ground-truth", gt, "-k", K,
            "--checks", "4,32", "-o", tmp_path / "e")
    assert r.status == 0, r
    rows = list(csv.DictReader(open(tmp_path / "e.csv")))
    index = vorin.Index(data, algorithm="kdtree", trees=2, seed=3)
    for row in rows:
        assert row["setting"] == "kdtree trees=2"
        assert row["build_seconds"] == ""  # not built by this run
        ids, _ = index.search(queries, k=K, checks=int(row["checks"]))
        assert float(row["recall_at_k"]) == pytest.approx(
            _recall_by_sets(ids, brute_force(data, queries, K), K)[1], abs=1e-12)


# ---- an output that is an input ------------------------------------------------------------


def _alias(folder, target, how):
    """Another name for the file target, made the way `how` says."""
    if how == "same name":
        return target
    if how == "another path":
        (folder / "sub").mkdir(exist_ok=True)
        return folder / "sub" / ".." / target.name
    alias = folder / f"alias{target.suffix}"
    if how == "hard link":
        os.link(target, alias)
    else:
        alias.symlink_to(target.name)
    return alias


@pytest.mark.parametrize("how", ["same name", "another path", "hard link", "symbolic link"])
def test_cluster_refuses_to_write_over_its_data(small, tmp_path, how):
    d, _, _ = small
    data = tmp_path / "data.npy"
    data.write_bytes((d / "data.npy").read_bytes())
    before = data.read_bytes()
    output = _alias(tmp_path, data, how)
    r = run("cluster", data, "-n", 10, "-o", output)
    assert r.status == 2, r
    assert r.error_line() == (f"vorin cluster: error: {output}: the output would replace the "
                              f"input {data}")
    assert r.out == "" and data.read_bytes() == before and leftovers(tmp_path) == []


@pytest.fixture
def inputs(small, tmp_path):
    """Copies of the data and queries, an index of them and its exact neighbours, in tmp_path."""
    d, data, queries = small
    for name in ("data.npy", "queries.npy"):
        (tmp_path / name).write_bytes((d / name).read_bytes())
    assert run("-q", "build", tmp_path / "data.npy", "--algorithm", "linear", "-o",
               tmp_path / "i.vorin").status == 0
    files.write_neighbors(tmp_path / "gt.npy", brute_force(data, queries, K))
    # A binary matrix: its header and the data file the header names.
    files.write_vectors(tmp_path / "q.hdr", queries)
    return tmp_path


OVERWRITES = [
    # (arguments, the input the output would replace)
    (["build", "data.npy", "-o", "data.npy"], "data.npy"),
    (["search", "i.vorin", "queries.npy", "-o", "i.vorin"], "i.vorin"),
    (["search", "i.vorin", "queries.npy", "-o", "r.npy", "--distances", "queries.npy"],
     "queries.npy"),
    (["groundtruth", "data.npy", "queries.npy", "-k", 2, "-o", "queries.npy"], "queries.npy"),
    # The data file of a binary matrix output is the data file of the input.
    (["groundtruth", "data.npy", "q.hdr", "-k", 2, "-o", "q.hdr.bin"], "q.hdr"),
    (["cluster", "q.hdr", "-n", 4, "-o", "q.hdr"], "q.hdr"),
    # The table's name is a hard link of the ground truth.
    (["eval", "data.npy", "queries.npy", "--ground-truth", "gt.npy", "--algorithm", "linear",
      "-o", "gt"], "gt.npy"),
]


@pytest.mark.parametrize("argv, replaced", OVERWRITES, ids=[" ".join(map(str, a[:1] + a[-2:]))
                                                           for a, _ in OVERWRITES])
def test_no_command_writes_over_one_of_its_inputs(inputs, argv, replaced):
    if argv[0] == "eval":
        os.link(inputs / "gt.npy", inputs / "gt.csv")
    before = {p.name: p.read_bytes() for p in inputs.iterdir() if p.is_file()}
    r = run(*argv, cwd=inputs)
    assert r.status == 2, r
    line = r.error_line()
    assert line.startswith(f"vorin {argv[0]}: error: ") and line.endswith(
        f"the output would replace the input {replaced}"), line
    assert r.out == "" and leftovers(inputs) == []
    assert {p.name: p.read_bytes() for p in inputs.iterdir() if p.is_file()} == before
