"""A file changed after it was loaded with its rows: read by default, the index answers as
loaded; mapped (mmap=True), the next search or save raises vorin.Error naming the file."""

import os

import numpy as np
import pytest

import vorin

from cli_support import sift_rows

KINDS = [("linear", {}), ("kdtree", {"trees": 2}), ("kmeans", {"branching": 8}),
         ("composite", {"trees": 2, "branching": 8}), ("graph", {})]


@pytest.fixture(scope="module")
def rows():
    return sift_rows(0, 500)


@pytest.mark.parametrize("kind,settings", KINDS, ids=[k for k, _ in KINDS])
def test_a_shortened_or_rewritten_file(rows, tmp_path, kind, settings):
    built = vorin.Index(rows, algorithm=kind, **settings)
    path = tmp_path / "live.vorin"
    built.save(path, include_data=True)
    expected, _ = built.search(rows[:10], k=5, checks=-1)
    read = vorin.load(path)
    mapped = vorin.load(path, mmap=True)
    np.testing.assert_array_equal(mapped.search(rows[:10], k=5, checks=-1)[0], expected)

    # Rewritten in place with other rows of the same size, then shortened.
    data = bytearray(path.read_bytes())
    at = data.find(rows[3].tobytes())
    assert at > 0
    data[at + 1] ^= 1
    with open(path, "r+b") as f:
        f.write(data)
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))
    np.testing.assert_array_equal(read.search(rows[:10], k=5, checks=-1)[0], expected)
    with pytest.raises(vorin.Error, match="rewritten after its rows were mapped"):
        mapped.search(rows[:10], k=5, checks=-1)

    os.truncate(path, len(data) // 2)
    np.testing.assert_array_equal(read.search(rows[:10], k=5, checks=-1)[0], expected)
    read.save(tmp_path / "again.vorin", include_data=True)
    with pytest.raises(vorin.Error, match="changed after its rows were mapped"):
        mapped.search(rows[:10], k=5, checks=-1)
    with pytest.raises((vorin.Error, OSError), match="changed after its rows were mapped"):
        mapped.save(tmp_path / "copy.vorin", include_data=True)
