// Small vector utilities shared by the indexes: element-wise sums and converting copies of rows
// and matrices between the element types.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "vorin/util/Format.h"
#include "vorin/util/defines.h"

namespace vorin {

// The smaller of two ints (b when b < a, else a).
inline int MIN(int a, int b) {
    return b < a ? b : a;
}

namespace utils_detail {

inline void requireLength(size_t have, size_t need, const char* who) {
    if (have < need) {
        throw VORINException(std::string(who) + ": " + std::to_string(have) + " elements where " +
                             std::to_string(need) + " are needed");
    }
}

// Rounds half away from zero; values that leave 0..255 (NaN included) cannot become a byte.
inline uint8_t toByte(float v) {
    const float r = std::round(v);
    if (!(r >= 0.0f && r <= 255.0f)) {
        throw ConversionException::make(formatFloat(v, 2, 10), "float", "ubyte");
    }
    return static_cast<uint8_t>(r);
}

template <class D, class S>
void copyRow(std::span<D> dst, std::span<const S> src, const char* who) {
    requireLength(dst.size(), src.size(), who);
    for (size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<D>(src[i]);
}

template <class D, class S>
void copyMatrix(std::span<const std::span<D>> dst, std::span<const std::span<S>> src) {
    requireLength(dst.size(), src.size(), "mat_copy");
    for (size_t i = 0; i < src.size(); ++i) {
        copyRow<D, S>(dst[i], std::span<const S>(src[i]), "mat_copy");
    }
}

}  // namespace utils_detail

// a[i] += b[i] for every index of a; b must be at least as long.
inline void add(std::span<float> a, std::span<const float> b) {
    utils_detail::requireLength(b.size(), a.size(), "add");
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
}

inline void add(std::span<float> a, std::span<const uint8_t> b) {
    utils_detail::requireLength(b.size(), a.size(), "add");
    for (size_t i = 0; i < a.size(); ++i) a[i] += static_cast<float>(b[i]);
}

// dst[i] = src[i] for every index of src; dst must be at least as long.
inline void array_copy(std::span<float> dst, std::span<const float> src) {
    utils_detail::copyRow(dst, src, "array_copy");
}

inline void array_copy(std::span<float> dst, std::span<const uint8_t> src) {
    utils_detail::copyRow(dst, src, "array_copy");
}

inline void array_copy(std::span<uint8_t> dst, std::span<const uint8_t> src) {
    utils_detail::copyRow(dst, src, "array_copy");
}

// Rounds half away from zero; ConversionException for a value that is not a byte. Elements before
// the offending one are already written.
inline void array_copy(std::span<uint8_t> dst, std::span<const float> src) {
    utils_detail::requireLength(dst.size(), src.size(), "array_copy");
    for (size_t i = 0; i < src.size(); ++i) dst[i] = utils_detail::toByte(src[i]);
}

// dst[i][j] = src[i][j] for every row i of src and every j of that row.
inline void mat_copy(std::span<const std::span<double>> dst,
                     std::span<const std::span<float>> src) {
    utils_detail::copyMatrix(dst, src);
}

inline void mat_copy(std::span<const std::span<float>> dst,
                     std::span<const std::span<double>> src) {
    utils_detail::copyMatrix(dst, src);
}

inline void mat_copy(std::span<const std::span<double>> dst,
                     std::span<const std::span<uint8_t>> src) {
    utils_detail::copyMatrix(dst, src);
}

}  // namespace vorin
