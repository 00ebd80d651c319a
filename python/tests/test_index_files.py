"""Index files from Python: every kind and dtype saved and loaded answers as before, with the
caller's rows or the file's own, and wrong rows or damaged files are refused."""

import gc
import os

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


def _with_header_text(index, path, old, new):
    """Saves index to path with the text old of its HEADER section replaced by new (as long), its
    checksum made right again, as an attacker would: only the bytes the library reads differ."""
    import ctypes
    import struct

    xxhash = ctypes.CDLL("libxxhash.so.0")
    xxhash.XXH3_64bits.restype = ctypes.c_uint64
    xxhash.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    index.save(path)
    b = bytearray(path.read_bytes())
    # The first section: name at 16, length at 24, checksum at 32, payload at 64.
    assert b[16:24] == b"HEADER\0\0"
    length = struct.unpack_from("<Q", b, 24)[0]
    payload = bytes(b[64:64 + length])
    assert payload.count(old) == 1 and len(new) == len(old)
    payload = payload.replace(old, new)
    b[64:64 + length] = payload
    struct.pack_into("<Q", b, 32, xxhash.XXH3_64bits(payload, length))
    path.write_bytes(bytes(b))
    return path


SMALL = np.arange(400, dtype=np.float32).reshape(100, 4)


@pytest.mark.parametrize(
    "kind, settings, old, new, message",
    [
        ("linear", {}, b"linear", b"lin\xffar", "holds an index of an unknown kind 'lin\\xffar'"),
        ("kmeans", {"branching": 4}, b"random", b"rand\xc3m", "holds settings a kmeans index"),
    ],
)
def test_a_header_text_that_is_not_utf8_keeps_the_librarys_message(tmp_path, kind, settings,
                                                                     old, new, message):
    path = _with_header_text(vorin.Index(SMALL, kind, **settings), tmp_path / "bad.vorin",
                             old, new)
    with pytest.raises(vorin.Error) as e:
        vorin.load(path, SMALL)
    assert str(e.value).startswith(f"{path}: ") and message in str(e.value)


def test_a_setting_name_that_is_not_utf8_shows_escaped(tmp_path):
    # The library ignores a setting it does not know, so the file loads; its name must not stop
    # the index from telling its settings.
    path = _with_header_text(vorin.Index(SMALL, "kdtree", trees=2), tmp_path / "odd.vorin",
                             b"copy-rows", b"copy-r\xffws")
    loaded = vorin.load(path, SMALL)
    assert loaded.params == {"algorithm": "kdtree", "trees": 2, "copy_r\\xffws": 1,
                             "metric": "l2"}
    assert "copy_r\\xffws=1," in repr(loaded)


def test_a_file_name_that_is_not_utf8_is_named_in_the_error(tmp_path):
    name = os.fsencode(tmp_path) + b"/caf\xe9.vorin"
    vorin.Index(SMALL, "linear").save(name)
    assert len(vorin.load(os.fsdecode(name), SMALL)) == 100
    os.remove(name)
    for path in (name, os.fsdecode(name)):
        with pytest.raises(FileNotFoundError) as e:
            vorin.load(path, SMALL)
        assert "caf\\xe9.vorin" in str(e.value)
