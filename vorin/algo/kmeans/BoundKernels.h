// The vector kernel of the k-means assignment's bounds (see Assignment.cpp): which clusters the
// bounds leave to be measured, a word of them at a time, at the machine level in use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorin::kmeans {

// Bit j set where cluster j of the count given (at most 64) may still be nearer than u: neither
// its bound lower[j] - total[j] nor its distance to the nearest mean so far minus u (gap[j] - u)
// exceeds limit. An undefined bound rules nothing out.
uint64_t survivors(const double* lower, const double* total, const double* gap, double u,
                   double limit, size_t count);

}  // namespace vorin::kmeans
