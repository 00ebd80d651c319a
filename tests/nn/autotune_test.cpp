#include "vorin/nn/Autotune.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/fashion.h"
#include "support/log_capture.h"
#include "support/recall.h"
#include "support/sift.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Random.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORIN_AUTOTUNE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORIN_AUTOTUNE_SANITIZED 1
#endif
#endif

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
    if (params["algorithm"] == "graph") return std::make_unique<GraphIndex<float>>(data, params);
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
    // The choice the C interface makes is among the trees alone.
    EXPECT_TRUE(log.startingWith("GraphIndex ").empty());
    EXPECT_TRUE(log.startingWith("graph, ").empty());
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

// On a few hundred rows the linear scan of the test rows takes microseconds: timed in processor
// ticks it measured 0 and the reported speed-up was 0. Every cost line must be a number too.
TEST(Autotune, SmallDataReportsAPositiveSpeedupAndFiniteCosts) {
    registerCenterChoosers();
    seed_random(7);
    auto data = randomData(300, 4);
    LogCapture log;
    Params params;
    params["algorithm"] = "kmeans";
    params["trees"] = 1u;
    params["centers-init"] = "random";
    params["max-iterations"] = 5;
    params["branching"] = 16;
    KMeansTree<float> index(data, params);
    index.buildIndex();
    estimateSearchParams(index, data, 0.9f, params);
    const float speedup = params["speedup"].get<float>();
    EXPECT_GT(speedup, 0.0f);
    EXPECT_TRUE(std::isfinite(speedup)) << speedup;
    EXPECT_GE(params["checks"].get<int>(), 1);

    // Target 0 keeps every candidate's search to one pass.
    estimateBuildIndexParams(data, 0.0f, 0.01f, 0.0f, 1.0f);
    const auto costs = log.startingWith("KMeans, branching=");
    const auto kd = log.startingWith("kd-tree, trees=");
    ASSERT_EQ(costs.size(), 20u);
    ASSERT_EQ(kd.size(), 5u);
    for (const auto* lines : {&costs, &kd})
        for (const auto& l : *lines) {
            EXPECT_EQ(l.find("nan"), std::string::npos) << l;
            EXPECT_EQ(l.find("inf"), std::string::npos) << l;
        }
}

namespace {

// A dataset to tune on and queries it does not contain.
struct HeldOutSplit {
    Dataset<float> data;
    Dataset<float> queries;

    // The share of queries whose nearest row the index (built over data) finds at the budget.
    float precision(const NNIndex& index, int checks) {
        computeGT(queries, data, 1, 0);
        ResultSet result(1);
        int correct = 0;
        for (int i = 0; i < queries.rows(); ++i) {
            result.init(queries.vecs[i]);
            index.findNeighbors(result, queries.vecs[i].data(), checks);
            correct += result.getNeighbors()[0] == queries.match[i][0];
        }
        return static_cast<float>(correct) / static_cast<float>(queries.rows());
    }
};

struct AutomaticCase {
    std::string name;
    std::string dataset;  // "sift" or "fashion"
    float target;
};

void PrintTo(const AutomaticCase& c, std::ostream* os) {
    *os << c.dataset << " at " << c.target;
}

class AutomaticChoice : public ::testing::TestWithParam<AutomaticCase> {
  protected:
    void SetUp() override {
        if (GetParam().dataset == "fashion") {
            VORIN_SKIP_WITHOUT_FASHION();
#ifdef VORIN_AUTOTUNE_SANITIZED
            GTEST_SKIP() << "the Fashion-MNIST autotuning takes minutes under the sanitizers; "
                            "the SIFT cases run the same code there";
#endif
        }
#ifdef VORIN_AUTOTUNE_SANITIZED
        // Each target takes a minute and a half under the sanitizers on two cores and runs the
        // same code as the others: one target there, every target in the other builds.
        if (GetParam().name != "Sift90")
            GTEST_SKIP() << "one SIFT target under the sanitizers (Sift90); the others run the "
                            "same code";
#endif
        registerCenterChoosers();
    }

  public:
    // SIFT: 9000 of the sample's rows, 1000 held out at random. Fashion-MNIST: the first 10000
    // training images, with 1000 test images as queries.
    static HeldOutSplit split(const std::string& dataset) {
        seed_random(11);
        HeldOutSplit s;
        if (dataset == "sift") {
            Dataset<float> all = vorin::testing::siftDataset<float>(0, vorin::testing::kSiftRows);
            s.queries = all.sample(1000, true);
            s.data.init(all);
        } else {
            s.data = vorin::testing::fashionDataset<float>("train", 0, 10000);
            s.queries = vorin::testing::fashionDataset<float>("t10k", 0, 1000);
        }
        return s;
    }
};

}  // namespace

// Recall at 10 on queries the choice never saw (SIFT rows held out of the data, Fashion-MNIST
// test images) reaches the target itself. The choice measures on rows it holds out of the
// candidates (SIFT) or on queries given (other test images), and finds the budget for the target
// plus its margin, which is what absorbs the difference between its queries and these; the choice
// itself (timed) may differ from run to run, its promise may not.
TEST_P(AutomaticChoice, ReachesTheTargetOnHeldOutQueries) {
    const AutomaticCase& c = GetParam();
    HeldOutSplit s = split(c.dataset);
    ChoiceRequest request;
    request.target = c.target;
    request.seed = 2;
    // Test images are harder than training images held out of the training set (their nearest
    // rows lie farther off): measured on held-out training rows, recall on test images came out
    // 0.03-0.04 lower. So Fashion-MNIST's choice is measured on other test images, as a caller
    // with queries of their own passes them.
    Dataset<float> tuningQueries;
    if (c.dataset == "fashion") {
        tuningQueries = vorin::testing::fashionDataset<float>("t10k", 1000, 1000);
        request.queries = &tuningQueries;
        // The two kinds that win on these images; every kind makes the same promise, and the
        // kd-forest alone, at 784 values a row, would take most of the test's time.
        request.kinds = {"kmeans", "graph"};
    }
    IndexChoice choice = chooseIndex(s.data, request, [&](const Params& p) {
        auto index = makeIndex(s.data, const_cast<Params&>(p));
        index->buildIndex();
        return index;
    });
    ASSERT_TRUE(choice.reached) << choice.message;
    const Params& params = choice.params;
    EXPECT_FALSE(params.at("algorithm") == "linear") << "chose " << params.toString();
    EXPECT_GT(params.at("speedup").get<float>(), 1.0f) << "chose " << params.toString();
    EXPECT_GE(choice.recall, c.target + choiceMargin(c.target));

    const float recall = vorin::testing::recallAt(*choice.index, s.data, s.queries, 10,
                                                  params.at("checks").get<int>());
    EXPECT_GE(recall, c.target) << "chose " << params.toString();
    std::printf("%s, target %.2f: chose %s: held-out recall@10 %.3f\n", c.dataset.c_str(),
                c.target, params.toString().c_str(), recall);
}

INSTANTIATE_TEST_SUITE_P(Targets, AutomaticChoice,
                         ::testing::Values(AutomaticCase{"Sift80", "sift", 0.8f},
                                           AutomaticCase{"Sift90", "sift", 0.9f},
                                           AutomaticCase{"Sift95", "sift", 0.95f},
                                           AutomaticCase{"Fashion80", "fashion", 0.8f},
                                           AutomaticCase{"Fashion90", "fashion", 0.9f},
                                           AutomaticCase{"Fashion95", "fashion", 0.95f}),
                         [](const auto& info) { return info.param.name; });

// The candidates come back as records beside the log: one per candidate measured, in the log's
// ranking order, with the settings that rebuild it and the one chosen marked.
TEST(Autotune, CandidatesComeBackAsRecordsMatchingTheLogAndTheChoice) {
    registerCenterChoosers();
    seed_random(11);
    auto data = randomData(400, 4);
    LogCapture log;
    std::vector<TunedCandidate> measured;
    const Params params =
        estimateBuildIndexParams(data, 0.8f, 0.01f, 0.0f, 1.0f, TunedKinds::Trees, measured);
    ASSERT_EQ(measured.size(), 25u);

    // The labels are the cost lines' openings, in the same order.
    std::vector<std::string> costLines;
    for (const std::string& line : log.lines)
        if (line.find(", time_cost=") != std::string::npos) costLines.push_back(line);
    ASSERT_EQ(costLines.size(), measured.size());
    int chosen = 0;
    for (size_t i = 0; i < measured.size(); ++i) {
        const TunedCandidate& c = measured[i];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(costLines[i].rfind(c.label + ", time_cost=", 0), 0u) << costLines[i];
        EXPECT_TRUE(c.settings.at("algorithm") == c.kind);
        EXPECT_GE(c.checks, 1);
        EXPECT_GE(c.precision, 0.0f);
        EXPECT_LE(c.precision, 1.0f);
        EXPECT_EQ(c.queries, 40);
        EXPECT_GT(c.queriesPerSecond(), 0.0f);
        EXPECT_GE(c.buildTime, 0.0f);
        EXPECT_GT(c.memoryBytes, 0);
        EXPECT_TRUE(std::isfinite(c.cost.cost));
        if (i > 0 && measured[i - 1].kind == c.kind) {
            EXPECT_LE(measured[i - 1].cost.cost, c.cost.cost);
        }
        if (c.chosen) {
            ++chosen;
            // The chosen record's settings are the choice returned.
            EXPECT_EQ(c.settings.toString(), params.toString());
        }
    }
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(measured.front().kind, "kmeans");
    EXPECT_EQ(measured.back().kind, "kdtree");

    // Too small to tune on: no candidates, and the records of an earlier run are not kept.
    auto tiny = randomData(50, 4);
    estimateBuildIndexParams(tiny, 0.8f, 0.01f, 0.0f, 0.1f, TunedKinds::Trees, measured);
    EXPECT_TRUE(measured.empty());
}
