#include "vorin/algo/IdIndex.h"

#include <algorithm>
#include <string>
#include <vector>

#include "vorin/algo/BatchSearch.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Rows a kind gained without this layer (a C++ caller's direct addPoints) take default ids, so
// that the table covers every row before it changes. Called with the access lock held alone.
void follow(NNIndex& index) {
    RowIds& ids = index.rowIds();
    const size_t rows = static_cast<size_t>(std::max(index.size(), 0));
    if (ids.identity()) {
        ids.reset(rows);
        return;
    }
    if (ids.rows() > rows)
        throw VORINException("The index's ids cover " + std::to_string(ids.rows()) +
                             " rows, its kind holds " + std::to_string(rows));
    const std::vector<int64_t> extra = ids.defaults(rows - ids.rows());
    for (int64_t id : extra) ids.place(ids.rows(), id);
}

void requireOnePerRow(std::span<const int64_t> ids, size_t rows, const char* what) {
    if (ids.size() != rows)
        throw IdError("The ids hold " + std::to_string(ids.size()) + " entries for " +
                             std::to_string(rows) + " " + what);
}

}  // namespace

void setIds(NNIndex& index, std::span<const int64_t> ids) {
    const auto alone = index.access().exclusive();
    const size_t rows = static_cast<size_t>(std::max(index.size(), 0));
    requireOnePerRow(ids, rows, "rows");
    RowIds().checkNew(ids);
    index.rowIds().setTable(std::vector<int64_t>(ids.begin(), ids.end()));
}

void addPoints(NNIndex& index, const float* points, int rows, std::span<const int64_t> ids) {
    const auto alone = index.access().exclusive();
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
    // The kind numbers its new rows after the existing ones; a stopped add keeps a prefix of them.
    const auto label = [&] {
        const size_t after = static_cast<size_t>(std::max(index.size(), 0));
        for (size_t r = before; r < after && r - before < given.size(); ++r)
            table.place(r, given[r - before]);
    };
    try {
        index.addPoints(points, rows);
    } catch (...) {
        label();
        throw;
    }
    label();
}

void searchIds(const NNIndex& index, const float* queries, int count, int nn, int checks,
               int64_t* ids, float* distances, int threads) {
    if (count <= 0) return;
    const auto shared = index.access().shared();
    const size_t total = static_cast<size_t>(count) * static_cast<size_t>(nn);
    std::vector<int> rows(total);
    searchBatchHeld(index, queries, count, nn, checks, rows.data(), distances, threads);
    const RowIds& table = index.rowIds();
    for (size_t i = 0; i < total; ++i) {
        const int r = rows[i];
        ids[i] = r < 0 ? RowIds::NONE
                       : (static_cast<size_t>(r) < table.rows() || table.identity()
                              ? table.idOf(static_cast<size_t>(r))
                              : RowIds::NONE);
    }
}

int64_t idOfRow(const NNIndex& index, int64_t row) {
    const auto shared = index.access().shared();
    const RowIds& table = index.rowIds();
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
    std::vector<int64_t> out(rows, RowIds::NONE);
    for (size_t r = 0; r < rows; ++r)
        if (table.identity() || r < table.rows()) out[r] = table.idOf(r);
    return out;
}

}  // namespace vorin
