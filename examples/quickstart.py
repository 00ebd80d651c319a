# examples/quickstart.py: run from the top of the tree, after the pip install above
# (.venv/bin/python examples/quickstart.py); the index files it writes go into the current folder.
import numpy as np
import vorin

data = vorin.read_matrix("data/sift10K.dat")        # 10000 x 128 float32 SIFT descriptors
queries = data[:5] + 1

index = vorin.Index(data, algorithm="kmeans", branching=32, iterations=7)
ids, distances = index.search(queries, k=3, checks=64)   # int64 row numbers, squared distances
print(index)
print(ids[:, 0], distances[:, 0])                 # rows 0..4, each at distance 128

exact = vorin.ground_truth(data, queries, k=3)     # exact, over every core
print("nearest rows found:", (ids[:, 0] == exact[:, 0]).all())   # True

index.save("sift.vorin")                          # the index alone; the rows stay yours
again = vorin.load("sift.vorin", data)            # checked against the file's fingerprint
print("same answers:", (again.search(queries, k=3, checks=64)[0] == ids).all())   # True
index.save("sift-whole.vorin", include_data=True) # the rows too: the file stands alone
print(len(vorin.load("sift-whole.vorin")))        # 10000, rows read from the file

centres = vorin.cluster_centers(data, 100, branching=32, iterations=7)
print(centres.shape)                              # (94, 128), see "Cluster centres"
