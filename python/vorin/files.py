"""Vector and neighbour files for the vorin command, the format chosen by the file name.

Vectors (datasets, queries, cluster centres):

==================  ===========================================================================
``.npy``            numpy array file, 2-d; float32 and uint8 are kept, other real types become
                    float32
``.fvecs``          per row: int32 dimension, then that many float32 values (little-endian)
``.bvecs``          per row: int32 dimension, then that many uint8 values
``.f32``, ``.u8``   raw float32 or uint8 values, row after row, no header: needs ``dim``
``.dat``, ``.txt``  the library's text matrix (one row per line, values separated by spaces)
``.hdr``            the library's binary matrix: this text header, the values in ``<name>.bin``
==================  ===========================================================================

Neighbour tables (search results, ground truth), int32 row numbers, -1 where none was found:
``.ivecs`` (per row: int32 count, then the row numbers), ``.npy``, ``.i32`` (raw int32, needs
``dim``), ``.txt``/``.dat`` (one row per line, row numbers separated by spaces).

Neighbour tables hold int64 ids when an index's own ids do not fit int32: ``.npy`` and
``.txt``/``.dat`` then hold them as they are, ``.ivecs`` and ``.i32`` cannot (an error says so).

Id lists (the ids of the rows given to ``vorin build`` and ``vorin add``, the ids a search may
return): ``.npy`` (a 1-d integer array), ``.i64`` (raw little-endian int64), ``.txt`` (integers
separated by spaces or new lines). Ids are non-negative.

Every problem with a file raises :class:`FileFormatError` with one line naming the file and what
is wrong with it.
"""

from __future__ import annotations

import os
import stat
import tempfile
import time
from contextlib import contextmanager

import numpy as np

VECTOR_SUFFIXES = (".npy", ".fvecs", ".bvecs", ".f32", ".u8", ".dat", ".txt", ".hdr")
ID_SUFFIXES = (".npy", ".i64", ".txt")
NEIGHBOR_SUFFIXES = (".ivecs", ".npy", ".i32", ".txt", ".dat")

# Element type of the self-describing vector files (.fvecs and friends) and of the raw ones.
_VECS = {".fvecs": np.dtype("<f4"), ".bvecs": np.dtype("u1"), ".ivecs": np.dtype("<i4")}
_RAW = {".f32": np.dtype("<f4"), ".u8": np.dtype("u1"), ".i32": np.dtype("<i4")}


class FileFormatError(Exception):
    """A file that cannot be read or written as its name says: missing, damaged, of the wrong
    shape or type, or of a kind the command does not know."""


def suffix(path):
    return os.path.splitext(os.fspath(path))[1].lower()


def _fail(path, what):
    raise FileFormatError(f"{path}: {what}")


def _require_suffix(path, known, role):
    ext = suffix(path)
    if ext not in known:
        names = ", ".join(known)
        shown = f'"{ext}"' if ext else "no extension"
        _fail(path, f"{shown} is not a {role} file type (known: {names})")
    return ext


def _read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        _fail(path, e.strerror or str(e))


def _file_size(path):
    try:
        return os.path.getsize(path)
    except OSError as e:
        _fail(path, e.strerror or str(e))


def _read_vecs(path, dtype):
    """Rows of .fvecs/.bvecs/.ivecs: each an int32 count, then that many values."""
    raw = _read_bytes(path)
    if not raw:
        _fail(path, "the file is empty")
    if len(raw) < 4:
        _fail(path, f"{len(raw)} bytes cannot hold a row's dimension")
    dim = int(np.frombuffer(raw, "<i4", 1)[0])
    if dim < 1:
        _fail(path, f"the first row's dimension is {dim}")
    row_bytes = 4 + dim * dtype.itemsize
    if len(raw) % row_bytes != 0:
        _fail(
            path,
            f"{len(raw)} bytes is not a whole number of rows of dimension {dim} "
            f"({row_bytes} bytes each): truncated or not a {suffix(path)} file",
        )
    rows = len(raw) // row_bytes
    table = np.frombuffer(raw, np.uint8).reshape(rows, row_bytes)
    dims = table[:, :4].copy().view("<i4").ravel()
    bad = np.flatnonzero(dims != dim)
    if bad.size:
        _fail(path, f"row {int(bad[0])} has dimension {int(dims[bad[0]])}, the first row {dim}")
    values = table[:, 4:].copy().view(dtype).reshape(rows, dim)
    return _native(values)


def _read_raw(path, dtype, dim):
    if dim is None:
        _fail(path, f"a raw {suffix(path)} file has no header: give its row length with --dim")
    if dim < 1:
        _fail(path, f"--dim must be at least 1, got {dim}")
    raw = _read_bytes(path)
    row_bytes = dim * dtype.itemsize
    if not raw:
        _fail(path, "the file is empty")
    if len(raw) % row_bytes != 0:
        _fail(
            path,
            f"{len(raw)} bytes is not a whole number of rows of {dim} values "
            f"({row_bytes} bytes each): wrong --dim or a truncated file",
        )
    return _native(np.frombuffer(raw, dtype).reshape(-1, dim))


def _native(values):
    """A writable copy in the machine's own float32, uint8 or int32 (numpy's canonical dtype
    objects, which the compiled module asks for)."""
    out = np.empty(values.shape, {"f": np.float32, "u": np.uint8, "i": np.int32}[values.dtype.kind])
    out[...] = values
    return out


def _read_npy(path):
    try:
        a = np.load(path, allow_pickle=False)
    except FileNotFoundError as e:
        _fail(path, e.strerror)
    except (OSError, ValueError, EOFError) as e:
        _fail(path, f"not a readable .npy array ({str(e).splitlines()[0] if str(e) else e})")
    if not isinstance(a, np.ndarray):
        _fail(path, "holds an archive of arrays, not one array")
    return a


def _library_matrix(path):
    import vorin

    ext = suffix(path)
    try:
        return vorin.read_matrix(path)
    except (vorin.Error, OSError, ValueError) as e:
        text = str(e).strip().splitlines()
        kind = "binary matrix header" if ext == ".hdr" else "text matrix"
        _fail(path, f"not a readable {kind} ({text[0] if text else type(e).__name__})")


def read_vectors(path, dim=None):
    """A 2-d float32 or uint8 array of the vectors in path."""
    ext = _require_suffix(path, VECTOR_SUFFIXES, "vector")
    if ext == ".npy":
        a = _read_npy(path)
        if a.ndim != 2:
            _fail(path, f"holds a {a.ndim}-d array; vectors need a 2-d one (rows x values)")
        if a.dtype != np.uint8 and a.dtype != np.float32:
            if a.dtype.kind not in "fiu":
                _fail(path, f"holds {a.dtype} values; vectors need numbers")
            a = a.astype(np.float32)
    elif ext in _VECS:
        a = _read_vecs(path, _VECS[ext])
    elif ext in _RAW:
        a = _read_raw(path, _RAW[ext], dim)
    else:
        a = _library_matrix(path)
    if a.shape[0] == 0 or a.shape[1] == 0:
        _fail(path, f"holds no vectors (shape {a.shape[0]} x {a.shape[1]})")
    if a.dtype == np.float32 and not np.isfinite(a).all():
        row = int(np.flatnonzero(~np.isfinite(a).all(axis=1))[0])
        _fail(path, f"row {row} holds a value that is not a finite number")
    return np.ascontiguousarray(a)


def read_neighbors(path, dim=None, rows=None):
    """A 2-d int64 array of neighbour row numbers (ground truth or search results). A raw .i32
    file needs its row length `dim`, or the number of `rows` it must hold to work it out."""
    ext = _require_suffix(path, NEIGHBOR_SUFFIXES, "neighbour")
    if ext == ".npy":
        a = _read_npy(path)
        if a.ndim != 2:
            _fail(path, f"holds a {a.ndim}-d array; neighbours need a 2-d one (queries x k)")
        if a.dtype.kind not in "iu":
            _fail(path, f"holds {a.dtype} values; neighbours are integer row numbers")
    elif ext == ".ivecs":
        a = _read_vecs(path, _VECS[ext])
    elif ext == ".i32":
        if dim is None and rows:
            size = _file_size(path)
            if size % (4 * rows) != 0:
                _fail(path, f"{size} bytes is not {rows} rows of int32 row numbers")
            dim = size // (4 * rows)
        a = _read_raw(path, _RAW[ext], dim)
    else:
        a = _read_text_neighbors(path)
    if a.shape[0] == 0 or a.shape[1] == 0:
        _fail(path, f"holds no neighbours (shape {a.shape[0]} x {a.shape[1]})")
    if (a < -1).any():
        _fail(path, f"holds the row number {int(a.min())}")
    return a.astype(np.int64)


def read_ids(path):
    """A 1-d int64 array of ids from an id list file (see the module's notes)."""
    ext = _require_suffix(path, ID_SUFFIXES, "row-id")
    if ext == ".npy":
        a = _read_npy(path)
        if a.ndim == 2 and a.shape[1] == 1:
            a = a[:, 0]
        if a.ndim != 1:
            _fail(path, f"holds a {a.ndim}-d array; an id list is a 1-d one")
        if a.size == 0 and a.dtype.kind == "f":
            a = a.astype(np.int64)
        if a.dtype.kind not in "iu":
            _fail(path, f"holds {a.dtype} values; ids are integers")
        if a.dtype.kind == "u" and a.size and int(a.max()) > np.iinfo(np.int64).max:
            _fail(path, f"holds the id {int(a.max())}, above the largest (2**63 - 1)")
    elif ext == ".i64":
        size = _file_size(path)
        if size % 8 != 0:
            _fail(path, f"{size} bytes is not a whole number of int64 ids")
        a = np.frombuffer(_read_bytes(path), dtype="<i8")
    else:
        raw = _read_bytes(path)
        try:
            fields = raw.decode("ascii").split()
        except UnicodeDecodeError:
            _fail(path, "not a text file of ids")
        values = []
        for f in fields:
            if not f.lstrip("-").isdigit():
                _fail(path, f'"{f}" is not an id')
            values.append(int(f))
        if values and (max(values) > np.iinfo(np.int64).max or min(values) < np.iinfo(np.int64).min):
            _fail(path, f"holds an id outside the int64 range")
        a = np.array(values, dtype=np.int64)
    a = np.ascontiguousarray(a, dtype=np.int64)
    if a.size and a.min() < 0:
        _fail(path, f"holds the negative id {int(a.min())} at position {int(np.argmin(a))}")
    return a


def _read_text_neighbors(path):
    raw = _read_bytes(path)
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        _fail(path, "not a text file of row numbers")
    rows = []
    for n, line in enumerate(text.splitlines(), 1):
        fields = line.split()
        if not fields:
            continue
        try:
            rows.append([int(f) for f in fields])
        except ValueError:
            bad = next(f for f in fields if not f.lstrip("-").isdigit())
            _fail(path, f'line {n}: "{bad}" is not a row number')
        if len(rows[-1]) != len(rows[0]):
            _fail(path, f"line {n} holds {len(rows[-1])} row numbers, the first line {len(rows[0])}")
    if not rows:
        _fail(path, "the file is empty")
    return np.array(rows, dtype=np.int64)


# A temporary is ".<name>.<pid>.<token>.part<ext>" beside its target, as the library names its
# own; a writer that died leaves one behind, and a later save of the same target removes it.
_STALE_AFTER_SECONDS = 60


def _temporary_writer(entry, name):
    """The process id in a temporary's name for the target name, or None."""
    ext = os.path.splitext(name)[1]
    head, tail = f".{name}.", f".part{ext}"
    if not entry.startswith(head) or not entry.endswith(tail):
        return None
    middle = entry[len(head):len(entry) - len(tail)]
    pid, dot, token = middle.partition(".")
    if not dot or not pid.isdigit() or int(pid) <= 0 or not token:
        return None
    if not all(c.isalnum() or c == "_" for c in token):
        return None
    return int(pid)


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # another user's
    return True


def _remove_stale_temporaries(folder, name):
    """Removes the temporaries of name in folder whose writer no longer runs on this machine
    and that nobody touched for a minute (a writer on another machine sharing the folder is
    invisible here). Nothing here fails the save."""
    try:
        listing = os.listdir(folder)
    except OSError:
        return
    now = time.time()
    for entry in listing:
        pid = _temporary_writer(entry, name)
        if pid is None or pid == os.getpid() or _running(pid):
            continue
        leftover = os.path.join(folder, entry)
        try:
            st = os.lstat(leftover)
            if stat.S_ISREG(st.st_mode) and now - st.st_mtime >= _STALE_AFTER_SECONDS:
                os.unlink(leftover)
        except OSError:
            pass


def save_target(path):
    """The file a save into path replaces: path, or the file a symbolic link leads to. A link
    the kernel follows by itself (a descriptor under /proc/self/fd, a file deleted while open)
    names no place a rename could reach, and is refused."""
    path = os.fspath(path)
    if not os.path.islink(path):
        return path
    target = os.path.realpath(path)
    try:
        through = os.stat(path)
    except OSError:
        return target  # a dangling link: the save makes the file it names
    try:
        named = os.stat(target)
    except OSError:
        named = None
    if named is None or (named.st_dev, named.st_ino) != (through.st_dev, through.st_ino):
        raise FileFormatError(f"{path} leads to a file that cannot be replaced by name")
    return target


@contextmanager
def replacing(path):
    """Yields a temporary name beside the target of path (path itself, or the file a symbolic
    link leads to: the link stays a link); on success the file written there takes the
    target's place in one rename, so it never holds a partial file. On failure (or Ctrl-C) the
    temporary file is removed and the target is left as it was. A path that exists and is not a
    regular file (a device such as /dev/null, a pipe, a folder) is refused before anything is
    written."""
    path = os.fspath(path)
    target = save_target(path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as e:
        _fail(path, e.strerror or str(e))
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise FileFormatError(f"{path} is not a regular file")
    folder = os.path.dirname(os.path.abspath(target))
    base = os.path.basename(target)
    ext = os.path.splitext(base)[1]
    _remove_stale_temporaries(folder, base)
    # The temporary name keeps the extension: writers (numpy, the library) go by it.
    fd, tmp = tempfile.mkstemp(prefix=f".{base}.{os.getpid()}.", suffix=f".part{ext}",
                               dir=folder)
    os.close(fd)
    if st is not None:
        mode = stat.S_IMODE(st.st_mode)
    else:
        # mkstemp makes the file private; the result gets the permissions of any new file.
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    os.chmod(tmp, mode)
    try:
        yield tmp
        os.replace(tmp, target)
    except BaseException as e:
        for leftover in (tmp, tmp + ".bin"):
            try:
                os.unlink(leftover)
            except FileNotFoundError:
                pass
        if isinstance(e, OSError):
            raise _naming(e, tmp, path) from e
        raise


def refuse_non_regular(path):
    """Refuses a path that exists and is not a regular file, as a save into it would be."""
    try:
        st = os.stat(save_target(path))
    except OSError:
        return
    if not stat.S_ISREG(st.st_mode):
        raise FileFormatError(f"{os.fspath(path)} is not a regular file")


def _naming(error, tmp, path):
    """The OSError error as the user would have it: naming path, the name they gave, wherever it
    named the temporary tmp (its own file name, or the library's message about it)."""

    def swap(value):
        return value.replace(tmp, path) if isinstance(value, str) else value

    texts = (error.filename, error.filename2, error.strerror)
    if error.errno is None or not any(isinstance(t, str) and tmp in t for t in texts):
        return error
    # OSError(errno, ...) is the subclass the errno names, as error was.
    return OSError(error.errno, swap(error.strerror), swap(error.filename), None,
                   swap(error.filename2))


def _check_folder(path):
    refuse_non_regular(path)
    folder = os.path.dirname(os.path.abspath(save_target(path)))
    if not os.path.isdir(folder):
        _fail(path, f"the folder {folder} does not exist")


def check_output(path, role):
    """Refuses, before any work is done, an output name of an unknown type or in a missing
    folder. role: "vector" or "neighbour"."""
    _require_suffix(path, VECTOR_SUFFIXES if role == "vector" else NEIGHBOR_SUFFIXES, role)
    _check_folder(path)


def write_vectors(path, array):
    """Writes a 2-d float32 or uint8 array in the format path's name gives."""
    ext = _require_suffix(path, VECTOR_SUFFIXES, "vector")
    _check_folder(path)
    a = np.ascontiguousarray(array)
    if ext in (".bvecs", ".u8") and a.dtype != np.uint8:
        if not (np.isfinite(a).all() and (a == np.round(a)).all() and a.min() >= 0
                and a.max() <= 255):
            _fail(path, f"{a.dtype} values that are not all whole numbers 0..255 cannot be "
                        f"written as bytes; use .fvecs, .f32 or .npy")
        a = a.astype(np.uint8)
    if ext == ".hdr":
        _write_binary_matrix(path, a)
        return
    try:
        with replacing(path) as tmp:
            if ext == ".npy":
                np.save(tmp, a)
            elif ext in _VECS:
                _write_vecs(tmp, a.astype(_VECS[ext]))
            elif ext in _RAW:
                a.astype(_RAW[ext]).tofile(tmp)
            else:
                import vorin

                vorin.write_matrix(tmp, a, format="dat")
    except OSError as e:
        _fail(path, e.strerror or str(e))


def _write_binary_matrix(path, a):
    # The header names its data file by the path it is written under, so it is written under
    # its final name; the data file goes first, so a header never points at a partial one.
    try:
        with replacing(os.fspath(path) + ".bin") as tmp:
            a.tofile(tmp)
        kind = "ubyte" if a.dtype == np.uint8 else "float"
        with replacing(path) as tmp:
            with open(tmp, "w") as f:
                f.write(f"BINARY\n{os.fspath(path)}.bin\n{a.shape[1]}\n{kind}\n")
    except OSError as e:
        _fail(path, e.strerror or str(e))


def write_neighbors(path, ids):
    """Writes a 2-d table of neighbour row numbers (or ids) in the format path's name gives: as
    int32, or as int64 in the formats that hold them when an id is beyond int32."""
    ext = _require_suffix(path, NEIGHBOR_SUFFIXES, "neighbour")
    _check_folder(path)
    a = np.asarray(ids)
    largest = int(a.max()) if a.size else 0
    if largest > np.iinfo(np.int32).max:
        if ext in (".ivecs", ".i32"):
            _fail(path, f"the id {largest} does not fit the int32 values of a {ext} file; "
                        f"write .npy or .txt")
        a = np.ascontiguousarray(a, dtype=np.int64)
    else:
        a = np.ascontiguousarray(a, dtype=np.int32)
    try:
        with replacing(path) as tmp:
            if ext == ".npy":
                np.save(tmp, a)
            elif ext == ".ivecs":
                _write_vecs(tmp, a)
            elif ext == ".i32":
                a.astype("<i4").tofile(tmp)
            else:
                with open(tmp, "w") as f:
                    for row in a:
                        f.write(" ".join(map(str, row.tolist())) + "\n")
    except OSError as e:
        _fail(path, e.strerror or str(e))


def write_lines(path, lines):
    """Writes text lines (a ragged table: one line per query) to path, replaced only once whole."""
    _check_folder(path)
    try:
        with replacing(path) as tmp:
            with open(tmp, "w") as f:
                for line in lines:
                    f.write(line + "\n")
    except OSError as e:
        _fail(path, e.strerror or str(e))


def _write_vecs(path, a):
    rows, dim = a.shape
    out = np.empty((rows, 4 + dim * a.dtype.itemsize), np.uint8)
    out[:, :4] = np.frombuffer(np.int32(dim).astype("<i4").tobytes(), np.uint8)
    out[:, 4:] = a.astype(a.dtype.newbyteorder("<")).view(np.uint8).reshape(rows, -1)
    out.tofile(path)
