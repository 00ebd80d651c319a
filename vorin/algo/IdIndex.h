// An index addressed by the caller's 64-bit ids rather than by row numbers: ids given at build
// and add time, searches answering ids. The ids live in the index's RowIds table, beside its kind
// (which knows rows only); every call here holds the index's access lock (NNIndex::access()), so
// searches, adds and removals of one index may overlap from any threads. An index never given
// ids answers with its row numbers, exactly as searchBatch does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <functional>

#include "vorin/algo/NNIndex.h"
#include "vorin/algo/RowFilter.h"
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

// What a search by ids may return: the rows every part given allows (no part: every row).
struct IdFilter {
    // Asked for the id of each row a search weighs, from the searching threads (any number at
    // once); it must answer the same for an id throughout a search.
    std::function<bool(int64_t id)> allowsId;
    // Ids allowed; ids the index does not hold are ignored.
    std::optional<std::span<const int64_t>> allowedIds;
    // One flag per row of the index (index.size() of them): true allows the row.
    std::optional<std::span<const bool>> rowMask;
    // A bitset over the rows, bit r % 8 of byte r / 8 allowing row r, of rowBitCount rows
    // (which must be index.size()).
    const uint8_t* rowBits = nullptr;
    size_t rowBitCount = 0;
};

// searchBatch answering ids: nn ids per query, nearest first, -1 past the neighbours found;
// distances (when not null) the squared distances, infinity past the neighbours found. With a
// filter, the nn nearest of the rows it allows (an exact search: exactly those); a mask or a
// bitset of another length than the index's rows is refused ("The filter mask has 5 entries for
// an index of 6 rows").
VORIN_EXPORT void searchIds(const NNIndex& index, const float* queries, int count, int nn,
                            int checks, int64_t* ids, float* distances = nullptr, int threads = 0,
                            const IdFilter* filter = nullptr);

// The rows within squared distance radius of each query, by id: query i's answers are
// [offsets[i], offsets[i + 1]) of ids and dists, nearest first, at most cap of them; truncated[i]
// is 1 when more rows lay within the radius than cap (the cap nearest found are kept). Exact for
// the linear scan and checks = -1, within the budget otherwise. The radius is in the index's
// metric: a cap below 1, a NaN radius and (except under ip, whose distances go below 0) a negative
// one are refused (ResultSet::withinRadius).
struct IdRadiusAnswers {
    std::vector<size_t> offsets;
    std::vector<int64_t> ids;
    std::vector<float> dists;
    std::vector<uint8_t> truncated;
};
VORIN_EXPORT IdRadiusAnswers radiusSearchIds(const NNIndex& index, const float* queries, int count,
                                             float radius, int cap, int checks, int threads = 0,
                                             const IdFilter* filter = nullptr);

// Removes the rows holding ids: they are never returned again, and searches still find k rows
// while k live rows exist. All or nothing: an id the index does not hold or one given twice is
// refused (IdError naming it and its place) and nothing is removed. A removed row's id may be
// given to a new point (an update: remove, then add under the same id).
VORIN_EXPORT void removeIds(NNIndex& index, std::span<const int64_t> ids);

// Drops the removed rows and their memory (a graph; other kinds refuse with the kind's message).
// The remaining rows are renumbered in order; their ids stay.
VORIN_EXPORT void compactIds(NNIndex& index);

// The id of row, or -1 for a removed row or one beyond the index.
VORIN_EXPORT int64_t idOfRow(const NNIndex& index, int64_t row);
// The row holding id, or -1.
VORIN_EXPORT int64_t rowOfId(const NNIndex& index, int64_t id);
// Every row's id in row order (-1 for a removed row).
VORIN_EXPORT std::vector<int64_t> idsOfRows(const NNIndex& index);

}  // namespace vorin
