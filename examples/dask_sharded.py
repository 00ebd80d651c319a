"""A sharded vorin index on Dask: build it over two shards, search it, save it, load it again.

    python3 examples/dask_sharded.py                       # on a LocalCluster of 2 workers
    python3 examples/dask_sharded.py tcp://HOST:8786 DIR   # on a running cluster; DIR shared

The folder the index is saved to must be one the client and every worker reach at the same path
(without DIR a temporary folder is used, which is shared only when all run on this machine).
"""

import pathlib
import sys
import tempfile

import dask.array as da
import distributed
import numpy as np

import vorin
from vorin.distributed import ShardedIndex

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "sift10K.dat"


def main(client, folder):
    data = vorin.read_matrix(str(DATA))                  # 10000 x 128 float32
    index = ShardedIndex.build(client, da.from_array(data, chunks=(5000, -1)),
                               algorithm="kmeans", branching=32, iterations=5)
    ids, distances = index.search(data[:100], k=10, checks=64)   # global row ids
    index.save(folder)                                   # a file per shard and manifest.json
    again = ShardedIndex.load(client, folder, replicas=2)
    same, _ = again.search(data[:100], k=10, checks=64)
    assert np.array_equal(same, ids), "the loaded index answers as the saved one"
    print(index, again, "nearest rows of row 0:", ids[0], sep="\n")
    index.close()
    again.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch:
        folder = sys.argv[2] if len(sys.argv) > 2 else str(pathlib.Path(scratch) / "shards")
        if len(sys.argv) > 1:
            with distributed.Client(sys.argv[1]) as client:
                main(client, folder)
        else:
            with distributed.LocalCluster(n_workers=2, threads_per_worker=1) as cluster, \
                    distributed.Client(cluster) as client:
                main(client, folder)
