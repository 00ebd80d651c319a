// The search of many queries at once, spread over threads: what the C interface runs for every
// search call, and the way for C++ callers to search a batch.
#pragma once

#include "vorin/algo/NNIndex.h"
#include "vorin_export.h"

namespace vorin {

// Searches the count queries (rows of index.veclen() floats, one after another) with the budget
// checks (-1: exact) and writes nn row numbers per query into indices, nearest first, with -1
// past the neighbours found; distances, when not null, receives the matching squared distances
// (infinity past the neighbours found). The queries are split into blocks over `threads` threads
// (0: every core; never more than one per 8 queries); the answers are the same, byte for byte,
// whatever the number of threads. Errors of any search are raised here once every thread has
// stopped. The search holds the index's access lock shared (NNIndex::access()), so adds and
// removals through vorin/algo/IdIndex.h wait for it and it for them.
VORIN_EXPORT void searchBatch(const NNIndex& index, const float* queries, int count, int nn,
                              int checks, int* indices, float* distances = nullptr,
                              int threads = 0);

// The same for a caller that already holds index.access() (shared or alone).
VORIN_EXPORT void searchBatchHeld(const NNIndex& index, const float* queries, int count, int nn,
                                  int checks, int* indices, float* distances = nullptr,
                                  int threads = 0);

}  // namespace vorin
