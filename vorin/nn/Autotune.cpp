#include "vorin/nn/Autotune.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KindTable.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/nn/Testing.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Profile.h"
#include "vorin/util/Progress.h"

namespace vorin {

namespace {

// One setting the tuner tries, a value per axis of its kind's grid, and what it cost on the
// sample.
struct Candidate {
    std::vector<int> values;
    CostData cost;
    int checks = 0;
    float precision = std::numeric_limits<float>::quiet_NaN();
    long long memoryBytes = 0;
};

// An index kind as the tuner sees it: the kinds table's record and grid, its settings (fixed ones
// and, after apply(), a candidate's own), and its candidates in grid order.
struct CandidateKind {
    const KindRecord* record;
    const TuningGrid* tuning;
    Params params;
    std::vector<Candidate> grid;
    std::vector<Candidate> ranked;  // filled by the tuner, best first

    explicit CandidateKind(const KindRecord& kind) : record(&kind), tuning(kind.grid) {
        params["algorithm"] = std::string(kind.name);
        for (const FixedSetting& f : tuning->fixed) {
            const std::string key(f.key);
            params[key] = typedParameter(key, Variant(std::string(f.value)));
        }
        std::vector<int> values;
        addCombinations(0, values);
    }

    void apply(const Candidate& c, Params& p) const {
        for (size_t i = 0; i < tuning->axes.size(); ++i)
            p[std::string(tuning->axes[i].key)] = c.values[i];
    }

    // The grid's text with each "{key}" replaced by the candidate's value of that axis.
    std::string describe(std::string_view text, const Candidate& c) const {
        std::string out;
        size_t at = 0;
        for (;;) {
            const size_t open = text.find('{', at);
            const size_t close = open == std::string_view::npos ? open : text.find('}', open);
            if (close == std::string_view::npos) {
                out += text.substr(at);
                return out;
            }
            out += text.substr(at, open - at);
            const std::string_view key = text.substr(open + 1, close - open - 1);
            for (size_t i = 0; i < tuning->axes.size(); ++i)
                if (tuning->axes[i].key == key) out += std::to_string(c.values[i]);
            at = close + 1;
        }
    }

  private:
    void addCombinations(size_t axis, std::vector<int>& values) {
        if (axis == tuning->axes.size()) {
            Candidate c;
            c.values = values;
            grid.push_back(std::move(c));
            return;
        }
        for (int v : tuning->axes[axis].values) {
            values.push_back(v);
            addCombinations(axis + 1, values);
            values.pop_back();
        }
    }
};

// Insertion that keeps equal keys in arrival order: the newcomer passes only predecessors whose
// key is strictly greater.
template <class Key>
void insertSorted(std::vector<Candidate>& list, Candidate c, Key key) {
    list.push_back(std::move(c));
    for (size_t j = list.size() - 1; j > 0 && key(list[j - 1]) > key(list[j]); --j)
        std::swap(list[j - 1], list[j]);
}

float byTimeCost(const Candidate& c) {
    return c.cost.timeCost;
}
float byCost(const Candidate& c) {
    return c.cost.cost;
}

struct Tuning {
    Dataset<float>& sample;
    Dataset<float>& testSet;
    float desiredPrecision;
    float buildWeight;
    float memoryWeight;
    float linearTime;

    // Builds and searches an index that is constructed but not yet built.
    void measure(NNIndex& index, Candidate& candidate) const {
        CostData& c = candidate.cost;
        c.buildTime = profile([&] { index.buildIndex(); }, -1);
        c.searchTime = executeActions(1, [&] {
            const PrecisionResult r =
                findPrecisionBudget(index, sample, testSet, desiredPrecision, 1, 0);
            candidate.checks = r.checks;
            candidate.precision = r.precision;
            return r.searchTime;
        });
        const float datasetBytes = static_cast<float>(static_cast<uint64_t>(sample.rows()) *
                                                      static_cast<uint64_t>(sample.cols()) * 4u);
        candidate.memoryBytes = index.usedMemory();
        c.memoryCost = (static_cast<float>(index.usedMemory()) + datasetBytes) / datasetBytes;
        c.timeCost = (c.buildTime * buildWeight + c.searchTime) / (buildWeight + 1);
    }

    // Builds and measures every setting of the kind in grid order; `ranked` then holds them by
    // time cost, ties in grid order. Each candidate measured is one step of progress.
    void measureAll(CandidateKind& kind, ProgressStage& progress) const {
        kind.ranked.clear();
        const std::string indexName(kind.tuning->indexName);
        for (Candidate c : kind.grid) {
            kind.apply(c, kind.params);
            logger().info("{} using params: {}", indexName,
                          kind.describe(kind.tuning->settings, c));
            measure(*kind.record->makeFloat(sample, kind.params), c);
            logger().info("{} buildTime={:f3}, searchTime={:f3}, timeCost={:f3}", indexName,
                          c.cost.buildTime, c.cost.searchTime, c.cost.timeCost);
            insertSorted(kind.ranked, std::move(c), byTimeCost);
            progress.advance();
        }
    }

    // Sets `cost` on every candidate of the kind, orders them by it (ties in their time-cost
    // order), logs them and leaves the best one's settings in the kind's params.
    void rank(CandidateKind& kind, float optimum) const {
        std::vector<Candidate> byTime = std::move(kind.ranked);
        kind.ranked.clear();
        for (Candidate& c : byTime) {
            c.cost.cost =
                (c.cost.timeCost / optimum + memoryWeight * c.cost.memoryCost) / (memoryWeight + 1);
            insertSorted(kind.ranked, std::move(c), byCost);
        }
        for (const Candidate& c : kind.ranked) {
            const CostData& d = c.cost;
            logger().info(
                "{}, time_cost={:f3}[{:f3}] (build={:f3}[{:f3}], search={:f3}[{:f3}]), "
                "memory_cost={:f3}, cost={:f3}",
                kind.describe(kind.tuning->label, c), d.timeCost, d.timeCost / optimum, d.buildTime,
                d.buildTime / linearTime, d.searchTime, linearTime / d.searchTime, d.memoryCost,
                d.cost);
        }
        const Candidate& best = kind.ranked.front();
        logger().info("Best params: {}", best.values);
        kind.apply(best, kind.params);
    }
};

Params linearParams() {
    Params p;
    p["algorithm"] = "linear";
    return p;
}

}  // namespace

AutotuneSizes autotuneSizes(int rows, float sampleFraction) {
    if (!(sampleFraction >= 0 && sampleFraction <= 1))
        throw VORINException("The sample fraction must lie between 0 and 1");
    const float product = static_cast<float>(rows) * sampleFraction;
    const double whole = std::floor(product);
    const double rest = product - whole;
    int64_t sampleSize = static_cast<int64_t>(whole);
    if (rest > 0.5 || (rest == 0.5 && sampleSize % 2 != 0)) ++sampleSize;
    // float(rows) may round up past rows itself.
    if (sampleSize > rows) sampleSize = rows;
    AutotuneSizes sizes{static_cast<int>(sampleSize), static_cast<int>(sampleSize / 10)};
    if (sizes.testSize > 999) sizes.testSize = 1000;
    return sizes;
}

Params estimateBuildIndexParams(Dataset<float>& dataset, float desiredPrecision, float buildWeight,
                                float memoryWeight, float sampleFraction, TunedKinds tuned) {
    std::vector<TunedCandidate> measured;
    return estimateBuildIndexParams(dataset, desiredPrecision, buildWeight, memoryWeight,
                                    sampleFraction, tuned, measured);
}

Params estimateBuildIndexParams(Dataset<float>& dataset, float desiredPrecision, float buildWeight,
                                float memoryWeight, float sampleFraction, TunedKinds tuned,
                                std::vector<TunedCandidate>& measured) {
    measured.clear();
    if (tuned == TunedKinds::TreesAndGraph) {
        ChoiceRequest request;
        request.target = desiredPrecision;
        request.buildWeight = buildWeight;
        request.memoryWeight = memoryWeight;
        request.sampleFraction = sampleFraction;
        IndexChoice choice = chooseIndex(dataset, request);
        measured = std::move(choice.candidates);
        return std::move(choice.params);
    }
    const AutotuneSizes sizes = autotuneSizes(dataset.rows(), sampleFraction);
    if (sizes.testSize < 1) return linearParams();

    Dataset<float> sample = dataset.sample(sizes.sampleSize, false);
    Dataset<float> testSet = sample.sample(sizes.testSize, true);
    logger().info("Sampled dataset size: {}", sample.rows());
    logger().info("Test dataset size: {}", testSet.rows());
    std::vector<CandidateKind> kinds;
    for (const KindRecord& kind : indexKinds())
        if (kind.grid) kinds.emplace_back(kind);
    long long candidates = 0;
    for (const CandidateKind& kind : kinds) candidates += static_cast<long long>(kind.grid.size());
    // The sample's ground truth and every candidate's build report inside this stage.
    ProgressStage progress("tuning candidates", candidates);

    logger().info("Computing ground truth: ");
    const float linearTime = profile([&] { computeGT(testSet, sample, 1, 0); }, -1);
    logger().info("Autotuning parameters...");

    const Tuning tuning{sample, testSet, desiredPrecision, buildWeight, memoryWeight, linearTime};
    for (CandidateKind& kind : kinds) tuning.measureAll(kind, progress);

    // fmin: a candidate that could not be timed must not make every cost unmeasurable.
    float optimum = std::numeric_limits<float>::quiet_NaN();
    for (const CandidateKind& kind : kinds)
        optimum = std::fmin(optimum, kind.ranked.front().cost.timeCost);
    if (optimum < 1e-6) optimum = 1.0f;
    logger().info("Optimum Time Cost = {:f3}", optimum);

    // The first kind wins ties; a kind whose best cost is not a number is never chosen.
    float bestCost = std::numeric_limits<float>::max();
    const Params* chosen = nullptr;
    for (CandidateKind& kind : kinds) {
        tuning.rank(kind, optimum);
        if (kind.ranked.front().cost.cost < bestCost) {
            bestCost = kind.ranked.front().cost.cost;
            chosen = &kind.params;
        }
    }
    for (const CandidateKind& kind : kinds)
        for (const Candidate& c : kind.ranked) {
            TunedCandidate& r = measured.emplace_back();
            r.kind = std::string(kind.record->name);
            copy(r.settings, kind.params);
            kind.apply(c, r.settings);
            r.label = kind.describe(kind.tuning->label, c);
            r.checks = c.checks;
            r.precision = c.precision;
            r.queries = testSet.rows();
            r.searchTime = c.cost.searchTime;
            r.buildTime = c.cost.buildTime;
            r.memoryBytes = c.memoryBytes;
            r.cost = c.cost;
            r.chosen = chosen == &kind.params && &c == &kind.ranked.front();
        }

    Params result;
    if (chosen) {
        copy(result, *chosen);
    } else {
        logger().warn("No candidate setting has a finite cost; falling back to linear search");
        copy(result, linearParams());
    }
    logger().info("Best params: {}", result);
    return result;
}

namespace {

// The budget that reaches the precision on testSet over rows (skip: the neighbours not counted,
// 1 when the queries are rows themselves), and the speed-up over the exact scan that took
// linearTime, into params.
void recordChecks(NNIndex& index, const Dataset<float>& rows, const Dataset<float>& testSet,
                  float desiredPrecision, int skip, float linearTime, Params& params) {
    logger().info("Estimating number of checks");
    int checks = 0;
    const float searchTime =
        testNNIndexPrecision(index, rows, testSet, desiredPrecision, checks, 1, skip);
    logger().info("Required number of checks: {} ", checks);
    params["checks"] = checks;
    params["speedup"] = linearTime / searchTime;
}

// A graph searched for one of its own rows reaches that row at once, and the row's links are its
// nearest neighbours: measured on rows of the data, the budget comes out a fraction of what
// queries from elsewhere need (0.79 instead of 0.99 precision on held-out SIFT queries). So the
// rows measured on are held out of a second graph, built with the same settings over the others.
// It ranks as the index does: for byte data the index's graph links like this float one.
void estimateGraphSearchParams(const NNIndex& index, const Dataset<float>& dataset, int testSize,
                               float desiredPrecision, Params& params) {
    Dataset<float> rest;
    rest.init(dataset);
    Dataset<float> testSet = rest.sample(testSize, true);
    logger().info("Computing ground truth on {} held-out rows", testSize);
    const float linearTime = profile([&] { computeGT(testSet, rest, 1, 0); }, -1);
    GraphIndex<float> heldOut(rest, index.parameters());
    heldOut.buildIndex();
    recordChecks(heldOut, rest, testSet, desiredPrecision, 0, linearTime, params);
}

}  // namespace

void estimateSearchParams(NNIndex& index, Dataset<float>& dataset, float desiredPrecision,
                          Params& params) {
    int testSize = dataset.rows() / 10;
    if (testSize > 1000) testSize = 1000;
    if (testSize < 1) return;
    if (std::string_view(index.kind()) == GraphIndex<float>::NAME)
        return estimateGraphSearchParams(index, dataset, testSize, desiredPrecision, params);

    Dataset<float> testSet = dataset.sample(testSize, false);
    logger().info("Computing ground truth");
    const float linearTime = profile([&] { computeGT(testSet, dataset, 1, 1); }, -1);
    recordChecks(index, dataset, testSet, desiredPrecision, 1, linearTime, params);
}

}  // namespace vorin
