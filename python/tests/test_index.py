"""What an index tells about itself, its settings, the automatic choice and cluster centres."""

import re
import tomllib

import numpy as np
import pytest

import vorin
from conftest import SOURCE


def test_attributes(base):
    data, _ = base
    index = vorin.Index(data, "kdtree", trees=3)
    assert len(index) == 3000 and index.dim == 128
    assert index.dtype == np.float32 and index.algorithm == "kdtree"
    assert index.params == {"algorithm": "kdtree", "trees": 3, "copy_rows": 1, "metric": "l2"}
    assert index.speedup is None
    assert index.memory_bytes > 0
    assert repr(index) == (f"<vorin.Index kdtree over 3000 x 128 float32, copy_rows=1, "
                           f"metric='l2', trees=3, {index.memory_bytes} bytes>")
    assert vorin.Index(data.astype(np.uint8), "linear").dtype == np.uint8


def test_default_settings_are_reported(base):
    data, _ = base
    assert vorin.Index(data).params == {
        "algorithm": "kmeans", "branching": 32, "iterations": 7, "centers_init": "random",
        "copy_rows": 1, "metric": "l2"}


@pytest.mark.parametrize("seed", [0, 17])
def test_the_same_seed_gives_the_same_index(base, seed):
    data, queries = base
    a = vorin.Index(data, "kdtree", seed=seed).search(queries, 5, checks=8)[0]
    b = vorin.Index(data, "kdtree", seed=seed).search(queries, 5, checks=8)[0]
    np.testing.assert_array_equal(a, b)


# Every kind is weighed unless narrowed; on byte rows the chosen index is built over the bytes.
@pytest.mark.parametrize("kinds, dtype", [(["kmeans", "kdtree", "linear"], np.float32),
                                          (None, np.uint8)])
def test_automatic_choice(sift, kinds, dtype):
    data, held_out = sift[:4000].astype(dtype), sift[9000:9200]
    index = vorin.Index(data, "auto", target_precision=0.8, kinds=kinds)
    params = index.params
    allowed = kinds or vorin.ALGORITHMS
    assert params["algorithm"] in allowed and params["algorithm"] == index.algorithm
    assert index.dtype == dtype
    assert params["checks"] >= 1 or params["algorithm"] == "linear"
    assert index.speedup == params["speedup"] and index.speedup > 0
    assert params["metric"] == "l2"
    exact = vorin.ground_truth(data, held_out, 1)[:, 0]
    found = index.search(held_out, k=1)[0][:, 0]  # the budget found by the tuning by default
    assert np.mean(found == exact) > 0.6
    # Only the chosen kind's settings: the candidates of other kinds set their own.
    assert set(params) - {"algorithm", "checks", "speedup", "recall"} <= (
        OWN_SETTINGS[index.algorithm])
    # The measured speed-up, shown to four significant digits.
    shown = re.search(r"speedup=([0-9.e+]+)", repr(index)).group(1)
    assert len(shown.replace(".", "").lstrip("0")) <= 4
    assert float(shown) == pytest.approx(index.speedup, rel=1e-3)


# Each with the metric every candidate is built under.
OWN_SETTINGS = {
    "kmeans": {"branching", "iterations", "centers_init", "copy_rows", "metric"},
    "kdtree": {"trees", "copy_rows", "metric"},
    "composite": {"trees", "branching", "iterations", "centers_init", "copy_rows", "metric"},
    "linear": {"metric"},
    "graph": {"graph_degree", "build_width", "build_threads", "quantizer", "metric"},
}


def test_every_kind_is_documented():
    for kind in vorin.ALGORITHMS:
        assert f'``"{kind}"``' in vorin.Index.__doc__, kind
        assert f'"{kind}"' in vorin.Index.algorithm.__doc__, kind
    # The budget is not a tree's alone.
    assert "graph" in vorin.Index.search.__doc__


def test_the_version_is_the_projects():
    text = (SOURCE / "CMakeLists.txt").read_text()
    assert vorin.__version__ == re.search(r"^project\(vorin VERSION ([0-9.]+)", text, re.M)[1]
    # Written in one place: the package takes it from there.
    with open(SOURCE / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    assert "version" not in project and "version" in project["dynamic"]


@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
@pytest.mark.parametrize("branching,centers_init", [(32, "random"), (16, "kmeanspp"), (8, "gonzales")])
def test_cluster_centres_equal_the_library(sift, reference, dtype, branching, centers_init):
    data = sift[:4000].astype(dtype)
    centres = vorin.cluster_centers(data, 50, branching=branching, iterations=5,
                                    centers_init=centers_init, seed=2)
    assert centres.dtype == np.float32 and centres.shape[1] == 128 and 1 < len(centres) <= 50
    expected = reference.centres(data, 50, 2, branching=branching, iterations=5,
                                 centers_init=centers_init)
    np.testing.assert_array_equal(centres, expected)


def test_cluster_centres_of_the_bundled_data(sift):
    # Each split of a node adds branching - 1 centres: 1, 32, 63, 94.
    assert vorin.cluster_centers(sift, 100).shape == (94, 128)
