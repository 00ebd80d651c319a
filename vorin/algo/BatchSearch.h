// The search of many queries at once, spread over threads: what the C interface runs for every
// search call, and the way for C++ callers to search a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorin/algo/NNIndex.h"
#include "vorin/algo/RowFilter.h"
#include "vorin_export.h"

namespace vorin {

// Searches the count queries (rows of index.veclen() floats, one after another) with the budget
// checks (-1: exact) and writes nn row numbers per query into indices, nearest first, with -1
// past the neighbours found; distances, when not null, receives the matching squared distances
// (infinity past the neighbours found). The queries are split into blocks over `threads` threads
// (0: every core; never more than one per 8 queries); the answers are the same, byte for byte,
// whatever the number of threads. Errors of any search are raised here once every thread has
// stopped.
// filter, when not null, restricts every query to the rows it allows (see RowFilter.h).
// The search holds the index's access lock shared (NNIndex::access()), so adds and removals
// through vorin/algo/IdIndex.h wait for it and it for them; searchRadiusBatch likewise.
VORIN_EXPORT void searchBatch(const NNIndex& index, const float* queries, int count, int nn,
                              int checks, int* indices, float* distances = nullptr, int threads = 0,
                              const RowFilter* filter = nullptr);

// What a radius search of a batch found: query i's rows are rows[offsets[i] .. offsets[i + 1]),
// nearest first, with their squared distances in dists, and truncated[i] is 1 when more rows
// lay within the radius than the cap let in (the rows are then the cap nearest found).
struct RadiusAnswers {
    std::vector<size_t> offsets;  // count + 1 entries
    std::vector<int> rows;
    std::vector<float> dists;
    std::vector<uint8_t> truncated;  // count entries, 0 or 1
};

// Every row within squared distance radius (at most) of each of the count queries, at most cap
// per query (ResultSet::withinRadius), with the budget checks (-1: exact), split over threads as
// searchBatch is. filter as there. A negative or NaN radius, or a cap below 1, is refused.
VORIN_EXPORT RadiusAnswers searchRadiusBatch(const NNIndex& index, const float* queries, int count,
                                             float radius, int cap, int checks, int threads = 0,
                                             const RowFilter* filter = nullptr);

// The same two for a caller that already holds index.access() (shared or alone).
VORIN_EXPORT void searchBatchHeld(const NNIndex& index, const float* queries, int count, int nn,
                                  int checks, int* indices, float* distances = nullptr,
                                  int threads = 0, const RowFilter* filter = nullptr);
VORIN_EXPORT RadiusAnswers searchRadiusBatchHeld(const NNIndex& index, const float* queries,
                                                 int count, float radius, int cap, int checks,
                                                 int threads = 0,
                                                 const RowFilter* filter = nullptr);

}  // namespace vorin
