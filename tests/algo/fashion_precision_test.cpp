// Precision at 10 of the k-means tree and the kd-forest on Fashion-MNIST images, indexed both as
// floats and as bytes, against an exact scan of the same images.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "algo/index_test_helpers.h"
#include "algo/kmeans_test_helpers.h"
#include "support/fashion.h"
#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/util/Random.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORIN_FASHION_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORIN_FASHION_SANITIZED 1
#endif
#endif

namespace vorin {
namespace {

using test_support::bruteForce;
using test_support::Neighbors;
using test_support::search;

// Enough images for the trees to have several levels. Building the kd-forest under the
// sanitizers is some twenty times slower, so there the same path runs on a tenth of the images
// and the precision figures that matter come from the optimised build.
#ifdef VORIN_FASHION_SANITIZED
constexpr int kIndexed = 2000;
constexpr int kQueries = 50;
#else
constexpr int kIndexed = 20000;
constexpr int kQueries = 200;
#endif
constexpr int kK = 10;

struct Images {
    Dataset<float> floats;
    Dataset<uint8_t> bytes;
    std::vector<std::vector<float>> queries;
    std::vector<Neighbors> truth;
};

Images& images() {
    static Images loaded = [] {
        Images im{testing::fashionDataset<float>("train", 0, kIndexed),
                  testing::fashionDataset<uint8_t>("train", 0, kIndexed),
                  {},
                  {}};
        const auto tests = testing::fashionDataset<float>("t10k", 0, kQueries);
        for (auto row : tests.vecs) {
            im.queries.emplace_back(row.begin(), row.end());
            im.truth.push_back(bruteForce(im.floats, im.queries.back(), kK));
        }
        return im;
    }();
    return loaded;
}

struct Case {
    std::string name;
    std::string algorithm;  // "kmeans" or "kdtree"
    bool bytes;             // indexed as uint8_t rather than float
    int setting;            // branching of the k-means tree, trees of the forest
    std::vector<int> budgets;
    int moderateBudget;  // one of budgets, where precision must pass 0.9
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::unique_ptr<NNIndex> makeIndex(const Case& c, Images& im) {
    Params params;
    if (c.algorithm == "kmeans")
        params = kmeans_test::treeParams(c.setting, 7, "random");
    else
        params["trees"] = c.setting;
    if (c.algorithm == "kmeans" && c.bytes)
        return std::make_unique<KMeansTree<uint8_t>>(im.bytes, params);
    if (c.algorithm == "kmeans") return std::make_unique<KMeansTree<float>>(im.floats, params);
    if (c.bytes) return std::make_unique<KDTree<uint8_t>>(im.bytes, params);
    return std::make_unique<KDTree<float>>(im.floats, params);
}

// A returned image counts when it is no farther than the true 10th neighbour: pixel distances are
// whole numbers, and an equally distant image is as good an answer.
int hits(const Neighbors& found, const Neighbors& truth) {
    int n = 0;
    for (float d : found.dists) n += d <= truth.dists.back();
    return n;
}

class FashionPrecision : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        VORIN_SKIP_WITHOUT_FASHION();
        registerCenterChoosers();
        seed_random(2025);
    }
};

// A larger budget continues the same search further, so no query may lose a good answer, and
// overall precision rises with the budget until almost every answer is found.
TEST_P(FashionPrecision, RisesWithTheBudgetAndPassesNinetyPercent) {
    const Case& c = GetParam();
    auto& im = images();
    auto index = makeIndex(c, im);
    index->buildIndex();

    std::vector<int> previous(im.queries.size(), 0);
    double previousPrecision = 0;
    double atModerateBudget = -1;
    for (int checks : c.budgets) {
        int total = 0;
        for (size_t q = 0; q < im.queries.size(); ++q) {
            const int h = hits(search(*index, im.queries[q], kK, checks), im.truth[q]);
            EXPECT_GE(h, previous[q]) << "query " << q << " at checks " << checks;
            previous[q] = h;
            total += h;
        }
        const double p = static_cast<double>(total) / (kK * static_cast<double>(kQueries));
        std::cout << c.name << " over " << kIndexed << " images, checks " << checks
                  << ": precision@10 " << p << "\n";
        RecordProperty("precision_checks_" + std::to_string(checks), std::to_string(p));
        // Near the top a larger budget may find nothing new among the few answers still missing.
        if (previousPrecision < 0.99) {
            EXPECT_GT(p, previousPrecision) << "at checks " << checks;
        }
        previousPrecision = p;
        if (checks == c.moderateBudget) atModerateBudget = p;
    }
    EXPECT_GT(atModerateBudget, 0.9) << "at checks " << c.moderateBudget;
}

// The moderate budgets: 128 checks are 0.6% of the 20000 images for the k-means tree; the forest,
// weaker in 784 dimensions, gets about a tenth of them as on the SIFT sample.
INSTANTIATE_TEST_SUITE_P(
    Indexes, FashionPrecision,
    ::testing::Values(Case{"KMeansBranching16Float", "kmeans", false, 16, {8, 32, 128, 512}, 128},
                      Case{"KMeansBranching32Float", "kmeans", false, 32, {8, 32, 128, 512}, 128},
                      Case{"KMeansBranching32Bytes", "kmeans", true, 32, {8, 32, 128, 512}, 128},
                      Case{"KDForest8Float", "kdtree", false, 8, {8, 32, 128, 512, 2048}, 2048},
                      Case{"KDForest8Bytes", "kdtree", true, 8, {8, 32, 128, 512, 2048}, 2048}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorin
