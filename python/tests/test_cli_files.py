"""The command's file formats: every vector and neighbour format written and read back, and
damaged or wrong files refused with one line that names the file."""

import struct

import numpy as np
import pytest

from vorin import files

FLOATS = (np.arange(5 * 3, dtype=np.float32).reshape(5, 3) * 1.5 - 4).astype(np.float32)
BYTES = (np.arange(12 * 4).reshape(12, 4) * 5 % 256).astype(np.uint8)
IDS = np.array([[3, 1, 4], [1, 5, -1], [2, 6, 5]], dtype=np.int64)
# The library's text matrix needs at least eleven rows to be recognised.
TALL = (np.arange(12 * 3, dtype=np.float32).reshape(12, 3) / 4).astype(np.float32)


@pytest.mark.parametrize(
    "name, array, dim, expected_dtype",
    [
        ("m.npy", FLOATS, None, np.float32),
        ("m.npy", BYTES, None, np.uint8),
        ("m.fvecs", FLOATS, None, np.float32),
        ("m.bvecs", BYTES, None, np.uint8),
        ("m.f32", FLOATS, 3, np.float32),
        ("m.u8", BYTES, 4, np.uint8),
        ("m.dat", TALL, None, np.float32),
        ("m.txt", TALL, None, np.float32),
        ("m.hdr", FLOATS, None, np.float32),
        ("m.hdr", BYTES, None, np.uint8),
    ],
)
def test_vectors_round_trip(tmp_path, name, array, dim, expected_dtype):
    path = tmp_path / name
    files.write_vectors(path, array)
    back = files.read_vectors(path, dim)
    assert back.dtype == expected_dtype
    np.testing.assert_array_equal(back, array)
    # No temporary file stays beside it.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [name] + ([name + ".bin"] if name.endswith(".hdr") else [])
    )


def test_vector_files_have_the_common_layouts(tmp_path):
    files.write_vectors(tmp_path / "a.fvecs", FLOATS)
    raw = (tmp_path / "a.fvecs").read_bytes()
    first = struct.unpack("<i3f", raw[:16])
    assert first == (3, -4.0, -2.5, -1.0)
    assert len(raw) == 5 * 16
    files.write_vectors(tmp_path / "a.u8", BYTES)
    assert (tmp_path / "a.u8").read_bytes() == BYTES.tobytes()
    files.write_vectors(tmp_path / "a.hdr", BYTES)
    assert (tmp_path / "a.hdr").read_text() == f"BINARY\n{tmp_path / 'a.hdr'}.bin\n4\nubyte\n"


@pytest.mark.parametrize("name, dim", [("r.ivecs", None), ("r.npy", None), ("r.i32", 3),
                                       ("r.txt", None), ("r.dat", None)])
def test_neighbours_round_trip(tmp_path, name, dim):
    path = tmp_path / name
    files.write_neighbors(path, IDS)
    back = files.read_neighbors(path, dim)
    assert back.dtype == np.int64
    np.testing.assert_array_equal(back, IDS)


def test_raw_neighbours_take_their_row_length_from_the_number_of_rows(tmp_path):
    path = tmp_path / "gt.i32"
    files.write_neighbors(path, IDS)
    np.testing.assert_array_equal(files.read_neighbors(path, rows=3), IDS)
    with pytest.raises(files.FileFormatError, match="36 bytes is not 4 rows of int32"):
        files.read_neighbors(path, rows=4)
    with pytest.raises(files.FileFormatError, match="--dim"):
        files.read_neighbors(path)


def test_neighbour_text_is_one_row_per_line(tmp_path):
    files.write_neighbors(tmp_path / "r.txt", IDS)
    assert (tmp_path / "r.txt").read_text() == "3 1 4\n1 5 -1\n2 6 5\n"
    files.write_neighbors(tmp_path / "r.ivecs", IDS)
    assert (tmp_path / "r.ivecs").read_bytes()[:16] == struct.pack("<4i", 3, 3, 1, 4)


def _fvecs(rows):
    return b"".join(struct.pack(f"<i{len(r)}f", len(r), *r) for r in rows)


DAMAGED_VECTORS = [
    ("missing", "gone.fvecs", None, None, "No such file or directory"),
    ("unknown type", "m.csv", b"1,2\n", None, '".csv" is not a vector file type'),
    ("no extension", "matrix", b"1 2\n", None, "no extension is not a vector file type"),
    ("empty fvecs", "e.fvecs", b"", None, "the file is empty"),
    ("short header", "s.fvecs", b"\x03\x00", None, "2 bytes cannot hold a row's dimension"),
    ("truncated fvecs", "t.fvecs", _fvecs([[1, 2, 3], [4, 5, 6]])[:-2], None,
     "30 bytes is not a whole number of rows of dimension 3"),
    ("row of other length", "o.fvecs", _fvecs([[1, 2], [3, 4]]) + struct.pack("<i2f", 1, 5, 6),
     None, "row 2 has dimension 1, the first row 2"),
    ("zero dimension", "z.bvecs", struct.pack("<i", 0), None, "the first row's dimension is 0"),
    ("raw without dim", "r.u8", bytes(10), None, "give its row length with --dim"),
    ("raw wrong dim", "r.f32", bytes(40), 3, "40 bytes is not a whole number of rows of 3 values"),
    ("npy garbage", "g.npy", b"not numpy at all", None, "not a readable .npy array"),
    ("npy 3-d", "c.npy", None, None, "holds a 3-d array"),
    ("npy strings", "s.npy", None, None, "holds <U1 values"),
    ("npy no rows", "n.npy", None, None, "holds no vectors (shape 0 x 4)"),
    ("not finite", "nan.npy", None, None, "row 1 holds a value that is not a finite number"),
    ("text garbage", "g.dat", b"\x00\x01\x02 nothing here\n", None, "not a readable text matrix"),
    ("header pointing nowhere", "h.hdr", b"BINARY\n/nonexistent/x.bin\n4\nfloat\n", None,
     "not a readable binary matrix header"),
]

NPY_CONTENT = {
    "c.npy": np.zeros((2, 2, 2), np.float32),
    "s.npy": np.array([["a", "b"]]),
    "n.npy": np.zeros((0, 4), np.float32),
    "nan.npy": np.array([[1, 2], [3, np.nan]], np.float32),
}


@pytest.mark.parametrize("case, name, content, dim, message", DAMAGED_VECTORS,
                         ids=[c[0] for c in DAMAGED_VECTORS])
def test_damaged_vector_files_are_refused_in_one_line(tmp_path, case, name, content, dim,
                                                      message):
    path = tmp_path / name
    if name in NPY_CONTENT:
        np.save(path, NPY_CONTENT[name])
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(files.FileFormatError) as e:
        files.read_vectors(path, dim)
    text = str(e.value)
    assert text.startswith(f"{path}: ")
    assert "\n" not in text
    if message is not None:
        assert message in text


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("t.txt", b"1 2 3\n4 x 6\n", 'line 2: "x" is not a row number'),
        ("t.txt", b"1 2 3\n4 5\n", "line 2 holds 2 row numbers, the first line 3"),
        ("t.txt", b"\n\n", "the file is empty"),
        ("t.txt", "1 2 \u00e9\n".encode(), "not a text file of row numbers"),
        ("f.npy", None, "holds float32 values; neighbours are integer row numbers"),
        ("n.ivecs", struct.pack("<4i", 3, 1, -7, 2), "holds the row number -7"),
        ("g.fvecs", b"", '".fvecs" is not a neighbour file type'),
    ],
)
def test_damaged_neighbour_files_are_refused(tmp_path, name, content, message):
    path = tmp_path / name
    if content is None:
        np.save(path, np.zeros((2, 2), np.float32))
    else:
        path.write_bytes(content)
    with pytest.raises(files.FileFormatError, match=message):
        files.read_neighbors(path)


@pytest.mark.parametrize("name", ["b.bvecs", "b.u8"])
def test_floats_that_are_not_bytes_are_not_written_as_bytes(tmp_path, name):
    with pytest.raises(files.FileFormatError, match="cannot be written as bytes"):
        files.write_vectors(tmp_path / name, FLOATS)
    assert list(tmp_path.iterdir()) == []
    # Whole numbers 0..255 are bytes, whatever their dtype.
    files.write_vectors(tmp_path / name, BYTES.astype(np.float32))
    np.testing.assert_array_equal(files.read_vectors(tmp_path / name, 4), BYTES)


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    path = tmp_path / "keep.npy"
    np.save(path, FLOATS)
    before = path.read_bytes()

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with files.replacing(path) as tmp:
            with open(tmp, "wb") as f:
                f.write(b"half")
            raise Boom()
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["keep.npy"]


def test_writing_into_a_missing_folder_is_one_line(tmp_path):
    with pytest.raises(files.FileFormatError, match="does not exist"):
        files.write_neighbors(tmp_path / "no" / "r.ivecs", IDS)
