// Exact squared distances between a block of queries and a tile of dataset rows, for data whose
// values are all whole numbers 0..255 (SIFT descriptors, image bytes, whether stored as floats or
// bytes). The sums are exact integers, so they equal the double-precision sums of the distance
// kernels bit for bit, whatever the order of the additions; rounded to float they give exactly
// the distances a result set computes itself.
//
// A tile holds kTileRows rows, transposed in groups of four values: bytes [64 g, 64 g + 64) are
// values 4g .. 4g+3 of each of the 16 rows, so that one multiply-add instruction advances the
// sums of all 16 rows against one query by four values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorin::bytescan {

constexpr size_t kTileRows = 16;

// Whether the tile kernel runs at the machine level in use (AVX-512 with VNNI; see
// vorin/util/SimdLevel.h), for vectors of cols values. Long vectors are refused: their sums would
// not fit the kernel's 32-bit integers.
bool available(size_t cols);

// Four-value groups per vector of cols values; vectors are padded with zeros up to 4 * groups.
inline size_t groups(size_t cols) {
    return (cols + 3) / 4;
}

// The one test of whether values are whole numbers 0..255, which decides where the exact integer
// kernels serve: for one value, for n values, and for every row of a dataset.
inline bool isWholeByte(float v) {
    return v >= 0.0f && v <= 255.0f && v == static_cast<float>(static_cast<int32_t>(v));
}

inline bool wholeBytes(const float* values, size_t n) {
    bool whole = true;
    // Without a branch per value, so that the check vectorizes.
    for (size_t i = 0; i < n; ++i) whole &= isWholeByte(values[i]);
    return whole;
}

inline bool wholeBytes(const uint8_t*, size_t) {
    return true;
}

template <class T>
bool wholeRows(std::span<const std::span<T>> rows) {
    for (const std::span<T>& row : rows)
        if (!wholeBytes(row.data(), row.size())) return false;
    return true;
}

// Packs rows[0 .. rows.size()) (at most kTileRows, values whole 0..255) into tile
// (64 * groups(cols) bytes, 64-byte aligned), zero past the last row; terms[r] receives the row's
// part of the distance, |row|^2 - 256 * sum(row).
template <class T>
void packRows(std::span<const std::span<T>> rows, size_t cols, uint8_t* tile, int32_t* terms);

// Packs one query (cols values, whole 0..255) as the kernel reads it: 4 * groups(cols) signed
// bytes value - 128, zero padded. Returns |query|^2.
template <class T>
int32_t packQuery(const T* query, size_t cols, int8_t* out);

// dists[q * kTileRows + r] = squared distance between query q (packed at queries + q * stride,
// stride = 4 * groups) and row r of the tile, for q < count; bit r of below[q] is set when that
// distance is less than bounds[q].
void tileDistances(const uint8_t* tile, const int32_t* rowTerms, const int8_t* queries,
                   const int32_t* queryNorms, size_t count, size_t groups, const float* bounds,
                   float* dists, uint32_t* below);

// tileDistances' sums themselves: sums[q * kTileRows + r] is the exact squared distance between
// query q and row r of the tile, for callers that need it beyond single precision.
void tileSums(const uint8_t* tile, const int32_t* rowTerms, const int8_t* queries,
              const int32_t* queryNorms, size_t count, size_t groups, int32_t* sums);

// The squared distance between a query and one row, both of whole values 0..255, for a single
// query scanning the rows: single-precision lanes hold such sums exactly below 2^24, and the lanes
// are added as integers. Needs available(cols) and cols <= kMaxRowCols.
constexpr size_t kMaxRowCols = 4096;
float rowDistance(const float* query, const float* row, size_t cols);
float rowDistance(const float* query, const uint8_t* row, size_t cols);

// out[i] = rowDistance(query, rows[i], cols) for every row, in one call.
template <class T>
void rowDistances(const float* query, std::span<const std::span<T>> rows, size_t cols, float* out);

}  // namespace vorin::bytescan
