/*
 * Checks squaredDist and its many-rows form squaredDists for float, uint8 and double operands,
 * running the same tests on the portable and the fast kernel. The fixture switches the kernel,
 * which is state shared by the whole process, before a test and puts it back after. Integer-valued
 * data must match a slow extended-precision reference exactly, because such sums do not round.
 * General floats may differ from it slightly, and those results are compared after rounding to
 * float. Further tests compare the function's own forms with each other, where even rounded
 * results must be identical.
 */
#include "vorin/algo/dist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

using namespace vorin;

namespace {

// The meaning squaredDist stands for: extended precision, each group of four terms summed on its
// own before it joins the total, the last zero to three terms added one by one.
template <class A, class B>
double reference(const A* a, const B* b, size_t n) {
    long double total = 0;
    size_t i = 0;
    // Written as i + 4 <= n because n is unsigned: n - 4 would wrap to a huge value for n below 4.
    // With n = 7 this loop runs once and leaves terms 4, 5 and 6 to the next one.
    for (; i + 4 <= n; i += 4) {
        const long double d0 = (long double)a[i] - (long double)b[i];
        const long double d1 = (long double)a[i + 1] - (long double)b[i + 1];
        const long double d2 = (long double)a[i + 2] - (long double)b[i + 2];
        const long double d3 = (long double)a[i + 3] - (long double)b[i + 3];
        total += d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
    }
    for (; i < n; ++i) {
        const long double d = (long double)a[i] - (long double)b[i];
        total += d * d;
    }
    // The total is narrowed to double only here, after all terms are in.
    return double(total);
}

enum class Kernel { Portable, Fast };

// GoogleTest finds this function through the namespace of Kernel and uses it to show the parameter
// by name in its output.
void PrintTo(Kernel k, std::ostream* os) {
    *os << (k == Kernel::Fast ? "fast" : "portable");
}

// Runs each test on one kernel and puts the start-up choice back afterwards.
class DistKernelTest : public testing::TestWithParam<Kernel> {
  protected:
    void SetUp() override {
        const bool fast = GetParam() == Kernel::Fast;
        // The skip returns from SetUp before the kernel is touched, and the test body does not
        // run. TearDown still does.
        if (fast && !detail::fastDistanceAvailable()) GTEST_SKIP() << "no AVX2/FMA here";
        // The setter returns whether the fast kernel is now in use, so this stops a test that
        // would otherwise run on the wrong kernel.
        ASSERT_EQ(detail::setDistanceKernel(fast), fast);
    }
    // Passing true asks for the fast kernel but yields the portable one where the CPU lacks
    // support, so it is right on either machine.
    void TearDown() override { detail::setDistanceKernel(true); }
};

// Becomes the suffix of the test names, which may hold only letters, digits and underscores.
std::string kernelName(const testing::TestParamInfo<Kernel>& info) {
    return info.param == Kernel::Fast ? "fast" : "portable";
}

// Vectors of exactly the given length, so that the address sanitizer sees any read past the end.
template <class T>
std::vector<T> integers(size_t n, std::mt19937& rng, int lo = 0, int hi = 255) {
    // Values are drawn as int and then converted, since the standard distribution does not accept
    // uint8_t. The default range 0 to 255 is represented exactly by float, uint8 and double alike.
    std::uniform_int_distribution<int> value(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = T(value(rng));
    return v;
}

// Every pair of element kinds against the reference on one pair of integer-valued vectors.
void expectExactOnIntegers(size_t n, std::mt19937& rng) {
    // The generator is the caller's and moves on with each vector, so operands and successive
    // lengths get different data.
    const auto fa = integers<float>(n, rng), fb = integers<float>(n, rng);
    const auto ua = integers<uint8_t>(n, rng), ub = integers<uint8_t>(n, rng);
    const auto db = integers<double>(n, rng);
    const float* f = fa.data();
    const uint8_t* u = ua.data();
    // Exact comparison of doubles is sound here: a term is a whole number of at most 65025, so the
    // sums stay far below 2^53 and come out the same in whatever order a kernel adds them.
    EXPECT_EQ(squaredDist(f, fb.data(), n), reference(f, fb.data(), n)) << "float-float n=" << n;
    EXPECT_EQ(squaredDist(f, db.data(), n), reference(f, db.data(), n)) << "float-double n=" << n;
    EXPECT_EQ(squaredDist(f, ub.data(), n), reference(f, ub.data(), n)) << "float-uint8 n=" << n;
    EXPECT_EQ(squaredDist(u, fb.data(), n), reference(u, fb.data(), n)) << "uint8-float n=" << n;
    EXPECT_EQ(squaredDist(u, ub.data(), n), reference(u, ub.data(), n)) << "uint8-uint8 n=" << n;
    EXPECT_EQ(squaredDist(u, db.data(), n), reference(u, db.data(), n)) << "uint8-double n=" << n;
    // The one-operand form has no second vector to hand to the reference, so explicit zeros stand
    // in for it.
    const std::vector<double> zeros(n, 0.0);
    EXPECT_EQ(squaredDist(f, n), reference(f, zeros.data(), n)) << "float norm n=" << n;
    EXPECT_EQ(squaredDist(u, n), reference(u, zeros.data(), n)) << "uint8 norm n=" << n;
}

TEST_P(DistKernelTest, ExactOnIntegerDataAtEveryLengthUpTo1000) {
    std::mt19937 rng(1);
    // Length 0 is included: both sides must return 0 without reading an element.
    for (size_t n = 0; n <= 1000; ++n) expectExactOnIntegers(n, rng);
}

// Long vectors of the largest possible differences: partial sums reach billions, beyond any
// 32-bit lane, and the byte kernels must carry them without wrapping.
TEST_P(DistKernelTest, ExactOnLongVectorsOfExtremeBytes) {
    std::mt19937 rng(2);
    // 131103 is 2^17 + 31, which adds a tail to a long run. At 2^20 elements the sum is
    // 68183654400; even spread over eight lanes that is 8522956800 each, beyond the 4294967295 an
    // unsigned 32-bit lane can hold.
    for (size_t n : {size_t(100000), size_t(131072), size_t(131103), size_t(1) << 20}) {
        const std::vector<uint8_t> lo(n, 0), hi(n, 255);
        const std::vector<float> flo(n, 0.0f), fhi(n, 255.0f);
        // 255 squared is 65025. This closed form keeps the expected value independent of the
        // reference.
        const double expected = 65025.0 * double(n);
        EXPECT_EQ(squaredDist(lo.data(), hi.data(), n), expected) << n;
        // The operands are swapped because bytes are unsigned: 0 - 255 must count as a difference
        // of 255 and not wrap to 1.
        EXPECT_EQ(squaredDist(hi.data(), lo.data(), n), expected) << n;
        EXPECT_EQ(squaredDist(hi.data(), n), expected) << n;
        EXPECT_EQ(squaredDist(flo.data(), fhi.data(), n), expected) << n;
        EXPECT_EQ(squaredDist(hi.data(), flo.data(), n), expected) << n;
        EXPECT_EQ(squaredDist(fhi.data(), n), expected) << n;
        expectExactOnIntegers(n, rng);
    }
}

// Starting at every offset within a vector register catches kernels that assume alignment.
TEST_P(DistKernelTest, ExactAtEveryStartOffset) {
    std::mt19937 rng(3);
    const auto fa = integers<float>(300, rng), fb = integers<float>(300, rng);
    const auto ua = integers<uint8_t>(300, rng), ub = integers<uint8_t>(300, rng);
    // 268 elements leave room for the largest offset: 31 + 268 = 299, still inside the 300
    // allocated.
    const size_t n = 300 - 32;
    const std::vector<uint8_t> zeros(n, 0);
    for (size_t off = 0; off < 32; ++off) {
        // The second operand moves at half the pace, so the two pointers are mostly misaligned by
        // different amounts.
        EXPECT_EQ(squaredDist(fa.data() + off, fb.data() + off / 2, n),
                  reference(fa.data() + off, fb.data() + off / 2, n));
        // Here the offsets run in opposite directions, from 0 and 31 to 31 and 0.
        EXPECT_EQ(squaredDist(ua.data() + off, ub.data() + 31 - off, n),
                  reference(ua.data() + off, ub.data() + 31 - off, n));
        EXPECT_EQ(squaredDist(ua.data() + off, fb.data() + off, n),
                  reference(ua.data() + off, fb.data() + off, n));
        EXPECT_EQ(squaredDist(ua.data() + off, n), reference(ua.data() + off, zeros.data(), n));
    }
}

// Seven terms: one group of four, then three single terms. Each case differs in one position
// only, so every position must be counted exactly once, the three tail ones included.
TEST_P(DistKernelTest, SevenElementsOneGroupThenThreeSingles) {
    const float base[7] = {1, 2, 3, 4, 5, 6, 7};
    const uint8_t ubase[7] = {1, 2, 3, 4, 5, 6, 7};
    // 1 + 4 + 9 + 16 + 25 + 36 + 49 = 140.
    EXPECT_EQ(squaredDist(base, 7), 140.0);
    EXPECT_EQ(squaredDist(ubase, 7), 140.0);
    EXPECT_EQ(squaredDist(base, ubase, 7), 0.0);
    for (int k = 0; k < 7; ++k) {
        float other[7];
        uint8_t uother[7];
        for (int i = 0; i < 7; ++i) other[i] = base[i], uother[i] = ubase[i];
        // The difference depends on the position, from 10 at k = 0 to 16 at k = 6, so the expected
        // terms run from 100 to 256 and no two positions share one. The largest byte is 7 + 16 =
        // 23, so nothing wraps.
        other[k] += 10.0f + float(k);
        uother[k] += uint8_t(10 + k);
        const double term = (10.0 + k) * (10.0 + k);
        EXPECT_EQ(squaredDist(base, other, 7), term) << k;
        EXPECT_EQ(squaredDist(other, base, 7), term) << k;
        EXPECT_EQ(squaredDist(ubase, uother, 7), term) << k;
        EXPECT_EQ(squaredDist(ubase, other, 7), term) << k;
        EXPECT_EQ(squaredDist(other, ubase, 7), term) << k;
        // The reference is held to the same hand-computed values, since other tests take it as
        // their yardstick.
        EXPECT_EQ(reference(base, other, 7), term) << k;
    }
}

TEST_P(DistKernelTest, NormIsDistanceToZeros) {
    std::mt19937 rng(4);
    std::normal_distribution<float> gauss(0.0f, 3.0f);
    for (size_t n = 0; n <= 300; ++n) {
        std::vector<float> f(n);
        for (auto& x : f) x = gauss(rng);
        const auto u = integers<uint8_t>(n, rng);
        const std::vector<float> fz(n, 0.0f);
        const std::vector<uint8_t> uz(n, 0);
        // Gaussian values make the sums round, so exact equality requires the one-operand form to
        // round just as the two-operand form does with zeros.
        EXPECT_EQ(squaredDist(f.data(), n), squaredDist(f.data(), fz.data(), n)) << n;
        EXPECT_EQ(squaredDist(u.data(), n), squaredDist(u.data(), uz.data(), n)) << n;
        EXPECT_EQ(squaredDist(u.data(), n), squaredDist(u.data(), fz.data(), n)) << n;
    }
}

TEST_P(DistKernelTest, SpansTakeTheFirstOperandsLength) {
    std::mt19937 rng(5);
    auto a = integers<float>(37, rng);
    // The second operand is longer than the first, so its 50 elements can be read safely for
    // either span while the length has to come from the first.
    const auto b = integers<uint8_t>(50, rng);
    const std::span<float> whole(a);
    const std::span<const float> head(a.data(), 20);
    EXPECT_EQ(squaredDist(whole, b.data()), squaredDist(a.data(), b.data(), 37));
    EXPECT_EQ(squaredDist(head, b.data()), squaredDist(a.data(), b.data(), 20));
    EXPECT_EQ(squaredDist(head), squaredDist(a.data(), 20));
    // Shows that 20 and 37 elements give different results; if they did not, the checks above
    // could not tell which length was used.
    EXPECT_NE(squaredDist(head), squaredDist(whole));
}

// Random vectors of several shapes and magnitudes, so that sums are rounded in double.
class GeneralFloats {
  public:
    // Long enough for the fixed length 784 used in next().
    static constexpr size_t kLen = 800;
    explicit GeneralFloats(uint32_t seed) : rng_(seed) {
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f), sift(0.0f, 255.0f);
        std::normal_distribution<float> gauss(0.0f, 1.0f);
        std::uniform_real_distribution<float> expo(-20.0f, 20.0f);
        // The kind of values follows from the index modulo 4, which gives 100 vectors of each
        // kind. next() depends on this layout.
        for (int v = 0; v < 400; ++v) {
            std::vector<float> x(kLen);
            for (auto& e : x) {
                switch (v % 4) {
                    case 0:
                        e = unit(rng_);
                        break;
                    case 1:
                        e = sift(rng_);
                        break;
                    case 2:
                        // Values close to 100 make the subtraction cancel most of the leading
                        // digits.
                        e = 100.0f + gauss(rng_);
                        break;
                    default:
                        // The scale ranges from 2^-20 to 2^20, so a few large terms can dominate a
                        // sum of tiny ones.
                        e = gauss(rng_) * std::exp2(expo(rng_));
                        break;
                }
            }
            pool_.push_back(std::move(x));
        }
    }
    // Two vectors of the same kind of values, and a length.
    std::tuple<const float*, const float*, size_t> next() {
        const size_t i = rng_() % pool_.size();
        // The step is a multiple of 4 between 4 and 396, so j keeps the kind of i and never equals
        // it. For i = 5 and a step of 396, j = 401 % 400 = 1, and both are of kind 1. This needs a
        // pool size divisible by 4.
        const size_t j = (i + 4 * (1 + rng_() % (pool_.size() / 4 - 1))) % pool_.size();
        static constexpr size_t lengths[] = {128, 784, 128, 784, 0};
        // The 0 marks "draw a length": 128 and 784 come up two times in five each, and a random
        // length from 1 to 800 one time in five. The length returned is never 0.
        size_t n = lengths[rng_() % 5];
        if (n == 0) n = 1 + rng_() % kLen;
        // The pointers lead into the pool, which does not change after construction, so they stay
        // valid as long as this object lives.
        return {pool_[i].data(), pool_[j].data(), n};
    }
    // Callers drawing from this generator advance the same sequence that next() uses, so added
    // draws change the pairs that follow.
    std::mt19937& rng() { return rng_; }

  private:
    std::mt19937 rng_;
    std::vector<std::vector<float>> pool_;
};

// Counts the results that differ from the reference once both are rounded to float, and fails
// on any difference larger than one float step.
struct Tally {
    long pairs = 0, offByOneUlp = 0, worse = 0;
    void add(double got, double want) {
        ++pairs;
        const float g = float(got), w = float(want);
        if (g == w) return;
        // One step in either direction is tolerated and counted. A NaN compares equal to nothing,
        // so it falls through to worse and fails the test.
        if (g == std::nextafter(w, INFINITY) || g == std::nextafter(w, -INFINITY))
            ++offByOneUlp;
        else
            ++worse;
    }
};

TEST_P(DistKernelTest, GeneralFloatsAgreeAfterRoundingToFloat) {
    GeneralFloats data(6);
    Tally ff, fd, uf;
    for (int p = 0; p < 1000000; ++p) {
        const auto [a, b, n] = data.next();
        ff.add(squaredDist(a, b, n), reference(a, b, n));
    }
    // Both buffers have the largest length next() can return. Only the first n elements are
    // refilled per pair, and no more than n are read.
    std::vector<double> d(GeneralFloats::kLen);
    std::vector<uint8_t> u(GeneralFloats::kLen);
    for (int p = 0; p < 100000; ++p) {
        const auto [a, b, n] = data.next();
        // The factor gives the doubles digits beyond float precision, so this operand is more than
        // a widened copy of a float vector.
        for (size_t i = 0; i < n; ++i) d[i] = double(b[i]) * (1.0 + 1e-9);
        for (size_t i = 0; i < n; ++i) u[i] = uint8_t(data.rng()());
        fd.add(squaredDist(a, d.data(), n), reference(a, d.data(), n));
        uf.add(squaredDist(u.data(), a, n), reference(u.data(), a, n));
        // Both operand orders go into one tally, so uint8-float counts 200000 pairs from 100000
        // rounds.
        uf.add(squaredDist(a, u.data(), n), reference(a, u.data(), n));
    }
    // The limit on one-step differences is one in 100000 pairs: 10 for the million float-float
    // pairs, 1 for float-double and 2 for uint8-float.
    for (const auto& [name, t] :
         {std::pair{"float-float", ff}, {"float-double", fd}, {"uint8-float", uf}}) {
        std::printf("[ %s ] %s: %ld pairs, %ld differ by one float step, %ld by more\n",
                    kernelName({GetParam(), 0}).c_str(), name, t.pairs, t.offByOneUlp, t.worse);
        EXPECT_EQ(t.worse, 0) << name;
        // "Vanishingly rare": allow at most a few in a million.
        EXPECT_LE(t.offByOneUlp * 100000, t.pairs) << name;
    }
}

// The k-means build (double means) and search (float centres) rely on the many-rows form giving
// each row's distance exactly as the one-row form does, on values that round (not integers), at
// lengths with every kind of tail and for odd and even numbers of rows.
TEST_P(DistKernelTest, ManyRowsEqualOneRowAtATimeBitForBit) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-300.0, 300.0);
    for (size_t n : {1u, 3u, 4u, 15u, 16u, 17u, 31u, 128u, 131u, 784u}) {
        // Zero rows must leave the output untouched; 1 and 3 leave a row over for a kernel that
        // takes rows in pairs.
        for (size_t m : {0u, 1u, 2u, 3u, 32u}) {
            std::vector<float> f(n);
            std::vector<uint8_t> u(n);
            for (size_t i = 0; i < n; ++i) {
                f[i] = float(value(rng));
                u[i] = uint8_t(rng());
            }
            std::vector<double> rows(m * n);
            // Dividing by 3 gives fractions that fill the mantissa, so the sums round and a
            // different order of additions would show.
            for (double& x : rows) x = value(rng) / 3.0;
            std::vector<float> floatRows(m * n);
            for (float& x : floatRows) x = float(value(rng) / 3.0);
            // One extra slot follows the m results. A squared distance cannot be negative, so -1
            // there can only mean that the slot was not written.
            std::vector<double> fromFloats(m + 1, -1.0), fromBytes(m + 1, -1.0);
            std::vector<double> toFloats(m + 1, -1.0);
            squaredDists(f.data(), rows.data(), m, n, fromFloats.data());
            squaredDists(u.data(), rows.data(), m, n, fromBytes.data());
            squaredDists(f.data(), floatRows.data(), m, n, toFloats.data());
            for (size_t r = 0; r < m; ++r) {
                // Rows lie back to back, so row r starts at element r * n. The comparison allows
                // no tolerance.
                EXPECT_EQ(fromFloats[r], squaredDist(f.data(), rows.data() + r * n, n))
                    << "floats, n=" << n << " m=" << m << " row " << r;
                EXPECT_EQ(fromBytes[r], squaredDist(u.data(), rows.data() + r * n, n))
                    << "bytes, n=" << n << " m=" << m << " row " << r;
                EXPECT_EQ(toFloats[r], squaredDist(f.data(), floatRows.data() + r * n, n))
                    << "float rows, n=" << n << " m=" << m << " row " << r;
            }
            EXPECT_EQ(toFloats[m], -1.0) << "wrote past m float rows, n=" << n << " m=" << m;
            EXPECT_EQ(fromFloats[m], -1.0) << "wrote past m rows, n=" << n << " m=" << m;
            EXPECT_EQ(fromBytes[m], -1.0) << "wrote past m rows, n=" << n << " m=" << m;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dist, DistKernelTest, testing::Values(Kernel::Portable, Kernel::Fast),
                         kernelName);

// Runs outside the fixture, so it restores the kernel itself: the last call asks for the fast one,
// as TearDown does.
TEST(DistKernel, ChoosingAKernel) {
    EXPECT_FALSE(detail::setDistanceKernel(false));
    EXPECT_FALSE(detail::fastDistanceKernel());
    EXPECT_EQ(detail::setDistanceKernel(true), detail::fastDistanceAvailable());
    EXPECT_EQ(detail::fastDistanceKernel(), detail::fastDistanceAvailable());
#if defined(__x86_64__)
    // On x86-64 the answer must agree with the compiler's own CPU query, and both features are
    // required: AVX2 without FMA does not count.
    EXPECT_EQ(detail::fastDistanceAvailable(),
              __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#endif
}

}  // namespace
