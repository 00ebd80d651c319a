// Chooses an index kind and its settings for a dataset and a target precision by building and
// measuring candidates on a sample, then finds the search budget on the final index.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Params.h"
#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

// Measurements of one candidate setting; NaN until measured.
struct VORIN_EXPORT CostData {
    float searchTime = std::numeric_limits<float>::quiet_NaN();
    float buildTime = std::numeric_limits<float>::quiet_NaN();
    float timeCost = std::numeric_limits<float>::quiet_NaN();
    float memoryCost = std::numeric_limits<float>::quiet_NaN();
    float cost = std::numeric_limits<float>::quiet_NaN();
};

// Sizes of the tuning sample and of the test set split off from it. A test size below 1
// means the dataset is too small to tune on.
struct VORIN_EXPORT AutotuneSizes {
    int sampleSize;
    int testSize;
};
VORIN_EXPORT AutotuneSizes autotuneSizes(int rows, float sampleFraction);

// The index kinds the automatic choice measures. The C interface's choice is among the trees, by
// precision at 1 on indexed rows. TreesAndGraph runs the wider choice instead (chooseIndex below:
// every kind, recall at 10 on held-out rows) and hands back its build settings and budget.
enum class TunedKinds { Trees, TreesAndGraph };

// One candidate the automatic choice built and measured on its sample; NaN where not measured.
// The C interface's choice fills the fields up to `chosen`; the wider choice (chooseIndex) all.
struct VORIN_EXPORT TunedCandidate {
    std::string kind;   // "kmeans"
    Params settings;    // its build settings, "algorithm" included
    std::string label;  // as the log names it: "KMeans, branching=16, iterations=1"
    int checks = 0;     // the budget the precision test settled on
    // Precision at 1 at that budget; for the wider choice recall at k on the held-out queries.
    float precision = std::numeric_limits<float>::quiet_NaN();
    int queries = 0;    // the sample's test queries, searched once per pass
    float searchTime = std::numeric_limits<float>::quiet_NaN();  // seconds of one pass
    float buildTime = std::numeric_limits<float>::quiet_NaN();   // seconds
    long long memoryBytes = 0;  // the index's own memory (NNIndex::usedMemory)
    CostData cost;              // the costs the choice ranked by
    bool chosen = false;        // the candidate whose settings were returned

    // The wider choice: the neighbours its recall counts, the rows of the largest sample it was
    // built over, and what it predicts for an index over every row (search seconds of one pass,
    // build seconds, memory) from the two sample sizes.
    int k = 1;
    int rows = 0;
    float predictedSearchTime = std::numeric_limits<float>::quiet_NaN();
    float predictedBuildTime = std::numeric_limits<float>::quiet_NaN();
    long long predictedMemoryBytes = 0;
    // Its budget reached the target (with the margin) on its largest sample; only those measured
    // on the largest sample any candidate reached it on are ranked (have a cost).
    bool reached = false;
    std::string note;      // why it was not measured to the end, when it was not

    float queriesPerSecond() const { return static_cast<float>(queries) / searchTime; }
};

// "algorithm" plus the build settings of the best candidate; "linear" alone when the dataset is
// too small to tune on or no candidate could be measured.
VORIN_EXPORT Params estimateBuildIndexParams(Dataset<float>& dataset, float desiredPrecision,
                                             float buildWeight, float memoryWeight,
                                             float sampleFraction,
                                             TunedKinds kinds = TunedKinds::Trees);
// The same choice, the same log, and every candidate measured handed back in `measured`: kind
// after kind in the order measured, best first within a kind (the order of the log's ranking).
// Empty when the dataset is too small to tune on.
VORIN_EXPORT Params estimateBuildIndexParams(Dataset<float>& dataset, float desiredPrecision,
                                             float buildWeight, float memoryWeight,
                                             float sampleFraction, TunedKinds kinds,
                                             std::vector<TunedCandidate>& measured);

// ---- the wider choice: recall at k on queries that are not indexed rows ------------------------

// What the caller asks of chooseIndex. Values outside the ranges below are refused
// (VORINException naming the argument).
struct VORIN_EXPORT ChoiceRequest {
    float target = 0.9f;  // recall at k asked for, in (0, 1]
    int k = 10;           // neighbours the recall counts, at least 1
    // The caller's queries (rows of the data's width, none of them indexed rows); null: a sample
    // of the rows is held out of every candidate and serves as the queries.
    const Dataset<float>* queries = nullptr;
    // Seconds the whole call may take, > 0; NaN: two and a half times the predicted build of the best
    // candidate found so far (the first candidate of each kind is measured regardless).
    float timeBudget = std::numeric_limits<float>::quiet_NaN();
    float buildWeight = 0.0f;   // seconds of build that count as one of search of 1000 queries
    float memoryWeight = 0.0f;  // weight of memory against time, as for the C interface's choice
    float sampleFraction = 0.1f;  // share of the rows the larger sample takes (at least 10000)
    std::vector<std::string> kinds;  // the kinds weighed; empty: every kind with a choice grid
    Params common;  // settings every candidate and the final index take besides their own
    std::optional<uint32_t> seed;  // seeds the final build (and the candidates' from it)
};

// What chooseIndex found.
struct VORIN_EXPORT IndexChoice {
    Params params;  // "algorithm", its build settings, "checks" (the budget) and "recall"
    std::unique_ptr<NNIndex> index;  // built over the caller's rows by the final build, if given
    std::vector<TunedCandidate> candidates;  // every candidate measured, in the order measured
    bool reached = false;  // the budget reaches the target on the queries measured on
    float recall = std::numeric_limits<float>::quiet_NaN();  // recall at k at that budget
    std::string message;   // when the target was not reached: what was found instead
    double seconds = 0;    // the whole call
};

// Builds the chosen settings (params as returned, "checks" and "recall" included) over the
// caller's rows and returns the built index.
using FinalBuild = std::function<std::unique_ptr<NNIndex>(const Params&)>;

// The margin above the target the budget is found for, and the share of the best cost within
// which candidates count as tied (the one cheaper to build then wins).
VORIN_EXPORT float choiceMargin(float target);
inline constexpr float kChoiceTieMargin = 0.05f;

// Refuses a request chooseIndex cannot take (VORINException "The automatic choice needs ...").
VORIN_EXPORT void validateChoice(const Dataset<float>& rows, const ChoiceRequest& request);

// Chooses kind, settings and budget for recall at k on queries that are not indexed rows; see
// docs/choosing_settings.md for what is measured and how. Without a final build the choice is
// made and its budget measured, but no index over every row is built (and given queries are then
// searched on an index over the rows built for the purpose). Progress reports as the stage
// "tuning candidates".
VORIN_EXPORT IndexChoice chooseIndex(Dataset<float>& rows, const ChoiceRequest& request,
                                     const FinalBuild& build = {});

// Adds "checks" (int) and "speedup" (float, linear-scan time over search time) to params;
// leaves them untouched for datasets of fewer than 10 rows. index must be built over dataset.
// For a graph the rows measured on are held out of a second graph with the same settings (its
// own rows would find their neighbours far too easily), which costs one more build.
VORIN_EXPORT void estimateSearchParams(NNIndex& index, Dataset<float>& dataset,
                                       float desiredPrecision, Params& params);

// The mean of `count` results of action, run one after the other.
template <class F>
float executeActions(int count, F&& action) {
    if (count < 1) throw VORINException("executeActions needs a positive count");
    float sum = 0;
    for (int i = 0; i < count; ++i) sum += action();
    return sum / static_cast<float>(count);
}

}  // namespace vorin
