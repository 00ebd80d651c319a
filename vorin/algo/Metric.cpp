#include "vorin/algo/Metric.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vorin/util/SimdLevel.h"
#include "vorin/util/defines.h"

#ifdef VORIN_SIMD_X86
#include <immintrin.h>
#endif

namespace vorin {

namespace {

constexpr std::string_view NAMES[] = {"l2", "ip", "cosine"};

// Four independent sums so that consecutive additions do not wait on each other.
template <class B>
double portableDot(const float* a, const B* b, size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += double(a[i]) * double(b[i]);
        s1 += double(a[i + 1]) * double(b[i + 1]);
        s2 += double(a[i + 2]) * double(b[i + 2]);
        s3 += double(a[i + 3]) * double(b[i + 3]);
    }
    for (; i < n; ++i) s0 += double(a[i]) * double(b[i]);
    return (s0 + s1) + (s2 + s3);
}

// Products of bytes are below 2^16, so 64-bit sums are exact.
double portableDotBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += uint32_t(a[i]) * b[i];
    return double(s);
}

struct Kernels {
    double (*ff)(const float*, const float*, size_t);
    double (*fu)(const float*, const uint8_t*, size_t);
    double (*uu)(const uint8_t*, const uint8_t*, size_t);
};

constexpr Kernels portableKernels{&portableDot<float>, &portableDot<uint8_t>, &portableDotBytes};

#ifdef VORIN_SIMD_X86

VORIN_TARGET_AVX2 inline __m256d load4(const float* p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

VORIN_TARGET_AVX2 inline __m256d load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}

VORIN_TARGET_AVX2 inline double sum4(__m256d v) {
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// The arithmetic of the squared distance's kernel with a product in place of the square of a
// difference, so that both cost the same.
template <class B>
VORIN_TARGET_AVX2 double avx2Dot(const float* a, const B* b, size_t n) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_pd(load4(a + i), load4(b + i), s0);
        s1 = _mm256_fmadd_pd(load4(a + i + 4), load4(b + i + 4), s1);
        s2 = _mm256_fmadd_pd(load4(a + i + 8), load4(b + i + 8), s2);
        s3 = _mm256_fmadd_pd(load4(a + i + 12), load4(b + i + 12), s3);
    }
    for (; i + 4 <= n; i += 4) s0 = _mm256_fmadd_pd(load4(a + i), load4(b + i), s0);
    double s = sum4(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    for (; i < n; ++i) s += double(a[i]) * double(b[i]);
    return s;
}

VORIN_TARGET_AVX2 inline uint64_t sum8(__m256i v) {
    const __m256i w = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)),
                                       _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_extract_epi64(s, 1));
}

// Each 16-byte step adds at most 2 * 255^2 to a 32-bit lane: blocks of this many steps stay
// below 2^32 before they are moved into the 64-bit total.
constexpr size_t kByteBlock = 16384;

VORIN_TARGET_AVX2 double avx2DotBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t total = 0;
    size_t i = 0;
    while (n - i >= 16) {
        const size_t end = i + 16 * std::min((n - i) / 16, kByteBlock);
        __m256i acc = _mm256_setzero_si256();
        for (; i < end; i += 16) {
            const __m256i x =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
            const __m256i y =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, y));
        }
        total += sum8(acc);
    }
    for (; i < n; ++i) total += uint32_t(a[i]) * b[i];
    return double(total);
}

constexpr Kernels avx2Kernels{&avx2Dot<float>, &avx2Dot<uint8_t>, &avx2DotBytes};

constexpr auto table = simdTable<Kernels>({
    {SimdLevel::portable, portableKernels},
    {SimdLevel::avx2, avx2Kernels},
});

#else

constexpr auto table = simdTable<Kernels>({{SimdLevel::portable, portableKernels}});

#endif

inline const Kernels& active() {
    return table[simdIndex(simdLevel())];
}

}  // namespace

const char* metricName(Metric metric) {
    return NAMES[static_cast<size_t>(metric)].data();
}

std::optional<Metric> metricByName(std::string_view name) {
    for (size_t i = 0; i < std::size(NAMES); ++i)
        if (NAMES[i] == name) return static_cast<Metric>(i);
    return std::nullopt;
}

Metric metricSetting(const Params& params, std::string_view kind) {
    if (!params.contains("metric")) return Metric::L2;
    const Variant& value = params.at("metric");
    if (value.kind() != Variant::Kind::Text)
        throw VORINException("A " + std::string(kind) +
                             " index takes its metric by name: l2, ip or cosine");
    const std::string name = value.get<std::string>();
    const std::optional<Metric> metric = metricByName(name);
    if (!metric)
        throw VORINException("A " + std::string(kind) + " index has no metric '" + name +
                             "' (known: l2, ip, cosine)");
    return *metric;
}

double innerProduct(const float* a, const float* b, size_t n) {
    return active().ff(a, b, n);
}

double innerProduct(const float* a, const uint8_t* b, size_t n) {
    return active().fu(a, b, n);
}

double innerProduct(const uint8_t* a, const uint8_t* b, size_t n) {
    return active().uu(a, b, n);
}

}  // namespace vorin
