// An index addressed by the caller's 64-bit ids rather than by row numbers: ids given at build
// and add time, searches answering ids. The ids live in the index's RowIds table, beside its kind
// (which knows rows only); every call here holds the index's access lock (NNIndex::access()), so
// searches, adds and removals of one index may overlap from any threads. An index never given
// ids answers with its row numbers, exactly as searchBatch does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorin/algo/NNIndex.h"
#include "vorin_export.h"

namespace vorin {

// Gives the rows of a built index their ids, one per row in row order (ids.size() ==
// index.size()). Ids are non-negative and distinct; anything else is refused with a message that
// names the id and its place, and the index keeps the ids it had.
VORIN_EXPORT void setIds(NNIndex& index, std::span<const int64_t> ids);

// Inserts rows points (veclen() values each) with the given ids, one per point, checked as setIds
// checks them and against the ids the index holds; with no ids they take the ids after the
// largest the index ever held (the row numbers after the existing rows while the ids are the row
// numbers). A refused call changes nothing. An add the kind stops part-way (a cancelled
// progress) keeps the points inserted until then, each with its id, and raises what stopped it.
VORIN_EXPORT void addPoints(NNIndex& index, const float* points, int rows,
                            std::span<const int64_t> ids = {});

// searchBatch answering ids: nn ids per query, nearest first, -1 past the neighbours found;
// distances (when not null) the squared distances, infinity past the neighbours found.
VORIN_EXPORT void searchIds(const NNIndex& index, const float* queries, int count, int nn,
                            int checks, int64_t* ids, float* distances = nullptr, int threads = 0);

// The id of row, or -1 for a removed row or one beyond the index.
VORIN_EXPORT int64_t idOfRow(const NNIndex& index, int64_t row);
// The row holding id, or -1.
VORIN_EXPORT int64_t rowOfId(const NNIndex& index, int64_t id);
// Every row's id in row order (-1 for a removed row).
VORIN_EXPORT std::vector<int64_t> idsOfRows(const NNIndex& index);

}  // namespace vorin
