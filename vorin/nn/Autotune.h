// Chooses an index kind and its settings for a dataset and a target precision by building and
// measuring candidates on a sample, then finds the search budget on the final index.
#pragma once

#include <cmath>
#include <limits>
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

// The index kinds the automatic choice measures. The C interface's choice is among the trees;
// C++ and Python callers may widen it to the graph, which is then measured by the same costs on
// the same sample, and wins where it is cheaper by them.
enum class TunedKinds { Trees, TreesAndGraph };

// One candidate the automatic choice built and measured on its sample; NaN where not measured.
struct VORIN_EXPORT TunedCandidate {
    std::string kind;   // "kmeans"
    Params settings;    // its build settings, "algorithm" included
    std::string label;  // as the log names it: "KMeans, branching=16, iterations=1"
    int checks = 0;     // the budget the precision test settled on
    float precision = std::numeric_limits<float>::quiet_NaN();  // precision at 1 at that budget
    int queries = 0;    // the sample's test queries, searched once per pass
    float searchTime = std::numeric_limits<float>::quiet_NaN();  // seconds of one pass
    float buildTime = std::numeric_limits<float>::quiet_NaN();   // seconds
    long long memoryBytes = 0;  // the index's own memory (NNIndex::usedMemory)
    CostData cost;              // the costs the choice ranked by
    bool chosen = false;        // the candidate whose settings were returned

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
