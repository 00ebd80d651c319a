"""Shared fixtures: small slices of the bundled SIFT sample, and the C++ library's own answers."""

import os
import pathlib
import subprocess
import tempfile

import numpy as np
import pytest

import vorin

SOURCE = pathlib.Path(os.environ.get("VORIN_SOURCE_DIR", pathlib.Path(__file__).parents[2]))


@pytest.fixture(scope="session")
def sift():
    """The 10000 x 128 bundled SIFT descriptors (integer-valued float32)."""
    return vorin.read_matrix(SOURCE / "data" / "sift10K.dat")


@pytest.fixture(scope="session")
def base(sift):
    """3000 rows to index and 60 other rows to query, as float32."""
    return np.ascontiguousarray(sift[:3000]), np.ascontiguousarray(sift[9000:9060])


@pytest.fixture(scope="session")
def random_data():
    """Non-integer float data, where float32 distances round."""
    rng = np.random.default_rng(7)
    return rng.standard_normal((1500, 24), dtype=np.float32), rng.standard_normal(
        (40, 24), dtype=np.float32
    )


def _run_reference(args):
    tool = os.environ.get("VORIN_REFERENCE")
    if not tool:
        pytest.skip("needs the reference_search tool of the CMake build (VORIN_REFERENCE)")
    subprocess.run([tool, *map(str, args)], check=True)


def _library_settings(settings):
    keys = {"iterations": "max-iterations", "centers_init": "centers-init"}
    return [f"{keys.get(k, k.replace('_', '-'))}={v}" for k, v in settings.items()]


@pytest.fixture(scope="session")
def reference():
    """Functions giving the C++ library's search results and cluster centres."""

    class Reference:
        @staticmethod
        def search(data, queries, algorithm, k, checks, seed, **settings):
            with tempfile.TemporaryDirectory() as d:
                d = pathlib.Path(d)
                data.tofile(d / "data")
                np.ascontiguousarray(queries, dtype=np.float32).tofile(d / "queries")
                _run_reference(["search", data.dtype.name, *data.shape, d / "data", d / "queries",
                                len(queries), k, checks, seed, d / "out",
                                f"algorithm={algorithm}", *_library_settings(settings)])
                return np.fromfile(d / "out", dtype=np.int32).reshape(len(queries), k)

        @staticmethod
        def centres(data, n, seed, **settings):
            with tempfile.TemporaryDirectory() as d:
                d = pathlib.Path(d)
                data.tofile(d / "data")
                _run_reference(["centres", data.dtype.name, *data.shape, d / "data", n, seed,
                                d / "out", *_library_settings(settings)])
                return np.fromfile(d / "out", dtype=np.float32).reshape(-1, data.shape[1])

    return Reference()


def brute_force(data, queries):
    """Squared distances of every query to every row, in float64."""
    d = data.astype(np.float64)
    q = np.asarray(queries, dtype=np.float64)
    return (q * q).sum(1)[:, None] - 2 * q @ d.T + (d * d).sum(1)[None, :]
