"""Which arrays are used as they are, which are converted, and that conversions change nothing."""

import pickle

import numpy as np
import pytest

import vorin


@pytest.fixture(scope="module")
def rows(base):
    data, queries = base
    return data[:800], queries


@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_contiguous_arrays_are_used_without_copy(rows, dtype):
    data = rows[0].astype(dtype)
    index = vorin.Index(data, "kmeans")
    assert index.data is data


def test_the_index_keeps_its_array_alive(rows):
    data, queries = rows
    data = data.copy()
    index = vorin.Index(data, "linear")
    expected = index.search(queries, 3)[0]
    del data
    np.testing.assert_array_equal(index.search(queries, 3)[0], expected)


CONVERTED = [
    ("float64", lambda a: a.astype(np.float64)),
    ("int32", lambda a: a.astype(np.int32)),
    ("fortran order", np.asfortranarray),
    ("every second column", lambda a: np.repeat(a, 2, axis=1)[:, ::2]),
    ("reversed rows", lambda a: a[::-1][::-1]),
    ("read-only", lambda a: np.frombuffer(a.tobytes(), np.float32).reshape(a.shape)),
    ("nested lists", lambda a: a.tolist()),
    # An equal dtype that is another object: what Dask and multiprocessing hand a worker.
    ("pickled", lambda a: pickle.loads(pickle.dumps(a, protocol=5))),
    ("big-endian", lambda a: a.astype(">f4")),
]


@pytest.mark.parametrize("name,convert", CONVERTED, ids=[c[0] for c in CONVERTED])
def test_other_layouts_and_dtypes_give_the_same_answers(rows, name, convert):
    data, queries = rows
    expected = vorin.Index(data, "kmeans", branching=8).search(queries, 5)
    index = vorin.Index(convert(data), "kmeans", branching=8)
    assert index.data.flags.c_contiguous and index.data.dtype in (np.float32,)
    got = index.search(convert(queries), 5)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


def test_the_compiled_module_refuses_what_it_cannot_use(rows):
    # The package converts; the module underneath checks again rather than trusting it.
    data, _ = rows
    core = vorin._vorin.Index
    for bad, message in [(np.asfortranarray(data), "must be C-contiguous"),
                         (data.astype(np.float64), "must hold float32 or uint8 values"),
                         (data[0], "must be a 2-d array")]:
        with pytest.raises(ValueError, match=message):
            core.build(bad, "linear", {})
    index = core.build(data, "linear", {})
    with pytest.raises(ValueError, match="must hold float32 values, got uint8"):
        index.search(data[:2].astype(np.uint8), 1, 1, 1)
    with pytest.raises(ValueError, match="must be a number or a text, got a bool"):
        core.build(data, "kdtree", {"trees": True})
