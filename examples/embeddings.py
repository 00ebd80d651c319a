# examples/embeddings.py: vectors compared by cosine similarity, as sentence and image embeddings
# are (.venv/bin/python examples/embeddings.py); it writes no file.
import numpy as np
import vorin

rng = np.random.default_rng(0)
topics = rng.standard_normal((20, 64)).astype(np.float32)     # 5000 "embeddings" of 20 topics
embeddings = topics[rng.integers(0, 20, 5000)] + 0.5 * rng.standard_normal((5000, 64), np.float32)
queries = 3 * embeddings[:4]                                   # cosine ignores the length

index = vorin.Index(embeddings, "graph", metric="cosine")
ids, distances = index.search(queries, k=5, checks=64)         # distance: 1 - cosine similarity
print(ids[:, 0], np.abs(distances[:, 0]) < 1e-6)               # rows 0..3, each at distance 0

exact = vorin.ground_truth(embeddings, queries, k=5, metric="cosine")
print("recall:", np.mean([len(set(a) & set(b)) / 5 for a, b in zip(ids, exact)]))   # 1.0

scores = vorin.Index(embeddings, "linear", metric="ip")       # inner product: 1 - <x, q>
print(scores.search(queries[0], k=3)[0])                       # the rows of largest <x, q>
