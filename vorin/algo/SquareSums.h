// The AVX-512 step of the exact byte sums, shared by the rank kernels (rank_dist.cpp) and the
// graph's estimates on whole codes (graph/Codes.cpp): the squares of 32 differences of 16 bits,
// summed in pairs into 16 lanes of 32 bits, in VNNI's one instruction where the machine has it.
#pragma once

#include "vorin/util/SimdLevel.h"

#ifdef VORIN_SIMD_X86
#include <immintrin.h>

namespace vorin {
namespace simd {

template <bool VNNI>
inline __attribute__((always_inline)) __m512i squareAdd(__m512i s, __m512i d);

template <>
VORIN_TARGET_AVX512 inline __attribute__((always_inline)) __m512i squareAdd<false>(__m512i s,
                                                                                   __m512i d) {
    return _mm512_add_epi32(s, _mm512_madd_epi16(d, d));
}

template <>
VORIN_TARGET_VNNI inline __attribute__((always_inline)) __m512i squareAdd<true>(__m512i s,
                                                                                __m512i d) {
    return _mm512_dpwssd_epi32(s, d, d);
}

}  // namespace simd
}  // namespace vorin

#endif
