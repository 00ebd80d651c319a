#include "vorin/algo/graph/Codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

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
constexpr Named NAMES[] = {
    {Quantizer::none, "none"}, {Quantizer::sq8, "sq8"}, {Quantizer::sq4, "sq4"}};

// Dimensions per SIMD block: 16 bytes of codes either way.
size_t blockDims(Quantizer q) {
    return q == Quantizer::sq4 ? 32 : 16;
}

// Code j of a row: a byte, or a nibble (even dimensions low, odd ones high).
inline unsigned codeAt(const uint8_t* code, size_t j, bool four) {
    return four ? (code[j / 2] >> ((j & 1) * 4)) & 0x0F : code[j];
}

template <bool Four>
float portableEstimate(const float* q, const float* step, const uint8_t* code, size_t n) {
    float s0 = 0, s1 = 0;
    for (size_t j = 0; j < n; j += 2) {
        const float d0 = float(codeAt(code, j, Four)) * step[j] - q[j];
        const float d1 = float(codeAt(code, j + 1, Four)) * step[j + 1] - q[j + 1];
        s0 += d0 * d0;
        s1 += d1 * d1;
    }
    return s0 + s1;
}

// Under ip and cosine: w holds the weights q_j step_j and, after its n values, 1 - <q, lo>; the
// estimate is that less sum_j w_j c_j. The step is folded into the weights.
template <bool Four>
float portableDotEstimate(const float* w, const float*, const uint8_t* code, size_t n) {
    float s0 = 0, s1 = 0;
    for (size_t j = 0; j < n; j += 2) {
        s0 += float(codeAt(code, j, Four)) * w[j];
        s1 += float(codeAt(code, j + 1, Four)) * w[j + 1];
    }
    return w[n] - (s0 + s1);
}

#ifdef VORIN_SIMD_X86

VORIN_TARGET_AVX2 inline float sum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// The 32 nibbles of 16 code bytes, in dimension order: 16 bytes each.
VORIN_TARGET_AVX2 inline void unpackNibbles(const uint8_t* p, __m128i& first, __m128i& second) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(b, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
    first = _mm_unpacklo_epi8(lo, hi);
    second = _mm_unpackhi_epi8(lo, hi);
}

VORIN_TARGET_AVX2 inline __m256 squareAdd8(__m128i codes8, const float* step, const float* q,
                                           __m256 acc) {
    const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(codes8));
    const __m256 d = _mm256_fmsub_ps(c, _mm256_loadu_ps(step), _mm256_loadu_ps(q));
    return _mm256_fmadd_ps(d, d, acc);
}

VORIN_TARGET_AVX2 float avx2Estimate8(const float* q, const float* step, const uint8_t* code,
                                      size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t j = 0; j < n; j += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j));
        a0 = squareAdd8(b, step + j, q + j, a0);
        a1 = squareAdd8(_mm_srli_si128(b, 8), step + j + 8, q + j + 8, a1);
    }
    return sum8(_mm256_add_ps(a0, a1));
}

VORIN_TARGET_AVX2 float avx2Estimate4(const float* q, const float* step, const uint8_t* code,
                                      size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t j = 0; j < n; j += 32) {
        __m128i x0, x1;
        unpackNibbles(code + j / 2, x0, x1);
        a0 = squareAdd8(x0, step + j, q + j, a0);
        a1 = squareAdd8(_mm_srli_si128(x0, 8), step + j + 8, q + j + 8, a1);
        a0 = squareAdd8(x1, step + j + 16, q + j + 16, a0);
        a1 = squareAdd8(_mm_srli_si128(x1, 8), step + j + 24, q + j + 24, a1);
    }
    return sum8(_mm256_add_ps(a0, a1));
}

VORIN_TARGET_AVX2 inline __m256 dotAdd8(__m128i codes8, const float* w, __m256 acc) {
    const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(codes8));
    return _mm256_fmadd_ps(c, _mm256_loadu_ps(w), acc);
}

VORIN_TARGET_AVX2 float avx2DotEstimate8(const float* w, const float*, const uint8_t* code,
                                         size_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t j = 0; j < n; j += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j));
        a0 = dotAdd8(b, w + j, a0);
        a1 = dotAdd8(_mm_srli_si128(b, 8), w + j + 8, a1);
    }
    return w[n] - sum8(_mm256_add_ps(a0, a1));
}

VORIN_TARGET_AVX2 float avx2DotEstimate4(const float* w, const float*, const uint8_t* code,
                                         size_t n) {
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

VORIN_TARGET_AVX512 inline __m512 squareAdd16(__m128i codes16, const float* step, const float* q,
                                              __m512 acc) {
    const __m512 c = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(codes16));
    const __m512 d = _mm512_fmsub_ps(c, _mm512_loadu_ps(step), _mm512_loadu_ps(q));
    return _mm512_fmadd_ps(d, d, acc);
}

VORIN_TARGET_AVX512 float avx512Estimate8(const float* q, const float* step, const uint8_t* code,
                                          size_t n) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        a0 = squareAdd16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j)), step + j,
                         q + j, a0);
        a1 = squareAdd16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j + 16)),
                         step + j + 16, q + j + 16, a1);
    }
    if (j < n)
        a0 = squareAdd16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j)), step + j,
                         q + j, a0);
    return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

VORIN_TARGET_AVX512 float avx512Estimate4(const float* q, const float* step, const uint8_t* code,
                                          size_t n) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    for (size_t j = 0; j < n; j += 32) {
        __m128i x0, x1;
        unpackNibbles(code + j / 2, x0, x1);
        a0 = squareAdd16(x0, step + j, q + j, a0);
        a1 = squareAdd16(x1, step + j + 16, q + j + 16, a1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

VORIN_TARGET_AVX512 inline __m512 dotAdd16(__m128i codes16, const float* w, __m512 acc) {
    const __m512 c = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(codes16));
    return _mm512_fmadd_ps(c, _mm512_loadu_ps(w), acc);
}

VORIN_TARGET_AVX512 float avx512DotEstimate8(const float* w, const float*, const uint8_t* code,
                                             size_t n) {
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

VORIN_TARGET_AVX512 float avx512DotEstimate4(const float* w, const float*, const uint8_t* code,
                                             size_t n) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    for (size_t j = 0; j < n; j += 32) {
        __m128i x0, x1;
        unpackNibbles(code + j / 2, x0, x1);
        a0 = dotAdd16(x0, w + j, a0);
        a1 = dotAdd16(x1, w + j + 16, a1);
    }
    return w[n] - _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

#endif

using Estimator = float (*)(const float*, const float*, const uint8_t*, size_t);

// The estimators of one machine level: squared distances, then the dot form of ip and cosine.
struct Estimators {
    Estimator eight, four, dotEight, dotFour;
};

#ifdef VORIN_SIMD_X86
constexpr auto table = simdTable<Estimators>({
    {SimdLevel::portable,
     {&portableEstimate<false>, &portableEstimate<true>, &portableDotEstimate<false>,
      &portableDotEstimate<true>}},
    {SimdLevel::avx2, {&avx2Estimate8, &avx2Estimate4, &avx2DotEstimate8, &avx2DotEstimate4}},
    {SimdLevel::avx512,
     {&avx512Estimate8, &avx512Estimate4, &avx512DotEstimate8, &avx512DotEstimate4}},
});
#else
constexpr auto table = simdTable<Estimators>(
    {{SimdLevel::portable,
      {&portableEstimate<false>, &portableEstimate<true>, &portableDotEstimate<false>,
       &portableDotEstimate<true>}}});
#endif

}  // namespace

const char* quantizerName(Quantizer q) {
    for (const Named& n : NAMES)
        if (n.q == q) return n.name;
    return "none";
}

std::optional<Quantizer> quantizerNamed(std::string_view name) {
    for (const Named& n : NAMES)
        if (name == n.name) return n.q;
    return std::nullopt;
}

const char* quantizerNames() {
    return "none, sq8, sq4";
}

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
      estimator(estimatorFor(kind, metric)) {}

ScalarCodes::Estimator ScalarCodes::estimatorFor(Quantizer kind, Metric metric) {
    const Estimators& p = table[simdIndex(simdLevel())];
    if (metric != Metric::L2) return kind == Quantizer::sq4 ? p.dotFour : p.dotEight;
    return kind == Quantizer::sq4 ? p.four : p.eight;
}

template <class T>
float ScalarCodes::rowScale(const T* row) const {
    if (metric_ != Metric::Cosine) return 1.0f;
    const double n2 = squaredDist(row, size_t(dim_));
    return n2 > 0 && std::isfinite(n2) ? static_cast<float>(1.0 / std::sqrt(n2)) : 0.0f;
}

template <class T>
void ScalarCodes::train(size_t rows, const std::function<const T*(size_t)>& rowAt) {
    std::vector<float> hi(size_t(dim_), 0.0f);
    for (size_t i = 0; i < rows; ++i) {
        const T* r = rowAt(i);
        const float scale = rowScale(r);
        for (size_t j = 0; j < size_t(dim_); ++j) {
            const float v = float(r[j]) * scale;
            if (i == 0 || v < lo[j]) lo[j] = v;
            if (i == 0 || v > hi[j]) hi[j] = v;
        }
    }
    std::vector<float> st(static_cast<size_t>(dim_));
    for (size_t j = 0; j < size_t(dim_); ++j) {
        // A constant dimension keeps a zero step: its code is 0 and decodes to the value itself.
        const float range = hi[j] - lo[j];
        st[j] = std::isfinite(range) && range > 0 ? range / float(levels) : 0.0f;
        if constexpr (std::is_same_v<T, uint8_t>)
            if (kind_ == Quantizer::sq8 && metric_ != Metric::Cosine && range > 0) st[j] = 1.0f;
    }
    setGrid(lo, std::move(st));
}

void ScalarCodes::setGrid(std::vector<float> low, std::vector<float> steps) {
    if (low.size() != size_t(dim_) || steps.size() != size_t(dim_))
        throw VORINException("A code grid needs " + std::to_string(dim_) + " values per end");
    lo = std::move(low);
    step = std::move(steps);
    std::fill(paddedStep.begin(), paddedStep.end(), 0.0f);
    std::copy(step.begin(), step.end(), paddedStep.begin());
}

template <class T>
void ScalarCodes::encode(const T* row, uint8_t* out) const {
    std::memset(out, 0, rowBytes);
    const float scale = rowScale(row);
    for (size_t j = 0; j < size_t(dim_); ++j) {
        unsigned c = 0;
        if (step[j] > 0) {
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

void ScalarCodes::prepare(const float* q, float* out) const {
    if (metric_ == Metric::L2) {
        for (size_t j = 0; j < size_t(dim_); ++j) out[j] = q[j] - lo[j];
        std::fill(out + dim_, out + padded, 0.0f);
        return;
    }
    const float scale = rowScale(q);
    double atLow = 0;
    for (size_t j = 0; j < size_t(dim_); ++j) {
        const float v = q[j] * scale;
        out[j] = v * step[j];
        atLow += double(v) * double(lo[j]);
    }
    std::fill(out + dim_, out + padded, 0.0f);
    out[padded] = static_cast<float>(1.0 - atLow);
}

template void ScalarCodes::train<float>(size_t, const std::function<const float*(size_t)>&);
template void ScalarCodes::train<uint8_t>(size_t, const std::function<const uint8_t*(size_t)>&);
template void ScalarCodes::encode<float>(const float*, uint8_t*) const;
template void ScalarCodes::encode<uint8_t>(const uint8_t*, uint8_t*) const;

}  // namespace graph
}  // namespace vorin
