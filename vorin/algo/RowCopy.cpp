/*
 * Builds a packed copy of a dataset's rows and measures a query's distances to them. The
 * constructor fixes the row order and decides once, for the whole copy, between bytes and floats.
 * A search then calls prepare for each query, which picks the kernel the query's values permit,
 * and distance follows that choice for every row. The batch forms add only prefetching around
 * distance, so their results are the same.
 */
#include "vorin/algo/RowCopy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/dist.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Rows fetched ahead of the one being measured in a batch: enough to cover a miss behind the
// arithmetic of a few rows, few enough not to evict what the search still needs.
constexpr size_t kAhead = 4;

}  // namespace

template <class T>
RowCopy<T>::RowCopy(const Dataset<T>& data, std::span<const int> order) {
    const int n = data.rows();
    // Without rows the members keep their defaults, so empty() is true and no buffer is made.
    if (n <= 0) return;
    const size_t cols = static_cast<size_t>(std::max(data.cols(), 0));
    if (!order.empty()) {
        if (order.size() != static_cast<size_t>(n))
            throw VORINException("A row copy's order names " + std::to_string(order.size()) +
                                 " rows of a dataset of " + std::to_string(n));
        // The -1 also means "not named yet". With n entries, all in range and none repeated, every
        // row is named exactly once, so both maps are complete.
        positions.assign(static_cast<size_t>(n), -1);
        for (size_t p = 0; p < order.size(); ++p) {
            const int id = order[p];
            if (id < 0 || id >= n)
                throw VORINException("A row copy's order names row " + std::to_string(id) +
                                     " of a dataset of " + std::to_string(n));
            if (positions[static_cast<size_t>(id)] >= 0)
                throw VORINException("A row copy's order names row " + std::to_string(id) +
                                     " twice");
            positions[static_cast<size_t>(id)] = static_cast<int>(p);
        }
        ids.assign(order.begin(), order.end());
    }
    rowCount = static_cast<size_t>(n);
    colCount = cols;
    asBytes = bytescan::wholeRows(std::span<const std::span<T>>(data.vecs));
    rowBytes = cols * (asBytes ? 1 : sizeof(float));
    // With 64-byte lines, 784 bytes of values take 13 lines, a stride of 832. The lower limit
    // keeps a row without columns on a line of its own.
    rowStride = std::max<size_t>(kLine, (rowBytes + kLine - 1) / kLine * kLine);
    const size_t total = rowCount * rowStride;
    storage = makeAlignedBuffer<uint8_t>(total);
    uint8_t* base = storage.get();
    for (size_t p = 0; p < rowCount; ++p) {
        // idAt reads ids, which is why the order is stored before this loop; the row lands at
        // position p whatever its id.
        const T* row = data.vecs[static_cast<size_t>(idAt(p))].data();
        uint8_t* to = base + p * rowStride;
        if (asBytes) {
            for (size_t c = 0; c < cols; ++c) to[c] = static_cast<uint8_t>(row[c]);
        } else {
            std::memcpy(to, row, rowBytes);
        }
        std::memset(to + rowBytes, 0, rowStride - rowBytes);
    }
}

template <class T>
size_t RowCopy<T>::byteCount() const {
    // Counts the padding as well. In id order both maps are empty and add nothing; otherwise they
    // add two ints per row.
    return rowCount * rowStride + (ids.size() + positions.size()) * sizeof(int);
}

template <class T>
void RowCopy<T>::reserve(RowQuery& q) const {
    // A copy held as floats is measured in place and needs neither buffer.
    if (!asBytes) return;
    q.bytes.resize(colCount);
    if constexpr (std::is_same_v<T, float>) q.widened.resize(colCount);
}

template <class T>
void RowCopy<T>::prepare(RowQuery& q, const float* query) const {
    q.values = query;
    // Casting the query to bytes loses nothing only when this holds. Over floats it stays false,
    // and distance never looks at it.
    q.whole = asBytes && bytescan::wholeBytes(query, colCount);
    q.tileKernel = q.whole && bytescan::available(colCount) && colCount <= bytescan::kMaxRowCols;
    // The tile kernel reads the query's floats directly, so the byte form is made only for the
    // other integer path.
    if (q.whole && !q.tileKernel) {
        q.bytes.resize(colCount);
        for (size_t c = 0; c < colCount; ++c) q.bytes[c] = static_cast<uint8_t>(query[c]);
    }
    if constexpr (std::is_same_v<T, float>) {
        if (asBytes && !q.whole) q.widened.resize(colCount);
    }
}

template <class T>
float RowCopy<T>::distance(RowQuery& q, size_t position) const {
    // The order of the tests matters: tileKernel implies whole, so it must be asked first, and
    // q.bytes may be stale or unsized when it is set.
    if (!asBytes) {
        // Only float data keeps floats: whole-valued bytes always fit a byte.
        return static_cast<float>(squaredDist(q.values, floatRow(position), colCount));
    }
    const uint8_t* row = byteRow(position);
    if (q.tileKernel) return bytescan::rowDistance(q.values, row, colCount);
    if (q.whole) return static_cast<float>(squaredDist(q.bytes.data(), row, colCount));
    if constexpr (std::is_same_v<T, uint8_t>) {
        return static_cast<float>(squaredDist(q.values, row, colCount));
    } else {
        // The caller's float rows go through the float kernel, whose rounding a query that is not
        // whole exposes: give it those floats.
        float* widened = q.widened.data();
        // Overwritten on every call, which is why q is not const and two threads must not share
        // one.
        for (size_t c = 0; c < colCount; ++c) widened[c] = row[c];
        return static_cast<float>(squaredDist(q.values, widened, colCount));
    }
}

template <class T>
void RowCopy<T>::distances(RowQuery& q, size_t first, size_t count, float* out) const {
    const size_t ahead = std::min(count, kAhead);
    prefetch(first, ahead);
    for (size_t i = 0; i < count; ++i) {
        // For ten rows, the first four are fetched up front, then measuring row 0 asks for row 4
        // and row 5 asks for row 9; the last four ask for nothing. A run of four or fewer is
        // fetched whole before the loop.
        if (i + ahead < count) prefetch(first + i + ahead);
        out[i] = distance(q, first + i);
    }
}

template <class T>
void RowCopy<T>::distances(RowQuery& q, std::span<const uint32_t> positionList, float* out) const {
    const size_t count = positionList.size();
    const size_t ahead = std::min(count, kAhead);
    // The positions may lie apart, so each row is fetched by itself instead of as one run.
    for (size_t i = 0; i < ahead; ++i) prefetch(positionList[i]);
    for (size_t i = 0; i < count; ++i) {
        if (i + ahead < count) prefetch(positionList[i + ahead]);
        out[i] = distance(q, positionList[i]);
    }
}

bool copyRowsSetting(const Params& params) {
    if (!params.contains("copy-rows")) return true;
    const int copy = params.at("copy-rows").get<int>();
    if (copy != 0 && copy != 1)
        throw VORINException(
            "The setting copy-rows must be 1 (the index keeps its own copy of the rows) or 0 "
            "(it searches the caller's rows), not " +
            std::to_string(copy));
    return copy == 1;
}

// The member templates are defined only in this source file, and the header declares these two
// instantiations extern, so they have to be made here for other sources to link.
template class RowCopy<float>;
template class RowCopy<uint8_t>;

}  // namespace vorin
