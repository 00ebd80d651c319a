// Checks of what a caller can get wrong, each raising a VORINException that names the argument:
// shared by the C entry points and the Python module, so both word their errors alike.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vorin/util/defines.h"

namespace vorin {

inline void requireNonNull(const void* pointer, const char* name) {
    if (pointer == nullptr)
        throw VORINException(std::string("The ") + name + " argument must be non-null");
}

// value >= minimum; what names the quantity ("number of rows").
inline void requireAtLeast(int value, int minimum, const char* what) {
    if (value < minimum)
        throw VORINException(std::string("The ") + what + " must be at least " +
                             std::to_string(minimum) + ", got " + std::to_string(value));
}

// a x b elements must be addressable with int arithmetic, as the C interface's counts are.
inline void requireProductFits(int a, int b, const char* what) {
    if (static_cast<int64_t>(a) * b > INT_MAX)
        throw VORINException(std::string("The ") + what + " " + std::to_string(a) + " x " +
                             std::to_string(b) + " is too large (more than " +
                             std::to_string(INT_MAX) + " elements)");
}

// Every value of the rows x cols matrix is finite. A NaN or an infinity would poison the
// k-means centres and make every distance compare false, so indexes would answer arbitrarily.
inline void requireFinite(const float* values, int rows, int cols, const char* name) {
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    for (size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i])) continue;
        const size_t row = i / static_cast<size_t>(cols), col = i % static_cast<size_t>(cols);
        throw VORINException(std::string("The ") + name + " holds " +
                             (std::isnan(values[i]) ? "a NaN" : "an infinite value") + " at row " +
                             std::to_string(row) + ", column " + std::to_string(col));
    }
}

}  // namespace vorin
