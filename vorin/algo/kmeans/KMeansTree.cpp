/*
 * Builds a hierarchical k-means tree over a dataset and can cut it into a given number of
 * clusters. The build starts with all row numbers in pointIndices; each node chooses initial
 * centres, refines them into a partition, reorders its own slice of that array by cluster and
 * recurses into one child per slice, until a slice is too small or cannot be split. Nodes come
 * from a pool while each centre is a separate malloc, so centres need their own release. A tree is
 * built once, and clusters can be asked for only after that.
 */
#include "vorin/algo/kmeans/KMeansTree.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/dist.h"
#include "vorin/util/Logger.h"

namespace vorin {

template <class T>
KMeansTree<T>::KMeansTree(Dataset<T>& data, const Params& params)
    : dataset(data), nodePool(PooledAllocator::BLOCKSIZE) {
    branching = params.at("branching").get<unsigned>();
    if (branching < 2) throw VORINException("Branching factor must be at least 2");
    maxIterations = params.at("max-iterations").get<int>();
    // The value as given is kept for parameters() to report, since a negative one is replaced by
    // UNLIMITED for the build.
    maxIterationsSetting = maxIterations;
    if (maxIterations < 0) maxIterations = kmeans::UNLIMITED;
    if (params.contains("build-threads")) {
        buildThreads = params.at("build-threads").get<int>();
        if (buildThreads < 0)
            throw VORINException("The number of build threads cannot be negative");
    }
    copyRows = copyRowsSetting(params);
    centersInit = params.at("centers-init").get<std::string>();
    const auto& algs = centerAlgs<T>();
    const auto found = algs.find(centersInit);
    // The choosers must have been registered before a tree is constructed; with an empty map every
    // name ends here.
    if (found == algs.end()) {
        throw VORINException("Unknown algorithm for choosing initial centers.");
    }
    chooseCenters = found->second;
    if (data.rows() < 1) throw VORINException("Cannot build a k-means tree over an empty dataset");
}

template <class T>
KMeansTree<T>::~KMeansTree() {
    freeCenters(root);
}

template <class T>
void KMeansTree<T>::freeCenters(KMeansNodeSt* node) {
    if (node == nullptr) return;
    // Once in the block the centres go with it.
    if (centerBlock) return;
    // Only the centre is freed here: the node itself lies in the pool.
    std::free(node->center);
    node->center = nullptr;
    for (KMeansNodeSt* child : node->children) freeCenters(child);
}

template <class T>
int KMeansTree<T>::usedMemory() const {
    // Widening the first term makes the whole sum 64-bit; a total beyond the int range is then
    // reported as the largest int instead of wrapping.
    const long long total = static_cast<long long>(nodePool.usedBytes) + nodePool.wastedBytes +
                            centerMemory + searchBytes();
    return static_cast<int>(std::min<long long>(total, std::numeric_limits<int>::max()));
}

template <class T>
void KMeansTree<T>::FreeCenter::operator()(float* p) const noexcept {
    std::free(p);
}

template <class T>
KMeansNodeSt* KMeansTree<T>::newNode() {
    return new (nodePool.allocate<KMeansNodeSt>()) KMeansNodeSt{};
}

template <class T>
float* KMeansTree<T>::newCenter() {
    const size_t cols = static_cast<size_t>(std::max(veclen(), 0));
    // At least one float is requested, because malloc may return null for zero bytes and that
    // would be taken for a failure.
    auto* center = static_cast<float*>(std::malloc(std::max<size_t>(cols, 1) * sizeof(float)));
    if (center == nullptr) throw VORINException("Failed to allocate memory.");
    centerMemory += static_cast<long long>(4) * static_cast<long long>(cols);
    return center;
}

template <class T>
void KMeansTree<T>::buildIndex() {
    // The root is set before clustering starts, so a build that threw part way also counts as
    // built and cannot be repeated on this object.
    if (root != nullptr) throw VORINException("The k-means tree is already built");
    const int n = size();
    pointIndices.resize(static_cast<size_t>(n));
    std::iota(pointIndices.begin(), pointIndices.end(), 0);
    wholeRows = bytescan::wholeRows(this->rows());
    root = newNode();
    // Only the root is measured this way; every other node gets its centre, radius and variance
    // from its parent's split.
    computeNodeStatistics(root, pointIndices);
    // Progress counts the rows placed in leaves: every row ends in exactly one.
    ProgressStage progress("k-means tree build", n);
    // The pointer refers to a local object, so it is cleared on both the normal and the throwing
    // path before that object goes away.
    buildProgress = &progress;
    try {
        computeClustering(root, pointIndices, 0);
    } catch (...) {
        buildProgress = nullptr;
        throw;
    }
    buildProgress = nullptr;
    prepareSearch();
}

// Needs a non-empty range, as it divides by the row count. The radius is the largest squared
// distance to the centre, which takes a second pass once the mean is complete. The variance is the
// mean squared norm minus the squared norm of the mean: for one-column rows 1 and 3 that is 10 / 2
// - 4 = 1.
template <class T>
void KMeansTree<T>::computeNodeStatistics(KMeansNodeSt* node, std::span<int> range) {
    const size_t cols = static_cast<size_t>(veclen());
    const int n = static_cast<int>(range.size());
    node->center = newCenter();
    float* center = node->center;
    std::fill(center, center + cols, 0.0f);
    float normSum = 0.0f;
    for (int idx : range) {
        const T* row = dataset.vecs[static_cast<size_t>(idx)].data();
        for (size_t j = 0; j < cols; ++j) center[j] += static_cast<float>(row[j]);
        normSum = static_cast<float>(normSum + squaredDist(row, cols));
    }
    for (size_t j = 0; j < cols; ++j) center[j] /= static_cast<float>(n);

    float radius = 0.0f;
    for (int idx : range) {
        const float d = static_cast<float>(
            squaredDist(dataset.vecs[static_cast<size_t>(idx)].data(), center, cols));
        if (d > radius) radius = d;
    }
    node->radius = radius;
    node->variance =
        static_cast<float>(normSum / static_cast<float>(n) - squaredDist(center, cols));
}

template <class T>
void KMeansTree<T>::makeLeaf(KMeansNodeSt* node, std::span<int> range) {
    // Sorts in place, which is harmless to the other nodes because the leaf's slice of
    // pointIndices overlaps no sibling's.
    std::sort(range.begin(), range.end());
    node->indices = range;
    node->children = {};
    if (buildProgress != nullptr) buildProgress->advance(static_cast<long long>(range.size()));
}

// Splits the node's rows into `branching` clusters by k-means, then each cluster in turn. A node
// with fewer rows, or whose rows offer fewer distinct initial centres, stays a leaf.
template <class T>
void KMeansTree<T>::computeClustering(KMeansNodeSt* node, std::span<int> range, int depth) {
    // Set before any return, so leaves have a size too; getMinVarianceClusters weights every node
    // by it.
    node->size = static_cast<int>(range.size());
    if (range.size() < branching) {
        makeLeaf(node, range);
        return;
    }
    const int k = static_cast<int>(branching);
    // The result lives in a buffer the chooser reuses on this thread, so it must be finished with
    // before the children are clustered, as they call the chooser again.
    const auto chosen = chooseCenters(k, rows(), range);
    if (static_cast<int>(chosen.size()) < k) {
        makeLeaf(node, range);
        return;
    }
    const size_t cols = static_cast<size_t>(veclen());
    // The children are clustered while this node's split stays on the stack: of the refinement
    // only the partition and the centres outlive this block.
    kmeans::Partition split;
    std::vector<CenterPtr> centers;
    {
        std::optional<kmeans::Refined> refined = kmeans::refine<T>(
            rows(), range, cols, chosen, {maxIterations, buildThreads, wholeRows});
        if (!refined) {
            makeLeaf(node, range);
            return;
        }
        // With the room reserved, emplace_back cannot reallocate and throw while the new centre is
        // still a raw pointer, which would leak it.
        centers.reserve(static_cast<size_t>(k));
        for (int c = 0; c < k; ++c) {
            const double* mean = refined->means.data() + static_cast<size_t>(c) * cols;
            centers.emplace_back(newCenter());
            std::transform(mean, mean + cols, centers.back().get(),
                           [](double v) { return static_cast<float>(v); });
        }
        split = std::move(refined->partition);
    }
    makeChildren(node, range, split, centers, depth);
}

// Gathers each cluster's rows into one slice of the node's range (clusters in order, rows in
// their previous order), gives it a child with the cluster's centre, radius and variance, and
// clusters that child in turn.
template <class T>
void KMeansTree<T>::makeChildren(KMeansNodeSt* node, std::span<int> range, kmeans::Partition& split,
                                 std::vector<CenterPtr>& centers, int depth) {
    const int k = static_cast<int>(centers.size());
    const size_t cols = static_cast<size_t>(veclen());
    node->children = nodePool.allocateArray<KMeansNodeSt*>(k);
    // The slots are nulled before any child exists, so that if the build throws half way the
    // destructor can still walk the children and skip those never made.
    std::fill(node->children.begin(), node->children.end(), nullptr);
    innerDepth = std::max(innerDepth, depth + 1);

    std::vector<int>& belongs = split.belongs;
    const int n = static_cast<int>(range.size());
    int start = 0, end = 0;
    for (int c = 0; c < k; ++c) {
        float normSum = 0.0f;
        // Positions before start already hold the earlier clusters.
        for (int p = start; p < n; ++p) {
            if (belongs[p] != c) continue;
            normSum =
                static_cast<float>(normSum + squaredDist(dataset.vecs[range[p]].data(), cols));
            // Both arrays are swapped together so that belongs[p] keeps describing range[p]. With
            // rows 7, 3, 9, 4 in clusters 1, 0, 1, 0, the pass for cluster 0 leaves 3, 4, 9, 7 and
            // clusters 0, 0, 1, 1. Since end never passes p, no unscanned row is skipped, though
            // rows of later clusters may change order.
            std::swap(range[p], range[end]);
            std::swap(belongs[p], belongs[end]);
            ++end;
        }
        KMeansNodeSt* child = newNode();
        node->children[c] = child;
        child->radius = split.radii[c];
        // Ownership passes to the child, which is already linked to its parent, so the destructor
        // can reach the centre from here on.
        child->center = centers[c].release();
        // An empty cluster has no variance. The NaN also makes the cost of splitting its parent
        // NaN, so getMinVarianceClusters never opens that parent.
        child->variance = split.counts[c] == 0
                              ? std::numeric_limits<float>::quiet_NaN()
                              : static_cast<float>(static_cast<double>(normSum) / split.counts[c] -
                                                   squaredDist(child->center, cols));
        // The child reorders only its own slice, and the next pass starts at end, so recursing
        // before the remaining clusters are gathered does not disturb them.
        computeClustering(child, range.subspan(start, end - start), depth + 1);
        start = end;
    }
}

template <class T>
std::span<const std::span<T>> KMeansTree<T>::chooseCentersRandom(int k,
                                                                 std::span<const std::span<T>> rows,
                                                                 std::span<const int> indices) {
    return centers::random<T>(k, rows, indices);
}

template <class T>
std::span<const std::span<T>> KMeansTree<T>::chooseCentersGonzales(
    int k, std::span<const std::span<T>> rows, std::span<const int> indices) {
    return centers::gonzales<T>(k, rows, indices);
}

template <class T>
std::span<const std::span<T>> KMeansTree<T>::chooseCentersKMeanspp(
    int k, std::span<const std::span<T>> rows, std::span<const int> indices) {
    return centers::kmeanspp<T>(k, rows, indices);
}

// Starts from the root and repeatedly opens the node whose replacement by its children gives the
// lowest total of size times variance. A root of 10 rows with variance 4 costs 40; children of 6
// rows at 1 and 4 rows at 2 cost 14, a mean variance of 1.4.
template <class T>
std::vector<KMeansNodeSt*> KMeansTree<T>::getMinVarianceClusters(int numClusters,
                                                                 float& meanVariance) const {
    std::vector<KMeansNodeSt*> clusters{root};
    auto weight = [](const KMeansNodeSt* node) {
        return static_cast<double>(node->size) * node->variance;
    };
    double cost = weight(root);
    while (static_cast<int>(clusters.size()) < numClusters) {
        double best = std::numeric_limits<float>::max();
        int chosen = -1;
        for (size_t i = 0; i < clusters.size(); ++i) {
            const KMeansNodeSt* node = clusters[i];
            if (node->children.empty()) continue;
            double split = cost - weight(node);
            for (const KMeansNodeSt* child : node->children) split += weight(child);
            if (split < best) {
                best = split;
                chosen = static_cast<int>(i);
            }
        }
        // Nothing is chosen when all the clusters are leaves, or when each remaining split has a
        // NaN cost.
        if (chosen < 0) break;
        const auto children = clusters[static_cast<size_t>(chosen)]->children;
        // Opening a node adds one cluster fewer than it has children, so the count moves in steps
        // and may stop short. With a branching of 32 and 100 wanted, it goes 1, 32, 63, 94 and
        // stops, as 125 would be too many.
        if (clusters.size() + children.size() - 1 > static_cast<size_t>(numClusters)) break;
        // The first child takes its parent's place and the rest are appended, so the clusters
        // still cover each row exactly once.
        clusters[static_cast<size_t>(chosen)] = children[0];
        clusters.insert(clusters.end(), children.begin() + 1, children.end());
        cost = best;
    }
    meanVariance = static_cast<float>(cost / root->size);
    return clusters;
}

template <class T>
std::vector<float*> KMeansTree<T>::getClusterCenters(int numClusters) {
    if (numClusters <= 0) throw VORINException("Number of clusters must be at least 1");
    if (root == nullptr) throw VORINException("The k-means tree has not been built");
    float meanVariance = 0.0f;
    const auto clusters = getMinVarianceClusters(numClusters, meanVariance);
    logger().info("Mean cluster variance for {} top level clusters: {:e10}",
                  static_cast<int>(clusters.size()), meanVariance);
    std::vector<float*> centers;
    centers.reserve(clusters.size());
    // These are the nodes' own centres, not copies: the tree keeps ownership and the caller must
    // not free them. There may be fewer than were asked for.
    for (const KMeansNodeSt* node : clusters) centers.push_back(node->center);
    return centers;
}

template <class T>
Params KMeansTree<T>::parameters() const {
    Params params;
    params["branching"] = static_cast<int>(branching);
    params["max-iterations"] = maxIterationsSetting;
    params["centers-init"] = centersInit;
    params["copy-rows"] = copyRows ? 1 : 0;
    return params;
}

template class KMeansTree<float>;
template class KMeansTree<uint8_t>;

}  // namespace vorin
