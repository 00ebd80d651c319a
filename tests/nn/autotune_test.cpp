#include "vorin/nn/Autotune.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/sift.h"
#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Random.h"

using namespace vorin;
using vorin::testing::LogCapture;
using vorin::testing::StopRun;

namespace {

Dataset<float> randomData(int rows, int cols) {
    Dataset<float> d(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) d.vecs[i][j] = static_cast<float>(next_random(1000));
    return d;
}

std::unique_ptr<NNIndex> makeIndex(Dataset<float>& data, Params& params) {
    if (params["algorithm"] == "kmeans") return std::make_unique<KMeansTree<float>>(data, params);
    if (params["algorithm"] == "kdtree") return std::make_unique<KDTree<float>>(data, params);
    return std::make_unique<LinearSearch<float>>(data, params);
}

}  // namespace

TEST(Autotune, SampleAndTestSizes) {
    struct Case {
        int rows;
        float fraction;
        int sample;
        int test;
    };
    const Case cases[] = {
        {94, 0.1f, 9, 0},
        {99, 0.1f, 10, 1},
        {100000, 0.1f, 10000, 1000},
        {25, 0.5f, 12, 1},
        {35, 0.5f, 18, 1},
        {9990, 1.0f, 9990, 999},
        {10000, 1.0f, 10000, 1000},
        {5000000, 0.1f, 500000, 1000},
        {0, 0.1f, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.fraction));
        const AutotuneSizes s = autotuneSizes(c.rows, c.fraction);
        EXPECT_EQ(s.sampleSize, c.sample);
        EXPECT_EQ(s.testSize, c.test);
    }
    EXPECT_THROW(autotuneSizes(100, 1.5f), VORINException);
    EXPECT_THROW(autotuneSizes(100, std::numeric_limits<float>::quiet_NaN()), VORINException);
}

TEST(Autotune, DatasetTooSmallToTestOnGivesLinearAloneAndChangesNoSearchSettings) {
    LogCapture log;
    auto data = randomData(94, 3);
    Params params = estimateBuildIndexParams(data, 0.9f, 0.01f, 0.0f, 0.1f);
    EXPECT_EQ(params.size(), 1u);
    EXPECT_TRUE(params["algorithm"] == "linear");

    auto nine = randomData(9, 3);
    LinearSearch<float> index(nine, params);
    index.buildIndex();
    estimateSearchParams(index, nine, 0.9f, params);
    EXPECT_EQ(params.size(), 1u);
    EXPECT_TRUE(log.lines.empty());
}

TEST(Autotune, LargeDatasetTunesOnTenThousandRowsWithAThousandHeldOut) {
    seed_random(3);
    LogCapture log;
    auto data = randomData(100000, 2);
    // The run is cut short once the samples are drawn; the candidates are not needed here.
    log.stopAt = "Computing ground truth: ";
    EXPECT_THROW(estimateBuildIndexParams(data, 0.9f, 0.01f, 0.0f, 0.1f), StopRun);
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"Sampled dataset size: 9000", "Test dataset size: 1000",
                                        "Computing ground truth: "}));
    EXPECT_EQ(data.rows(), 100000);
}

TEST(Autotune, TriesEveryCandidateInOrderAndFallsBackToLinearWithoutAFiniteCost) {
    registerCenterChoosers();
    seed_random(5);
    LogCapture log;
    auto data = randomData(200, 4);
    // A memory weight that is not a number makes every cost unmeasurable.
    Params params =
        estimateBuildIndexParams(data, 0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f);
    EXPECT_EQ(params.size(), 1u);
    EXPECT_TRUE(params["algorithm"] == "linear");

    std::vector<std::string> expected;
    for (int it : {1, 5, 10, 15})
        for (int br : {16, 32, 64, 128, 256})
            expected.push_back("KMeansTree using params: max_iterations=" + std::to_string(it) +
                               ", branching=" + std::to_string(br));
    EXPECT_EQ(log.startingWith("KMeansTree using params: "), expected);
    EXPECT_EQ(
        log.startingWith("KDTree using params: "),
        (std::vector<std::string>{"KDTree using params: trees=1", "KDTree using params: trees=4",
                                  "KDTree using params: trees=8", "KDTree using params: trees=16",
                                  "KDTree using params: trees=32"}));
    EXPECT_EQ(log.startingWith("KMeansTree buildTime=").size(), 20u);
    EXPECT_EQ(log.startingWith("KDTree buildTime=").size(), 5u);
    EXPECT_EQ(log.startingWith("Optimum Time Cost = ").size(), 1u);
    const auto kmeansCosts = log.startingWith("KMeans, branching=");
    ASSERT_EQ(kmeansCosts.size(), 20u);
    // Unmeasurable costs never reorder: the list keeps its time-cost order, and every line
    // carries the NaN cost.
    for (const auto& l : kmeansCosts) EXPECT_EQ(l.substr(l.size() - 8), "cost=nan") << l;
    EXPECT_EQ(log.startingWith("kd-tree, trees=").size(), 5u);
    EXPECT_EQ(log.lines[0], "Sampled dataset size: 180");
    EXPECT_EQ(log.lines[1], "Test dataset size: 20");
    EXPECT_EQ(log.lines[3], "Autotuning parameters...");
    EXPECT_EQ(log.lines.back(), "Best params: [algorithm: linear]");

    int warnings = 0;
    for (const auto& r : log.raw) warnings += r.rfind("Warn  log - ", 0) == 0;
    EXPECT_EQ(warnings, 1);
}

TEST(Autotune, AutomaticChoiceOnSiftReachesTheTargetOnHeldOutQueries) {
    registerCenterChoosers();
    Dataset<float> all = vorin::testing::siftDataset<float>(0, vorin::testing::kSiftRows);
    seed_random(11);
    Dataset<float> heldOut = all.sample(1000, true);
    Dataset<float> data;
    data.init(all);

    LogCapture log;
    const float target = 0.9f;
    Params params = estimateBuildIndexParams(data, target, 0.01f, 0.0f, 0.1f);
    ASSERT_TRUE(params.contains("algorithm"));
    EXPECT_FALSE(params["algorithm"] == "linear");
    EXPECT_TRUE(log.contains("Sampled dataset size: 810"));
    EXPECT_TRUE(log.contains("Test dataset size: 90"));

    auto index = makeIndex(data, params);
    index->buildIndex();
    estimateSearchParams(*index, data, target, params);
    const int checks = params["checks"].get<int>();
    const float speedup = params["speedup"].get<float>();
    EXPECT_GE(checks, 1);
    EXPECT_GT(speedup, 1.0f) << "chose " << params.toString();

    computeGT(heldOut, data, 1, 0);
    ResultSet result(1);
    int correct = 0;
    for (int i = 0; i < heldOut.rows(); ++i) {
        result.init(heldOut.vecs[i]);
        index->findNeighbors(result, heldOut.vecs[i].data(), checks);
        correct += result.getNeighbors()[0] == heldOut.match[i][0];
    }
    const float precision = static_cast<float>(correct) / static_cast<float>(heldOut.rows());
    EXPECT_GE(precision, target - 0.05f) << "chose " << params.toString();
    std::printf("chose %s: held-out precision %.3f, speed-up %.2f\n", params.toString().c_str(),
                precision, speedup);
}
