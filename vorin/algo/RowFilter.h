// Which rows a search may return. Kinds see row numbers only (0 .. size() - 1); whatever names
// rows above them (ids) maps to rows before it asks. A filter is a per-search argument, carried
// by the result set (ResultSet::setFilter), never state of the index.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

class VORIN_EXPORT RowFilter {
  public:
    virtual ~RowFilter() = default;

    // Whether a search may return row. Called from searches on any number of threads at once:
    // it must not change what it answers while a search runs.
    virtual bool allows(int row) const = 0;

    // The share of rows 0 .. rows - 1 allowed, 0 to 1, from which a kind chooses how to search
    // (the graph scans the allowed rows when few are). An estimate will do. This one asks 1024
    // rows spread evenly over the range (every row of a smaller one); a filter that knows better
    // says so.
    virtual double allowedFraction(int rows) const {
        if (rows <= 0) return 0.0;
        const int probes = std::min(rows, 1024);
        int allowed = 0;
        for (int i = 0; i < probes; ++i)
            allowed += allows(static_cast<int>(int64_t(i) * rows / probes)) ? 1 : 0;
        return double(allowed) / probes;
    }

    // A filter that is a bitset over rows gives its words, bit r % 64 of word r / 64 allowing
    // row r, for rows below bitRows() (rows at or past it are refused); the others give nullptr
    // and are asked row by row.
    virtual const uint64_t* words() const { return nullptr; }
    virtual size_t bitRows() const { return 0; }
};

// A filter of one bit per row. Built once, then shared read-only by any number of searches.
class VORIN_EXPORT RowBitset final : public RowFilter {
  public:
    // rows rows, all refused (allowAll: all allowed).
    explicit RowBitset(int rows, bool allowAll = false)
        : bits((checkedRows(rows) + 63) / 64, allowAll ? ~uint64_t{0} : 0),
          rowCount(size_t(rows)),
          allowedRows(allowAll ? size_t(rows) : 0) {
        if (allowAll && rowCount % 64 != 0 && !bits.empty())
            bits.back() = (uint64_t{1} << (rowCount % 64)) - 1;
    }

    // The rows whose mask entry is true.
    static RowBitset fromMask(std::span<const bool> mask) {
        RowBitset set(checkedSize(mask.size()));
        for (size_t i = 0; i < mask.size(); ++i)
            if (mask[i]) set.allow(static_cast<int>(i));
        return set;
    }

    // The listed rows (any order, repeats allowed), of rows rows.
    static RowBitset fromRows(int rows, std::span<const int> allowed) {
        RowBitset set(rows);
        for (const int r : allowed) set.allow(r);
        return set;
    }

    void allow(int row) {
        uint64_t& w = bits[checkedBit(row) / 64];
        const uint64_t bit = uint64_t{1} << (row % 64);
        if (!(w & bit)) ++allowedRows;
        w |= bit;
    }
    void refuse(int row) {
        uint64_t& w = bits[checkedBit(row) / 64];
        const uint64_t bit = uint64_t{1} << (row % 64);
        if (w & bit) --allowedRows;
        w &= ~bit;
    }

    bool allows(int row) const override {
        return row >= 0 && size_t(row) < rowCount && ((bits[size_t(row) / 64] >> (row % 64)) & 1);
    }
    double allowedFraction(int rows) const override {
        if (rows <= 0) return 0.0;
        size_t n = allowedRows;
        if (size_t(rows) < rowCount) {
            n = 0;
            for (size_t w = 0; w * 64 < size_t(rows); ++w) {
                uint64_t word = bits[w];
                if ((w + 1) * 64 > size_t(rows)) word &= (uint64_t{1} << (size_t(rows) % 64)) - 1;
                n += size_t(std::popcount(word));
            }
        }
        return double(n) / rows;
    }
    const uint64_t* words() const override { return bits.data(); }
    size_t bitRows() const override { return rowCount; }

    int rows() const { return static_cast<int>(rowCount); }
    int allowedCount() const { return static_cast<int>(allowedRows); }

  private:
    static size_t checkedRows(int rows) {
        if (rows < 0)
            throw VORINException("A row filter needs a number of rows of at least 0, not " +
                                 std::to_string(rows));
        return size_t(rows);
    }
    static int checkedSize(size_t rows) {
        if (rows > size_t(std::numeric_limits<int>::max()))
            throw VORINException("A row filter holds at most " +
                                 std::to_string(std::numeric_limits<int>::max()) + " rows");
        return static_cast<int>(rows);
    }
    size_t checkedBit(int row) const {
        if (row < 0 || size_t(row) >= rowCount)
            throw VORINException("Row " + std::to_string(row) + " is outside a filter of " +
                                 std::to_string(rowCount) + " rows");
        return size_t(row);
    }

    std::vector<uint64_t> bits;
    size_t rowCount;
    size_t allowedRows;
};

// The rows removed from an index (NNIndex::removeRows): one bit per row, set when removed. The
// words are atomic so that searches may read them while a removal marks more; a search sees
// each row either before or after its removal. Row numbers past the marks are not removed.
class VORIN_EXPORT RemovedRows {
  public:
    explicit RemovedRows(size_t rows)
        : wordCount((rows + 63) / 64), bits(new std::atomic<uint64_t>[wordCount]) {
        for (size_t i = 0; i < wordCount; ++i) bits[i].store(0, std::memory_order_relaxed);
    }

    bool has(int row) const {
        const size_t w = size_t(row) / 64;
        return row >= 0 && w < wordCount &&
               ((bits[w].load(std::memory_order_relaxed) >> (row % 64)) & 1);
    }
    uint64_t word(size_t w) const {
        return w < wordCount ? bits[w].load(std::memory_order_relaxed) : 0;
    }
    void mark(int row) { bits[size_t(row) / 64].fetch_or(uint64_t{1} << (row % 64)); }
    size_t words() const { return wordCount; }
    size_t rows() const { return wordCount * 64; }

  private:
    size_t wordCount;
    std::unique_ptr<std::atomic<uint64_t>[]> bits;
};

}  // namespace vorin
