/*
 * Computes squared Euclidean distances and dot products of two vectors, for float against float,
 * float against byte and byte against byte. Each instruction set gathers its kernels in one
 * RankKernels record, and a compile-time table maps SIMD levels to records, from which rankKernels
 * picks the one for the current level. The byte kernels sum exactly in integers and so agree at
 * every level, while the float kernels add in different orders and may differ in the last bits.
 * The wider byte kernels work in blocks of BYTE_BLOCK values, emptying their 32-bit lanes into a
 * 64-bit total after each block.
 */
#include "vorin/algo/rank_dist.h"

#include <algorithm>

#include "vorin/algo/SquareSums.h"
#include "vorin/util/SimdLevel.h"

#ifdef VORIN_SIMD_X86
#include <immintrin.h>
// GCC 12's AVX-512 reduction intrinsics start from an undefined register, which its own
// uninitialised-use analysis then reports inside the intrinsic headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vorin {

namespace {

// A block of byte differences whose squares summed in 32-bit lanes cannot overflow: each square is
// at most 255^2, so 32768 of them stay below 2^32 even when all land in one reduction.
constexpr size_t BYTE_BLOCK = 32768;

// B is float or uint8_t; bytes are widened to float before the difference.
template <class B>
float portableFloats(const float* a, const B* b, size_t n) {
    // Four separate sums fix an order of additions that maps onto one four-lane vector, so a
    // compiler can vectorise the loop without changing the rounding.
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float d0 = a[i] - float(b[i]), d1 = a[i + 1] - float(b[i + 1]);
        const float d2 = a[i + 2] - float(b[i + 2]), d3 = a[i + 3] - float(b[i + 3]);
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    // The last 0 to 3 values go into the first sum: with n = 10 the loop above covers 0 to 7 and
    // this one adds 8 and 9.
    for (; i < n; ++i) {
        const float d = a[i] - float(b[i]);
        s0 += d * d;
    }
    // The grouping is part of the result, as float addition is not associative; another order may
    // change the last bits.
    return (s0 + s1) + (s2 + s3);
}

// Squares each signed difference and adds it to a 64-bit sum, so no blocks are needed here. For 3
// and 250 the difference is -247 and its square 61009; the largest square is 65025, well within 32
// bits.
uint64_t portableBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t d = int32_t(a[i]) - int32_t(b[i]);
        s += uint32_t(d * d);
    }
    return s;
}

// Keeps the four sums, tail and final grouping of portableFloats, with the product in place of the
// squared difference.
template <class B>
float portableDot(const float* a, const B* b, size_t n) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * float(b[i]);
        s1 += a[i + 1] * float(b[i + 1]);
        s2 += a[i + 2] * float(b[i + 2]);
        s3 += a[i + 3] * float(b[i + 3]);
    }
    for (; i < n; ++i) s0 += a[i] * float(b[i]);
    return (s0 + s1) + (s2 + s3);
}

// A product is at most 255 * 255 = 65025, so it fits 32 bits before it joins the 64-bit sum.
uint64_t portableBytesDot(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += uint32_t(a[i]) * b[i];
    return s;
}

// The initialisers are positional: three squared-distance kernels, the name, then three dot
// products in the same order of types. A distance and a dot product of the same types share one
// signature, so swapping them would compile and give wrong results.
constexpr RankKernels portable{&portableFloats<float>, &portableFloats<uint8_t>, &portableBytes,
                               "portable", &portableDot<float>, &portableDot<uint8_t>,
                               &portableBytesDot};

#ifdef VORIN_SIMD_X86

// Folds the upper half onto the lower three times, 8 lanes to 4 to 2 to 1. Lanes 1 to 8 become 6,
// 8, 10, 12, then 16 and 20, then 36.
VORIN_TARGET_AVX2 inline float sum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// The integer fold: the first shuffle swaps the 64-bit halves, the second swaps neighbouring
// lanes. Additions wrap modulo 2^32, so the result is exact only while the true total stays below
// that, which BYTE_BLOCK ensures for the callers.
VORIN_TARGET_AVX2 inline uint32_t sum8(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// The two load8 overloads let one template body serve float and byte vectors. The load is
// unaligned, so callers may pass any float address.
VORIN_TARGET_AVX2 inline __m256 load8(const float* p) {
    return _mm256_loadu_ps(p);
}

// Reads exactly 8 bytes, so a step of 8 values never touches memory past them. The bytes are
// zero-extended, keeping 200 as 200 instead of -56, and every byte value is exact as a float.
VORIN_TARGET_AVX2 inline __m256 load8(const uint8_t* p) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Sums squared differences in two registers of eight lanes, then takes at most one step of 8 and
// finishes with single values. With n = 29 that is one step of 16, one of 8 and 5 single values.
template <class B>
VORIN_TARGET_AVX2 float avx2Floats(const float* a, const B* b, size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), load8(b + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), load8(b + i + 8));
        // The fused multiply-add rounds once instead of twice, one more reason the last bits can
        // differ from portableFloats. Two registers keep consecutive additions independent, so the
        // second need not wait for the first.
        s0 = _mm256_fmadd_ps(d0, d0, s0);
        s1 = _mm256_fmadd_ps(d1, d1, s1);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), load8(b + i));
        s0 = _mm256_fmadd_ps(d, d, s0);
    }
    float s = sum8(_mm256_add_ps(s0, s1));
    for (; i < n; ++i) {
        const float d = a[i] - float(b[i]);
        s += d * d;
    }
    return s;
}

// 16 differences widened to 16 bits; madd squares them and adds neighbouring pairs into 32 bits.
VORIN_TARGET_AVX2 uint64_t avx2Bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t total = 0;
    size_t i = 0;
    // Each pass handles one block: n = 70000 gives blocks of 32768, 32768 and 4464. BYTE_BLOCK is
    // a multiple of 32, so only the last block can reach the shorter loops below. With n = 0
    // nothing is read and the total is 0.
    while (i < n) {
        const size_t end = std::min(n, i + BYTE_BLOCK);
        // The lanes restart at zero for every block; carrying them over would break the bound that
        // BYTE_BLOCK gives.
        __m256i s0 = _mm256_setzero_si256(), s1 = s0;
        for (; i + 32 <= end; i += 32) {
            const __m256i a0 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
            const __m256i b0 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            const __m256i a1 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)));
            const __m256i b1 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
            // The subtraction needs the widened values: differences run from -255 to 255, which
            // fits a signed 16-bit lane but not a byte.
            const __m256i d0 = _mm256_sub_epi16(a0, b0), d1 = _mm256_sub_epi16(a1, b1);
            // Each 32-bit lane grows by at most 2 * 255^2 = 130050 a step.
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(d0, d0));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(d1, d1));
        }
        for (; i + 16 <= end; i += 16) {
            const __m256i a0 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
            const __m256i b0 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            const __m256i d0 = _mm256_sub_epi16(a0, b0);
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(d0, d0));
        }
        // Lanes and tail share one 32-bit sum, which is enough because together they cover no more
        // than one block.
        uint32_t s = sum8(_mm256_add_epi32(s0, s1));
        for (; i < end; ++i) {
            const int32_t d = int32_t(a[i]) - int32_t(b[i]);
            s += uint32_t(d * d);
        }
        total += s;
    }
    return total;
}

// Follows avx2Floats step for step, with the product of the two loads in place of the squared
// difference.
template <class B>
VORIN_TARGET_AVX2 float avx2Dot(const float* a, const B* b, size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), load8(b + i + 8), s1);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8(b + i), s0);
    float s = sum8(_mm256_add_ps(s0, s1));
    for (; i < n; ++i) s += a[i] * float(b[i]);
    return s;
}

// Bytes widened to 16 bits; madd multiplies them and adds neighbouring pairs into 32 bits, at
// most 2 * 255^2 a step: a block of BYTE_BLOCK values stays below 2^32.
VORIN_TARGET_AVX2 uint64_t avx2BytesDot(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t total = 0;
    size_t i = 0;
    // Blocks work as in avx2Bytes, because a product of two bytes has the same upper limit as a
    // squared difference.
    while (i < n) {
        const size_t end = std::min(n, i + BYTE_BLOCK);
        __m256i s0 = _mm256_setzero_si256(), s1 = s0;
        for (; i + 32 <= end; i += 32) {
            const __m256i a0 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
            const __m256i b0 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            const __m256i a1 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)));
            const __m256i b1 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
            // madd multiplies signed 16-bit values; zero-extended bytes are 0 to 255, never
            // negative there, so the products come out right.
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(a0, b0));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(a1, b1));
        }
        for (; i + 16 <= end; i += 16) {
            const __m256i a0 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
            const __m256i b0 =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(a0, b0));
        }
        uint32_t s = sum8(_mm256_add_epi32(s0, s1));
        // The promoted product is at most 65025, so the tail stays within the block's 32-bit
        // bound.
        for (; i < end; ++i) s += uint32_t(a[i]) * b[i];
        total += s;
    }
    return total;
}

// Same positional order as the portable record. These functions use AVX2 instructions and may run
// only on a processor that has them, which is why they are reached through the level table.
constexpr RankKernels avx2{&avx2Floats<float>, &avx2Floats<uint8_t>, &avx2Bytes, "avx2",
                           &avx2Dot<float>,    &avx2Dot<uint8_t>,    &avx2BytesDot};

// Unmasked and masked overloads of load16 for both element types let avx512Floats and avx512Dot be
// written once.
VORIN_TARGET_AVX512 inline __m512 load16(const float* p) {
    return _mm512_loadu_ps(p);
}

// Takes exactly 16 bytes and zero-extends them to 32 bits before the conversion to float.
VORIN_TARGET_AVX512 inline __m512 load16(const uint8_t* p) {
    return _mm512_cvtepi32_ps(
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Lanes whose mask bit is clear become zero and their memory is not accessed, so a tail may end
// right at the end of the buffer.
VORIN_TARGET_AVX512 inline __m512 load16(__mmask16 m, const float* p) {
    return _mm512_maskz_loadu_ps(m, p);
}

// The mask works on single bytes here, one bit for each value, so the same mask fits both the
// float and the byte side of a tail.
VORIN_TARGET_AVX512 inline __m512 load16(__mmask16 m, const uint8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, p)));
}

// The tail is a masked load, so there is no scalar loop.
template <class B>
VORIN_TARGET_AVX512 float avx512Floats(const float* a, const B* b, size_t n) {
    // Two registers of sixteen lanes. With n = 53 the first loop takes 32 values, the second 16
    // and the masked step the last 5.
    __m512 s0 = _mm512_setzero_ps(), s1 = s0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), load16(b + i));
        const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), load16(b + i + 16));
        s0 = _mm512_fmadd_ps(d0, d0, s0);
        s1 = _mm512_fmadd_ps(d1, d1, s1);
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), load16(b + i));
        s0 = _mm512_fmadd_ps(d, d, s0);
    }
    if (i < n) {
        // Between 1 and 15 values remain, so the shift is in range and sets one bit for each: 5
        // left gives (1 << 5) - 1 = 31, the lowest five lanes.
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        // Both sides use the same mask, so unused lanes are 0 - 0 and add nothing to the sum.
        const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + i), load16(m, b + i));
        s1 = _mm512_fmadd_ps(d, d, s1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

// 32 differences widened to 16 bits per step; the tail is a masked load, so no scalar loop.
using simd::squareAdd;

// The tail is a masked load, so there is no scalar loop.
template <class B>
VORIN_TARGET_AVX512 float avx512Dot(const float* a, const B* b, size_t n) {
    // Same steps as avx512Floats, multiplying the loads directly.
    __m512 s0 = _mm512_setzero_ps(), s1 = s0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), load16(b + i), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), load16(b + i + 16), s1);
    }
    for (; i + 16 <= n; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), load16(b + i), s0);
    // Skipped when n is a multiple of 16. Otherwise the lanes past the end are zero on both sides
    // and their products add nothing.
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), load16(m, b + i), s1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

// Adds the products of 16-bit lanes, paired into 32 bits, to s. The flag picks a specialisation
// instead of a branch because each one carries its own target attribute. Forced inlining requires
// the caller to enable at least the same instructions, so the true form belongs only in functions
// marked VORIN_TARGET_VNNI.
template <bool VNNI>
inline __attribute__((always_inline)) __m512i productAdd(__m512i s, __m512i a, __m512i b);

// Needs two instructions, a multiply that adds neighbouring pairs and then an addition to s.
template <>
VORIN_TARGET_AVX512 inline __attribute__((always_inline)) __m512i productAdd<false>(__m512i s,
                                                                                    __m512i a,
                                                                                    __m512i b) {
    return _mm512_add_epi32(s, _mm512_madd_epi16(a, b));
}

// Does the multiply, the pairing and the addition in one instruction. This form wraps instead of
// saturating, so it gives the same bits as the other specialisation.
template <>
VORIN_TARGET_VNNI inline __attribute__((always_inline)) __m512i productAdd<true>(__m512i s,
                                                                                 __m512i a,
                                                                                 __m512i b) {
    return _mm512_dpwssd_epi32(s, a, b);
}

// The shared body of avx512Bytes and vnniBytes, expecting a, b and n in scope and returning from
// the function itself. As a macro it is compiled under each function's own target attribute, as
// the inlined squareAdd needs. In a block of 100 values it takes 64, then 32, then 4 under the
// mask (1 << 4) - 1 = 15; at most 31 values are ever left, so the shift is in range. Setting i to
// end after the masked step lets the outer loop finish. The 32-bit reduction is cast to unsigned
// before it widens into total.
#define VORIN_BYTES_BODY(VNNI)                                                                     \
    uint64_t total = 0;                                                                            \
    size_t i = 0;                                                                                  \
    while (i < n) {                                                                                \
        const size_t end = std::min(n, i + BYTE_BLOCK);                                            \
        __m512i s0 = _mm512_setzero_si512(), s1 = s0;                                              \
        for (; i + 64 <= end; i += 64) {                                                           \
            const __m512i a0 =                                                                     \
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i))); \
            const __m512i b0 =                                                                     \
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))); \
            const __m512i a1 = _mm512_cvtepu8_epi16(                                               \
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32)));                 \
            const __m512i b1 = _mm512_cvtepu8_epi16(                                               \
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32)));                 \
            s0 = squareAdd<VNNI>(s0, _mm512_sub_epi16(a0, b0));                                    \
            s1 = squareAdd<VNNI>(s1, _mm512_sub_epi16(a1, b1));                                    \
        }                                                                                          \
        for (; i + 32 <= end; i += 32) {                                                           \
            const __m512i a0 =                                                                     \
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i))); \
            const __m512i b0 =                                                                     \
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))); \
            s0 = squareAdd<VNNI>(s0, _mm512_sub_epi16(a0, b0));                                    \
        }                                                                                          \
        if (i < end) {                                                                             \
            const __mmask32 m = static_cast<__mmask32>((1u << (end - i)) - 1);                     \
            const __m512i a0 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, a + i));            \
            const __m512i b0 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, b + i));            \
            s1 = squareAdd<VNNI>(s1, _mm512_sub_epi16(a0, b0));                                    \
            i = end;                                                                               \
        }                                                                                          \
        total += static_cast<uint32_t>(_mm512_reduce_add_epi32(_mm512_add_epi32(s0, s1)));         \
    }                                                                                              \
    return total;

// Uses the form of squareAdd without VNNI, for processors that have AVX-512 but lack that
// extension.
VORIN_TARGET_AVX512 uint64_t avx512Bytes(const uint8_t* a, const uint8_t* b,
                                         size_t n){VORIN_BYTES_BODY(false)}

// Returns the same integer as avx512Bytes and differs only in how squares are accumulated. It must
// not be called on a processor without VNNI.
VORIN_TARGET_VNNI uint64_t vnniBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    VORIN_BYTES_BODY(true)
}

#undef VORIN_BYTES_BODY

// The squared difference's loop with a product in its place: 32 bytes widened to 16 bits a step,
// the tail a masked load.
#define VORIN_BYTES_DOT_BODY(VNNI)                                                                 \
    uint64_t total = 0;                                                                            \
    size_t i = 0;                                                                                  \
    while (i < n) {                                                                                \
        const size_t end = std::min(n, i + BYTE_BLOCK);                                            \
        __m512i s0 = _mm512_setzero_si512(), s1 = s0;                                              \
        for (; i + 64 <= end; i += 64) {                                                           \
            const __m512i a0 =                                                                     \
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i))); \
            const __m512i b0 =                                                                     \
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))); \
            const __m512i a1 = _mm512_cvtepu8_epi16(                                               \
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32)));                 \
            const __m512i b1 = _mm512_cvtepu8_epi16(                                               \
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32)));                 \
            s0 = productAdd<VNNI>(s0, a0, b0);                                                     \
            s1 = productAdd<VNNI>(s1, a1, b1);                                                     \
        }                                                                                          \
        for (; i + 32 <= end; i += 32) {                                                           \
            const __m512i a0 =                                                                     \
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i))); \
            const __m512i b0 =                                                                     \
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))); \
            s0 = productAdd<VNNI>(s0, a0, b0);                                                     \
        }                                                                                          \
        if (i < end) {                                                                             \
            const __mmask32 m = static_cast<__mmask32>((1u << (end - i)) - 1);                     \
            const __m512i a0 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, a + i));            \
            const __m512i b0 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, b + i));            \
            s1 = productAdd<VNNI>(s1, a0, b0);                                                     \
            i = end;                                                                               \
        }                                                                                          \
        total += static_cast<uint32_t>(_mm512_reduce_add_epi32(_mm512_add_epi32(s0, s1)));         \
    }                                                                                              \
    return total;

// The unsigned bytes are widened to 16 bits first, so the signed multiply in productAdd sees
// values from 0 to 255.
VORIN_TARGET_AVX512 uint64_t avx512BytesDot(const uint8_t* a, const uint8_t* b, size_t n) {
    VORIN_BYTES_DOT_BODY(false)
}

// The VNNI twin of avx512BytesDot, with equal results and the same limit on where it may run.
VORIN_TARGET_VNNI uint64_t vnniBytesDot(const uint8_t* a, const uint8_t* b, size_t n) {
    VORIN_BYTES_DOT_BODY(true)
}

#undef VORIN_BYTES_DOT_BODY

// The float kernels are one template for both element types of b, while the bytes have kernels of
// their own.
constexpr RankKernels avx512{&avx512Floats<float>, &avx512Floats<uint8_t>, &avx512Bytes, "avx512",
                             &avx512Dot<float>,    &avx512Dot<uint8_t>,    &avx512BytesDot};
// VNNI adds integer instructions only, so the float entries are those of the avx512 record and
// just the two byte kernels change. The separate name keeps this set distinct in
// runnableRankKernels.
constexpr RankKernels vnni{&avx512Floats<float>, &avx512Floats<uint8_t>, &vnniBytes, "avx512-vnni",
                           &avx512Dot<float>,    &avx512Dot<uint8_t>,    &vnniBytesDot};

// Built at compile time with static lifetime, so references and pointers to its entries stay valid
// for the whole run. A new kernel set needs its record listed here under its level to be
// reachable.
constexpr auto table = simdTable<RankKernels>({
    {SimdLevel::portable, portable},
    {SimdLevel::avx2, avx2},
    {SimdLevel::avx512, avx512},
    {SimdLevel::avx512vnni, vnni},
});

#else

// Without x86 SIMD the portable record is the only one given, and the lookups below work
// unchanged.
constexpr auto table = simdTable<RankKernels>({{SimdLevel::portable, portable}});

#endif

}  // namespace

// Looks up the current level on each call and returns a table entry without copying it. A caller
// can keep the reference, but it will not follow a later change of level.
const RankKernels& rankKernels() {
    return table[simdIndex(simdLevel())];
}

// Ignores the current level, which gives a fixed baseline to compare other sets against.
const RankKernels& portableRankKernels() {
    return table[simdIndex(SimdLevel::portable)];
}

// A level without kernels of its own repeats those of the level below: one entry serves both.
std::vector<const RankKernels*> runnableRankKernels() {
    std::vector<const RankKernels*> sets;
    for (SimdLevel level : runnableSimdLevels()) {
        const RankKernels* k = &table[simdIndex(level)];
        // Looking at the last set alone is enough while levels that share a set come one after
        // another. Sets are told apart by name only, so a new record that reused its neighbour's
        // name would be dropped from the list.
        if (sets.empty() || sets.back()->name != k->name) sets.push_back(k);
    }
    return sets;
}

}  // namespace vorin
