// The wider automatic choice: recall at k on queries that are not indexed rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recall.h"
#include "support/sift.h"
#include "vorin/algo/KindTable.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/kmeans/KMeansCenters.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/nn/Autotune.h"
#include "vorin/util/Random.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORIN_CHOICE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORIN_CHOICE_SANITIZED 1
#endif
#endif

using namespace vorin;
using vorin::testing::LogCapture;
using vorin::testing::recallAt;

namespace {

// SIFT rows to index and 500 more, never indexed, to check the promise on.
struct Split {
    Dataset<float> data;
    Dataset<float> queries;
};

Split siftSplit(int rows) {
    seed_random(21);
    Dataset<float> all = vorin::testing::siftDataset<float>(0, rows + 500);
    Split s;
    s.queries = all.sample(500, true);
    s.data.init(all);
    return s;
}

FinalBuild buildOver(Dataset<float>& data) {
    return [&data](const Params& p) {
        std::unique_ptr<NNIndex> index =
            findKind(p.at("algorithm").get<std::string>())->makeFloat(data, p);
        index->buildIndex();
        return index;
    };
}

// Rows around 40 centres in 8 dimensions, drawn by their own generator, and queries drawn
// alike that are no indexed row: more rows than the choice's larger sample holds, cheap to index.
Split clusteredSplit(int rows) {
    constexpr int kCols = 8;
    std::mt19937 gen(12);
    std::uniform_real_distribution<float> place(0.0f, 100.0f);
    std::normal_distribution<float> spread(0.0f, 8.0f);
    std::vector<float> centres(40 * kCols);
    for (float& v : centres) v = place(gen);
    auto fill = [&](Dataset<float>& d) {
        for (int i = 0; i < d.rows(); ++i) {
            const int c = static_cast<int>(gen() % 40);
            for (int j = 0; j < kCols; ++j) d.vecs[i][j] = centres[c * kCols + j] + spread(gen);
        }
    };
    Split s;
    s.data = Dataset<float>(rows, kCols);
    s.queries = Dataset<float>(500, kCols);
    fill(s.data);
    fill(s.queries);
    return s;
}

}  // namespace

// The budget is found with a margin above the target on rows held out of the candidates, so that
// queries the choice never saw reach the target too: the margin, not a lower floor here, absorbs
// the difference between two samples of queries.
TEST(ChooseIndex, ReachesTheTargetRecallOnQueriesItNeverSaw) {
    registerCenterChoosers();
    Split s = siftSplit(4000);
    for (float target : {0.9f, 0.95f}) {
        SCOPED_TRACE(target);
        ChoiceRequest request;
        request.target = target;
        request.kinds = {"kmeans", "graph"};
        request.seed = 5;
        IndexChoice choice = chooseIndex(s.data, request, buildOver(s.data));
        ASSERT_TRUE(choice.reached) << choice.message;
        ASSERT_NE(choice.index, nullptr);
        EXPECT_EQ(choice.index->size(), 4000);
        const int checks = choice.params.at("checks").get<int>();
        // The tuner's own measurement reaches the target with its margin.
        EXPECT_GE(choice.recall, target + choiceMargin(target));
        EXPECT_FLOAT_EQ(choice.params.at("recall").get<float>(), choice.recall);
        const float recall = recallAt(*choice.index, s.data, s.queries, 10, checks);
        EXPECT_GE(recall, target) << "chose " << choice.params.toString();
    }
}

// With more rows not held out than the larger sample holds, the chosen settings' budget is
// measured once more over more rows before the final build: for the graph on the larger
// sample's own graph grown by adds (its rows first, so the exact answers must follow that
// order), for a tree on one built anew. Either way the promise holds on queries never seen, and
// the index returned is still the one the chosen settings and seed build over every row.
TEST(ChooseIndex, RowsBeyondTheSampleAreMeasuredAgainBeforeTheFinalBuild) {
    registerCenterChoosers();
    Split s = clusteredSplit(12000);
    for (const std::string kind : {"kmeans", "graph"}) {
        SCOPED_TRACE(kind);
#ifdef VORIN_CHOICE_SANITIZED
        // Six graphs over 10000 rows take most of a minute there: the tree's end (an index
        // built anew) runs under the sanitizers, the graph's (grown by adds) in the other builds.
        if (kind == "graph") continue;
#endif
        ChoiceRequest request;
        request.target = 0.9f;
        request.kinds = {kind};
        request.seed = 4;
        // Every candidate of the kind, whatever the machine: the path under test is the end.
        request.timeBudget = 600;
        IndexChoice choice = chooseIndex(s.data, request, buildOver(s.data));
        ASSERT_TRUE(choice.reached) << choice.message;
        const TunedCandidate* chosen = nullptr;
        for (const TunedCandidate& c : choice.candidates)
            if (c.chosen) chosen = &c;
        ASSERT_NE(chosen, nullptr);
        // 1000 rows held out, 11000 left; the larger sample holds 10000 of them.
        EXPECT_EQ(chosen->rows, 10000);
        const int checks = choice.params.at("checks").get<int>();
        EXPECT_GE(choice.recall, 0.9f + choiceMargin(0.9f));
        EXPECT_GE(recallAt(*choice.index, s.data, s.queries, 10, checks), 0.9f)
            << "chose " << choice.params.toString();
        // The final index is the seeded build of the chosen settings, not the measured one.
        seed_random(4);
        std::unique_ptr<NNIndex> again = buildOver(s.data)(choice.params);
        for (int i = 0; i < s.queries.rows(); ++i) {
            ResultSet a(10);
            ResultSet b(10);
            a.init(s.queries.vecs[i]);
            b.init(s.queries.vecs[i]);
            choice.index->findNeighbors(a, s.queries.vecs[i].data(), checks);
            again->findNeighbors(b, s.queries.vecs[i].data(), checks);
            ASSERT_TRUE(std::equal(a.getNeighbors(), a.getNeighbors() + 10, b.getNeighbors()))
                << "query " << i;
        }
    }
}

// For given queries the budget is measured on the final index itself: its recall there is the
// one reported.
TEST(ChooseIndex, GivenQueriesMeasureTheBudgetOnTheFinalIndex) {
    registerCenterChoosers();
    Split s = siftSplit(3000);
    ChoiceRequest request;
    request.target = 0.9f;
    request.k = 5;
    request.queries = &s.queries;
    request.kinds = {"kmeans", "kdtree"};
    IndexChoice choice = chooseIndex(s.data, request, buildOver(s.data));
    ASSERT_TRUE(choice.reached) << choice.message;
    const int checks = choice.params.at("checks").get<int>();
    EXPECT_FLOAT_EQ(recallAt(*choice.index, s.data, s.queries, 5, checks), choice.recall);
    EXPECT_GE(choice.recall, 0.9f + choiceMargin(0.9f));
    for (const TunedCandidate& c : choice.candidates) {
        EXPECT_EQ(c.k, 5);
        EXPECT_EQ(c.queries, 500);
        EXPECT_TRUE(c.kind == "kmeans" || c.kind == "kdtree") << c.kind;
    }
}

// One record per candidate measured, in the order measured (the kinds' first settings first),
// with the measurements a caller compares by; exactly one is chosen and its settings are the
// choice's. Only candidates that reached the target have a cost, 1 for the cheapest.
TEST(ChooseIndex, CandidatesComeBackAsRecordsInTheOrderMeasured) {
    registerCenterChoosers();
    Split s = siftSplit(2000);
    ChoiceRequest request;
    request.target = 0.85f;
    request.seed = 3;
    // Time for every candidate even in a sanitizer build on two cores, where 60 s left one out.
    request.timeBudget = 900;
    const IndexChoice choice = chooseIndex(s.data, request);
    EXPECT_EQ(choice.index, nullptr);  // no final build asked for
    // Round after round, each kind's r-th setting; past the first round a kind predicted to
    // cost over 4 times the best is left out.
    const std::vector<std::string> rounds = {
        "kmeans branching=32", "kdtree trees=4", "composite", "linear",
        "graph graph-degree=32 quantizer=none", "kmeans branching=16", "kdtree trees=1",
        "graph graph-degree=32 quantizer=sq8", "kmeans branching=64", "kdtree trees=8",
        "graph graph-degree=16 quantizer=none", "kmeans branching=128", "kdtree trees=16",
        "graph graph-degree=16 quantizer=sq8", "graph graph-degree=48 quantizer=none",
        "graph graph-degree=48 quantizer=sq8"};
    ASSERT_GE(choice.candidates.size(), 5u);
    // Predicted costs compare among candidates measured at both sizes (1800 rows the larger).
    float leastTimeCost = std::numeric_limits<float>::infinity();
    for (const TunedCandidate& c : choice.candidates)
        if (c.reached && c.rows == 1800) leastTimeCost = std::min(leastTimeCost, c.cost.timeCost);
    size_t next = 0;
    for (size_t r = 0; r < rounds.size(); ++r) {
        SCOPED_TRACE(rounds[r]);
        if (next < choice.candidates.size() && choice.candidates[next].label == rounds[r]) {
            ++next;
            continue;
        }
        ASSERT_GE(r, 5u) << "the first round is always measured";
        const std::string kind = rounds[r].substr(0, rounds[r].find(' '));
        float kindBest = std::numeric_limits<float>::infinity();
        for (const TunedCandidate& c : choice.candidates)
            if (c.kind == kind && c.reached && c.rows == 1800)
                kindBest = std::min(kindBest, c.cost.timeCost);
        EXPECT_GT(kindBest, 4.0f * leastTimeCost) << "left out, though its kind is not hopeless";
    }
    EXPECT_EQ(next, choice.candidates.size()) << "a record out of the rounds' order";
    int chosen = 0;
    float cheapest = std::numeric_limits<float>::infinity();
    for (const TunedCandidate& c : choice.candidates) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(c.settings.at("algorithm") == c.kind);
        EXPECT_EQ(c.k, 10);
        // Every row not held out, or half of them for a candidate measured on the smaller
        // sample alone: one that missed the target there, or one that reached it but was not
        // worth the larger sample (which of them is, depends on the timings).
        EXPECT_TRUE(c.rows == 1800 || c.rows == 900) << c.rows;
        if (c.reached && c.rows == 900) {
            EXPECT_TRUE(c.note == "over 3 times the cost of the best of its kind on the smaller "
                                  "sample" ||
                        c.note == "not measured on the larger sample: the time budget ran out")
                << c.note;
        }
        EXPECT_EQ(c.queries, 200);
        EXPECT_GE(c.precision, 0.0f);
        EXPECT_LE(c.precision, 1.0f);
        EXPECT_GT(c.queriesPerSecond(), 0.0f);
        EXPECT_GE(c.buildTime, 0.0f);
        EXPECT_GT(c.predictedSearchTime, 0.0f);
        if (c.kind == "linear") {
            EXPECT_EQ(c.checks, -1);
        } else {
            EXPECT_GT(c.memoryBytes, 0);
        }
        if (!c.reached) {
            EXPECT_FALSE(c.note.empty());
        }
        if (!std::isnan(c.cost.cost)) {
            EXPECT_TRUE(c.reached);
        }
        if (c.reached) {
            EXPECT_GE(c.precision, 0.85f + choiceMargin(0.85f));
            cheapest = std::min(cheapest, c.cost.cost);
        }
        if (c.chosen) {
            ++chosen;
            EXPECT_TRUE(c.reached);
            EXPECT_LE(c.cost.cost, 1.0f + kChoiceTieMargin);
            // The choice is the record's settings and the budget's measurements.
            Params settings;
            copy(settings, c.settings);
            settings["checks"] = choice.params.at("checks");
            settings["recall"] = choice.params.at("recall");
            settings["speedup"] = choice.params.at("speedup");
            EXPECT_EQ(settings.toString(), choice.params.toString());
        }
    }
    EXPECT_EQ(chosen, 1);
    EXPECT_FLOAT_EQ(cheapest, 1.0f);
}

// Under ip and cosine the graph's quantized form is built and measured like the plain one: a
// candidate the choice may pick, not one the metric rules out.
TEST(ChooseIndex, TheQuantizedGraphIsACandidateUnderEveryMetric) {
    Split s = siftSplit(1000);
    for (const char* metric : {"ip", "cosine"}) {
        SCOPED_TRACE(metric);
        ChoiceRequest request;
        request.target = 0.85f;
        request.seed = 3;
        request.kinds = {"graph"};
        request.common["metric"] = std::string(metric);
        request.timeBudget = 900;
        const IndexChoice choice = chooseIndex(s.data, request);
        std::vector<std::string> labels;
        for (const TunedCandidate& c : choice.candidates) {
            labels.push_back(c.label);
            EXPECT_TRUE(c.settings.at("metric") == std::string(metric)) << c.label;
            EXPECT_GT(c.queriesPerSecond(), 0.0f) << c.label;
        }
        for (const char* wanted :
             {"graph graph-degree=32 quantizer=none", "graph graph-degree=32 quantizer=sq8"})
            EXPECT_NE(std::find(labels.begin(), labels.end(), wanted), labels.end()) << wanted;
    }
}

// Two runs with the same seed build the same candidates and find the same budgets (recall is
// counted, not timed); the choice itself is the same where costs differ by more than noise,
// which a linear scan against a graph does by far.
TEST(ChooseIndex, TheSameSeedGivesTheSameBudgetsAndChoice) {
    Split s = siftSplit(3000);
    ChoiceRequest request;
    request.target = 0.9f;
    request.seed = 8;
    request.kinds = {"linear", "graph"};
    // Time enough for every candidate: how many a default budget leaves time for is timed.
    request.timeBudget = 300;
    const IndexChoice a = chooseIndex(s.data, request);
    const IndexChoice b = chooseIndex(s.data, request);
    EXPECT_EQ(a.params.at("algorithm").get<std::string>(), "graph");
    EXPECT_EQ(b.params.at("algorithm").get<std::string>(), "graph");
    ASSERT_EQ(a.candidates.size(), b.candidates.size());
    for (size_t i = 0; i < a.candidates.size(); ++i) {
        const TunedCandidate& x = a.candidates[i];
        const TunedCandidate& y = b.candidates[i];
        SCOPED_TRACE(x.label);
        EXPECT_EQ(x.label, y.label);
        if (!x.note.empty() || !y.note.empty()) continue;
        EXPECT_EQ(x.checks, y.checks);
        EXPECT_EQ(x.precision, y.precision);
    }
    // The same chosen graph has the same budget whichever run found it (the speed-up is timed).
    if (a.params.at("graph-degree").get<int>() == b.params.at("graph-degree").get<int>() &&
        a.params.at("quantizer").get<std::string>() ==
            b.params.at("quantizer").get<std::string>()) {
        EXPECT_EQ(a.params.at("checks").get<int>(), b.params.at("checks").get<int>());
        EXPECT_EQ(a.recall, b.recall);
    }
}

// An explicit time budget bounds the whole call, the final build included, to within a margin
// (a search pass and a build under way are finished); the candidates it had no time for are not
// measured. The margin grows with what the call costs when the budget leaves time for nothing
// beyond the least it always does (the held-out answers, one candidate, the final build), timed
// here on the same machine: a slow machine or a sanitizer build, where that alone takes longer
// than the budget, widens the margin by what the work really costs there, not by a guess.
TEST(ChooseIndex, AnExplicitTimeBudgetBoundsTheCall) {
    registerCenterChoosers();
    Split s = siftSplit(8000);
    auto timedChoice = [&](float budget, IndexChoice& choice) {
        ChoiceRequest request;
        request.target = 0.95f;
        request.timeBudget = budget;
        const auto t0 = std::chrono::steady_clock::now();
        choice = chooseIndex(s.data, request, buildOver(s.data));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    IndexChoice least;
    const double leastSeconds = timedChoice(0.001f, least);
    IndexChoice choice;
    const double seconds = timedChoice(1.0f, choice);
    ASSERT_NE(choice.index, nullptr);
    // The 3 s margin of a quick machine, or, where even the least call is slow, three times it:
    // the candidate under way when the budget ran out may be dearer than the first one.
    EXPECT_LT(seconds, 1.0 + std::max(3.0, 3.0 * leastSeconds))
        << choice.candidates.size() << " candidates measured; with no time to spare the call took "
        << leastSeconds << " s";
    EXPECT_LT(choice.candidates.size(), 16u);
}

// Recall 1.0 of a graph within a twentieth of a second cannot be had: the call ends with the
// message and the candidate that came closest, built, with the budget of its best recall.
TEST(ChooseIndex, AHopelessTargetEndsWithTheMessageAndTheBestFound) {
    Split s = siftSplit(3000);
    ChoiceRequest request;
    request.target = 1.0f;
    request.timeBudget = 0.05f;
    request.kinds = {"graph"};
    LogCapture log;
    const IndexChoice choice = chooseIndex(s.data, request, buildOver(s.data));
    EXPECT_FALSE(choice.reached);
    ASSERT_FALSE(choice.candidates.empty());
    const TunedCandidate& best = choice.candidates.front();
    EXPECT_TRUE(best.chosen);
    EXPECT_FALSE(best.reached);
    char recall[16];
    std::snprintf(recall, sizeof recall, "%.3f", best.precision);
    EXPECT_EQ(choice.message,
              "No candidate reached recall@10 of 1.000 within the time budget; the best found, " +
                  best.label + ", reached " + recall + " at checks " +
                  std::to_string(best.checks) + " (the time budget ran out)");
    EXPECT_TRUE(log.contains(choice.message));
    ASSERT_NE(choice.index, nullptr);
    EXPECT_EQ(choice.params.at("checks").get<int>(), best.checks);
    EXPECT_LT(choice.recall, 1.0f);
}

TEST(ChooseIndex, RefusesBadArguments) {
    Dataset<float> data = vorin::testing::siftDataset<float>(0, 200);
    Dataset<float> narrow(5, 64);
    Dataset<float> none(0, 128);
    struct Case {
        const char* what;
        void (*change)(ChoiceRequest&);
        std::string message;
    };
    static Dataset<float>* narrowQueries = &narrow;
    static Dataset<float>* noQueries = &none;
    const Case cases[] = {
        {"target 0", [](ChoiceRequest& r) { r.target = 0; },
         "The automatic choice needs a target recall in (0, 1], got 0.000000"},
        {"target above 1", [](ChoiceRequest& r) { r.target = 1.5f; },
         "The automatic choice needs a target recall in (0, 1], got 1.500000"},
        {"target NaN", [](ChoiceRequest& r) { r.target = std::nanf(""); },
         "The automatic choice needs a target recall in (0, 1], got nan"},
        {"k 0", [](ChoiceRequest& r) { r.k = 0; },
         "The automatic choice needs at least one neighbour (k), got 0"},
        {"k above the rows", [](ChoiceRequest& r) { r.k = 190; },
         "The automatic choice needs at least 211 rows to hold a tenth out as queries (k = 190), "
         "got 200"},
        {"negative build weight", [](ChoiceRequest& r) { r.buildWeight = -1; },
         "The automatic choice needs a finite build weight of at least 0, got -1.000000"},
        {"infinite memory weight",
         [](ChoiceRequest& r) { r.memoryWeight = std::numeric_limits<float>::infinity(); },
         "The automatic choice needs a finite memory weight of at least 0, got inf"},
        {"sample fraction 0", [](ChoiceRequest& r) { r.sampleFraction = 0; },
         "The automatic choice needs a sample fraction in (0, 1], got 0.000000"},
        {"time budget 0", [](ChoiceRequest& r) { r.timeBudget = 0; },
         "The automatic choice needs a time budget above 0 seconds, got 0.000000"},
        {"unknown kind", [](ChoiceRequest& r) { r.kinds = {"graph", "forest"}; },
         "The automatic choice knows no index kind forest"},
        {"queries of another width", [](ChoiceRequest& r) { r.queries = narrowQueries; },
         "The automatic choice was given queries of 64 values, the rows have 128"},
        {"no queries", [](ChoiceRequest& r) { r.queries = noQueries; },
         "The automatic choice needs at least one query"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChoiceRequest request;
        c.change(request);
        try {
            chooseIndex(data, request);
            ADD_FAILURE() << "accepted";
        } catch (const VORINException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The wider choice through the older entry point: every kind, recall at 10 on held-out rows, the
// budget among the settings returned.
TEST(ChooseIndex, TheWiderKindsOfTheOlderEntryPointRunIt) {
    registerCenterChoosers();
    Dataset<float> data = vorin::testing::siftDataset<float>(0, 2000);
    std::vector<TunedCandidate> measured;
    const Params params = estimateBuildIndexParams(data, 0.8f, 0.0f, 0.0f, 0.1f,
                                                   TunedKinds::TreesAndGraph, measured);
    EXPECT_TRUE(params.contains("checks"));
    EXPECT_GE(params.at("recall").get<float>(), 0.8f);
    ASSERT_FALSE(measured.empty());
    for (const TunedCandidate& c : measured) EXPECT_EQ(c.k, 10);
}
