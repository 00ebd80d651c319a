// Squared Euclidean distances, the innermost loop of every index. Computed in double precision
// with AVX2/FMA at the machine level that has them (vorin/util/SimdLevel.h) and a portable loop
// otherwise; between integer-valued vectors both give the exact sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorin_export.h"

namespace vorin {

// Sum over i < n of (a[i] - b[i])^2. b must hold at least n elements.
VORIN_EXPORT double squaredDist(const float* a, const float* b, size_t n);
VORIN_EXPORT double squaredDist(const float* a, const double* b, size_t n);
VORIN_EXPORT double squaredDist(const float* a, const uint8_t* b, size_t n);
VORIN_EXPORT double squaredDist(const uint8_t* a, const float* b, size_t n);
VORIN_EXPORT double squaredDist(const uint8_t* a, const uint8_t* b, size_t n);
VORIN_EXPORT double squaredDist(const uint8_t* a, const double* b, size_t n);
VORIN_EXPORT double squaredDist(const double* a, const double* b, size_t n);

// Squared distances from a to each of m rows of n values stored one after another in b, into
// out[0 .. m). Each equals squaredDist(a, b + i * n, n) bit for bit; a is read once for all rows.
VORIN_EXPORT void squaredDists(const float* a, const double* b, size_t m, size_t n, double* out);
VORIN_EXPORT void squaredDists(const uint8_t* a, const double* b, size_t m, size_t n, double* out);
VORIN_EXPORT void squaredDists(const float* a, const float* b, size_t m, size_t n, double* out);

// Squared norm: the squared distance to the origin.
VORIN_EXPORT double squaredDist(const float* a, size_t n);
VORIN_EXPORT double squaredDist(const uint8_t* a, size_t n);

// The length is a's.
template <class A, class B>
double squaredDist(std::span<A> a, const B* b) {
    return squaredDist(static_cast<const A*>(a.data()), b, a.size());
}

template <class A>
double squaredDist(std::span<A> a) {
    return squaredDist(static_cast<const A*>(a.data()), a.size());
}

namespace detail {

// Whether this processor can run the AVX2/FMA kernels.
VORIN_EXPORT bool fastDistanceAvailable();

// Raises the machine level to the processor's own (fast) or lowers it to the portable kernels,
// so that tests and benchmarks can compare both; every kernel table follows the level (see
// vorin/util/SimdLevel.h). Returns whether the fast distance kernels are now in use.
VORIN_EXPORT bool setDistanceKernel(bool fast);

// Whether the fast kernels are in use.
VORIN_EXPORT bool fastDistanceKernel();

}  // namespace detail

}  // namespace vorin
