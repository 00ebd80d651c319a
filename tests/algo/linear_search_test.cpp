#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "algo/index_test_helpers.h"
#include "vorin/algo/LinearSearch.h"

namespace vorin {
namespace {

using test_support::bruteForce;
using test_support::makeDataset;
using test_support::Neighbors;
using test_support::randomDataset;
using test_support::search;

template <class T>
class LinearSearchTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, uint8_t>;
TYPED_TEST_SUITE(LinearSearchTyped, ElementTypes);

// Small whole values make many equal distances; the scan settles them towards the lower row,
// whatever the budget says.
TYPED_TEST(LinearSearchTyped, EqualsBruteForceWithTiesToTheLowerRow) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> value(0, 3);
    Dataset<TypeParam> data(300, 4);
    for (auto row : data.vecs)
        for (auto& v : row) v = static_cast<TypeParam>(value(gen));
    LinearSearch<TypeParam> index(data, Params());
    index.buildIndex();
    int tiedAtBoundary = 0;
    for (int q = 0; q < 40; ++q) {
        std::vector<float> query(4);
        for (auto& v : query) v = static_cast<float>(value(gen));
        const Neighbors expected = bruteForce(data, query, 7);
        const Neighbors wider = bruteForce(data, query, 8);
        tiedAtBoundary += wider.dists[7] == wider.dists[6];
        for (int checks : {-1, -5, 0, 1, 32, 100000})
            EXPECT_EQ(search(index, query, 7, checks), expected) << "checks " << checks;
    }
    EXPECT_GT(tiedAtBoundary, 10) << "the data should put ties at the k-th place";
}

TEST(LinearSearch, FewerRowsThanNeighboursGivesEveryRowInOrder) {
    auto data = makeDataset<float>({{3.0f}, {1.0f}, {2.0f}});
    LinearSearch<float> index(data, Params());
    const Neighbors n = search(index, {0.0f}, 5, 0);
    EXPECT_EQ(n.rows, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(n.dists, (std::vector<float>{1.0f, 4.0f, 9.0f}));
}

TEST(LinearSearch, ReportsItsShapeAndHoldsNothing) {
    auto data = randomDataset<uint8_t>(20, 6, 1, 256.0f);
    Params params;
    params["trees"] = 7;
    LinearSearch<uint8_t> index(data, params);
    EXPECT_EQ(index.size(), 20);
    EXPECT_EQ(index.veclen(), 6);
    EXPECT_EQ(index.numTrees(), 0);
    EXPECT_EQ(index.usedMemory(), 0);
    EXPECT_STREQ(LinearSearch<uint8_t>::NAME, "linear");
}

TEST(LinearSearch, EmptyDatasetFindsNothing) {
    Dataset<float> empty;
    LinearSearch<float> index(empty, Params());
    EXPECT_EQ(index.size(), 0);
    EXPECT_TRUE(search(index, {1.0f}, 2, -1).rows.empty());
}

}  // namespace
}  // namespace vorin
