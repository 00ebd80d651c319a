"""The vorin command with the caller's ids: id lists for build and add, searches that write
the ids, and id lists that do not fit refused with one line."""

import numpy as np
import pytest

import vorin
from cli_support import run, sift_rows
from vorin import files


@pytest.fixture(scope="module")
def rows():
    return sift_rows(0, 500), sift_rows(9000, 9020)


def write_ids(path, ids):
    if path.suffix == ".npy":
        np.save(path, ids)
    elif path.suffix == ".i64":
        ids.astype("<i8").tofile(path)
    else:
        path.write_text("\n".join(map(str, ids.tolist())) + "\n")


@pytest.mark.parametrize("ids_name", ["ids.npy", "ids.i64", "ids.txt"])
def test_build_add_and_search_answer_the_ids_given(rows, tmp_path, ids_name):
    data, queries = rows
    np.save(tmp_path / "data.npy", data[:400])
    np.save(tmp_path / "more.npy", data[400:])
    np.save(tmp_path / "q.npy", queries)
    ids = 10**12 + np.arange(400, dtype=np.int64)[::-1] * 3
    more = np.arange(100, dtype=np.int64) + 7
    write_ids(tmp_path / ids_name, ids)
    write_ids(tmp_path / ("moreids" + ids_name[3:]), more)
    r = run("build", tmp_path / "data.npy", "--ids", tmp_path / ids_name, "--algorithm", "graph",
            "--graph-degree", 8, "-o", tmp_path / "g.vidx")
    assert r.status == 0, r
    r = run("add", tmp_path / "g.vidx", tmp_path / "more.npy", "--ids",
            tmp_path / ("moreids" + ids_name[3:]), "-o", tmp_path / "g.vidx")
    assert r.status == 0, r
    assert "added 100 points to graph of 400 rows" in r.out
    r = run("search", tmp_path / "g.vidx", tmp_path / "q.npy", "-k", 5, "--checks", -1, "-o",
            tmp_path / "found.npy")
    assert r.status == 0, r
    every = np.concatenate([ids, more])
    exact = vorin.Index(data, "linear").search(queries, 5, checks=-1)[0]
    np.testing.assert_array_equal(np.load(tmp_path / "found.npy"), every[exact])
    # Ids beyond int32 go into the formats that hold them, and only there.
    r = run("search", tmp_path / "g.vidx", tmp_path / "q.npy", "-k", 5, "-o", tmp_path / "f.ivecs")
    assert r.status == 2
    assert "does not fit the int32 values of a .ivecs file; write .npy or .txt" in r.error_line()


def test_id_lists_that_do_not_fit_are_refused_with_one_line(rows, tmp_path):
    data, _ = rows
    np.save(tmp_path / "data.npy", data[:50])
    cases = [
        ("short.npy", np.arange(49), "holds 49 ids for the 50 rows of"),
        ("twice.npy", np.r_[np.arange(49), 3], "The id 3 is given twice, at position 3 and position 49"),
        ("negative.txt", np.r_[np.arange(49), -5], "holds the negative id -5 at position 49"),
        ("floats.npy", np.arange(50) + 0.5, "holds float64 values; ids are integers"),
    ]
    for name, ids, message in cases:
        path = tmp_path / name
        if name.endswith(".npy"):
            np.save(path, ids)
        else:
            path.write_text(" ".join(map(str, ids.tolist())))
        r = run("build", tmp_path / "data.npy", "--ids", path, "--algorithm", "linear", "-o",
                tmp_path / "x.vidx")
        assert r.status == 2, r
        assert message in r.error_line()
        assert not (tmp_path / "x.vidx").exists()
    (tmp_path / "bad.txt").write_text("1 2 x3\n")
    r = run("build", tmp_path / "data.npy", "--ids", tmp_path / "bad.txt", "-o", tmp_path / "x.vidx")
    assert r.status == 2 and '"x3" is not an id' in r.error_line()
    r = run("build", tmp_path / "data.npy", "--ids", tmp_path / "ids.csv", "-o", tmp_path / "x.vidx")
    assert r.status == 2
    assert '".csv" is not a row-id file type (known: .npy, .i64, .txt)' in r.error_line()


def test_search_answers_only_the_allowed_ids_and_remove_drops_rows(rows, tmp_path):
    data, queries = rows
    np.save(tmp_path / "data.npy", data)
    np.save(tmp_path / "q.npy", queries)
    r = run("build", tmp_path / "data.npy", "--algorithm", "graph", "--graph-degree", 8, "-o",
            tmp_path / "g.vidx")
    assert r.status == 0, r
    allowed = np.arange(0, 500, 7)
    (tmp_path / "allowed.txt").write_text(" ".join(map(str, allowed.tolist())))
    r = run("search", tmp_path / "g.vidx", tmp_path / "q.npy", "-k", 4, "--checks", -1,
            "--allowed-ids", tmp_path / "allowed.txt", "-o", tmp_path / "f.ivecs")
    assert r.status == 0, r
    exact = vorin.Index(data[allowed], "linear").search(queries, 4, checks=-1)[0]
    np.testing.assert_array_equal(files.read_neighbors(tmp_path / "f.ivecs"), allowed[exact])

    np.save(tmp_path / "gone.npy", allowed)
    r = run("remove", tmp_path / "g.vidx", "--ids", tmp_path / "gone.npy", "--compact", "-o",
            tmp_path / "g2.vidx")
    assert r.status == 0, r
    assert f"removed {len(allowed)} rows, {500 - len(allowed)} remain (compacted)" in r.out
    r = run("search", tmp_path / "g2.vidx", tmp_path / "q.npy", "-k", 4, "--checks", -1, "-o",
            tmp_path / "f2.npy")
    assert r.status == 0, r
    kept = np.setdiff1d(np.arange(500), allowed)
    exact = vorin.Index(data[kept], "linear").search(queries, 4, checks=-1)[0]
    np.testing.assert_array_equal(np.load(tmp_path / "f2.npy"), kept[exact])
    r = run("remove", tmp_path / "g2.vidx", "--ids", tmp_path / "gone.npy", "-o",
            tmp_path / "g3.vidx")
    assert r.status == 2 and "The index has no row with id 0 (at position 0)" in r.error_line()


def test_info_tells_own_ids_and_removed_rows(rows, tmp_path):
    data, _ = rows
    np.save(tmp_path / "data.npy", data[:100])
    np.save(tmp_path / "ids.npy", np.arange(100) + 5000)
    np.save(tmp_path / "gone.npy", np.array([5003, 5004]))
    assert run("build", tmp_path / "data.npy", "--ids", tmp_path / "ids.npy", "--algorithm",
               "linear", "-o", tmp_path / "i.vidx").status == 0
    assert run("remove", tmp_path / "i.vidx", "--ids", tmp_path / "gone.npy", "-o",
               tmp_path / "i.vidx").status == 0
    r = run("info", tmp_path / "i.vidx")
    assert r.status == 0, r
    assert "removed:   2 rows (98 live)" in r.out
    assert "ids:       the caller's, 5000 to 5099" in r.out
    assert run("build", tmp_path / "data.npy", "--algorithm", "linear", "-o",
               tmp_path / "plain.vidx").status == 0
    r = run("info", tmp_path / "plain.vidx")
    assert "ids:" not in r.out and "removed:" not in r.out


def test_radius_search_writes_one_line_per_query_and_says_where_the_cap_cut(rows, tmp_path):
    data, queries = rows
    np.save(tmp_path / "data.npy", data)
    np.save(tmp_path / "q.npy", queries)
    assert run("build", tmp_path / "data.npy", "--algorithm", "linear", "-o",
               tmp_path / "l.vidx").status == 0
    d = ((data.astype(np.float64)[None] - queries[:, None]) ** 2).sum(-1).astype(np.float32)
    radius = float(np.quantile(d, 0.01))
    r = run("search", tmp_path / "l.vidx", tmp_path / "q.npy", "--radius", radius,
            "--max-results", 3, "-o", tmp_path / "r.txt", "--distances", tmp_path / "rd.txt")
    assert r.status == 0, r
    lines = (tmp_path / "r.txt").read_text().splitlines()
    dist_lines = (tmp_path / "rd.txt").read_text().splitlines()
    assert len(lines) == len(queries) == len(dist_lines)
    cut = 0
    for i, (line, dline) in enumerate(zip(lines, dist_lines)):
        inside = np.flatnonzero(d[i] <= np.float32(radius))
        order = inside[np.lexsort((inside, d[i][inside]))]
        cut += len(order) > 3
        assert [int(x) for x in line.split()] == order[:3].tolist()
        assert [np.float32(x) for x in dline.split()] == d[i][order[:3]].tolist()
    if cut:
        assert f"{cut} queries had more than 3 rows within the radius" in r.out
    r = run("search", tmp_path / "l.vidx", tmp_path / "q.npy", "--radius", radius, "-o",
            tmp_path / "r.ivecs")
    assert r.status == 2 and "name a .txt or .dat file" in r.error_line()
    r = run("search", tmp_path / "l.vidx", tmp_path / "q.npy", "--radius", -1, "-o",
            tmp_path / "r.txt")
    assert r.status == 2 and "-1.0 is not a finite number of at least 0" in r.err


def test_radius_search_under_ip_takes_a_negative_radius(rows, tmp_path):
    data, queries = rows
    data = (data / 300).astype(np.float32)
    queries = (queries / 300).astype(np.float32)
    np.save(tmp_path / "data.npy", data)
    np.save(tmp_path / "q.npy", queries)
    assert run("build", tmp_path / "data.npy", "--algorithm", "linear", "--metric", "ip", "-o",
               tmp_path / "ip.vidx").status == 0
    d = (1.0 - queries.astype(np.float64) @ data.astype(np.float64).T).astype(np.float32)
    radius = float(np.quantile(d, 0.05))
    assert radius < 0
    r = run("search", tmp_path / "ip.vidx", tmp_path / "q.npy", "--radius", radius,
            "--max-results", 1000, "-o", tmp_path / "r.txt")
    assert r.status == 0, r
    assert "within ip distance" in r.out
    for i, line in enumerate((tmp_path / "r.txt").read_text().splitlines()):
        inside = np.flatnonzero(d[i] <= np.float32(radius))
        assert [int(x) for x in line.split()] == inside[np.lexsort((inside, d[i][inside]))].tolist()
    r = run("search", tmp_path / "ip.vidx", tmp_path / "q.npy", "--radius", "nan", "-o",
            tmp_path / "r.txt")
    assert r.status == 2 and "nan is not a finite number" in r.err
    assert run("build", tmp_path / "data.npy", "--algorithm", "linear", "--metric", "cosine",
               "-o", tmp_path / "cos.vidx").status == 0
    r = run("search", tmp_path / "cos.vidx", tmp_path / "q.npy", "--radius", -0.5, "-o",
            tmp_path / "r.txt")
    assert r.status == 2 and "the index's metric is cosine; only ip takes a radius below 0" in r.err


def test_create_starts_an_empty_graph_that_add_fills(rows, tmp_path):
    data, queries = rows
    np.save(tmp_path / "more.npy", data[:300])
    np.save(tmp_path / "q.npy", queries)
    r = run("create", "--dimension", data.shape[1], "--element-type", "uint8", "--graph-degree",
            8, "-o", tmp_path / "e.vidx")
    assert r.status == 0, r
    assert f"created graph of 0 x {data.shape[1]} uint8" in r.out
    r = run("info", tmp_path / "e.vidx")
    assert r.status == 0 and f"rows:      0 x {data.shape[1]} uint8" in r.out
    r = run("search", tmp_path / "e.vidx", tmp_path / "q.npy", "-k", 3, "-o", tmp_path / "n.txt")
    assert r.status == 0, r
    assert all(line.split() == ["-1"] * 3 for line in (tmp_path / "n.txt").read_text().splitlines())
    assert run("add", tmp_path / "e.vidx", tmp_path / "more.npy", "-o", tmp_path / "e.vidx").status == 0
    r = run("search", tmp_path / "e.vidx", tmp_path / "more.npy", "-k", 1, "--checks", -1, "-o",
            tmp_path / "self.txt")
    assert r.status == 0, r
    assert [int(x) for x in (tmp_path / "self.txt").read_text().split()] == list(range(300))
    ids = np.arange(300, dtype=np.int64)
    np.save(tmp_path / "all.npy", ids)
    r = run("remove", tmp_path / "e.vidx", "--ids", tmp_path / "all.npy", "--compact", "-o",
            tmp_path / "gone.vidx")
    assert r.status == 0, r
    r = run("info", tmp_path / "gone.vidx")
    assert r.status == 0 and f"rows:      0 x {data.shape[1]} uint8" in r.out
    for args, message in [
        (("--algorithm", "kmeans"), "A kmeans index cannot start empty: it takes no added points"),
        (("--trees", 4), "--trees does not apply to graph"),
        (("--dimension", 0), "0 is not at least 1"),
    ]:
        full = ("create", "--dimension", 8) + args if args[0] != "--dimension" else ("create",) + args
        r = run(*full, "-o", tmp_path / "x.vidx")
        assert r.status == 2 and message in r.err, r
        assert not (tmp_path / "x.vidx").exists()
