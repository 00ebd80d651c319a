"""Matrix files written and read back, in both formats and element types."""

import numpy as np
import pytest

import vorin


@pytest.mark.parametrize("format", ["bin", "dat"])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_round_trip(tmp_path, format, dtype):
    # The text reader recognises a matrix by eleven lines of equal length, so more rows than that.
    m = (np.arange(16 * 5).reshape(16, 5) * 7 % 251).astype(dtype)
    if dtype == np.float32:
        m = m / 4
    path = tmp_path / f"m.{format}"
    vorin.write_matrix(path, m, format=format)
    back = vorin.read_matrix(path)
    # A binary file says its element type; a text file reads as float32.
    assert back.dtype == (dtype if format == "bin" else np.float32)
    np.testing.assert_array_equal(back, m.astype(back.dtype))
    np.testing.assert_array_equal(vorin.read_matrix(path, dtype="float32"), m.astype(np.float32))


def test_reading_bytes_refuses_values_that_are_not_bytes(tmp_path):
    path = tmp_path / "m.bin"
    m = np.ones((12, 2), np.float32)
    m[5, 1] = 300
    vorin.write_matrix(path, m, format="bin")
    with pytest.raises(vorin.Error, match="Could not convert `300.00` of type float to type ubyte"):
        vorin.read_matrix(path, dtype=np.uint8)
    with pytest.raises(ValueError, match="dtype must be float32 or uint8"):
        vorin.read_matrix(path, dtype=np.int16)


def test_the_bundled_sample_reads_as_the_driver_reads_it(sift):
    assert sift.shape == (10000, 128) and sift.dtype == np.float32
    assert (sift == np.round(sift)).all() and sift.min() >= 0 and sift.max() <= 255


def test_a_short_text_file_is_not_taken_for_a_matrix(tmp_path):
    path = tmp_path / "m.dat"
    vorin.write_matrix(path, np.ones((3, 2), np.float32), format="dat")
    with pytest.raises(vorin.Error, match="Format not recognized for file"):
        vorin.read_matrix(path)
