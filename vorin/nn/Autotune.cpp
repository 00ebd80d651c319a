#include "vorin/nn/Autotune.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/nn/Testing.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Profile.h"
#include "vorin/util/Progress.h"

namespace vorin {

namespace {

// A measured setting: [max-iterations, branching] for k-means, [trees] for kd-trees.
struct Candidate {
    CostData cost;
    std::vector<int> params;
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
};

// Sets `cost` on every candidate and returns them ordered by it, ties in their time-cost order.
std::vector<Candidate> rankByCost(std::vector<Candidate> byTime, float optimumTimeCost,
                                  float memoryWeight) {
    std::vector<Candidate> ranked;
    for (Candidate& c : byTime) {
        c.cost.cost = (c.cost.timeCost / optimumTimeCost + memoryWeight * c.cost.memoryCost) /
                      (memoryWeight + 1);
        insertSorted(ranked, std::move(c), byCost);
    }
    return ranked;
}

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
                                float memoryWeight, float sampleFraction) {
    const AutotuneSizes sizes = autotuneSizes(dataset.rows(), sampleFraction);
    if (sizes.testSize < 1) return linearParams();

    Dataset<float> sample = dataset.sample(sizes.sampleSize, false);
    Dataset<float> testSet = sample.sample(sizes.testSize, true);
    logger().info("Sampled dataset size: {}", sample.rows());
    logger().info("Test dataset size: {}", testSet.rows());
    // Twenty k-means settings and five kd-forests; the sample's ground truth and every
    // candidate's build report inside this stage.
    ProgressStage progress("tuning candidates", 25);
    logger().info("Computing ground truth: ");
    const float linearTime = profile([&] { computeGT(testSet, sample, 1, 0); }, -1);
    logger().info("Autotuning parameters...");

    const Tuning tuning{sample, testSet, desiredPrecision, buildWeight};

    Params kmeansParams;
    kmeansParams["algorithm"] = "kmeans";
    kmeansParams["trees"] = 1u;
    kmeansParams["centers-init"] = "random";
    std::vector<Candidate> kmeans;
    for (int iterations : {1, 5, 10, 15}) {
        for (int branching : {16, 32, 64, 128, 256}) {
            kmeansParams["max-iterations"] = iterations;
            kmeansParams["branching"] = branching;
            logger().info("KMeansTree using params: max_iterations={}, branching={}", iterations,
                          branching);
            CostData c;
            {
                KMeansTree<float> index(sample, kmeansParams);
                c = tuning.measure(index);
            }
            logger().info("KMeansTree buildTime={:f3}, searchTime={:f3}, timeCost={:f3}",
                          c.buildTime, c.searchTime, c.timeCost);
            insertSorted(kmeans, Candidate{c, {iterations, branching}}, byTimeCost);
            progress.advance();
        }
    }

    Params kdtreeParams;
    kdtreeParams["algorithm"] = "kdtree";
    std::vector<Candidate> kdtree;
    for (int trees : {1, 4, 8, 16, 32}) {
        kdtreeParams["trees"] = trees;
        logger().info("KDTree using params: trees={}", trees);
        CostData c;
        {
            KDTree<float> index(sample, kdtreeParams);
            c = tuning.measure(index);
        }
        logger().info("KDTree buildTime={:f3}, searchTime={:f3}, timeCost={:f3}", c.buildTime,
                      c.searchTime, c.timeCost);
        insertSorted(kdtree, Candidate{c, {trees}}, byTimeCost);
        progress.advance();
    }

    // fmin: a candidate that could not be timed must not make every cost unmeasurable.
    float optimum = std::fmin(kmeans.front().cost.timeCost, kdtree.front().cost.timeCost);
    if (optimum < 1e-6) optimum = 1.0f;
    logger().info("Optimum Time Cost = {:f3}", optimum);

    auto logCosts = [&](const CostData& c) {
        return std::vector<float>{
            c.timeCost,   c.timeCost / optimum,      c.buildTime,  c.buildTime / linearTime,
            c.searchTime, linearTime / c.searchTime, c.memoryCost, c.cost};
    };

    kmeans = rankByCost(std::move(kmeans), optimum, memoryWeight);
    for (const Candidate& k : kmeans) {
        const auto v = logCosts(k.cost);
        logger().info(
            "KMeans, branching={}, iterations={}, time_cost={:f3}[{:f3}] (build={:f3}[{:f3}], "
            "search={:f3}[{:f3}]), memory_cost={:f3}, cost={:f3}",
            k.params[1], k.params[0], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    }
    logger().info("Best params: {}", kmeans.front().params);
    kmeansParams["max-iterations"] = kmeans.front().params[0];
    kmeansParams["branching"] = kmeans.front().params[1];

    float bestCost = std::numeric_limits<float>::max();
    const Params* chosen = nullptr;
    if (kmeans.front().cost.cost < bestCost) {
        bestCost = kmeans.front().cost.cost;
        chosen = &kmeansParams;
    }
    kmeans.clear();

    kdtree = rankByCost(std::move(kdtree), optimum, memoryWeight);
    for (const Candidate& k : kdtree) {
        const auto v = logCosts(k.cost);
        logger().info(
            "kd-tree, trees={}, time_cost={:f3}[{:f3}] (build={:f3}[{:f3}], "
            "search={:f3}[{:f3}]), memory_cost={:f3}, cost={:f3}",
            k.params[0], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    }
    logger().info("Best params: {}", kdtree.front().params);
    kdtreeParams["trees"] = kdtree.front().params[0];
    if (bestCost > kdtree.front().cost.cost) chosen = &kdtreeParams;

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

void estimateSearchParams(NNIndex& index, Dataset<float>& dataset, float desiredPrecision,
                          Params& params) {
    int testSize = dataset.rows() / 10;
    if (testSize > 1000) testSize = 1000;
    if (testSize < 1) return;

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
