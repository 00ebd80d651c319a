"""The manifest of a saved sharded index (`vorin.distributed`): the JSON file beside the shards'
index files that says what they hold and in which order, its checks on reading (formats 1 to 4),
and its writing, which replaces the file only once it is complete.
"""

from __future__ import annotations

import json
import os
import stat
import uuid
import warnings
from dataclasses import dataclass
from typing import List, Optional

import vorin

MANIFEST = "manifest.json"
MANIFEST_FORMAT = 4


@dataclass
class _Manifest:
    path: str       # the manifest file, naming it in errors
    dim: int
    algorithm: str
    params: dict
    # Per shard: (file, offset, rows, fingerprint or None, own ids, id offset); see _read_manifest.
    entries: List[tuple]
    next_id: Optional[int]
    files: List[str]  # the path of every shard's file, in order


def _load_manifest(folder):
    """The manifest in `folder` (an absolute path), checked whole: its fields, and its shards'
    files (see _check_shard_files)."""
    path = os.path.join(folder, MANIFEST)
    with open(path, "r", encoding="utf-8") as f:
        try:
            manifest = json.load(f)
        except (json.JSONDecodeError, UnicodeDecodeError) as e:
            raise vorin.Error(f"{path}: not a sharded index manifest ({e})") from None
    dim, algorithm, params, entries, next_id = _read_manifest(path, manifest)
    files = _check_shard_files(path, folder, entries)
    return _Manifest(path, dim, algorithm, params, entries, next_id, files)


def _write_manifest(folder, dim, algorithm, params, rows, next_id, shards):
    """Writes the manifest of an index of `rows` rows into `folder`, its shards given as
    (file, offset, rows, fingerprint, own ids, id offset); the one there is replaced only by a
    complete file."""
    manifest = {
        "format": MANIFEST_FORMAT,
        "dim": dim,
        "algorithm": algorithm,
        "params": params,
        "rows": rows,
        "next_id": next_id,
        "shards": [{"file": file, "offset": int(offset), "rows": count,
                    "fingerprint": f"{fingerprint:016x}", "ids": own, "id_offset": id_offset}
                   for file, offset, count, fingerprint, own, id_offset in shards],
    }
    tmp = os.path.join(folder, f".{MANIFEST}.{uuid.uuid4().hex}")
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(folder, MANIFEST))
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def _read_manifest(path, manifest):
    """(dim, algorithm, params, [(file, offset, rows, fingerprint or None, own ids, id offset)],
    next id or None) of a manifest whose shards follow one another from row 0 and add up to its
    total. Before format 4 a shard's ids were its rows' global numbers (its id offset its row
    offset), and no index had added rows."""
    def whole(value, what, minimum):
        if not isinstance(value, int) or isinstance(value, bool) or value < minimum:
            raise vorin.Error(f"{path}: {what} is {value!r}, not a whole number of at least "
                              f"{minimum}")
        return value

    if not isinstance(manifest, dict) or "format" not in manifest:
        raise vorin.Error(f"{path}: not a sharded index manifest (no format)")
    form = manifest["format"]
    if form not in (1, 2, 3, MANIFEST_FORMAT):
        raise vorin.Error(f"{path}: manifest format {form!r} is not supported (this version "
                          f"reads 1 to {MANIFEST_FORMAT})")
    try:
        dim, algorithm, params = manifest["dim"], manifest["algorithm"], manifest["params"]
        shards = manifest["shards"]
        total = manifest["rows"] if form >= 2 or "rows" in manifest else None
        listed = [(e["file"], e["offset"], e["rows"], e["fingerprint"] if form >= 2 else None,
                   e["ids"] if form >= 3 else False, e["id_offset"] if form >= 4 else e["offset"])
                  for e in shards]
        next_id = manifest["next_id"] if form >= 4 else None
    except (KeyError, TypeError) as e:
        raise vorin.Error(f"{path}: incomplete sharded index manifest (no {e})") from None
    dim = whole(dim, "the dimension", 1)
    if not isinstance(algorithm, str) or not isinstance(params, dict):
        raise vorin.Error(f"{path}: incomplete sharded index manifest (algorithm or params)")
    if not listed:
        raise vorin.Error(f"{path}: the manifest lists no shards")
    # From format 4 a shard may hold no rows: a graph compacted past every row it had.
    least_rows = 0 if form >= 4 else 1
    entries, end = [], 0
    for i, (file, offset, rows, fingerprint, own, id_offset) in enumerate(listed):
        if (not isinstance(file, str) or file in ("", ".", "..") or "/" in file
                or "\0" in file or (os.sep != "/" and os.sep in file)):
            raise vorin.Error(f"{path}: shard {i}: {file!r} is not the name of a file in the "
                              f"manifest's folder")
        name = f"shard {i} ({file})"
        offset = whole(offset, f"the offset of {name}", 0)
        rows = whole(rows, f"the row count of {name}", least_rows)
        if offset != end:
            raise vorin.Error(f"{path}: {name} starts at row {offset}, but the shards before it "
                              f"end at row {end}")
        if form >= 2:
            if not (isinstance(fingerprint, str) and len(fingerprint) == 16
                    and all(c in "0123456789abcdef" for c in fingerprint)):
                raise vorin.Error(f"{path}: the fingerprint of {name} is {fingerprint!r}, not "
                                  f"16 hexadecimal digits")
            fingerprint = int(fingerprint, 16)
        if not isinstance(own, bool):
            raise vorin.Error(f"{path}: the ids flag of {name} is {own!r}, not true or false")
        id_offset = whole(id_offset, f"the id offset of {name}", 0)
        entries.append((file, offset, rows, fingerprint, own, id_offset))
        end += rows
    if total is not None and whole(total, "the total row count", least_rows) != end:
        raise vorin.Error(f"{path}: the manifest says {total} rows in all, its shards hold {end}")
    if next_id is not None:
        next_id = whole(next_id, "the next id", 0)
    elif not any(e[4] for e in entries):
        next_id = end
    if form < 2:
        # Pointing at the caller of ShardedIndex.load, past _load_manifest and load.
        warnings.warn(f"{path} was written by an older vorin and records no fingerprints of its "
                      f"shards, so a shard file replaced by another of the same size goes "
                      f"unnoticed; save the index again to record them", stacklevel=4)
    return dim, algorithm, params, entries, next_id


def _check_shard_files(path, folder, entries):
    """The path of every shard file, each a regular file inside `folder` (a symlink may lead only
    to one there) and none the same file as another."""
    inside = os.path.realpath(folder)
    seen = {}
    files = []
    for i, (file, *_) in enumerate(entries):
        name = f"shard {i} ({file})"
        listed = os.path.join(folder, file)
        real = os.path.realpath(listed)
        if os.path.commonpath([inside, real]) != inside:
            raise vorin.Error(f"{path}: {name} leads to {real}, outside the manifest's folder")
        try:
            st = os.stat(real)
        except OSError as e:
            raise vorin.Error(f"{path}: {name}: {e.strerror}") from None
        if not stat.S_ISREG(st.st_mode):
            raise vorin.Error(f"{path}: {name} is not a regular file")
        same = seen.setdefault((st.st_dev, st.st_ino), i)
        if same != i:
            raise vorin.Error(f"{path}: {name} is the same file as shard {same} "
                              f"({entries[same][0]})")
        files.append(listed)
    return files
