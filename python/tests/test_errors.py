"""Every failure is a Python exception with the library's message; nothing reaches stderr."""

import errno
import logging

import numpy as np
import pytest

import vorin

DATA = np.arange(200 * 8, dtype=np.float32).reshape(200, 8) % 13


def _with_nan():
    d = DATA.copy()
    d[4, 2] = np.nan
    return d


def _with_inf():
    d = DATA.copy()
    d[7, 0] = -np.inf
    return d


BUILD_ERRORS = [
    # (arguments, keyword arguments, exception, message)
    ((DATA, "ball"), {}, ValueError, "Unknown index algorithm: 'ball'"),
    ((DATA, "kmeans"), {"branching": 1}, ValueError, "Branching factor must be at least 2"),
    ((DATA, "kmeans"), {"centers_init": "best"}, ValueError, "centers_init must be one of"),
    ((DATA, "kmeans"), {"branching": 2.5}, ValueError, "branching must be an integer"),
    ((DATA, "kmeans"), {"trees": 2}, ValueError, "Unknown setting trees for algorithm 'kmeans'"),
    ((DATA, "linear"), {"branching": 2}, ValueError, "takes: metric"),
    ((DATA, "kdtree"), {"trees": 2**40}, ValueError,
     "The trees must be from -2147483648 to 2147483647, got 1099511627776"),
    ((DATA, "graph"), {"build_width": np.int64(2**31)}, ValueError,
     "The build_width must be from -2147483648 to 2147483647, got 2147483648"),
    ((DATA, "kmeans"), {"seed": -1}, ValueError, "seed must be at least 0"),
    ((DATA, "auto"), {"target_precision": 1.5}, ValueError, r"target_precision must be in \(0, 1\]"),
    ((DATA, "auto"), {"branching": 4}, ValueError, "Unknown setting branching for algorithm 'auto'"),
    ((DATA, "auto"), {"include_graph": 1}, ValueError, "include_graph must be True or False, got 1"),
    ((DATA[0], "kmeans"), {}, ValueError, "dataset must be a 2-d array, got 1 dimensions"),
    ((np.empty((0, 8), np.float32), "kmeans"), {}, ValueError,
     "number of rows of the dataset must be at least 1, got 0"),
    ((np.empty((5, 0), np.float32), "linear"), {}, ValueError,
     "number of columns of the dataset must be at least 1, got 0"),
    ((DATA.astype(np.complex64), "kmeans"), {}, ValueError, "must hold real numbers"),
    ((_with_nan(), "kmeans"), {}, ValueError, "The dataset holds a NaN at row 4, column 2"),
    ((_with_inf(), "linear"), {}, ValueError, "The dataset holds an infinite value at row 7, column 0"),
]


@pytest.mark.parametrize("args,kwargs,error,message", BUILD_ERRORS)
def test_bad_builds(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        vorin.Index(*args, **kwargs)


SEARCH_ERRORS = [
    ((DATA[:3, :5],), {}, ValueError, "query matrix has 5 columns, the index's rows have 8"),
    ((DATA[:3],), {"k": 0}, ValueError, "number of neighbours must be at least 1, got 0"),
    ((DATA[:3],), {"k": 2.0}, ValueError, "number of neighbours must be an integer"),
    ((DATA[:3],), {"checks": "many"}, ValueError, "checks must be an integer"),
    ((DATA[:3],), {"num_threads": 0}, ValueError, "number of threads must be at least 1, got 0"),
    # Past the library's int: the argument and its range, not pybind's TypeError with the
    # queries' repr.
    ((DATA[:3],), {"k": 2**31}, ValueError,
     "^The number of neighbours must be from 1 to 2147483647, got 2147483648$"),
    ((DATA[:3],), {"checks": 2**31}, ValueError,
     "^The checks must be from -2147483648 to 2147483647, got 2147483648$"),
    ((DATA[:3],), {"checks": -(2**31) - 1}, ValueError, "^The checks must be from -2147483648"),
    ((DATA[:3],), {"num_threads": 2**31}, ValueError,
     "^The number of threads must be from 1 to 2147483647, got 2147483648$"),
    ((np.zeros((2, 2, 8), np.float32),), {}, ValueError, "query matrix must be a 2-d array"),
    ((_with_nan()[:6],), {}, ValueError, "The query matrix holds a NaN at row 4, column 2"),
    ((np.array(["a"] * 8),), {}, ValueError, "must hold real numbers"),
]


@pytest.mark.parametrize("args,kwargs,error,message", SEARCH_ERRORS)
def test_bad_searches(args, kwargs, error, message):
    index = vorin.Index(DATA, "kmeans", branching=4)
    with pytest.raises(error, match=message):
        index.search(*args, **kwargs)


def test_bad_cluster_requests():
    with pytest.raises(ValueError, match="number of clusters must be at least 1, got 0"):
        vorin.cluster_centers(DATA, 0)
    with pytest.raises(ValueError, match="Branching factor must be at least 2"):
        vorin.cluster_centers(DATA, 5, branching=1)
    with pytest.raises(ValueError, match="^The number of clusters must be from 1 to 2147483647"):
        vorin.cluster_centers(DATA, 2**31)
    with pytest.raises(ValueError, match="^The iterations must be from -2147483648 to 2147483647"):
        vorin.cluster_centers(DATA, 5, iterations=2**31)
    with pytest.raises(ValueError, match="^The number of neighbours must be from 1 to 2147483647"):
        vorin.ground_truth(DATA, DATA[:2], 2**31)


def test_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        vorin.read_matrix(tmp_path / "missing.dat")
    assert e.value.errno == errno.ENOENT
    with pytest.raises(FileNotFoundError, match="No such file or directory"):
        vorin.write_matrix(tmp_path / "no" / "such" / "m.dat", DATA, format="dat")
    with pytest.raises(IsADirectoryError, match="not a regular file"):
        vorin.read_matrix(tmp_path, dtype="float32")
    with pytest.raises(ValueError, match="No such format: csv"):
        vorin.write_matrix(tmp_path / "m.csv", DATA, format="csv")
    bad = tmp_path / "bad.dat"
    bad.write_text("1 2 3\n4 x 6\n")
    with pytest.raises(vorin.Error):
        vorin.read_matrix(bad)
    assert issubclass(vorin.Error, Exception) and not issubclass(vorin.Error, ValueError)


def test_failures_write_nothing_on_stderr(capfd, caplog):
    caplog.set_level(logging.DEBUG, logger="vorin")
    for args, kwargs, error, _ in BUILD_ERRORS[:4] + BUILD_ERRORS[-2:]:
        with pytest.raises(error):
            vorin.Index(*args, **kwargs)
    out, err = capfd.readouterr()
    assert out == "" and err == ""
