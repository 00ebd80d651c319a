// Throughput of squaredDist: one pair of vectors kept in cache, and one query streamed against a
// 60000 x 784 base that does not fit in cache, beside the machine's plain read bandwidth over the
// same bytes and, when installed, FAISS's float kernel on the same data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "vorin/algo/dist.h"
#include "vorin/util/SimdLevel.h"

#ifdef VORIN_SIMD_X86
#include <immintrin.h>
#endif

#ifdef VORIN_HAVE_FAISS
#include <faiss/utils/distances.h>
#endif

namespace {

// The cases time vorin::squaredDist on one short pair and over a whole base matrix, with a
// KernelChoice holding the fast or the portable kernel for the length of a case. The streamed
// cases share the matrices that base() keeps, one per element type, and plain summing of the float
// matrix gives the read speed to compare with. Results pass through DoNotOptimize so that the
// compiler cannot drop the work being timed.
constexpr size_t kRows = 60000;
constexpr size_t kCols = 784;

// The same seed gives the same vector for a given type and length, so callers use different seeds
// for the two sides of a distance. For uint8_t the conversion drops the fraction, 254.9 becoming
// 254, and the 0 to 255 range keeps it within what a byte can hold.
template <class T>
std::vector<T> randomVector(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(0.0f, 255.0f);
    std::vector<T> v(n);
    for (auto& x : v) x = T(value(rng));
    return v;
}

template <class T>
const std::vector<T>& base() {
    // Filled on the first call for each T and kept until the program ends: 47,040,000 values,
    // which is 188,160,000 bytes as float. The benchmarks call base() before their timed loop, so
    // the filling is not measured.
    static const std::vector<T> rows = randomVector<T>(kRows * kCols, 7);
    return rows;
}

// Puts the start-up kernel back when a benchmark that forced one ends.
class KernelChoice {
  public:
    // The choice lives outside this object, so two of these must not overlap. The destructor sets
    // the fast kernel whatever was in force before, and does not restore a saved value.
    explicit KernelChoice(bool fast) { vorin::detail::setDistanceKernel(fast); }
    ~KernelChoice() { vorin::detail::setDistanceKernel(true); }
};

template <class A, class B, bool Fast>
void BM_InCache(benchmark::State& state) {
    const KernelChoice kernel(Fast);
    const size_t n = size_t(state.range(0));
    const auto a = randomVector<A>(n, 1);
    const auto b = randomVector<B>(n, 2);
    for (auto _ : state) benchmark::DoNotOptimize(vorin::squaredDist(a.data(), b.data(), n));
    // Both vectors count as read here: a uint8 and float pair of length 784 is 784 * 5 = 3920
    // bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * (sizeof(A) + sizeof(B))));
}

BENCHMARK_TEMPLATE(BM_InCache, float, float, true)
    ->Name("dist/in_cache/float-float")
    ->Arg(128)
    ->Arg(784);
BENCHMARK_TEMPLATE(BM_InCache, uint8_t, float, true)
    ->Name("dist/in_cache/uint8-float")
    ->Arg(128)
    ->Arg(784);
BENCHMARK_TEMPLATE(BM_InCache, uint8_t, uint8_t, true)
    ->Name("dist/in_cache/uint8-uint8")
    ->Arg(128)
    ->Arg(784);
BENCHMARK_TEMPLATE(BM_InCache, float, float, false)
    ->Name("dist/in_cache/float-float/portable")
    ->Arg(128)
    ->Arg(784);
BENCHMARK_TEMPLATE(BM_InCache, uint8_t, float, false)
    ->Name("dist/in_cache/uint8-float/portable")
    ->Arg(128)
    ->Arg(784);
BENCHMARK_TEMPLATE(BM_InCache, uint8_t, uint8_t, false)
    ->Name("dist/in_cache/uint8-uint8/portable")
    ->Arg(128)
    ->Arg(784);

template <class T, bool Fast>
void BM_Stream(benchmark::State& state) {
    const KernelChoice kernel(Fast);
    const auto& rows = base<T>();
    const auto query = randomVector<float>(kCols, 3);
    for (auto _ : state) {
        // Adding up the distances makes each call's result needed, while the sink is touched just
        // once per pass over the base.
        double sum = 0;
        for (size_t r = 0; r < kRows; ++r)
            sum += vorin::squaredDist(query.data(), rows.data() + r * kCols, kCols);
        benchmark::DoNotOptimize(sum);
    }
    // Only the base is counted, not the query, which stays in cache. This keeps the figure
    // comparable with the read bandwidth over the same matrix.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rows.size() * sizeof(T)));
}

BENCHMARK_TEMPLATE(BM_Stream, float, true)
    ->Name("dist/stream/float-float")
    ->Unit(benchmark::kMillisecond);
// The name follows the argument order: the float query comes first and the byte row second, the
// reverse of the in-cache uint8-float case.
BENCHMARK_TEMPLATE(BM_Stream, uint8_t, true)
    ->Name("dist/stream/float-uint8")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Stream, float, false)
    ->Name("dist/stream/float-float/portable")
    ->Unit(benchmark::kMillisecond);

// The fastest this core can read the bytes at all: a sum with no other work.
#ifdef VORIN_SIMD_X86
VORIN_TARGET_AVX2 float sumAvx2(const float* p, size_t n) {
    // Four separate sums let additions overlap; with a single one, each addition would wait for
    // the previous result and the loop could measure add latency instead of memory.
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // The loads are the unaligned kind because a vector's storage need not start on a 32-byte
        // boundary.
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(p + i));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(p + i + 8));
        s2 = _mm256_add_ps(s2, _mm256_loadu_ps(p + i + 16));
        s3 = _mm256_add_ps(s3, _mm256_loadu_ps(p + i + 24));
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    float lanes[8];
    _mm256_storeu_ps(lanes, s);
    float total = 0;
    for (float x : lanes) total += x;
    // Takes the last n % 32 values. The shared base has none left over, as 47,040,000 is a
    // multiple of 32.
    for (; i < n; ++i) total += p[i];
    return total;
}
#endif

float sumPortable(const float* p, size_t n) {
    // Float addition may not be reordered by the compiler under standard rules, so the four
    // independent sums are written out to allow overlap or vectorizing.
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += p[i];
        s1 += p[i + 1];
        s2 += p[i + 2];
        s3 += p[i + 3];
    }
    for (; i < n; ++i) s0 += p[i];
    return (s0 + s1) + (s2 + s3);
}

float readAll(const std::vector<float>& v) {
#ifdef VORIN_SIMD_X86
    // The check has to happen at run time: sumAvx2 is built for AVX2 and would stop with an
    // illegal instruction on a processor lacking it. A KernelChoice has no effect on this
    // selection.
    if (vorin::detectedSimdLevel() >= vorin::SimdLevel::avx2) return sumAvx2(v.data(), v.size());
#endif
    return sumPortable(v.data(), v.size());
}

void BM_ReadBandwidth(benchmark::State& state) {
    const auto& rows = base<float>();
    for (auto _ : state) benchmark::DoNotOptimize(readAll(rows));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rows.size() * sizeof(float)));
}
BENCHMARK(BM_ReadBandwidth)->Name("dist/stream/read_bandwidth")->Unit(benchmark::kMillisecond);

// Other processes share the memory bus, so bandwidth drifts from run to run. Alternating one read
// pass and one distance pass and timing each puts both under the same conditions; `ratio` is the
// kernel's share of the plain read bandwidth.
void BM_StreamAgainstRead(benchmark::State& state) {
    const auto& rows = base<float>();
    const auto query = randomVector<float>(kCols, 3);
    using Clock = std::chrono::steady_clock;
    Clock::duration read{}, dist{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(readAll(rows));
        // t1 ends the read pass and starts the distance pass, so no time falls between the two.
        // The iteration time the library reports covers both passes; the counters below separate
        // them.
        const auto t1 = Clock::now();
        double sum = 0;
        for (size_t r = 0; r < kRows; ++r)
            sum += vorin::squaredDist(query.data(), rows.data() + r * kCols, kCols);
        benchmark::DoNotOptimize(sum);
        dist += Clock::now() - t1;
        read += t1 - t0;
    }
    const double bytes = double(state.iterations()) * double(rows.size() * sizeof(float));
    const double readSeconds = std::chrono::duration<double>(read).count();
    const double distSeconds = std::chrono::duration<double>(dist).count();
    using benchmark::Counter;
    state.counters["read_bytes_per_second"] =
        Counter(bytes / readSeconds, Counter::kDefaults, Counter::kIs1024);
    state.counters["dist_bytes_per_second"] =
        Counter(bytes / distSeconds, Counter::kDefaults, Counter::kIs1024);
    // Both passes cover the same bytes, so the bandwidth ratio reduces to the inverse ratio of the
    // times: 10 ms of reading against 12.5 ms of distances gives 0.8.
    state.counters["ratio"] = readSeconds / distSeconds;
}
BENCHMARK(BM_StreamAgainstRead)
    ->Name("dist/stream/float-float_vs_read")
    ->Unit(benchmark::kMillisecond);

#ifdef VORIN_HAVE_FAISS
// Seeds and lengths match the float case of BM_InCache, so both kernels work on identical vectors.
void BM_FaissInCache(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto a = randomVector<float>(n, 1);
    const auto b = randomVector<float>(n, 2);
    for (auto _ : state) benchmark::DoNotOptimize(faiss::fvec_L2sqr(a.data(), b.data(), n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * 2 * sizeof(float)));
}
BENCHMARK(BM_FaissInCache)->Name("faiss/in_cache/float-float")->Arg(128)->Arg(784);

// Uses the same base and the same query seed as BM_Stream, and counts bytes the same way, so the
// two throughputs compare directly.
void BM_FaissStream(benchmark::State& state) {
    const auto& rows = base<float>();
    const auto query = randomVector<float>(kCols, 3);
    for (auto _ : state) {
        double sum = 0;
        for (size_t r = 0; r < kRows; ++r)
            sum += faiss::fvec_L2sqr(query.data(), rows.data() + r * kCols, kCols);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rows.size() * sizeof(float)));
}
BENCHMARK(BM_FaissStream)->Name("faiss/stream/float-float")->Unit(benchmark::kMillisecond);
#endif

}  // namespace
