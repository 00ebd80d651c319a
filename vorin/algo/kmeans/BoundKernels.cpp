/*
 * Builds a bit mask of the clusters, at most 64 per call, that neither bound can rule out. The
 * public entry picks an implementation from table by the machine level in use. The AVX2 version
 * tests four clusters at a time and hands the remainder to the same scalar loop that makes up the
 * portable version, so both give the same mask.
 */
#include "vorin/algo/kmeans/BoundKernels.h"

#include "vorin/util/SimdLevel.h"

#ifdef VORIN_SIMD_X86
#include <immintrin.h>
#endif

namespace vorin::kmeans {

namespace {

using Survivors = uint64_t (*)(const double*, const double*, const double*, double, double, size_t);

// The comparisons are written so that a NaN on either side rules nothing out, as the vector
// kernels' ordered comparisons do.
inline uint64_t survivorBits(const double* lower, const double* total, const double* gap, double u,
                             double limit, size_t j, size_t count) {
    uint64_t out = 0;
    for (; j < count; ++j)
        out |= static_cast<uint64_t>(!(lower[j] - total[j] > limit) && !(gap[j] - u > limit)) << j;
    return out;
}

uint64_t portableSurvivors(const double* lower, const double* total, const double* gap, double u,
                           double limit, size_t count) {
    return survivorBits(lower, total, gap, u, limit, 0, count);
}

#ifdef VORIN_SIMD_X86

VORIN_TARGET_AVX2 uint64_t avx2Survivors(const double* lower, const double* total,
                                         const double* gap, double u, double limit, size_t count) {
    uint64_t out = 0;
    size_t j = 0;
    const __m256d lim = _mm256_set1_pd(limit), near = _mm256_set1_pd(u);
    for (; j + 4 <= count; j += 4) {
        const __m256d bound = _mm256_sub_pd(_mm256_loadu_pd(lower + j), _mm256_loadu_pd(total + j));
        const __m256d apart = _mm256_sub_pd(_mm256_loadu_pd(gap + j), near);
        const __m256d ruled = _mm256_or_pd(_mm256_cmp_pd(bound, lim, _CMP_GT_OQ),
                                           _mm256_cmp_pd(apart, lim, _CMP_GT_OQ));
        // A set lane means ruled out, hence the inversion; & 15 drops the high bits it sets. With
        // lanes 0 and 2 ruled out at j = 4, movemask gives 5, the inverse is 10, and bits 5 and 7
        // end up set.
        out |= static_cast<uint64_t>(~_mm256_movemask_pd(ruled) & 15) << j;
    }
    // With count 10 the vector loop stops at j = 8, and entries 8 and 9 are tested one by one, so
    // nothing past count is read.
    return out | survivorBits(lower, total, gap, u, limit, j, count);
}

constexpr auto table = simdTable<Survivors>({
    {SimdLevel::portable, &portableSurvivors},
    {SimdLevel::avx2, &avx2Survivors},
});

#else

constexpr auto table = simdTable<Survivors>({{SimdLevel::portable, &portableSurvivors}});

#endif

}  // namespace

uint64_t survivors(const double* lower, const double* total, const double* gap, double u,
                   double limit, size_t count) {
    return table[simdIndex(simdLevel())](lower, total, gap, u, limit, count);
}

}  // namespace vorin::kmeans
