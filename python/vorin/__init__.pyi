from os import PathLike
from typing import Any, Callable, Literal, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, PathLike[str]]
_Algorithm = Literal["linear", "kdtree", "kmeans", "composite", "graph", "auto"]
_CentersInit = Literal["random", "gonzales", "kmeanspp"]
_Quantizer = Literal["none", "sq8", "sq4"]
_Metric = Literal["l2", "ip", "cosine"]

__version__: str
ALGORITHMS: tuple[str, ...]
CENTERS_INIT: tuple[str, ...]

class Error(Exception):
    """An error the vorin library reported: its text is the library's own message."""

class Cancelled(Error):
    """The progress callback stopped the work; nothing it built is kept."""

def set_progress_callback(
    callback: Optional[Callable[[str, int, int], Optional[bool]]],
) -> None:
    """Reports the calling thread's long work to callback(stage, done, total)."""

class Index:
    """A nearest-neighbour index over the rows of a 2-d float32 or uint8 array."""

    def __init__(
        self,
        data: npt.ArrayLike,
        algorithm: _Algorithm = "kmeans",
        *,
        seed: Optional[int] = 0,
        ids: Optional[npt.ArrayLike] = None,
        branching: int = ...,
        iterations: int = ...,
        centers_init: _CentersInit = ...,
        trees: int = ...,
        graph_degree: int = ...,
        build_width: int = ...,
        build_threads: int = ...,
        copy_rows: int = ...,
        prune_slack: float = ...,
        quantizer: _Quantizer = ...,
        metric: _Metric = ...,
        target_precision: float = ...,
        build_weight: float = ...,
        memory_weight: float = ...,
        sample_fraction: float = ...,
        include_graph: bool = ...,
        k: int = ...,
        queries: Optional[npt.ArrayLike] = ...,
        time_budget: Optional[float] = ...,
        kinds: Union[str, Sequence[str], None] = ...,
        verbose: bool = ...,
    ) -> None: ...
    @classmethod
    def empty(
        cls,
        dim: int,
        algorithm: _Algorithm = "graph",
        *,
        dtype: npt.DTypeLike = np.float32,
        graph_degree: int = ...,
        build_width: int = ...,
        build_threads: int = ...,
        prune_slack: float = ...,
        quantizer: _Quantizer = ...,
        metric: _Metric = ...,
    ) -> "Index":
        """An index of no rows yet, for rows of dim values (float32 or uint8), filled by
        add_points; only the graph starts empty."""
    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        checks: Optional[int] = None,
        num_threads: Optional[int] = None,
        filter: Optional[npt.ArrayLike] = None,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The k nearest rows of each query: (ids, distances under the index's metric); filter: a
        bool mask over the rows or an array of allowed ids."""
    def radius_search(
        self,
        queries: npt.ArrayLike,
        radius: float,
        max_results: int = 1000,
        checks: Optional[int] = None,
        num_threads: Optional[int] = None,
        filter: Optional[npt.ArrayLike] = None,
    ) -> tuple[Any, Any, Any]:
        """Every row within the radius, in the index's metric: (ids, distances, truncated)."""
    def add_points(self, points: npt.ArrayLike, ids: Optional[npt.ArrayLike] = None) -> None:
        """Inserts rows into a graph index, with ids (default: after the largest held)."""
    def remove(self, ids: npt.ArrayLike) -> None:
        """Removes the rows of the ids (all or nothing)."""
    def compact(self) -> None:
        """Drops the removed rows of a graph index."""
    def rows_of(self, ids: npt.ArrayLike) -> npt.NDArray[np.int64]:
        """The row of each id, -1 where none."""
    @property
    def ids(self) -> npt.NDArray[np.int64]: ...
    @property
    def live_count(self) -> int: ...
    def save(self, path: _Path, include_data: bool = False) -> None:
        """Writes the index file; include_data stores the rows in it too."""
    def __len__(self) -> int: ...
    @property
    def dim(self) -> int: ...
    @property
    def dtype(self) -> np.dtype[Any]: ...
    @property
    def algorithm(self) -> str: ...
    @property
    def memory_bytes(self) -> int: ...
    @property
    def fingerprint(self) -> int: ...
    @property
    def params(self) -> dict[str, Union[int, float, str]]: ...
    @property
    def speedup(self) -> Optional[float]: ...
    @property
    def candidates(self) -> list[dict[str, Any]]: ...
    @property
    def data(self) -> npt.NDArray[Any]: ...

def load(path: _Path, data: Optional[npt.ArrayLike] = None, *, mmap: bool = False) -> Index:
    """The index saved at path, over data (the rows it was built on) or the rows the file holds
    (read, or with mmap mapped from the file and checked before each search and save)."""

def cluster_centers(
    data: npt.ArrayLike,
    n: int,
    branching: int = 32,
    iterations: int = 7,
    centers_init: _CentersInit = "random",
    seed: Optional[int] = 0,
) -> npt.NDArray[np.float32]:
    """Up to n cluster centres of the rows of data."""

def ground_truth(
    data: npt.ArrayLike,
    queries: npt.ArrayLike,
    k: int,
    num_threads: Optional[int] = None,
    metric: _Metric = "l2",
) -> npt.NDArray[np.int64]:
    """The exact k nearest rows of data for each query under the metric."""

def read_matrix(
    path: _Path, dtype: Union[None, str, npt.DTypeLike] = None
) -> npt.NDArray[Any]:
    """The matrix in a library matrix file ("dat" text or "bin" binary)."""

def write_matrix(
    path: _Path, array: npt.ArrayLike, format: Literal["bin", "dat"] = "bin"
) -> None:
    """Writes a 2-d array as a library matrix file."""
