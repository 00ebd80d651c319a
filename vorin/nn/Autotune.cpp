#include "vorin/nn/Autotune.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/nn/Testing.h"
#include "vorin/util/Format.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Profile.h"
#include "vorin/util/Progress.h"

namespace vorin {

namespace {

// One setting the tuner tries and what it cost on the sample. Only the fields of its kind mean
// anything: iterations and branching for the k-means tree, trees for the kd-forest, degree and
// width for the graph.
struct Candidate {
    int iterations = 0;
    int branching = 0;
    int trees = 0;
    int degree = 0;
    int width = 0;
    CostData cost;
};

// An index kind as the tuner sees it: its fixed settings, the settings it tries (in this order),
// and how one of them is built and named in the log.
struct CandidateKind {
    Params params;  // the kind's fixed settings; apply() adds a candidate's own
    std::vector<Candidate> grid;
    void (*apply)(const Candidate&, Params&);
    std::unique_ptr<NNIndex> (*make)(Dataset<float>&, const Params&);
    const char* indexName;                         // "KMeansTree" in "KMeansTree buildTime=..."
    std::string (*settings)(const Candidate&);     // "max_iterations=1, branching=16"
    std::string (*label)(const Candidate&);        // "KMeans, branching=16, iterations=1"
    std::vector<int> (*values)(const Candidate&);  // what "Best params: " shows
    std::vector<Candidate> ranked;                 // filled by the tuner, best first
};

CandidateKind kmeansKind() {
    CandidateKind k;
    k.params["algorithm"] = "kmeans";
    k.params["trees"] = 1u;
    k.params["centers-init"] = "random";
    for (int iterations : {1, 5, 10, 15})
        for (int branching : {16, 32, 64, 128, 256}) {
            Candidate c;
            c.iterations = iterations;
            c.branching = branching;
            k.grid.push_back(c);
        }
    k.apply = [](const Candidate& c, Params& p) {
        p["max-iterations"] = c.iterations;
        p["branching"] = c.branching;
    };
    k.make = [](Dataset<float>& data, const Params& p) -> std::unique_ptr<NNIndex> {
        return std::make_unique<KMeansTree<float>>(data, p);
    };
    k.indexName = "KMeansTree";
    k.settings = [](const Candidate& c) {
        return format("max_iterations={}, branching={}", c.iterations, c.branching);
    };
    k.label = [](const Candidate& c) {
        return format("KMeans, branching={}, iterations={}", c.branching, c.iterations);
    };
    k.values = [](const Candidate& c) { return std::vector<int>{c.iterations, c.branching}; };
    return k;
}

CandidateKind kdtreeKind() {
    CandidateKind k;
    k.params["algorithm"] = "kdtree";
    for (int trees : {1, 4, 8, 16, 32}) {
        Candidate c;
        c.trees = trees;
        k.grid.push_back(c);
    }
    k.apply = [](const Candidate& c, Params& p) { p["trees"] = c.trees; };
    k.make = [](Dataset<float>& data, const Params& p) -> std::unique_ptr<NNIndex> {
        return std::make_unique<KDTree<float>>(data, p);
    };
    k.indexName = "KDTree";
    k.settings = [](const Candidate& c) { return format("trees={}", c.trees); };
    k.label = [](const Candidate& c) { return format("kd-tree, trees={}", c.trees); };
    k.values = [](const Candidate& c) { return std::vector<int>{c.trees}; };
    return k;
}

// The graph's settings tried: its degree and the construction beam. Its search budget is the beam
// of the bottom layer, found like the trees' by the precision test. Built on one thread, so the
// choice is the same on every machine.
CandidateKind graphKind() {
    CandidateKind k;
    k.params["algorithm"] = "graph";
    for (int degree : {16, 32})
        for (int width : {100, 200}) {
            Candidate c;
            c.degree = degree;
            c.width = width;
            k.grid.push_back(c);
        }
    k.apply = [](const Candidate& c, Params& p) {
        p["graph-degree"] = c.degree;
        p["build-width"] = c.width;
    };
    k.make = [](Dataset<float>& data, const Params& p) -> std::unique_ptr<NNIndex> {
        return std::make_unique<GraphIndex<float>>(data, p);
    };
    k.indexName = "GraphIndex";
    k.settings = [](const Candidate& c) {
        return format("graph_degree={}, build_width={}", c.degree, c.width);
    };
    k.label = [](const Candidate& c) {
        return format("graph, degree={}, build width={}", c.degree, c.width);
    };
    k.values = [](const Candidate& c) { return std::vector<int>{c.degree, c.width}; };
    return k;
}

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
    CostData measure(NNIndex& index) const {
        CostData c;
        c.buildTime = profile([&] { index.buildIndex(); }, -1);
        c.searchTime = executeActions(1, [&] {
            int checks = 0;
            return testNNIndexPrecision(index, sample, testSet, desiredPrecision, checks, 1, 0);
        });
        const float datasetBytes = static_cast<float>(static_cast<uint64_t>(sample.rows()) *
                                                      static_cast<uint64_t>(sample.cols()) * 4u);
        c.memoryCost = (static_cast<float>(index.usedMemory()) + datasetBytes) / datasetBytes;
        c.timeCost = (c.buildTime * buildWeight + c.searchTime) / (buildWeight + 1);
        return c;
    }

    // Builds and measures every setting of the kind in grid order; `ranked` then holds them by
    // time cost, ties in grid order. Each candidate measured is one step of progress.
    void measureAll(CandidateKind& kind, ProgressStage& progress) const {
        kind.ranked.clear();
        for (Candidate c : kind.grid) {
            kind.apply(c, kind.params);
            logger().info("{} using params: {}", kind.indexName, kind.settings(c));
            c.cost = measure(*kind.make(sample, kind.params));
            logger().info("{} buildTime={:f3}, searchTime={:f3}, timeCost={:f3}", kind.indexName,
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
                kind.label(c), d.timeCost, d.timeCost / optimum, d.buildTime,
                d.buildTime / linearTime, d.searchTime, linearTime / d.searchTime, d.memoryCost,
                d.cost);
        }
        const Candidate& best = kind.ranked.front();
        logger().info("Best params: {}", kind.values(best));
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
    const AutotuneSizes sizes = autotuneSizes(dataset.rows(), sampleFraction);
    if (sizes.testSize < 1) return linearParams();

    Dataset<float> sample = dataset.sample(sizes.sampleSize, false);
    Dataset<float> testSet = sample.sample(sizes.testSize, true);
    logger().info("Sampled dataset size: {}", sample.rows());
    logger().info("Test dataset size: {}", testSet.rows());
    std::vector<CandidateKind> kinds;
    kinds.push_back(kmeansKind());
    kinds.push_back(kdtreeKind());
    if (tuned == TunedKinds::TreesAndGraph) kinds.push_back(graphKind());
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
    logger().info("Estimating number of checks");
    int checks = 0;
    const float searchTime =
        testNNIndexPrecision(heldOut, rest, testSet, desiredPrecision, checks, 1, 0);
    logger().info("Required number of checks: {} ", checks);
    params["checks"] = checks;
    params["speedup"] = linearTime / searchTime;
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
    logger().info("Estimating number of checks");
    int checks = 0;
    const float searchTime =
        testNNIndexPrecision(index, dataset, testSet, desiredPrecision, checks, 1, 1);
    logger().info("Required number of checks: {} ", checks);
    params["checks"] = checks;
    params["speedup"] = linearTime / searchTime;
}

}  // namespace vorin
