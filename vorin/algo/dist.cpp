/*
 * Computes squared Euclidean distances, squared norms and inner products over vectors of floats,
 * doubles and bytes. Each public function picks a table of function pointers by the current SIMD
 * level and jumps to the kernel for its element types. Byte-with-byte sums are taken in integers
 * and are exact; the rest add in double, so their last bits can depend on the level, whose kernels
 * group the additions differently. The kernels share no mutable state between threads: the one
 * buffer they keep is per thread. Changing the level switches distances and inner products
 * together.
 */
#include "vorin/algo/dist.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vorin/algo/Metric.h"
#include "vorin/util/SimdLevel.h"

#ifdef VORIN_SIMD_X86
#include <immintrin.h>
#endif

namespace vorin {

namespace {

// Squares of byte differences are below 2^16 and lengths stay far below 2^37, so 64-bit integer
// sums are exact; the result equals the double-precision sum in any order.
template <class A, class B>
double portableBytes(const A* a, const B* b, size_t n) {
    // Bytes are widened to signed 32 bits before subtracting, so 3 - 5 gives -2 and adds 4. The
    // largest square, 255^2 = 65025, fits easily. For n = 10 the main loop covers 8 elements and
    // the last two go to s0.
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const int32_t d0 = int32_t(a[i]) - int32_t(b[i]);
        const int32_t d1 = int32_t(a[i + 1]) - int32_t(b[i + 1]);
        const int32_t d2 = int32_t(a[i + 2]) - int32_t(b[i + 2]);
        const int32_t d3 = int32_t(a[i + 3]) - int32_t(b[i + 3]);
        s0 += uint32_t(d0 * d0);
        s1 += uint32_t(d1 * d1);
        s2 += uint32_t(d2 * d2);
        s3 += uint32_t(d3 * d3);
    }
    for (; i < n; ++i) {
        const int32_t d = int32_t(a[i]) - int32_t(b[i]);
        s0 += uint32_t(d * d);
    }
    return double(s0 + s1 + s2 + s3);
}

// Four independent sums so that consecutive additions do not wait on each other.
template <class A, class B>
double portableDist(const A* a, const B* b, size_t n) {
    // Both sides become double before the subtraction, so a difference of two floats is not
    // rounded to float first. An empty vector gives 0. The order of the final additions is part of
    // the result: regrouping them can change the last bits.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const double d0 = double(a[i]) - double(b[i]);
        const double d1 = double(a[i + 1]) - double(b[i + 1]);
        const double d2 = double(a[i + 2]) - double(b[i + 2]);
        const double d3 = double(a[i + 3]) - double(b[i + 3]);
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    for (; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        s0 += d * d;
    }
    return (s0 + s1) + (s2 + s3);
}

// The distance loop with the second vector taken as zero. The square of a float has at most 48
// significant bits and so is exact in double; only the additions round.
double portableNorm(const float* a, size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const double x0 = a[i], x1 = a[i + 1], x2 = a[i + 2], x3 = a[i + 3];
        s0 += x0 * x0;
        s1 += x1 * x1;
        s2 += x2 * x2;
        s3 += x3 * x3;
    }
    for (; i < n; ++i) {
        const double x = a[i];
        s0 += x * x;
    }
    return (s0 + s1) + (s2 + s3);
}

double portableNormBytes(const uint8_t* a, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += uint32_t(a[i]) * a[i];
    return double(s);
}

// b holds m rows of n values back to back, so row r starts at r * n; out needs room for m results.
template <class A, class B>
void portableDists(const A* a, const B* b, size_t m, size_t n, double* out) {
    for (size_t r = 0; r < m; ++r) out[r] = portableDist(a, b + r * n, n);
}

// The tables below fill this by position, so a new member needs an entry at the same place in each
// of them. The signatures all differ, so swapped entries do not compile, but one left off the end
// would be a null pointer that fails only when called.
struct Kernels {
    double (*ff)(const float*, const float*, size_t);
    double (*fd)(const float*, const double*, size_t);
    double (*uf)(const uint8_t*, const float*, size_t);
    double (*uu)(const uint8_t*, const uint8_t*, size_t);
    double (*ud)(const uint8_t*, const double*, size_t);
    double (*dd)(const double*, const double*, size_t);
    double (*nf)(const float*, size_t);
    double (*nu)(const uint8_t*, size_t);
    void (*fds)(const float*, const double*, size_t, size_t, double*);
    void (*uds)(const uint8_t*, const double*, size_t, size_t, double*);
    void (*ffs)(const float*, const float*, size_t, size_t, double*);
};

constexpr Kernels portableKernels{
    &portableDist<float, float>,
    &portableDist<float, double>,
    &portableDist<uint8_t, float>,
    &portableBytes<uint8_t, uint8_t>,
    &portableDist<uint8_t, double>,
    &portableDist<double, double>,
    &portableNorm,
    &portableNormBytes,
    &portableDists<float, double>,
    &portableDists<uint8_t, double>,
    &portableDists<float, float>,
};

// Four independent sums so that consecutive additions do not wait on each other.
template <class B>
double portableDot(const float* a, const B* b, size_t n) {
    // A product of two floats, or of a float and a byte, is exact in double, so rounding comes
    // from the additions alone.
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

// Filled by position like Kernels, under the same rules. The mixed kernel takes the float vector
// first, unlike the distance's uf, which takes the bytes first.
struct DotKernels {
    double (*ff)(const float*, const float*, size_t);
    double (*fu)(const float*, const uint8_t*, size_t);
    double (*uu)(const uint8_t*, const uint8_t*, size_t);
};

constexpr DotKernels portableDots{&portableDot<float>, &portableDot<uint8_t>, &portableDotBytes};

#ifdef VORIN_SIMD_X86

// The load4 overloads turn four values of any of the three element types into four doubles, which
// lets one template serve every pairing. None of them needs aligned input.
VORIN_TARGET_AVX2 inline __m256d load4(const float* p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

VORIN_TARGET_AVX2 inline __m256d load4(const double* p) {
    return _mm256_loadu_pd(p);
}

VORIN_TARGET_AVX2 inline __m256d load4(const uint8_t* p) {
    int32_t v;
    // Copies exactly four bytes, so nothing past p + 3 is read at the end of a vector. The
    // widening that follows is unsigned: a byte of 200 becomes 200.0, not -56.0.
    std::memcpy(&v, p, sizeof v);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}

VORIN_TARGET_AVX2 inline double sum4(__m256d v) {
    // Adds the upper half to the lower, then the two that remain: lanes 1, 2, 3, 4 give 4 and 6,
    // then 10.
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

template <class A, class B>
VORIN_TARGET_AVX2 double avx2Dist(const A* a, const B* b, size_t n) {
    // Four accumulators let the multiply-adds overlap instead of each waiting for the last. For n
    // = 23 there is one step of 16, one of 4 into s0, and three scalar elements added after the
    // lanes are summed.
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256d d0 = _mm256_sub_pd(load4(a + i), load4(b + i));
        const __m256d d1 = _mm256_sub_pd(load4(a + i + 4), load4(b + i + 4));
        const __m256d d2 = _mm256_sub_pd(load4(a + i + 8), load4(b + i + 8));
        const __m256d d3 = _mm256_sub_pd(load4(a + i + 12), load4(b + i + 12));
        s0 = _mm256_fmadd_pd(d0, d0, s0);
        s1 = _mm256_fmadd_pd(d1, d1, s1);
        s2 = _mm256_fmadd_pd(d2, d2, s2);
        s3 = _mm256_fmadd_pd(d3, d3, s3);
    }
    for (; i + 4 <= n; i += 4) {
        const __m256d d = _mm256_sub_pd(load4(a + i), load4(b + i));
        s0 = _mm256_fmadd_pd(d, d, s0);
    }
    double s = sum4(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    for (; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        s += d * d;
    }
    return s;
}

// avx2Dist's arithmetic, operation for operation, for a against two rows at once: a is converted
// to double once, and the two rows' independent sums keep more additions in flight. Lengths with
// a scalar tail go row by row: whether the compiler fuses the tail's multiply and add depends on
// the surrounding code, so only avx2Dist itself is sure to round it as avx2Dist does.
template <class A, class B>
VORIN_TARGET_AVX2 void avx2Dists(const A* a, const B* b, size_t m, size_t n, double* out) {
    if (n % 4 != 0) {
        for (size_t r = 0; r < m; ++r) out[r] = avx2Dist(a, b + r * n, n);
        return;
    }
    // Kept per thread so that calls do not allocate each time and threads do not overwrite each
    // other. It grows to the longest n seen and does not shrink, so only its first n values belong
    // to this call.
    thread_local std::vector<double> converted;
    if (converted.size() < n) converted.resize(n);
    double* x = converted.data();
    for (size_t i = 0; i < n; ++i) x[i] = double(a[i]);
    size_t r = 0;
    // Row r adds into the s sums and row r + 1 into the t sums. With m = 5, rows 0 to 3 go in two
    // pairs and row 4 is left for avx2Dist below.
    for (; r + 2 <= m; r += 2) {
        const B* p = b + r * n;
        const B* q = p + n;
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        __m256d t0 = s0, t1 = s0, t2 = s0, t3 = s0;
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m256d x0 = _mm256_loadu_pd(x + i), x1 = _mm256_loadu_pd(x + i + 4);
            const __m256d x2 = _mm256_loadu_pd(x + i + 8), x3 = _mm256_loadu_pd(x + i + 12);
            const __m256d d0 = _mm256_sub_pd(x0, load4(p + i));
            const __m256d d1 = _mm256_sub_pd(x1, load4(p + i + 4));
            const __m256d d2 = _mm256_sub_pd(x2, load4(p + i + 8));
            const __m256d d3 = _mm256_sub_pd(x3, load4(p + i + 12));
            const __m256d e0 = _mm256_sub_pd(x0, load4(q + i));
            const __m256d e1 = _mm256_sub_pd(x1, load4(q + i + 4));
            const __m256d e2 = _mm256_sub_pd(x2, load4(q + i + 8));
            const __m256d e3 = _mm256_sub_pd(x3, load4(q + i + 12));
            s0 = _mm256_fmadd_pd(d0, d0, s0);
            s1 = _mm256_fmadd_pd(d1, d1, s1);
            s2 = _mm256_fmadd_pd(d2, d2, s2);
            s3 = _mm256_fmadd_pd(d3, d3, s3);
            t0 = _mm256_fmadd_pd(e0, e0, t0);
            t1 = _mm256_fmadd_pd(e1, e1, t1);
            t2 = _mm256_fmadd_pd(e2, e2, t2);
            t3 = _mm256_fmadd_pd(e3, e3, t3);
        }
        for (; i + 4 <= n; i += 4) {
            const __m256d xi = _mm256_loadu_pd(x + i);
            const __m256d d = _mm256_sub_pd(xi, load4(p + i));
            const __m256d e = _mm256_sub_pd(xi, load4(q + i));
            s0 = _mm256_fmadd_pd(d, d, s0);
            t0 = _mm256_fmadd_pd(e, e, t0);
        }
        // The grouping must stay that of avx2Dist, or a row's distance would depend on whether it
        // was computed in a pair or alone.
        out[r] = sum4(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
        out[r + 1] = sum4(_mm256_add_pd(_mm256_add_pd(t0, t1), _mm256_add_pd(t2, t3)));
    }
    if (r < m) out[r] = avx2Dist(a, b + r * n, n);
}

// Steps through the vector as avx2Dist does, squaring the values themselves in place of
// differences.
VORIN_TARGET_AVX2 double avx2Norm(const float* a, size_t n) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256d x0 = load4(a + i), x1 = load4(a + i + 4);
        const __m256d x2 = load4(a + i + 8), x3 = load4(a + i + 12);
        s0 = _mm256_fmadd_pd(x0, x0, s0);
        s1 = _mm256_fmadd_pd(x1, x1, s1);
        s2 = _mm256_fmadd_pd(x2, x2, s2);
        s3 = _mm256_fmadd_pd(x3, x3, s3);
    }
    for (; i + 4 <= n; i += 4) {
        const __m256d x = load4(a + i);
        s0 = _mm256_fmadd_pd(x, x, s0);
    }
    double s = sum4(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    for (; i < n; ++i) {
        const double x = a[i];
        s += x * x;
    }
    return s;
}

// Sum of squares of eight 16-bit lanes taken pairwise into 32-bit lanes.
VORIN_TARGET_AVX2 inline __m256i squares(__m256i bytes, __m256i acc) {
    // Interleaving with zero widens the bytes to 16 bits. It works within each 128-bit half and so
    // reorders them, which does not matter to a sum. The values stay at or below 255, so the
    // signed multiply of madd is exact.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_unpacklo_epi8(bytes, zero);
    const __m256i hi = _mm256_unpackhi_epi8(bytes, zero);
    return _mm256_add_epi32(acc,
                            _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
}

VORIN_TARGET_AVX2 inline uint64_t sum8(__m256i v) {
    // The lanes are widened to 64 bits before they are added together: eight lanes near the block
    // limit of about 1.07 * 10^9 each would pass 2^32.
    const __m256i w = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)),
                                       _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_extract_epi64(s, 1));
}

// Each 32-byte step adds at most 4 * 255^2 to a 32-bit lane, so a block of this many steps
// cannot overflow before it is moved into the 64-bit total.
constexpr size_t kByteBlock = 4096;

// Byte vectors are summed exactly in integers; converting the total to double gives the same
// value as a double-precision sum.
VORIN_TARGET_AVX2 double avx2Bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t total = 0;
    size_t i = 0;
    while (n - i >= 32) {
        // Ends the block at a whole number of steps, at most 4096 (131072 bytes). For n = 200010
        // the first block ends at 131072, the second takes 2154 steps to 200000, and ten bytes go
        // to the scalar loop.
        const size_t end = i + 32 * std::min((n - i) / 32, kByteBlock);
        __m256i acc = _mm256_setzero_si256();
        for (; i < end; i += 32) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
            // Larger minus smaller gives the absolute difference without leaving 8 bits: 3 and 250
            // give 247, whose square is that of -247. A plain byte subtraction could wrap.
            acc = squares(_mm256_sub_epi8(_mm256_max_epu8(x, y), _mm256_min_epu8(x, y)), acc);
        }
        total += sum8(acc);
    }
    for (; i < n; ++i) {
        const int32_t d = int32_t(a[i]) - int32_t(b[i]);
        total += uint32_t(d * d);
    }
    return double(total);
}

// A byte is bounded by 255 just as a difference of bytes is, so the block length of avx2Bytes
// holds here too.
VORIN_TARGET_AVX2 double avx2NormBytes(const uint8_t* a, size_t n) {
    uint64_t total = 0;
    size_t i = 0;
    while (n - i >= 32) {
        const size_t end = i + 32 * std::min((n - i) / 32, kByteBlock);
        __m256i acc = _mm256_setzero_si256();
        for (; i < end; i += 32)
            acc = squares(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), acc);
        total += sum8(acc);
    }
    for (; i < n; ++i) total += uint32_t(a[i]) * a[i];
    return double(total);
}

constexpr Kernels avx2Kernels{
    &avx2Dist<float, float>,
    &avx2Dist<float, double>,
    &avx2Dist<uint8_t, float>,
    &avx2Bytes,
    &avx2Dist<uint8_t, double>,
    &avx2Dist<double, double>,
    &avx2Norm,
    &avx2NormBytes,
    &avx2Dists<float, double>,
    &avx2Dists<uint8_t, double>,
    &avx2Dists<float, float>,
};

// The arithmetic of the squared distance's kernel with a product in place of the square of a
// difference, so that both cost the same.
template <class B>
VORIN_TARGET_AVX2 double avx2Dot(const float* a, const B* b, size_t n) {
    // For n = 39 there are two steps of 16, one of 4 and three scalar products. As in avx2Dist,
    // the tail is added after the lanes are summed.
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

// Each 16-byte step adds at most 2 * 255^2 to a 32-bit lane: blocks of this many steps stay
// below 2^32 before they are moved into the 64-bit total.
constexpr size_t kDotByteBlock = 16384;

VORIN_TARGET_AVX2 double avx2DotBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t total = 0;
    size_t i = 0;
    while (n - i >= 16) {
        // A full block is 262144 bytes and brings a lane to at most 16384 * 130050 = 2130739200.
        // Raising kDotByteBlock or the bytes taken per step changes that bound.
        const size_t end = i + 16 * std::min((n - i) / 16, kDotByteBlock);
        __m256i acc = _mm256_setzero_si256();
        for (; i < end; i += 16) {
            // Both inputs are widened to 16 bits in order, so madd multiplies bytes of equal index
            // and adds neighbouring products.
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

constexpr DotKernels avx2Dots{&avx2Dot<float>, &avx2Dot<uint8_t>, &avx2DotBytes};

// Both tables are built at compile time, so they need no initialisation at run time and can be
// read from any thread.
constexpr auto table = simdTable<Kernels>({
    {SimdLevel::portable, portableKernels},
    {SimdLevel::avx2, avx2Kernels},
});

constexpr auto dotTable = simdTable<DotKernels>({
    {SimdLevel::portable, portableDots},
    {SimdLevel::avx2, avx2Dots},
});

#else

// The same two names as in the branch above, so the code that follows needs no conditions of its
// own.
constexpr auto table = simdTable<Kernels>({{SimdLevel::portable, portableKernels}});
constexpr auto dotTable = simdTable<DotKernels>({{SimdLevel::portable, portableDots}});

#endif

// Read on every call, so that a change of level reaches every distance at once.
inline const Kernels& active() {
    return table[simdIndex(simdLevel())];
}

}  // namespace

namespace detail {

// Asks about the detected level, not the one in force, so the answer does not change when
// setDistanceKernel selects the portable kernels. The ff entry stands for its whole table in this
// comparison.
bool fastDistanceAvailable() {
    return table[simdIndex(detectedSimdLevel())].ff != portableKernels.ff;
}

// Sets the level that the inner products read as well, so both kinds of kernel switch. The result
// is what is in force afterwards: asking for the fast kernel returns false if the detected level's
// ff entry is the portable one.
bool setDistanceKernel(bool fast) {
    setSimdLevel(fast ? detectedSimdLevel() : SimdLevel::portable);
    return fastDistanceKernel();
}

bool fastDistanceKernel() {
    return active().ff != portableKernels.ff;
}

}  // namespace detail

double squaredDist(const float* a, const float* b, size_t n) {
    return active().ff(a, b, n);
}

double squaredDist(const float* a, const double* b, size_t n) {
    return active().fd(a, b, n);
}

// (a - b)^2 and (b - a)^2 round identically, so one kernel serves both orders.
double squaredDist(const float* a, const uint8_t* b, size_t n) {
    return active().uf(b, a, n);
}

double squaredDist(const uint8_t* a, const float* b, size_t n) {
    return active().uf(a, b, n);
}

// Both sides are bytes, so the sum is an exact integer until the final conversion to double, and
// the levels agree on it.
double squaredDist(const uint8_t* a, const uint8_t* b, size_t n) {
    return active().uu(a, b, n);
}

double squaredDist(const uint8_t* a, const double* b, size_t n) {
    return active().ud(a, b, n);
}

double squaredDist(const double* a, const double* b, size_t n) {
    return active().dd(a, b, n);
}

// One vector against m rows of n values stored back to back in b, with out[r] the distance to row
// r. The batch kernels follow the arithmetic of the single ones, so at an unchanged level this
// matches calling squaredDist row by row.
void squaredDists(const float* a, const double* b, size_t m, size_t n, double* out) {
    active().fds(a, b, m, n, out);
}

void squaredDists(const uint8_t* a, const double* b, size_t m, size_t n, double* out) {
    active().uds(a, b, m, n, out);
}

void squaredDists(const float* a, const float* b, size_t m, size_t n, double* out) {
    active().ffs(a, b, m, n, out);
}

// With a single vector this is the squared distance to the origin, that is, the squared norm.
double squaredDist(const float* a, size_t n) {
    return active().nf(a, n);
}

double squaredDist(const uint8_t* a, size_t n) {
    return active().nu(a, n);
}

// Inner products (declared in Metric.h), by the same machine level.
double innerProduct(const float* a, const float* b, size_t n) {
    // The level is looked up on each call, as active() does for distances, so a change takes
    // effect from the next call.
    return dotTable[simdIndex(simdLevel())].ff(a, b, n);
}

// Floats come first here; since the product is symmetric, a caller with the bytes first can swap
// its arguments.
double innerProduct(const float* a, const uint8_t* b, size_t n) {
    return dotTable[simdIndex(simdLevel())].fu(a, b, n);
}

double innerProduct(const uint8_t* a, const uint8_t* b, size_t n) {
    return dotTable[simdIndex(simdLevel())].uu(a, b, n);
}

}  // namespace vorin
