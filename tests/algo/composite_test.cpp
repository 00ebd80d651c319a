#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "algo/index_test_helpers.h"
#include "support/log_capture.h"
#include "vorin/algo/CompositeTree.h"
#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

using test_support::compareExactWithLinearScan;
using test_support::Neighbors;
using test_support::randomDataset;
using test_support::randomQuery;
using test_support::search;
using test_support::tieFree;
using testing::LogCapture;

Params compositeParams(int trees) {
    Params p;
    p["trees"] = trees;
    p["branching"] = 8;
    p["max-iterations"] = 5;
    p["centers-init"] = "random";
    return p;
}

template <class T>
class CompositeTreeTyped : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { registerCenterChoosers(); }
};
using ElementTypes = ::testing::Types<float, uint8_t>;
TYPED_TEST_SUITE(CompositeTreeTyped, ElementTypes);

// A composite query equals a k-means search and then a kd-forest search into the same result
// set, each given the whole budget.
TYPED_TEST(CompositeTreeTyped, EachPartSearchesWithTheFullBudget) {
    auto data = randomDataset<TypeParam>(1500, 12, 3, 256.0f);
    const Params params = compositeParams(4);
    seed_random(19);
    CompositeTree<TypeParam> composite(data, params);
    composite.buildIndex();

    // The composite builds the k-means tree first; the same draws rebuild the same parts.
    seed_random(19);
    KMeansTree<TypeParam> kmeans(data, params);
    KDTree<TypeParam> kdtree(data, params);
    kmeans.buildIndex();
    kdtree.buildIndex();
    auto both = [&](const std::vector<float>& q, int k, int checks) {
        ResultSet r(k);
        r.init(q);
        kmeans.findNeighbors(r, q.data(), checks);
        kdtree.findNeighbors(r, q.data(), checks);
        return Neighbors{{r.neighborIndices.begin(), r.neighborIndices.begin() + r.count},
                         {r.neighborDists.begin(), r.neighborDists.begin() + r.count}};
    };

    std::mt19937 gen(5);
    int budgetMatters = 0;
    for (int q = 0; q < 40; ++q) {
        const auto query = randomQuery(12, gen, 256.0f);
        for (int checks : {0, 1, 4, 16, 64}) {
            const Neighbors expected = both(query, 10, checks);
            EXPECT_EQ(search(composite, query, 10, checks), expected) << "checks " << checks;
            budgetMatters += checks > 1 && both(query, 10, checks / 2) != expected;
        }
    }
    // Otherwise halving the budget for one part could go unnoticed.
    EXPECT_GT(budgetMatters, 10);
    // The forest reads the k-means tree's copy of the rows, counted once: as much memory as the
    // k-means tree and a forest without a copy of its own.
    Params bare = params;
    bare["copy-rows"] = 0;
    KDTree<TypeParam> forestAlone(data, bare);
    forestAlone.buildIndex();
    EXPECT_LT(forestAlone.usedMemory(), kdtree.usedMemory());
    EXPECT_EQ(composite.usedMemory(), kmeans.usedMemory() + forestAlone.usedMemory());
}

TYPED_TEST(CompositeTreeTyped, ExactBudgetEqualsLinearScan) {
    auto data = randomDataset<TypeParam>(800, 10, 8, 256.0f);
    seed_random(2);
    CompositeTree<TypeParam> composite(data, compositeParams(3));
    composite.buildIndex();
    LogCapture log;
    EXPECT_GT(compareExactWithLinearScan(composite, data, 50, 9), 30);
}

TEST(CompositeTree, BuildLogsTheKMeansTreeFirst) {
    registerCenterChoosers();
    auto data = randomDataset<float>(300, 6, 1);
    CompositeTree<float> composite(data, compositeParams(2));
    LogCapture log;
    composite.buildIndex();
    EXPECT_EQ(log.matching("Building"),
              (std::vector<std::string>{"Info  log - Building kmeans tree...\n",
                                        "Info  log - Building kdtree tree...\n"}));
}

TEST(CompositeTree, ReportsTheForestsTreesAndItsShape) {
    registerCenterChoosers();
    auto data = randomDataset<uint8_t>(200, 5, 4, 256.0f);
    CompositeTree<uint8_t> composite(data, compositeParams(4));
    composite.buildIndex();
    EXPECT_EQ(composite.numTrees(), 4);
    EXPECT_EQ(composite.size(), 200);
    EXPECT_EQ(composite.veclen(), 5);
    EXPECT_GT(composite.usedMemory(), 0);
    EXPECT_STREQ(CompositeTree<uint8_t>::NAME, "composite");
}

// Construction needs the keys of both parts; a failure in the second part releases the first.
TEST(CompositeTree, MissingOrBadKeysFailConstruction) {
    registerCenterChoosers();
    auto data = randomDataset<float>(50, 3, 2);
    for (const char* key : {"trees", "branching", "max-iterations", "centers-init"}) {
        Params p;
        for (const auto& [k, v] : compositeParams(2).items())
            if (k != key) p.set(k, v);
        EXPECT_THROW(CompositeTree<float>(data, p), VORINException) << key;
    }
    Params badInit = compositeParams(2);
    badInit["centers-init"] = "nowhere";
    EXPECT_THROW(CompositeTree<float>(data, badInit), VORINException);
    EXPECT_THROW(CompositeTree<float>(data, compositeParams(-2)), ConversionException);
}

}  // namespace
}  // namespace vorin
