// The ranking kernels against the exact double-precision distance: every length around the
// vector widths, the masked tails, and byte sums too large for one 32-bit reduction.
#include "vorin/algo/rank_dist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vorin/algo/dist.h"

namespace vorin {
namespace {

// The lengths fall on both sides of 8, 16, 32, 64 and 128, so whole blocks and their leftovers are
// both exercised; 0 checks the empty sum.
TEST(RankKernels, AgreeWithTheExactDistanceAtEveryLength) {
    std::mt19937 gen(12);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const RankKernels* k : runnableRankKernels()) {
        for (size_t n : {0,  1,  3,  7,  8,   9,   15,  16,  17,  31,  32,
                         33, 63, 64, 65, 100, 127, 128, 129, 784, 1001}) {
            std::vector<float> a(n), b(n);
            std::vector<uint8_t> x(n), y(n);
            for (size_t i = 0; i < n; ++i) {
                a[i] = value(gen);
                b[i] = value(gen);
                x[i] = uint8_t(byte(gen));
                y[i] = uint8_t(byte(gen));
            }
            const double exact = squaredDist(a.data(), b.data(), n);
            // The bound is relative because the sum grows with n. The added 1e-6 keeps it above
            // zero at n = 0, where the exact distance is 0.
            EXPECT_NEAR(k->floats(a.data(), b.data(), n), exact, 1e-5 * exact + 1e-6)
                << k->name << " n " << n;
            const double mixed = squaredDist(a.data(), y.data(), n);
            EXPECT_NEAR(k->floatBytes(a.data(), y.data(), n), mixed, 1e-5 * mixed + 1e-6)
                << k->name << " n " << n;
            // Byte sums are whole numbers of at most 1001 * 65025 = 65090025, which a double holds
            // exactly, so equality is required.
            EXPECT_EQ(double(k->bytes(x.data(), y.data(), n)), squaredDist(x.data(), y.data(), n))
                << k->name << " n " << n;
        }
    }
}

// 70000 differences of 255 sum to 4.55e9, past what 32 bits hold.
TEST(RankKernels, ByteSumsStayExactBeyondThirtyTwoBits) {
    const size_t n = 70000;
    std::vector<uint8_t> zeros(n, 0), full(n, 255);
    for (const RankKernels* k : runnableRankKernels()) {
        // Widening n first makes the product 64-bit: 70000 * 65025 = 4551750000, while 32 bits end
        // at 4294967295.
        EXPECT_EQ(k->bytes(zeros.data(), full.data(), n), uint64_t{n} * 255 * 255) << k->name;
        // Swapping the operands turns the sign of each difference. 70000 is a multiple of 16 but
        // 69995 leaves 11 over, so a tail joins a sum still past 32 bits.
        EXPECT_EQ(k->bytes(full.data(), zeros.data(), n - 5), uint64_t{n - 5} * 255 * 255)
            << k->name;
    }
}

TEST(RankKernels, TheFastestRunnableSetIsChosen) {
    const auto sets = runnableRankKernels();
    // front() and back() need a non-empty list, so the test stops here otherwise.
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(&rankKernels(), sets.front());
    EXPECT_EQ(sets.back(), &portableRankKernels());
    EXPECT_STREQ(portableRankKernels().name, "portable");
}

}  // namespace
}  // namespace vorin
