/*
 * Puts the caller's 64-bit ids in front of an index that knows only row numbers. Entry points that
 * change the index hold its access lock exclusively and those that read hold it shared; the
 * unnamed-namespace helpers take no lock and rely on their caller's. A search turns the IdFilter
 * into a row filter, runs on rows, then maps the rows found back to ids before the lock goes.
 * Adds, removals and compaction bring the id table level with the index first, then change the
 * index, then the table.
 */
#include "vorin/algo/IdIndex.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorin/algo/BatchSearch.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Rows a kind gained without this layer (a C++ caller's direct addPoints) take default ids, so
// that the table covers every row before it changes. Called with the access lock held alone.
void follow(NNIndex& index) {
    // With 5 ids in the table and 8 rows in the index, three default ids are placed at rows 5, 6
    // and 7; each place at rows() must lengthen the table by one for the next to land right.
    RowIds& ids = index.rowIds();
    const size_t rows = static_cast<size_t>(std::max(index.size(), 0));
    if (ids.identity()) {
        ids.reset(rows);
        return;
    }
    // A table longer than the index cannot be matched to its rows, and the unsigned subtraction
    // below would wrap.
    if (ids.rows() > rows)
        throw VORINException("The index's ids cover " + std::to_string(ids.rows()) +
                             " rows, its kind holds " + std::to_string(rows));
    const std::vector<int64_t> extra = ids.defaults(rows - ids.rows());
    for (int64_t id : extra) ids.place(ids.rows(), id);
}

// The row holding id, with the access lock held.
int64_t rowOfHeld(const NNIndex& index, int64_t id) {
    const RowIds& table = index.rowIds();
    // Without a stored table the id is the row itself, so the range check has to happen here.
    if (table.identity()) return id >= 0 && id < index.size() ? id : RowIds::NONE;
    return table.rowOf(id);
}

int64_t idOfHeld(const NNIndex& index, int row) {
    const RowIds& table = index.rowIds();
    if (table.identity()) return row;
    // Rows added through the kind alone lie past the table until the next changing call runs
    // follow, and have no id until then.
    return static_cast<size_t>(row) < table.rows() ? table.idOf(static_cast<size_t>(row))
                                                   : RowIds::NONE;
}

// The rows a caller's IdFilter allows, made under the access lock and used under it: the parts
// over rows become one bitset, the predicate is asked per row.
class CallerRows final : public RowFilter {
  public:
    // Parts combine by intersection: the first one fills the bitset, later ones only clear bits. A
    // mask allowing rows 0, 1, 2 followed by a bitset allowing 1, 2, 3 leaves 1 and 2.
    CallerRows(const NNIndex& index, const IdFilter& f) : index_(index), allowsId_(f.allowsId) {
        const int rows = std::max(index.size(), 0);
        const auto narrow = [&](auto&& allowed) {
            if (!bits_) {
                bits_.emplace(rows);
                for (int r = 0; r < rows; ++r)
                    if (allowed(r)) bits_->allow(r);
                return;
            }
            for (int r = 0; r < rows; ++r)
                if (!allowed(r)) bits_->refuse(r);
        };
        if (f.rowMask) {
            const std::span<const bool> mask = *f.rowMask;
            // Checked before narrow, which reads one entry for every row of the index.
            if (mask.size() != static_cast<size_t>(rows))
                throw IdError("The filter mask has " + std::to_string(mask.size()) +
                              " entries for an index of " + std::to_string(rows) + " rows");
            narrow([&](int r) { return mask[static_cast<size_t>(r)]; });
        }
        if (f.rowBits != nullptr) {
            if (f.rowBitCount != static_cast<size_t>(rows))
                throw IdError("The row bitset covers " + std::to_string(f.rowBitCount) +
                              " rows, the index has " + std::to_string(rows));
            const uint8_t* b = f.rowBits;
            // Row 10 is bit 2 of byte 1.
            narrow([&](int r) { return ((b[r / 8] >> (r % 8)) & 1) != 0; });
        }
        // A list that is present but empty allows no row, whereas an absent one restricts nothing.
        if (f.allowedIds) {
            RowBitset listed(rows);
            for (const int64_t id : *f.allowedIds) {
                const int64_t row = rowOfHeld(index, id);
                if (row >= 0) listed.allow(static_cast<int>(row));
            }
            if (bits_)
                narrow([&](int r) { return listed.allows(r); });
            else
                bits_.emplace(std::move(listed));
        }
    }

    // The bitset goes first, so the caller's predicate is asked only about rows it leaves, and
    // never about a row without an id.
    bool allows(int row) const override {
        if (bits_ && !bits_->allows(row)) return false;
        if (!allowsId_) return true;
        const int64_t id = idOfHeld(index_, row);
        return id >= 0 && allowsId_(id);
    }
    // The bitset's own fraction holds only when no predicate can refuse further rows.
    double allowedFraction(int rows) const override {
        if (bits_ && !allowsId_) return bits_->allowedFraction(rows);
        return RowFilter::allowedFraction(rows);
    }
    // A reader of the raw words would bypass the predicate, so they are offered only when the
    // bitset is the whole filter.
    const uint64_t* words() const override {
        return bits_ && !allowsId_ ? bits_->words() : nullptr;
    }
    size_t bitRows() const override { return bits_ && !allowsId_ ? bits_->bitRows() : 0; }

  private:
    const NNIndex& index_;
    std::function<bool(int64_t)> allowsId_;
    std::optional<RowBitset> bits_;
};

// The caller's filter as rows, or none.
std::optional<CallerRows> rowsOf(const NNIndex& index, const IdFilter* filter) {
    if (filter == nullptr) return std::nullopt;
    return std::optional<CallerRows>(std::in_place, index, *filter);
}

void requireOnePerRow(std::span<const int64_t> ids, size_t rows, const char* what) {
    if (ids.size() != rows)
        throw IdError("The ids hold " + std::to_string(ids.size()) + " entries for " +
                             std::to_string(rows) + " " + what);
}

}  // namespace

// The ids are checked against an empty table, not the current one, so ids already in use may be
// given again, for instance in another order.
void setIds(NNIndex& index, std::span<const int64_t> ids) {
    const auto alone = index.access().exclusive();
    const size_t rows = static_cast<size_t>(std::max(index.size(), 0));
    requireOnePerRow(ids, rows, "rows");
    RowIds().checkNew(ids);
    index.rowIds().setTable(std::vector<int64_t>(ids.begin(), ids.end()));
}

void addPoints(NNIndex& index, const float* points, int rows, std::span<const int64_t> ids) {
    const auto alone = index.access().exclusive();
    // Must precede defaults and checkNew, which have to see an id for every existing row.
    follow(index);
    RowIds& table = index.rowIds();
    if (rows < 1)
        throw IdError("The number of rows must be at least 1, got " + std::to_string(rows));
    std::vector<int64_t> given;
    if (ids.empty()) {
        given = table.defaults(static_cast<size_t>(rows));
    } else {
        requireOnePerRow(ids, static_cast<size_t>(rows), "points");
        table.checkNew(ids);
        given.assign(ids.begin(), ids.end());
    }
    const size_t before = table.rows();
    std::vector<int> at;
    try {
        // The rows the points got: after the existing ones, or removed rows a kind reuses.
        at = index.addPointsAt(points, rows);
    } catch (...) {
        // A stopped add keeps a prefix of the points, numbered after the existing rows.
        const size_t after = static_cast<size_t>(std::max(index.size(), 0));
        // If 4 points are added to 10 rows and the index stops at 12, rows 10 and 11 take the
        // first two given ids and the other two stay unused.
        for (size_t r = before; r < after && r - before < given.size(); ++r)
            table.place(r, given[r - before]);
        throw;
    }
    // Point i may sit in a reused row, so its id goes to at[i] rather than to the end of the
    // table.
    for (size_t i = 0; i < at.size() && i < given.size(); ++i)
        table.place(static_cast<size_t>(at[i]), given[i]);
}

void searchIds(const NNIndex& index, const float* queries, int count, int nn, int checks,
               int64_t* ids, float* distances, int threads, const IdFilter* filter) {
    if (count <= 0) return;
    const auto shared = index.access().shared();
    const std::optional<CallerRows> allowed = rowsOf(index, filter);
    const size_t total = static_cast<size_t>(count) * static_cast<size_t>(nn);
    std::vector<int> rows(total);
    // Runs under the shared lock taken above, which is kept until the rows are mapped, so no
    // compaction can renumber them in between.
    searchBatchHeld(index, queries, count, nn, checks, rows.data(), distances, threads,
                    allowed ? &*allowed : nullptr);
    for (size_t i = 0; i < total; ++i) ids[i] = rows[i] < 0 ? RowIds::NONE : idOfHeld(index, rows[i]);
}

IdRadiusAnswers radiusSearchIds(const NNIndex& index, const float* queries, int count,
                                float radius, int cap, int checks, int threads,
                                const IdFilter* filter) {
    const auto shared = index.access().shared();
    const std::optional<CallerRows> allowed = rowsOf(index, filter);
    RadiusAnswers found = searchRadiusBatchHeld(index, queries, count, radius, cap, checks,
                                                threads, allowed ? &*allowed : nullptr);
    // Offsets, distances and flags go by position, so they move over unchanged and only the rows
    // need translating.
    IdRadiusAnswers out;
    out.offsets = std::move(found.offsets);
    out.dists = std::move(found.dists);
    out.truncated = std::move(found.truncated);
    out.ids.resize(found.rows.size());
    for (size_t i = 0; i < found.rows.size(); ++i) out.ids[i] = idOfHeld(index, found.rows[i]);
    return out;
}

void removeIds(NNIndex& index, std::span<const int64_t> ids) {
    const auto alone = index.access().exclusive();
    follow(index);
    // Every id is resolved before anything is removed, so an unknown one stops the call with all
    // rows in place.
    std::vector<int> rows(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const int64_t row = rowOfHeld(index, ids[i]);
        if (row == RowIds::NONE)
            throw IdError("The index has no row with id " + std::to_string(ids[i]) +
                          " (at position " + std::to_string(i) + ")");
        rows[i] = static_cast<int>(row);
    }
    // Sorting by row puts duplicates side by side while keeping their positions: ids 7, 3, 7 at
    // rows 4, 1, 4 sort to (1,1), (4,0), (4,2), and positions 0 and 2 are reported.
    std::vector<std::pair<int, size_t>> sorted(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) sorted[i] = {rows[i], i};
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].first == sorted[i - 1].first)
            throw IdError("The id " + std::to_string(ids[sorted[i].second]) +
                          " is given twice, at position " + std::to_string(sorted[i - 1].second) +
                          " and position " + std::to_string(sorted[i].second));
    // The ids are dropped only after the kind has removed the rows; if it throws, the table still
    // holds them.
    index.removeRows(rows);
    RowIds& table = index.rowIds();
    for (const int64_t id : ids) table.drop(id);
}

void compactIds(NNIndex& index) {
    const auto alone = index.access().exclusive();
    follow(index);
    // Entry r is the new number of old row r, negative if it was removed: dropping row 1 of 4
    // gives 0, -1, 1, 2.
    const std::vector<int> moved = index.compact();
    RowIds& table = index.rowIds();
    std::vector<int64_t> oldToNew(moved.begin(), moved.end());
    // Rows removed through the kind alone still hold their ids here: they go with their rows.
    for (size_t r = 0; r < oldToNew.size() && r < table.rows(); ++r)
        if (oldToNew[r] < 0 && table.idOf(r) != RowIds::NONE) table.drop(table.idOf(r));
    // The size is read after compaction, so it counts the remaining rows only.
    table.remap(oldToNew, static_cast<size_t>(std::max(index.size(), 0)));
}

int64_t idOfRow(const NNIndex& index, int64_t row) {
    const auto shared = index.access().shared();
    const RowIds& table = index.rowIds();
    // Comes before the identity case, which would otherwise echo back a row the index does not
    // have.
    if (row < 0 || row >= index.size()) return RowIds::NONE;
    if (table.identity()) return row;
    return static_cast<size_t>(row) < table.rows() ? table.idOf(static_cast<size_t>(row))
                                                    : RowIds::NONE;
}

int64_t rowOfId(const NNIndex& index, int64_t id) {
    const auto shared = index.access().shared();
    const RowIds& table = index.rowIds();
    if (table.identity()) return id >= 0 && id < index.size() ? id : RowIds::NONE;
    return table.rowOf(id);
}

std::vector<int64_t> idsOfRows(const NNIndex& index) {
    const auto shared = index.access().shared();
    const size_t rows = static_cast<size_t>(std::max(index.size(), 0));
    const RowIds& table = index.rowIds();
    // Prefilled with NONE, which rows past the end of the table keep.
    std::vector<int64_t> out(rows, RowIds::NONE);
    for (size_t r = 0; r < rows; ++r)
        if (table.identity() || r < table.rows()) out[r] = table.idOf(r);
    return out;
}

}  // namespace vorin
