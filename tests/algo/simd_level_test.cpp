// The machine level: detected once, lowered on request, and followed by every kernel table at
// once; a table without kernels of its own for a level runs the best below it; and the kernels
// that must be exact are exact at every level (the bounds, the byte tiles), so that levels
// sharing one distance kernel build the same k-means tree with the same answers, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algo/index_test_helpers.h"
#include "algo/kmeans_test_helpers.h"
#include "vorin/algo/ByteScan.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/dist.h"
#include "vorin/algo/kmeans/BoundKernels.h"
#include "vorin/algo/rank_dist.h"
#include "vorin/util/Random.h"
#include "vorin/util/SimdLevel.h"

namespace vorin {
namespace {

class MachineLevel : public ::testing::Test {
  protected:
    void TearDown() override { setSimdLevel(detectedSimdLevel()); }
};

TEST_F(MachineLevel, RunnableLevelsDescendFromTheDetectedOneToPortable) {
    const std::vector<SimdLevel> levels = runnableSimdLevels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), detectedSimdLevel());
    EXPECT_EQ(levels.back(), SimdLevel::portable);
    for (size_t i = 1; i < levels.size(); ++i)
        EXPECT_EQ(simdIndex(levels[i]) + 1, simdIndex(levels[i - 1]));
    EXPECT_EQ(simdLevel(), detectedSimdLevel());
}

TEST_F(MachineLevel, ARequestAboveTheProcessorGetsTheProcessorsLevel) {
    EXPECT_EQ(setSimdLevel(SimdLevel::avx512vnni), detectedSimdLevel());
    EXPECT_EQ(simdLevel(), detectedSimdLevel());
    EXPECT_EQ(setSimdLevel(SimdLevel::portable), SimdLevel::portable);
    EXPECT_EQ(simdLevel(), SimdLevel::portable);
}

// One switch moves the distance, ranking and byte-tile tables together, and the distance
// kernel's own switch is that same switch.
TEST_F(MachineLevel, EveryKernelTableFollowsTheLevel) {
    for (SimdLevel level : runnableSimdLevels()) {
        SCOPED_TRACE(simdLevelName(level));
        ASSERT_EQ(setSimdLevel(level), level);
        EXPECT_EQ(detail::fastDistanceKernel(), level >= SimdLevel::avx2);
        EXPECT_STREQ(rankKernels().name, simdLevelName(level));
        EXPECT_EQ(bytescan::available(128), level >= SimdLevel::avx512vnni);
    }
    detail::setDistanceKernel(false);
    EXPECT_EQ(simdLevel(), SimdLevel::portable);
    EXPECT_FALSE(bytescan::available(128));
    EXPECT_STREQ(rankKernels().name, "portable");
    detail::setDistanceKernel(true);
    EXPECT_EQ(simdLevel(), detectedSimdLevel());
}

constexpr auto sparse = simdTable<int>({{SimdLevel::portable, 1}, {SimdLevel::avx512, 3}});
static_assert(sparse[0] == 1 && sparse[1] == 1 && sparse[2] == 3 && sparse[3] == 3);
// The order the sets are listed in does not matter.
constexpr auto unordered = simdTable<int>({{SimdLevel::avx2, 2}, {SimdLevel::portable, 1}});
static_assert(unordered[0] == 1 && unordered[1] == 2 && unordered[2] == 2 && unordered[3] == 2);

TEST(SimdLevelNames, NameEveryLevel) {
    EXPECT_STREQ(simdLevelName(SimdLevel::portable), "portable");
    EXPECT_STREQ(simdLevelName(SimdLevel::avx2), "avx2");
    EXPECT_STREQ(simdLevelName(SimdLevel::avx512), "avx512");
    EXPECT_STREQ(simdLevelName(SimdLevel::avx512vnni), "avx512-vnni");
}

// The bound test, value by value, with NaN and infinite bounds among ordinary ones and every
// count up to a full word (the vector kernel's tails included).
TEST_F(MachineLevel, TheBoundKernelAgreesWithTheComparisonsAtEveryLevel) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> value(0.0, 4.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> lower(64), total(64), gap(64);
    for (size_t j = 0; j < 64; ++j) {
        lower[j] = value(gen);
        total[j] = value(gen) * 0.25;
        gap[j] = value(gen);
    }
    lower[3] = nan;
    gap[9] = nan;
    lower[17] = inf;
    gap[30] = inf;
    total[41] = inf;
    const double u = 1.5, limit = 1.5 * (1.0 + 1e-6) + 1e-6;
    for (SimdLevel level : runnableSimdLevels()) {
        setSimdLevel(level);
        for (size_t count = 0; count <= 64; ++count) {
            uint64_t expected = 0;
            for (size_t j = 0; j < count; ++j)
                if (!(lower[j] - total[j] > limit) && !(gap[j] - u > limit))
                    expected |= uint64_t{1} << j;
            EXPECT_EQ(kmeans::survivors(lower.data(), total.data(), gap.data(), u, limit, count),
                      expected)
                << simdLevelName(level) << " count " << count;
        }
    }
}

// The byte tiles and the row kernel of one level against another's: the same exact sums.
TEST_F(MachineLevel, ByteTilesGiveTheSameSumsAtEveryLevel) {
    std::mt19937 gen(8);
    std::uniform_int_distribution<int> byte(0, 255);
    const size_t cols = 131;  // a partial group and a partial sixteen
    std::vector<std::vector<float>> rows(11, std::vector<float>(cols));
    for (auto& r : rows)
        for (float& v : r) v = static_cast<float>(byte(gen));
    std::vector<std::span<float>> spans(rows.begin(), rows.end());
    const size_t groups = bytescan::groups(cols);
    const size_t queries = 3;
    std::vector<int8_t> packed(queries * 4 * groups);
    std::vector<int32_t> norms(queries);
    for (size_t q = 0; q < queries; ++q)
        norms[q] = bytescan::packQuery(rows[q].data(), cols, packed.data() + q * 4 * groups);
    auto run = [&](SimdLevel level) {
        setSimdLevel(level);
        alignas(64) uint8_t tile[64 * 64];
        int32_t terms[bytescan::kTileRows];
        bytescan::packRows<float>(std::span<const std::span<float>>(spans), cols, tile, terms);
        std::vector<int32_t> sums(queries * bytescan::kTileRows);
        bytescan::tileSums(tile, terms, packed.data(), norms.data(), queries, groups, sums.data());
        std::vector<float> rowDists(rows.size());
        bytescan::rowDistances<float>(rows[0].data(), std::span<const std::span<float>>(spans),
                                      cols, rowDists.data());
        return std::make_pair(sums, rowDists);
    };
    const auto reference = run(SimdLevel::portable);
    for (size_t r = 0; r < rows.size(); ++r)
        EXPECT_EQ(reference.second[r],
                  static_cast<float>(squaredDist(rows[0].data(), rows[r].data(), cols)));
    for (size_t q = 0; q < queries; ++q)
        for (size_t r = 0; r < rows.size(); ++r)
            EXPECT_EQ(reference.first[q * bytescan::kTileRows + r],
                      squaredDist(rows[q].data(), rows[r].data(), cols));
    for (SimdLevel level : runnableSimdLevels()) {
        const auto got = run(level);
        EXPECT_EQ(got.first, reference.first) << simdLevelName(level);
        EXPECT_EQ(got.second, reference.second) << simdLevelName(level);
    }
}

// Built and searched at each level from AVX2 up, a k-means tree over SIFT rows (whole bytes, as
// floats and as bytes) has the same centres and gives the same answers, bit for bit: those levels
// share the double-precision distance kernel and differ in the exact ones (the byte tiles of the
// first assignment and of the row copy). The portable distances round sums against centres that
// are not whole differently in the last bits; where they must agree, dist_test checks them.
template <class T>
void checkTreeAtEveryLevel() {
    auto data = kmeans_test::siftRows<T>(0, 3000);
    const auto queries = kmeans_test::siftRows<float>(5000, 40);
    struct Built {
        std::vector<std::vector<uint32_t>> centres;
        std::vector<test_support::Neighbors> answers;
    };
    auto build = [&](SimdLevel level) {
        setSimdLevel(level);
        seed_random(4242);
        KMeansTree<T> tree(data, kmeans_test::treeParams(16, 7, "kmeanspp"));
        tree.buildIndex();
        Built b;
        for (const float* c : tree.getClusterCenters(40)) {
            std::vector<uint32_t> bits(128);
            for (size_t j = 0; j < bits.size(); ++j) bits[j] = std::bit_cast<uint32_t>(c[j]);
            b.centres.push_back(std::move(bits));
        }
        for (auto q : queries.vecs)
            for (int checks : {16, 128, -1})
                b.answers.push_back(
                    test_support::search(tree, std::vector<float>(q.begin(), q.end()), 10, checks));
        return b;
    };
    const Built reference = build(detectedSimdLevel());
    for (SimdLevel level : runnableSimdLevels()) {
        if (level < SimdLevel::avx2) continue;
        SCOPED_TRACE(simdLevelName(level));
        const Built b = build(level);
        EXPECT_EQ(b.centres, reference.centres);
        ASSERT_EQ(b.answers.size(), reference.answers.size());
        for (size_t i = 0; i < b.answers.size(); ++i) {
            EXPECT_EQ(b.answers[i].rows, reference.answers[i].rows) << "answer " << i;
            ASSERT_EQ(b.answers[i].dists.size(), reference.answers[i].dists.size());
            for (size_t j = 0; j < b.answers[i].dists.size(); ++j)
                EXPECT_EQ(std::bit_cast<uint32_t>(b.answers[i].dists[j]),
                          std::bit_cast<uint32_t>(reference.answers[i].dists[j]))
                    << "answer " << i << " neighbour " << j;
        }
    }
}

TEST_F(MachineLevel, LevelsSharingTheDistanceKernelBuildTheSameKMeansTree) {
    if (detectedSimdLevel() < SimdLevel::avx512vnni)
        GTEST_SKIP() << "one level from AVX2 up on this processor: nothing to compare";
    registerCenterChoosers();
    checkTreeAtEveryLevel<float>();
    checkTreeAtEveryLevel<uint8_t>();
}

}  // namespace
}  // namespace vorin
