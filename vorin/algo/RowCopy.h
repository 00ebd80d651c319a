// An index's own copy of the rows it searches, laid out for its search: rows in the order the
// index visits them (a k-means tree's leaves one contiguous run each), every row starting on a
// cache line, and held as bytes when every value is a whole number 0..255, a quarter of the
// floats' memory. A search through the caller's row table waits on two dependent misses per row
// (the table, then the row); through the copy the rows of one leaf are one run the processor can
// fetch ahead.
//
// Distances are those the caller's matrix gives, bit for bit: distance() returns exactly
// static_cast<float>(squaredDist(query, row, cols)) on the row as the caller holds it. When the
// query is whole 0..255 too the sum is an exact integer whatever the kernel adds first, so exact
// integer kernels serve; other queries get the very kernel the caller's rows would.
//
// Read-only once made: any number of searches may share one copy, each with its own RowQuery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorin/dataset/Dataset.h"
#include "vorin/util/CacheLine.h"
#include "vorin/util/Params.h"

namespace vorin {

// One search's query, prepared for the distances to a RowCopy. Made once per search scratch and
// reused: once its buffers are sized, preparing another query allocates nothing.
struct RowQuery {
    const float* values = nullptr;
    bool whole = false;          // every value a whole number 0..255
    bool tileKernel = false;     // whole, over bytes, on the processor's integer row kernel
    std::vector<uint8_t> bytes;  // the query as bytes, when whole
    std::vector<float> widened;  // one byte row as floats, for other queries over bytes of floats
};

template <class T>
class RowCopy {
  public:
    // Bytes of a cache line: every row starts on one.
    static constexpr size_t kLine = kCacheLine;

    RowCopy() = default;

    // Copies every row of data, position i holding row order[i]; an empty order keeps the ids'
    // order (position == id). A non-empty order must name each row of data exactly once.
    explicit RowCopy(const Dataset<T>& data, std::span<const int> order = {});

    RowCopy(RowCopy&&) noexcept = default;
    RowCopy& operator=(RowCopy&&) noexcept = default;
    RowCopy(const RowCopy&) = delete;
    RowCopy& operator=(const RowCopy&) = delete;

    bool empty() const { return rowCount == 0; }
    size_t rows() const { return rowCount; }
    size_t cols() const { return colCount; }
    // Whether the rows are held as bytes (every value of the data is a whole number 0..255).
    bool bytes() const { return asBytes; }
    // Bytes between the starts of consecutive rows: a row rounded up to whole cache lines.
    size_t stride() const { return rowStride; }
    // Memory the copy holds: its rows and, for an order other than the ids', both id maps.
    size_t byteCount() const;

    // Whether position and id coincide.
    bool idOrder() const { return ids.empty(); }
    int idAt(size_t position) const {
        return ids.empty() ? static_cast<int>(position) : ids[position];
    }
    size_t positionOf(int id) const {
        return positions.empty() ? static_cast<size_t>(id) : static_cast<size_t>(positions[id]);
    }

    // The row at a position, as the copy holds it: bytes() tells which of the two is valid.
    const uint8_t* byteRow(size_t position) const { return storage.get() + position * rowStride; }
    const float* floatRow(size_t position) const {
        return reinterpret_cast<const float*>(storage.get() + position * rowStride);
    }

    // Sizes q's buffers for this copy, so that prepare() never allocates afterwards.
    void reserve(RowQuery& q) const;
    // Readies q for query (cols() floats, which must outlive the distances taken with q).
    void prepare(RowQuery& q, const float* query) const;

    // static_cast<float>(squaredDist(query, row, cols())) for the row at position, as the caller's
    // matrix holds it.
    float distance(RowQuery& q, size_t position) const;
    float distanceToId(RowQuery& q, int id) const { return distance(q, positionOf(id)); }
    // out[i] = distance(q, first + i) for i < count, the rows ahead fetched while one is measured.
    void distances(RowQuery& q, size_t first, size_t count, float* out) const;
    // out[i] = distance(q, positions[i]) for i < count.
    void distances(RowQuery& q, std::span<const uint32_t> positionList, float* out) const;

    // Asks for the cache lines of one row, or of a run of consecutive rows, ahead of their use.
    void prefetch(size_t position) const { vorin::prefetch(byteRow(position), rowBytes); }
    void prefetch(size_t first, size_t count) const {
        vorin::prefetch(byteRow(first), count == 0 ? 0 : (count - 1) * rowStride + rowBytes);
    }

  private:
    size_t rowCount = 0;
    size_t colCount = 0;
    size_t rowBytes = 0;   // bytes of one row's values
    size_t rowStride = 0;  // rowBytes rounded up to a multiple of kLine
    bool asBytes = false;
    AlignedBuffer<uint8_t> storage;
    std::vector<int> ids;        // position -> id; empty in id order
    std::vector<int> positions;  // id -> position; empty in id order
};

// The "copy-rows" setting of an index that can keep a RowCopy: true for 1 (also when the setting
// is absent), false for 0; any other value is refused.
bool copyRowsSetting(const Params& params);

extern template class RowCopy<float>;
extern template class RowCopy<uint8_t>;

}  // namespace vorin
