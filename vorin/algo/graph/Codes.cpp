/*
 * Stores vectors as 8-bit or 4-bit codes on a per-dimension grid and estimates a query's distance
 * to them. A grid comes first, fitted by train or given to setGrid, since codes have meaning only
 * under the grid that encode used. A query is then converted once, by prepare for the float
 * kernels or by prepareWhole for the integer ones, and the result is compared with many rows of
 * codes. Both the query and the codes are padded with zeros to whole SIMD blocks, so that kernels
 * can run over full blocks and the padding adds nothing. The kernels sit in one table by machine
 * level, from which a ScalarCodes takes its pointers on construction.
 */
#include "vorin/algo/graph/Codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/SquareSums.h"
#include "vorin/util/SimdLevel.h"
#include "vorin/util/defines.h"

#ifdef VORIN_SIMD_X86
#include <immintrin.h>
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vorin {
namespace graph {

namespace {

struct Named {
    Quantizer q;
    const char* name;
};
// Serves both directions, quantizerName and quantizerNamed, so a new quantizer becomes known to
// both by one entry here.
constexpr Named NAMES[] = {
    {Quantizer::none, "none"}, {Quantizer::sq8, "sq8"}, {Quantizer::sq4, "sq4"}};

// Dimensions per SIMD block: 16 bytes of codes either way.
size_t blockDims(Quantizer q) {
    // Row widths are rounded up to this. The kernels load 16 code bytes at a time and would run
    // past the end of a row that is not a whole number of blocks.
    return q == Quantizer::sq4 ? 32 : 16;
}

// Code j of a row: a byte, or a nibble (even dimensions low, odd ones high).
inline unsigned codeAt(const uint8_t* code, size_t j, bool four) {
    // For 4-bit codes dimension 5 is in byte 2, shifted down by 4. This has to match the packing
    // in encode and the order in which the SIMD kernels unpack nibbles.
    return four ? (code[j / 2] >> ((j & 1) * 4)) & 0x0F : code[j];
}

// The squared estimates may stop at a bound (Bounded): at the end of each line of code they
// sum what they hold as they would at the end, and a sum at or above the bound is returned as it
// is. Every term is a square and float32 rounding never lowers a sum of such terms, so the whole
// estimate would be at least that sum too: a walk that drops the point on it drops the point on
// the whole estimate, and every estimate below the bound is the whole one.
constexpr size_t LINE_BYTES = 64;

template <bool Four, bool Bounded>
float portableEstimate(const float* q, const float* step, const uint8_t* code, size_t n,
                       float bound) {
    // A 64-byte line holds 64 dimensions of 8-bit codes or 128 of 4-bit ones; the bound is tested
    // at that spacing, as a test per dimension would cost more than it saves.
    const size_t lineDims = Four ? 2 * LINE_BYTES : LINE_BYTES;
    float s0 = 0, s1 = 0;
    for (size_t j = 0; j < n; j += 2) {
        // q already has the low end taken off (see prepare), so code * step - q is the decoded
        // value less the query's. Reading j + 1 is in range because n is the padded width, which
        // is even.
        const float d0 = float(codeAt(code, j, Four)) * step[j] - q[j];
        const float d1 = float(codeAt(code, j + 1, Four)) * step[j + 1] - q[j + 1];
        s0 += d0 * d0;
        s1 += d1 * d1;
        // At the very end the test is left out, since the return below gives the same sum.
        if constexpr (Bounded)
            if ((j + 2) % lineDims == 0 && j + 2 < n && s0 + s1 >= bound) return s0 + s1;
    }
    return s0 + s1;
}

// Under ip and cosine: w holds the weights q_j step_j and, after its n values, 1 - <q, lo>; the
// estimate is that less sum_j w_j c_j. The step is folded into the weights.
template <bool Four>
float portableDotEstimate(const float* w, const float*, const uint8_t* code, size_t n, float) {
    // The step and bound parameters are unnamed and unused; they are there so that the function
    // fits the Estimator signature. Stopping early would be wrong here: the products can have
    // either sign, so a partial sum says nothing about the final one.
    float s0 = 0, s1 = 0;
    for (size_t j = 0; j < n; j += 2) {
        s0 += float(codeAt(code, j, Four)) * w[j];
        s1 += float(codeAt(code, j + 1, Four)) * w[j + 1];
    }
    // Follows from 1 - <q, lo + step * c> = (1 - <q, lo>) - sum of q_j step_j c_j. The constant
    // part is read from index n, so n must be the padded width at which prepare stored it.
    return w[n] - (s0 + s1);
}

// Whole codes against a whole query less the low ends: the exact sum of squared differences
// (below 2^32: at most 16384 dimensions of 510^2). Bounded, it may stop at the end of a line of
// code once the sum is at least bound.
template <bool Bounded>
uint32_t portableWhole(const int16_t* q, const uint8_t* code, size_t n, uint32_t bound) {
    uint32_t s = 0;
    for (size_t j = 0; j < n; ++j) {
        // The code lies in 0..255 and the query less the low end in -255..255, so the difference
        // lies within 510 either way and its square fits easily in 32 bits.
        const int32_t d = int32_t(code[j]) - q[j];
        s += uint32_t(d * d);
        if constexpr (Bounded)
            if ((j + 1) % LINE_BYTES == 0 && s >= bound) return s;
    }
    return s;
}

#ifdef VORIN_SIMD_X86

// Adds the eight lanes by folding: the upper four onto the lower four, then the upper two of those
// onto the lower two, then the last pair.
VORIN_TARGET_AVX2 inline float sum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// The 32 nibbles of 16 code bytes, in dimension order: 16 bytes each. Once for each target, so
// that it inlines into the kernels of both (a call costs the 4-bit estimate a third of its time).
#define VORIN_UNPACK_NIBBLES(target, name)                                                     \
    target inline __attribute__((always_inline)) void name(const uint8_t* p, __m128i& first,   \
                                                           __m128i& second) {                  \
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));                \
        const __m128i mask = _mm_set1_epi8(0x0F);                                              \
        const __m128i lo = _mm_and_si128(b, mask);                                             \
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), mask);                          \
        first = _mm_unpacklo_epi8(lo, hi);                                                     \
        second = _mm_unpackhi_epi8(lo, hi);                                                    \
    }
// A code byte 0xBA has to come out as 0x0A, then 0x0B, which is why low nibbles are interleaved
// with high ones. There is no per-byte shift, so the 16-bit shift drags in bits of the
// neighbouring byte and the mask removes them.
VORIN_UNPACK_NIBBLES(VORIN_TARGET_AVX2, unpackNibbles)
VORIN_UNPACK_NIBBLES(VORIN_TARGET_AVX512, unpackNibbles512)
#undef VORIN_UNPACK_NIBBLES

VORIN_TARGET_AVX2 inline __m256 squareAdd8(__m128i codes8, const float* step, const float* q,
                                           __m256 acc) {
    // Widens just the low 8 bytes of the register; callers shift the register right by 8 bytes to
    // get at the other half.
    const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(codes8));
    const __m256 d = _mm256_fmsub_ps(c, _mm256_loadu_ps(step), _mm256_loadu_ps(q));
    return _mm256_fmadd_ps(d, d, acc);
}

// Walks 16 codes a turn with no tail loop, so n has to be a multiple of 16. Two accumulators let
// the second fused multiply-add start without waiting for the first one's result.
template <bool Bounded>
VORIN_TARGET_AVX2 float avx2Estimate8(const float* q, const float* step, const uint8_t* code,
                                      size_t n, float bound) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t j = 0; j < n; j += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j));
        a0 = squareAdd8(b, step + j, q + j, a0);
        a1 = squareAdd8(_mm_srli_si128(b, 8), step + j + 8, q + j + 8, a1);
        if constexpr (Bounded)
            if ((j + 16) % LINE_BYTES == 0 && j + 16 < n) {
                // The accumulators are folded exactly as in the final return, which keeps this
                // partial sum comparable with the whole estimate.
                const float s = sum8(_mm256_add_ps(a0, a1));
                if (s >= bound) return s;
            }
    }
    return sum8(_mm256_add_ps(a0, a1));
}

// A turn takes 16 code bytes but 32 dimensions, hence code + j / 2 beside step + j. The first
// unpacked register covers dimensions j to j + 15, the second j + 16 to j + 31, and n must be a
// multiple of 32.
template <bool Bounded>
VORIN_TARGET_AVX2 float avx2Estimate4(const float* q, const float* step, const uint8_t* code,
                                      size_t n, float bound) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t j = 0; j < n; j += 32) {
        __m128i x0, x1;
        unpackNibbles(code + j / 2, x0, x1);
        a0 = squareAdd8(x0, step + j, q + j, a0);
        a1 = squareAdd8(_mm_srli_si128(x0, 8), step + j + 8, q + j + 8, a1);
        a0 = squareAdd8(x1, step + j + 16, q + j + 16, a0);
        a1 = squareAdd8(_mm_srli_si128(x1, 8), step + j + 24, q + j + 24, a1);
        if constexpr (Bounded)
            if ((j + 32) % (2 * LINE_BYTES) == 0 && j + 32 < n) {
                const float s = sum8(_mm256_add_ps(a0, a1));
                if (s >= bound) return s;
            }
    }
    return sum8(_mm256_add_ps(a0, a1));
}

VORIN_TARGET_AVX2 inline __m256 dotAdd8(__m128i codes8, const float* w, __m256 acc) {
    const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(codes8));
    return _mm256_fmadd_ps(c, _mm256_loadu_ps(w), acc);
}

// The SIMD form of portableDotEstimate for 8-bit codes: the same weights, with the same constant
// at w[n]. One multiply-add per code suffices because prepare has folded the step into the weight.
VORIN_TARGET_AVX2 float avx2DotEstimate8(const float* w, const float*, const uint8_t* code,
                                         size_t n, float) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t j = 0; j < n; j += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j));
        a0 = dotAdd8(b, w + j, a0);
        a1 = dotAdd8(_mm_srli_si128(b, 8), w + j + 8, a1);
    }
    return w[n] - sum8(_mm256_add_ps(a0, a1));
}

// Each half of the two unpacked registers must meet the weights of its own dimensions, so the
// offsets 0, 8, 16 and 24 follow the unpacking order.
VORIN_TARGET_AVX2 float avx2DotEstimate4(const float* w, const float*, const uint8_t* code,
                                         size_t n, float) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t j = 0; j < n; j += 32) {
        __m128i x0, x1;
        unpackNibbles(code + j / 2, x0, x1);
        a0 = dotAdd8(x0, w + j, a0);
        a1 = dotAdd8(_mm_srli_si128(x0, 8), w + j + 8, a1);
        a0 = dotAdd8(x1, w + j + 16, a0);
        a1 = dotAdd8(_mm_srli_si128(x1, 8), w + j + 24, a1);
    }
    return w[n] - sum8(_mm256_add_ps(a0, a1));
}

// 16 codes widened to 16 bits, less the query, squared and summed in pairs. The sums stay in
// 32-bit lanes, read as unsigned at the end.
VORIN_TARGET_AVX2 inline uint32_t sum8(__m256i a0, __m256i a1) {
    // Integer additions that wrap still give the right total modulo 2^32, in whatever order the
    // lanes are added. As the true sum is below 2^32, the unsigned reading is exact even if a lane
    // has passed the signed range.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a0), _mm256_extracti128_si256(a0, 1));
    s = _mm_add_epi32(s, _mm_add_epi32(_mm256_castsi256_si128(a1), _mm256_extracti128_si256(a1, 1)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return uint32_t(_mm_cvtsi128_si32(s));
}

template <bool Bounded>
VORIN_TARGET_AVX2 uint32_t avx2Whole(const int16_t* q, const uint8_t* code, size_t n,
                                     uint32_t bound) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0;
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        // Codes are widened as unsigned bytes before the subtraction, so that 200 stays 200 and
        // the difference keeps its sign in 16 bits.
        const __m256i d0 = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j)));
        const __m256i d1 = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j + 16))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 16)));
        // The multiply-add squares 16-bit differences and adds neighbouring pairs: at most 2 *
        // 510^2 = 520200, far within a 32-bit lane.
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(d0, d0));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(d1, d1));
        if constexpr (Bounded)
            if ((j + 32) % LINE_BYTES == 0 && j + 32 < n) {
                const uint32_t s = sum8(a0, a1);
                if (s >= bound) return s;
            }
    }
    // The loop above takes 32 codes a turn and n is a multiple of 16, so what is left is either
    // nothing or one block of 16.
    if (j < n) {
        const __m256i d0 = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j)));
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(d0, d0));
    }
    return sum8(a0, a1);
}

// 32 codes a step; the last 16 of a row (rows are whole blocks of 16) by masked loads.
using simd::squareAdd;

// The body once for each target, as the squares differ (a macro: a function of one target does
// not inline into the other's).
#define VORIN_WHOLE_BODY(VNNI)                                                                    \
    __m512i a0 = _mm512_setzero_si512(), a1 = a0;                                                  \
    size_t j = 0;                                                                                  \
    for (; j + 64 <= n; j += 64) {                                                                 \
        const __m512i d0 = _mm512_sub_epi16(                                                       \
            _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + j))),  \
            _mm512_loadu_si512(q + j));                                                            \
        const __m512i d1 = _mm512_sub_epi16(                                                       \
            _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + j + 32))),\
            _mm512_loadu_si512(q + j + 32));                                                       \
        a0 = squareAdd<VNNI>(a0, d0);                                                         \
        a1 = squareAdd<VNNI>(a1, d1);                                                         \
        if constexpr (Bounded)                                                                     \
            if (j + 64 < n) {                                                                      \
                const uint32_t s = uint32_t(_mm512_reduce_add_epi32(_mm512_add_epi32(a0, a1)));    \
                if (s >= bound) return s;                                                          \
            }                                                                                      \
    }                                                                                              \
    for (; j < n; j += 32) {                                                                       \
        const __mmask32 m = n - j >= 32 ? ~__mmask32{0} : __mmask32{0xFFFF};                       \
        const __m512i d0 =                                                                         \
            _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, code + j)),           \
                             _mm512_maskz_loadu_epi16(m, q + j));                                  \
        a0 = squareAdd<VNNI>(a0, d0);                                                         \
    }                                                                                              \
    return uint32_t(_mm512_reduce_add_epi32(_mm512_add_epi32(a0, a1)));                            \

// A padded width of 112 runs the main loop once for 64 codes, then the masked loop twice: 48 codes
// left give a full mask, 16 left give the mask 0xFFFF. Masked-off elements read as zero without
// touching memory, so a last half block does not reach past the row. The bound is tested after
// each 64 codes unless the row ends there.
template <bool Bounded>
VORIN_TARGET_AVX512 uint32_t avx512Whole(const int16_t* q, const uint8_t* code, size_t n,
                                         uint32_t bound) {
    VORIN_WHOLE_BODY(false)
}

// Shares its body with avx512Whole, and so its early stops and tail; the differences are the
// compile target and the squareAdd variant selected by the flag.
template <bool Bounded>
VORIN_TARGET_VNNI uint32_t vnniWhole(const int16_t* q, const uint8_t* code, size_t n,
                                     uint32_t bound) {
    VORIN_WHOLE_BODY(true)
}
#undef VORIN_WHOLE_BODY

VORIN_TARGET_AVX512 inline __m512 squareAdd16(__m128i codes16, const float* step, const float* q,
                                              __m512 acc) {
    // The 16-lane counterpart of squareAdd8; here the whole 16-byte register is used, so callers
    // need no shift.
    const __m512 c = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(codes16));
    const __m512 d = _mm512_fmsub_ps(c, _mm512_loadu_ps(step), _mm512_loadu_ps(q));
    return _mm512_fmadd_ps(d, d, acc);
}

template <bool Bounded>
VORIN_TARGET_AVX512 float avx512Estimate8(const float* q, const float* step, const uint8_t* code,
                                          size_t n, float bound) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        a0 = squareAdd16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j)), step + j,
                         q + j, a0);
        a1 = squareAdd16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j + 16)),
                         step + j + 16, q + j + 16, a1);
        if constexpr (Bounded)
            if ((j + 32) % LINE_BYTES == 0 && j + 32 < n) {
                const float s = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
                if (s >= bound) return s;
            }
    }
    // Rows of 8-bit codes are padded to 16, not 32, so one block of 16 may remain: a padded width
    // of 112 leaves one after three turns. It goes into a0, which is as good as a1 since both are
    // added at the end.
    if (j < n)
        a0 = squareAdd16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j)), step + j,
                         q + j, a0);
    return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

// Needs no tail, unlike the 8-bit form: 4-bit rows are padded to 32 dimensions, exactly one turn.
template <bool Bounded>
VORIN_TARGET_AVX512 float avx512Estimate4(const float* q, const float* step, const uint8_t* code,
                                          size_t n, float bound) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    for (size_t j = 0; j < n; j += 32) {
        __m128i x0, x1;
        unpackNibbles512(code + j / 2, x0, x1);
        a0 = squareAdd16(x0, step + j, q + j, a0);
        a1 = squareAdd16(x1, step + j + 16, q + j + 16, a1);
        if constexpr (Bounded)
            if ((j + 32) % (2 * LINE_BYTES) == 0 && j + 32 < n) {
                const float s = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
                if (s >= bound) return s;
            }
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

VORIN_TARGET_AVX512 inline __m512 dotAdd16(__m128i codes16, const float* w, __m512 acc) {
    const __m512 c = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(codes16));
    return _mm512_fmadd_ps(c, _mm512_loadu_ps(w), acc);
}

// As in avx512Estimate8, a last block of 16 codes is taken on its own. The constant at w[n] is
// read after the padding, not after the last real dimension.
VORIN_TARGET_AVX512 float avx512DotEstimate8(const float* w, const float*, const uint8_t* code,
                                             size_t n, float) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        a0 = dotAdd16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j)), w + j, a0);
        a1 = dotAdd16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j + 16)),
                      w + j + 16, a1);
    }
    if (j < n)
        a0 = dotAdd16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j)), w + j, a0);
    return w[n] - _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

// Combines the nibble unpacking of avx512Estimate4 with the weights of the dot form; the width
// must again be a multiple of 32.
VORIN_TARGET_AVX512 float avx512DotEstimate4(const float* w, const float*, const uint8_t* code,
                                             size_t n, float) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    for (size_t j = 0; j < n; j += 32) {
        __m128i x0, x1;
        unpackNibbles512(code + j / 2, x0, x1);
        a0 = dotAdd16(x0, w + j, a0);
        a1 = dotAdd16(x1, w + j + 16, a1);
    }
    return w[n] - _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

#endif

using Estimator = float (*)(const float*, const float*, const uint8_t*, size_t, float);
using WholeEstimator = uint32_t (*)(const int16_t*, const uint8_t*, size_t, uint32_t);

// The estimators of one machine level: squared distances, the dot form of ip and cosine, the
// squared distances that may stop at a bound, then whole codes against a whole query.
struct Estimators {
    // The Below members are the forms that may stop at a bound. The dot forms have none, because
    // their terms may be negative.
    Estimator eight, four, dotEight, dotFour, eightBelow, fourBelow;
    WholeEstimator whole, wholeBelow;
};

// Fills Estimators by position, so the order here must follow the order of its members. est8, est4
// and whole must be templates over Bounded, as both versions are taken; dot8 and dot4 are finished
// functions.
#define VORIN_ESTIMATORS(est8, est4, dot8, dot4, whole)                                        \
    {                                                                                          \
        &est8<false>, &est4<false>, &dot8, &dot4, &est8<true>, &est4<true>, &whole<false>,     \
            &whole<true>                                                                       \
    }
// Fixes the code width so that Bounded is the one template parameter left, the shape
// VORIN_ESTIMATORS expects. The function below does the same for 4-bit codes.
template <bool Bounded>
float portableEstimate8(const float* q, const float* step, const uint8_t* code, size_t n,
                        float bound) {
    return portableEstimate<false, Bounded>(q, step, code, n, bound);
}
template <bool Bounded>
float portableEstimate4(const float* q, const float* step, const uint8_t* code, size_t n,
                        float bound) {
    return portableEstimate<true, Bounded>(q, step, code, n, bound);
}

#ifdef VORIN_SIMD_X86
// The VNNI entry differs from the AVX-512 one in its whole-code kernels alone. Those are integer
// sums and agree exactly between levels, whereas float estimates can differ in their last bits,
// since each level adds and rounds in its own order.
constexpr auto table = simdTable<Estimators>({
    {SimdLevel::portable,
     VORIN_ESTIMATORS(portableEstimate8, portableEstimate4, portableDotEstimate<false>,
                      portableDotEstimate<true>, portableWhole)},
    {SimdLevel::avx2,
     VORIN_ESTIMATORS(avx2Estimate8, avx2Estimate4, avx2DotEstimate8, avx2DotEstimate4,
                      avx2Whole)},
    {SimdLevel::avx512, VORIN_ESTIMATORS(avx512Estimate8, avx512Estimate4, avx512DotEstimate8,
                                         avx512DotEstimate4, avx512Whole)},
    {SimdLevel::avx512vnni, VORIN_ESTIMATORS(avx512Estimate8, avx512Estimate4, avx512DotEstimate8,
                                             avx512DotEstimate4, vnniWhole)},
});
#else
constexpr auto table = simdTable<Estimators>(
    {{SimdLevel::portable,
      VORIN_ESTIMATORS(portableEstimate8, portableEstimate4, portableDotEstimate<false>,
                       portableDotEstimate<true>, portableWhole)}});
#endif
#undef VORIN_ESTIMATORS

}  // namespace

// A value not in the table is reported as "none" rather than as an error.
const char* quantizerName(Quantizer q) {
    for (const Named& n : NAMES)
        if (n.q == q) return n.name;
    return "none";
}

// The match is exact, including case. An unknown name gives an empty result, which the caller can
// tell apart from the valid choice "none".
std::optional<Quantizer> quantizerNamed(std::string_view name) {
    for (const Named& n : NAMES)
        if (name == n.name) return n.q;
    return std::nullopt;
}

// A fixed text, not built from NAMES, so it has to be changed together with that table.
const char* quantizerNames() {
    return "none, sq8, sq4";
}

// With 100 dimensions, sq8 pads to 112 codes in 112 bytes, and sq4 to 128 codes in 64 bytes.
// Members are initialised in the order the class declares them, so padded must be declared ahead
// of rowBytes and paddedStep, which are computed from it. The grid starts as zeros and is useful
// only after train or setGrid.
ScalarCodes::ScalarCodes(Quantizer kind, int dim, Metric metric)
    : kind_(kind),
      metric_(metric),
      dim_(dim),
      padded((size_t(dim) + blockDims(kind) - 1) / blockDims(kind) * blockDims(kind)),
      rowBytes(kind == Quantizer::sq4 ? padded / 2 : padded),
      levels(kind == Quantizer::sq4 ? 15 : 255),
      lo(size_t(dim), 0.0f),
      step(size_t(dim), 0.0f),
      paddedStep(padded, 0.0f),
      estimator(estimatorFor(kind, metric, false)),
      boundedEstimator(estimatorFor(kind, metric, true)),
      wholeEstimator(table[simdIndex(simdLevel())].whole),
      boundedWholeEstimator(table[simdIndex(simdLevel())].wholeBelow) {}

ScalarCodes::Estimator ScalarCodes::estimatorFor(Quantizer kind, Metric metric, bool bounded) {
    const Estimators& p = table[simdIndex(simdLevel())];
    // The metric is tested before the bound: for ip and cosine a request for the bounded kernel
    // gets the ordinary dot form, which ignores its bound and returns the whole estimate.
    if (metric != Metric::L2) return kind == Quantizer::sq4 ? p.dotFour : p.dotEight;
    if (bounded) return kind == Quantizer::sq4 ? p.fourBelow : p.eightBelow;
    return kind == Quantizer::sq4 ? p.four : p.eight;
}

// The factor that brings a row to unit length under cosine: (3, 4) has squared norm 25 and gets
// 0.2. A zero, infinite or NaN norm gives 0, so no division by zero occurs. Training, encoding and
// query preparation share this factor, which keeps codes and queries on the same scale.
template <class T>
float ScalarCodes::rowScale(const T* row) const {
    if (metric_ != Metric::Cosine) return 1.0f;
    const double n2 = squaredDist(row, size_t(dim_));
    return n2 > 0 && std::isfinite(n2) ? static_cast<float>(1.0 / std::sqrt(n2)) : 0.0f;
}

// One pass over the rows finds the lowest and highest scaled value of each dimension, from which
// the steps follow. A row pointer is used only until the next rowAt call, so the callback may
// reuse a buffer.
template <class T>
void ScalarCodes::train(size_t rows, const std::function<const T*(size_t)>& rowAt) {
    std::vector<float> hi(size_t(dim_), 0.0f);
    for (size_t i = 0; i < rows; ++i) {
        const T* r = rowAt(i);
        const float scale = rowScale(r);
        for (size_t j = 0; j < size_t(dim_); ++j) {
            const float v = float(r[j]) * scale;
            // The first row overwrites the ends instead of being compared with them, so neither
            // the initial zeros nor an earlier grid can widen the range.
            if (i == 0 || v < lo[j]) lo[j] = v;
            if (i == 0 || v > hi[j]) hi[j] = v;
        }
    }
    std::vector<float> st(static_cast<size_t>(dim_));
    for (size_t j = 0; j < size_t(dim_); ++j) {
        // A constant dimension keeps a zero step: its code is 0 and decodes to the value itself.
        const float range = hi[j] - lo[j];
        // The range is split into levels steps, so the highest value gets the top code: under sq4
        // a range of 30 gives step 2 and code 15. A range that is infinite or NaN is treated like
        // a constant dimension.
        st[j] = std::isfinite(range) && range > 0 ? range / float(levels) : 0.0f;
        // Byte values span at most 255, so step 1 always fits and makes the codes lossless: with
        // low end 10, the value 57 gets code 47 and decodes to 57. It also lets setGrid turn on
        // the integer kernels. Cosine is left out because its scaled values are fractions.
        if constexpr (std::is_same_v<T, uint8_t>)
            if (kind_ == Quantizer::sq8 && metric_ != Metric::Cosine && range > 0) st[j] = 1.0f;
    }
    // lo is passed as a copy, since setGrid assigns to that same member.
    setGrid(lo, std::move(st));
}

// Replaces the grid and decides whether the integer kernels apply. Wrong sizes throw before
// anything is changed. Existing codes are not converted, so rows encoded earlier must be encoded
// again.
void ScalarCodes::setGrid(std::vector<float> low, std::vector<float> steps) {
    if (low.size() != size_t(dim_) || steps.size() != size_t(dim_))
        throw VORINException("A code grid needs " + std::to_string(dim_) + " values per end");
    lo = std::move(low);
    step = std::move(steps);
    // The entries past dim_ must be zero: a padded dimension then gives 0 * 0 - 0 and adds nothing
    // to the estimate.
    std::fill(paddedStep.begin(), paddedStep.end(), 0.0f);
    std::copy(step.begin(), step.end(), paddedStep.begin());
    // A code less a whole query differs by at most 510, so the integer sums stay below 2^32.
    whole = kind_ == Quantizer::sq8 && metric_ == Metric::L2 && padded <= 16384;
    // Each decoded value, lo + code * step, must be an integer for the integer kernels to match
    // it, and one dimension that fails rules them out for the whole grid.
    for (size_t j = 0; j < size_t(dim_) && whole; ++j)
        whole = (step[j] == 0.0f || step[j] == 1.0f) && bytescan::isWholeByte(lo[j]);
}

// Returns false if the grid or a single query value is not whole; out may then be partly written,
// and the query has to go through prepare instead. out needs room for padded values.
bool ScalarCodes::prepareWhole(const float* q, int16_t* out) const {
    if (!whole) return false;
    for (size_t j = 0; j < size_t(dim_); ++j) {
        if (!bytescan::isWholeByte(q[j])) return false;
        // With low end 10, a query value of 57 becomes 47; against code 100, which stands for 110,
        // the kernel gets 53 = 110 - 57.
        out[j] = static_cast<int16_t>(int(q[j]) - int(lo[j]));
    }
    std::fill(out + dim_, out + padded, int16_t{0});
    return true;
}

template <class T>
void ScalarCodes::encode(const T* row, uint8_t* out) const {
    // Needed for two reasons: the 4-bit branch ORs its nibbles into the bytes, and the padding
    // past dim_ must hold code 0.
    std::memset(out, 0, rowBytes);
    const float scale = rowScale(row);
    for (size_t j = 0; j < size_t(dim_); ++j) {
        unsigned c = 0;
        if (step[j] > 0) {
            // Rounds to the nearest grid point: with low end -1 and step 0.2, the value 0.62 gives
            // 8.1, code 8, which decodes to 0.6. Values outside the trained range take the nearest
            // end, and the limit is applied before the conversion because converting an
            // out-of-range float to an integer is undefined.
            const float x = std::round((float(row[j]) * scale - lo[j]) / step[j]);
            // NaN compares false both ways and takes code 0.
            c = x >= float(levels) ? unsigned(levels) : x > 0 ? unsigned(x) : 0u;
        }
        if (kind_ == Quantizer::sq4)
            out[j / 2] |= uint8_t(c << ((j & 1) * 4));
        else
            out[j] = uint8_t(c);
    }
}

// Does the per-query work once, ahead of the many estimates. out needs padded floats under L2 and
// one more under ip and cosine, where the constant follows the weights.
void ScalarCodes::prepare(const float* q, float* out) const {
    if (metric_ == Metric::L2) {
        for (size_t j = 0; j < size_t(dim_); ++j) out[j] = q[j] - lo[j];
        std::fill(out + dim_, out + padded, 0.0f);
        return;
    }
    const float scale = rowScale(q);
    // Summed in double so that rounding over many dimensions does not shift the constant, which
    // enters each estimate for this query.
    double atLow = 0;
    for (size_t j = 0; j < size_t(dim_); ++j) {
        const float v = q[j] * scale;
        out[j] = v * step[j];
        atLow += double(v) * double(lo[j]);
    }
    std::fill(out + dim_, out + padded, 0.0f);
    // In one dimension with q = 2, lo = 1 and step = 0.5, the weight is 1 and the constant 1 - 2 =
    // -1. Code 4 decodes to 3, and the kernel returns -1 - 4 = -5, which is 1 - 2 * 3. A zero
    // query under cosine has zero weights and constant 1, so its estimate is 1 for whatever row.
    out[padded] = static_cast<float>(1.0 - atLow);
}

// The template bodies are in this source file, so other files can link only to the element types
// instantiated here; a further type needs its own pair of lines.
template void ScalarCodes::train<float>(size_t, const std::function<const float*(size_t)>&);
template void ScalarCodes::train<uint8_t>(size_t, const std::function<const uint8_t*(size_t)>&);
template void ScalarCodes::encode<float>(const float*, uint8_t*) const;
template void ScalarCodes::encode<uint8_t>(const uint8_t*, uint8_t*) const;

}  // namespace graph
}  // namespace vorin
