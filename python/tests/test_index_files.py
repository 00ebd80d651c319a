"""Index files from Python: every kind and dtype saved and loaded answers as before, with the
caller's rows or the file's own, and wrong rows or damaged files are refused."""

import gc

import numpy as np
import pytest

import vorin

KINDS = [("kmeans", {"branching": 16}), ("kdtree", {"trees": 3}), ("composite", {}),
         ("linear", {})]


@pytest.fixture(scope="module")
def rows(base):
    data, queries = base
    return {"float32": (data, queries), "uint8": (data.astype(np.uint8), queries)}


@pytest.mark.parametrize("dtype", ["float32", "uint8"])
@pytest.mark.parametrize("kind, settings", KINDS, ids=[k for k, _ in KINDS])
@pytest.mark.parametrize("include_data", [False, True])
def test_a_loaded_index_answers_as_the_saved_one(rows, tmp_path, dtype, kind, settings,
                                                include_data):
    data, queries = rows[dtype]
    index = vorin.Index(data, algorithm=kind, seed=4, **settings)
    path = tmp_path / "i.vorin"
    index.save(path, include_data=include_data)
    loaded = vorin.load(path, None if include_data else data)
    for checks in (8, 64, -1):
        expected = index.search(queries, k=7, checks=checks)
        got = loaded.search(queries, k=7, checks=checks)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])
    assert (loaded.algorithm, len(loaded), loaded.dim, loaded.dtype) == (
        kind, len(index), index.dim, index.dtype)
    assert loaded.params == index.params
    assert loaded.memory_bytes == index.memory_bytes
    np.testing.assert_array_equal(loaded.data, data)


def test_rows_from_the_file_are_read_only_and_outlive_the_index(rows, tmp_path):
    data, _ = rows["float32"]
    vorin.Index(data, algorithm="kdtree").save(tmp_path / "i.vorin", include_data=True)
    loaded = vorin.load(tmp_path / "i.vorin")
    view = loaded.data
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 0] = 1
    del loaded
    gc.collect()
    np.testing.assert_array_equal(view, data)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda d, p: vorin.load(p, d[:100]), vorin.Error,
         "The dataset does not match the one the index was built on"),
        (lambda d, p: vorin.load(p, d + 1), vorin.Error,
         "The dataset does not match the one the index was built on"),
        (lambda d, p: vorin.load(p), vorin.Error, "does not hold its rows"),
        (lambda d, p: vorin.load(p, d.astype(np.uint8)), ValueError,
         "holds an index over float32 rows, the dataset is uint8"),
        (lambda d, p: vorin.load(p.with_name("none.vorin")), FileNotFoundError, "none.vorin"),
        (lambda d, p: vorin.load(p.parent / "bad.vorin"), vorin.Error,
         "is not an index file of this library"),
    ],
    ids=["other shape", "other values", "rows not stored", "other dtype", "missing",
         "foreign"],
)
def test_wrong_rows_and_bad_files_are_refused(rows, tmp_path, make, error, message):
    data, _ = rows["float32"]
    path = tmp_path / "i.vorin"
    vorin.Index(data, algorithm="kmeans", branching=16).save(path)
    (tmp_path / "bad.vorin").write_bytes(b"not an index" * 20)
    with pytest.raises(error, match=message):
        make(data, path)


def test_a_failed_save_raises_and_leaves_nothing(rows, tmp_path):
    data, _ = rows["float32"]
    with pytest.raises(OSError):
        vorin.Index(data[:500], algorithm="linear").save(tmp_path / "no" / "i.vorin")
    assert list(tmp_path.iterdir()) == []
