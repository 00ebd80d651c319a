#include "vorin/algo/KMeansTree.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>

#include "vorin/algo/dist.h"
#include "vorin/util/BinaryStream.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Random.h"

namespace vorin {

namespace {

// A negative "max-iterations" asks for refinement until convergence.
constexpr int UNLIMITED = std::numeric_limits<int>::max();

struct FreeDeleter {
    void operator()(float* p) const noexcept { std::free(p); }
};
using CenterPtr = std::unique_ptr<float, FreeDeleter>;

template <class T>
const T* rowOf(std::span<const std::span<T>> rows, int i) {
    return rows[static_cast<size_t>(i)].data();
}

}  // namespace

template <class T>
std::map<std::string, CenterChooser<T>>& centerAlgs() {
    static std::map<std::string, CenterChooser<T>> algs;
    return algs;
}

template std::map<std::string, CenterChooser<float>>& centerAlgs<float>();
template std::map<std::string, CenterChooser<uint8_t>>& centerAlgs<uint8_t>();

namespace {

template <class T>
void registerChoosers() {
    auto& algs = centerAlgs<T>();
    algs["random"] = &KMeansTree<T>::chooseCentersRandom;
    algs["gonzales"] = &KMeansTree<T>::chooseCentersGonzales;
    algs["kmeanspp"] = &KMeansTree<T>::chooseCentersKMeanspp;
}

}  // namespace

void registerCenterChoosers() {
    registerChoosers<float>();
    registerChoosers<uint8_t>();
}

template <class T>
KMeansTree<T>::KMeansTree(Dataset<T>& data, const Params& params)
    : dataset(data), branchHeap(data.rows()), nodePool(PooledAllocator::BLOCKSIZE) {
    branching = params.at("branching").get<unsigned>();
    if (branching < 2) throw VORINException("Branching factor must be at least 2");
    maxIterations = params.at("max-iterations").get<int>();
    maxIterationsSetting = maxIterations;
    if (maxIterations < 0) maxIterations = UNLIMITED;
    centersInit = params.at("centers-init").get<std::string>();
    const auto& algs = centerAlgs<T>();
    const auto found = algs.find(centersInit);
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
    std::free(node->center);
    node->center = nullptr;
    for (KMeansNodeSt* child : node->children) freeCenters(child);
}

template <class T>
int KMeansTree<T>::usedMemory() const {
    const long long total =
        static_cast<long long>(nodePool.usedBytes) + nodePool.wastedBytes + centerMemory;
    return static_cast<int>(std::min<long long>(total, std::numeric_limits<int>::max()));
}

template <class T>
KMeansNodeSt* KMeansTree<T>::newNode() {
    return new (nodePool.allocate<KMeansNodeSt>()) KMeansNodeSt{};
}

template <class T>
float* KMeansTree<T>::newCenter() {
    const size_t cols = static_cast<size_t>(std::max(veclen(), 0));
    auto* center = static_cast<float*>(std::malloc(std::max<size_t>(cols, 1) * sizeof(float)));
    if (center == nullptr) throw VORINException("Failed to allocate memory.");
    centerMemory += static_cast<long long>(4) * static_cast<long long>(cols);
    return center;
}

template <class T>
void KMeansTree<T>::buildIndex() {
    if (root != nullptr) throw VORINException("The k-means tree is already built");
    const int n = size();
    pointIndices.resize(static_cast<size_t>(n));
    std::iota(pointIndices.begin(), pointIndices.end(), 0);
    root = newNode();
    computeNodeStatistics(root, pointIndices);
    computeClustering(root, pointIndices, 0);
    prepareSearch();
}

template <class T>
void KMeansTree<T>::prepareSearch() {
    // Children exist only where a node held at least `branching` rows.
    const size_t width = std::min<size_t>(branching, static_cast<size_t>(size()));
    childDists.assign(width, 0.0f);
    orderScratch.assign(width * static_cast<size_t>(innerDepth), 0);
    orderDists.assign(width * static_cast<size_t>(innerDepth), 0.0f);
}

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
    std::sort(range.begin(), range.end());
    node->indices = range;
    node->children = {};
}

template <class T>
bool KMeansTree<T>::allRowsEqual(std::span<const int> range) const {
    const size_t cols = static_cast<size_t>(veclen());
    const T* first = dataset.vecs[static_cast<size_t>(range[0])].data();
    for (int idx : range) {
        const float d = static_cast<float>(
            squaredDist(dataset.vecs[static_cast<size_t>(idx)].data(), first, cols));
        if (d != 0.0f) return false;
    }
    return true;
}

template <class T>
void KMeansTree<T>::computeClustering(KMeansNodeSt* node, std::span<int> range, int depth) {
    const int n = static_cast<int>(range.size());
    node->size = n;
    if (static_cast<uint32_t>(n) < branching) {
        makeLeaf(node, range);
        return;
    }
    const int k = static_cast<int>(branching);
    const auto rows = std::span<const std::span<T>>(dataset.vecs.data(), dataset.vecs.size());
    const auto chosen = chooseCenters(k, rows, range);
    if (static_cast<int>(chosen.size()) < k) {
        makeLeaf(node, range);
        return;
    }

    const size_t cols = static_cast<size_t>(veclen());
    std::vector<CenterPtr> centers;
    std::vector<float> radii(static_cast<size_t>(k), std::numeric_limits<float>::quiet_NaN());
    std::vector<int> counts(static_cast<size_t>(k), 0);
    std::vector<int> belongs(static_cast<size_t>(n), 0);
    {
        std::vector<double> acc(static_cast<size_t>(k) * cols);
        auto centre = [&](int c) { return acc.data() + static_cast<size_t>(c) * cols; };
        for (int c = 0; c < k; ++c) std::copy(chosen[c].begin(), chosen[c].end(), centre(c));

        // A cluster left empty by the initial assignment has no mean in the first iteration; it
        // keeps its chosen row and attracts no point until the repair gives it a member.
        std::vector<char> live(static_cast<size_t>(k), 1);
        auto nearest = [&](const T* row, float& best) {
            int bestCluster = -1;
            for (int c = 0; c < k; ++c) {
                if (!live[c]) continue;
                const float d = static_cast<float>(squaredDist(row, centre(c), cols));
                if (bestCluster < 0 || d < best) {
                    best = d;
                    bestCluster = c;
                }
            }
            return bestCluster;
        };
        auto rowAt = [&](int i) { return rowOf(rows, range[static_cast<size_t>(i)]); };

        for (int i = 0; i < n; ++i) {
            float d = 0.0f;
            const int c = nearest(rowAt(i), d);
            belongs[i] = c;
            ++counts[c];
        }

        // Without a limit, a refinement that never converges (identical points handed back and
        // forth by the repair) must still end. From the first iteration on, the assignment alone
        // determines the next one, so a repeated assignment proves an endless cycle; Brent's
        // method finds it with one saved copy.
        std::vector<int> saved;
        long long power = 1, lambda = 0;
        bool cycling = false;

        for (int iteration = 0; iteration < maxIterations;) {
            for (int c = 0; c < k; ++c) {
                live[c] = counts[c] > 0;
                if (live[c]) std::fill(centre(c), centre(c) + cols, 0.0);
            }
            for (int i = 0; i < n; ++i) {
                const T* row = rowAt(i);
                double* sum = centre(belongs[i]);
                for (size_t j = 0; j < cols; ++j) sum[j] += static_cast<double>(row[j]);
            }
            for (int c = 0; c < k; ++c) {
                if (!live[c]) continue;
                double* sum = centre(c);
                for (size_t j = 0; j < cols; ++j) sum[j] /= counts[c];
            }

            std::fill(radii.begin(), radii.end(), 0.0f);
            bool converged = true;
            for (int i = 0; i < n; ++i) {
                float d = 0.0f;
                const int c = nearest(rowAt(i), d);
                if (d > radii[c]) radii[c] = d;
                if (c != belongs[i]) {
                    --counts[belongs[i]];
                    ++counts[c];
                    belongs[i] = c;
                    converged = false;
                }
            }

            for (int c = 0; c < k; ++c) {
                if (counts[c] != 0) continue;
                int j = (c + 1) % k;
                while (counts[j] < 2) j = (j + 1) % k;
                const int moved = static_cast<int>(std::find(belongs.begin(), belongs.end(), j) -
                                                   belongs.begin());
                --counts[j];
                ++counts[c];
                belongs[moved] = c;
                converged = false;
            }

            if (converged) break;
            if (maxIterations == UNLIMITED) {
                if (!saved.empty() && belongs == saved) {
                    cycling = true;
                    break;
                }
                if (saved.empty() || ++lambda == power) {
                    saved = belongs;
                    power *= 2;
                    lambda = 0;
                }
            }
            ++iteration;
        }

        // A node that cannot be separated would be split into itself forever: with no
        // refinement, identical points all fall to the first of their identical centres.
        const bool inseparable = maxIterations == 0 &&
                                 std::find(counts.begin(), counts.end(), n) != counts.end() &&
                                 allRowsEqual(range);
        if (cycling || inseparable) {
            makeLeaf(node, range);
            return;
        }

        centers.reserve(static_cast<size_t>(k));
        for (int c = 0; c < k; ++c) {
            centers.emplace_back(newCenter());
            std::transform(centre(c), centre(c) + cols, centers.back().get(),
                           [](double v) { return static_cast<float>(v); });
        }
    }

    node->children = nodePool.allocateArray<KMeansNodeSt*>(k);
    std::fill(node->children.begin(), node->children.end(), nullptr);
    innerDepth = std::max(innerDepth, depth + 1);

    int start = 0, end = 0;
    for (int c = 0; c < k; ++c) {
        float normSum = 0.0f;
        // Positions before start already hold the earlier clusters.
        for (int p = start; p < n; ++p) {
            if (belongs[p] != c) continue;
            normSum = static_cast<float>(normSum + squaredDist(rowOf(rows, range[p]), cols));
            std::swap(range[p], range[end]);
            std::swap(belongs[p], belongs[end]);
            ++end;
        }
        KMeansNodeSt* child = newNode();
        node->children[c] = child;
        child->radius = radii[c];
        child->center = centers[c].release();
        child->variance = counts[c] == 0
                              ? std::numeric_limits<float>::quiet_NaN()
                              : static_cast<float>(static_cast<double>(normSum) / counts[c] -
                                                   squaredDist(child->center, cols));
        computeClustering(child, range.subspan(start, end - start), depth + 1);
        start = end;
    }
}

template <class T>
std::span<const std::span<T>> KMeansTree<T>::chooseCentersRandom(int k,
                                                                 std::span<const std::span<T>> rows,
                                                                 std::span<const int> indices) {
    static std::vector<std::span<T>> centers;
    static DistinctRandom picks(0);
    centers.clear();
    const int n = static_cast<int>(indices.size());
    picks.init(n);
    while (static_cast<int>(centers.size()) < k) {
        const int p = picks.nextRandom();
        if (p < 0) break;
        const std::span<T> candidate = rows[static_cast<size_t>(indices[p])];
        bool duplicate = false;
        for (const auto& accepted : centers) {
            const float d = static_cast<float>(
                squaredDist(candidate.data(), accepted.data(), candidate.size()));
            if (d < 1e-16) {
                duplicate = true;
                break;
            }
        }
        if (!duplicate) centers.push_back(candidate);
    }
    return centers;
}

template <class T>
std::span<const std::span<T>> KMeansTree<T>::chooseCentersGonzales(
    int k, std::span<const std::span<T>> rows, std::span<const int> indices) {
    static std::vector<std::span<T>> centers;
    static std::vector<float> nearestDist;  // distance of each point to its nearest centre
    centers.clear();
    const int n = static_cast<int>(indices.size());
    if (n <= 0 || k <= 0) return {};
    const int first = static_cast<int>(next_random(static_cast<uint32_t>(n)));
    centers.push_back(rows[static_cast<size_t>(indices[first])]);
    if (k <= 1) return centers;

    const size_t cols = centers[0].size();
    nearestDist.resize(std::max(nearestDist.size(), static_cast<size_t>(n)));
    for (int j = 0; j < n; ++j) {
        nearestDist[j] =
            static_cast<float>(squaredDist(rowOf(rows, indices[j]), centers[0].data(), cols));
    }
    for (int index = 1; index < k; ++index) {
        int best = -1;
        float bestDist = 0.0f;
        for (int j = 0; j < n; ++j) {
            if (nearestDist[j] > bestDist) {
                best = j;
                bestDist = nearestDist[j];
            }
        }
        if (best == -1) return centers;
        const std::span<T> accepted = rows[static_cast<size_t>(indices[best])];
        centers.push_back(accepted);
        for (int j = 0; j < n; ++j) {
            const float d =
                static_cast<float>(squaredDist(rowOf(rows, indices[j]), accepted.data(), cols));
            if (d < nearestDist[j]) nearestDist[j] = d;
        }
    }
    return centers;
}

template <class T>
std::span<const std::span<T>> KMeansTree<T>::chooseCentersKMeanspp(
    int k, std::span<const std::span<T>> rows, std::span<const int> indices) {
    static std::vector<std::span<T>> centers;
    static std::vector<double> closestDistSq;
    centers.clear();
    const int n = static_cast<int>(indices.size());
    if (n <= 0 || k <= 0) return {};
    closestDistSq.resize(std::max(closestDistSq.size(), static_cast<size_t>(n)));

    const int first = static_cast<int>(next_random(static_cast<uint32_t>(n)));
    centers.push_back(rows[static_cast<size_t>(indices[first])]);
    const size_t cols = centers[0].size();
    double pot = 0.0;
    for (int i = 0; i < n; ++i) {
        closestDistSq[i] = squaredDist(rowOf(rows, indices[i]), centers[0].data(), cols);
        pot += closestDistSq[i];
    }
    if (k <= 1) return centers;

    for (int c = 1; c < k; ++c) {
        double target = next_random() * pot;
        int p = 0;
        while (p < n - 1 && !(closestDistSq[p] >= target)) {
            target -= closestDistSq[p];
            ++p;
        }
        const std::span<T> accepted = rows[static_cast<size_t>(indices[p])];
        double newPot = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = squaredDist(rowOf(rows, indices[i]), accepted.data(), cols);
            closestDistSq[i] = std::min(closestDistSq[i], d);
            newPot += closestDistSq[i];
        }
        centers.push_back(accepted);
        pot = newPot;
    }
    return centers;
}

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
        if (chosen < 0) break;
        const auto children = clusters[static_cast<size_t>(chosen)]->children;
        if (clusters.size() + children.size() - 1 > static_cast<size_t>(numClusters)) break;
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
    for (const KMeansNodeSt* node : clusters) centers.push_back(node->center);
    return centers;
}

template <class T>
float KMeansTree<T>::centerDist(const KMeansNodeSt* node, const float* vec) const {
    return static_cast<float>(squaredDist(vec, node->center, static_cast<size_t>(veclen())));
}

// b is the node's centre distance, already known to whoever reached the node: the parent measured
// it among its children (and queued it as the branch key), so it is not computed twice.
template <class T>
bool KMeansTree<T>::skippable(const KMeansNodeSt* node, float b, ResultSet& result) const {
    const double r = node->radius;
    const double w = result.worstDist();
    const double v = static_cast<double>(b) - r - w;
    return v > 0 && v * v - 4 * r * w > 0;
}

template <class T>
void KMeansTree<T>::offerLeaf(const KMeansNodeSt* node, ResultSet& result) const {
    if (node->indices.empty())
        throw VORINException("Reached empty cluster. This shouldn't happen.\n");
    for (int idx : node->indices)
        result.addPoint(dataset.vecs[static_cast<size_t>(idx)].data(), idx);
}

template <class T>
void KMeansTree<T>::findNN(KMeansNodeSt* node, float dist, ResultSet& result, const float* vec) {
    const size_t cols = static_cast<size_t>(veclen());
    for (;;) {
        if (skippable(node, dist, result)) return;
        if (node->children.empty()) {
            offerLeaf(node, result);
            return;
        }
        const int k = static_cast<int>(node->children.size());
        int nearest = 0;
        for (int i = 0; i < k; ++i) {
            childDists[i] = static_cast<float>(squaredDist(vec, node->children[i]->center, cols));
            if (childDists[i] < childDists[nearest]) nearest = i;
        }
        for (int i = 0; i < k; ++i) {
            if (i != nearest) branchHeap.insert(Branch(node->children[i], childDists[i]));
        }
        dist = childDists[nearest];
        node = node->children[nearest];
    }
}

template <class T>
void KMeansTree<T>::getCenterOrdering(const KMeansNodeSt* node, const float* vec,
                                      std::span<int> order, std::span<float> dists) const {
    const size_t cols = static_cast<size_t>(veclen());
    const int k = static_cast<int>(node->children.size());
    for (int i = 0; i < k; ++i) {
        const float d = static_cast<float>(squaredDist(vec, node->children[i]->center, cols));
        int p = 0;
        while (p < i && dists[p] < d) ++p;
        for (int j = i; j > p; --j) {
            order[j] = order[j - 1];
            dists[j] = dists[j - 1];
        }
        order[p] = i;
        dists[p] = d;
    }
}

template <class T>
void KMeansTree<T>::findExactNN(const KMeansNodeSt* node, float dist, ResultSet& result,
                                const float* vec, int depth) {
    if (skippable(node, dist, result)) return;
    if (node->children.empty()) {
        offerLeaf(node, result);
        return;
    }
    const size_t k = node->children.size();
    const size_t at = static_cast<size_t>(depth) * childDists.size();
    const auto order = std::span<int>(orderScratch).subspan(at, k);
    const auto dists = std::span<float>(orderDists).subspan(at, k);
    getCenterOrdering(node, vec, order, dists);
    for (size_t i = 0; i < k; ++i)
        findExactNN(node->children[order[i]], dists[i], result, vec, depth + 1);
}

template <class T>
void KMeansTree<T>::findNeighbors(ResultSet& result, const float* vec, int maxChecks) {
    if (root == nullptr) throw VORINException("The k-means tree has not been built");
    if (maxChecks == -1) {
        findExactNN(root, centerDist(root, vec), result, vec, 0);
        return;
    }
    branchHeap.clear();
    findNN(root, centerDist(root, vec), result, vec);
    int checks = 0;
    Branch branch;
    while (branchHeap.popMin(branch)) {
        ++checks;
        if (checks >= maxChecks && result.full()) break;
        findNN(branch.node, branch.key, result, vec);
    }
}

template <class T>
Params KMeansTree<T>::parameters() const {
    Params params;
    params["branching"] = static_cast<int>(branching);
    params["max-iterations"] = maxIterationsSetting;
    params["centers-init"] = centersInit;
    return params;
}

namespace {

// A node's fixed fields in the file: radius, variance, size and child count.
constexpr size_t NODE_FIELDS_BYTES = 16;

}  // namespace

template <class T>
void KMeansTree<T>::saveSections(SectionWriter& out) const {
    if (root == nullptr) throw VORINException("The k-means tree has not been built");
    const size_t cols = static_cast<size_t>(veclen());
    struct Visit {
        const KMeansNodeSt* node;
        int depth;
    };
    std::vector<Visit> stack{{root, 0}};
    std::vector<const KMeansNodeSt*> order;
    while (!stack.empty()) {
        const Visit v = stack.back();
        stack.pop_back();
        if (v.depth > MAX_SAVED_DEPTH)
            throw VORINException("The k-means tree is more than " +
                                 std::to_string(MAX_SAVED_DEPTH) +
                                 " levels deep and cannot be saved");
        order.push_back(v.node);
        for (size_t c = v.node->children.size(); c-- > 0;)
            stack.push_back({v.node->children[c], v.depth + 1});
    }

    ByteWriter w;
    w.reserve(8 + order.size() * (NODE_FIELDS_BYTES + 4 * cols) + pointIndices.size() * 4);
    w.put<uint64_t>(order.size());
    for (const KMeansNodeSt* node : order) {
        w.put<float>(node->radius);
        w.put<float>(node->variance);
        w.put<int32_t>(node->size);
        w.put<uint32_t>(static_cast<uint32_t>(node->children.size()));
        w.putArray(std::span<const float>(node->center, cols));
    }
    w.putArray(std::span<const int>(pointIndices));
    out.writeSection("KMEANS", std::move(w));
}

template <class T>
void KMeansTree<T>::loadSections(SectionReader& in) {
    if (root != nullptr) throw VORINException("The k-means tree is already built");
    ByteReader r = in.readSection("KMEANS");
    const size_t cols = static_cast<size_t>(veclen());
    const int n = size();
    const size_t count =
        r.getCount(r.get<uint64_t>("the node count"), NODE_FIELDS_BYTES + 4 * cols, "nodes");
    if (count == 0) r.fail("holds no nodes");
    pointIndices.assign(static_cast<size_t>(n), 0);

    // Nodes are made in the order the build made them, each inner node's child table right after
    // the node, so that the pool ends up exactly as large as the built tree's.
    size_t made = 0;
    int leafRows = 0;
    auto readNode = [&](int depth) {
        if (made == count)
            r.fail("holds more nodes than the " + std::to_string(count) + " it announces");
        if (depth > MAX_SAVED_DEPTH)
            r.fail("describes a tree more than " + std::to_string(MAX_SAVED_DEPTH) +
                   " levels deep");
        ++made;
        KMeansNodeSt* node = newNode();
        return node;
    };
    auto fillNode = [&](KMeansNodeSt* node, int depth) {
        node->center = newCenter();
        node->radius = r.get<float>("a node radius");
        node->variance = r.get<float>("a node variance");
        node->size = r.get<int32_t>("a node size");
        const uint32_t children = r.get<uint32_t>("a child count");
        r.getArray(std::span<float>(node->center, cols), "a node centre");
        if (node->size < 0) r.fail("holds a node of negative size " + std::to_string(node->size));
        if (children == 0) {
            if (node->size > n - leafRows)
                r.fail("has leaves holding more than the dataset's " + std::to_string(n) + " rows");
            node->indices =
                std::span<int>(pointIndices)
                    .subspan(static_cast<size_t>(leafRows), static_cast<size_t>(node->size));
            leafRows += node->size;
            return;
        }
        if (children != branching)
            r.fail("holds a node with " + std::to_string(children) +
                   " children, the branching is " + std::to_string(branching));
        node->children = nodePool.allocateArray<KMeansNodeSt*>(static_cast<int>(branching));
        std::fill(node->children.begin(), node->children.end(), nullptr);
        innerDepth = std::max(innerDepth, depth + 1);
    };

    struct Pending {
        KMeansNodeSt* node;
        size_t next;
        int depth;
    };
    std::vector<Pending> stack;
    root = readNode(0);
    fillNode(root, 0);
    if (root->size != n)
        r.fail("has a root of " + std::to_string(root->size) + " rows, the dataset has " +
               std::to_string(n));
    if (!root->children.empty()) stack.push_back({root, 0, 0});
    while (!stack.empty()) {
        Pending& top = stack.back();
        KMeansNodeSt* parent = top.node;
        if (top.next == parent->children.size()) {
            long long sum = 0;
            for (const KMeansNodeSt* child : parent->children) sum += child->size;
            if (sum != parent->size)
                r.fail("holds a node of " + std::to_string(parent->size) +
                       " rows whose children hold " + std::to_string(sum));
            stack.pop_back();
            continue;
        }
        const int depth = top.depth + 1;
        KMeansNodeSt* child = readNode(depth);
        parent->children[top.next++] = child;
        fillNode(child, depth);
        if (!child->children.empty()) stack.push_back({child, 0, depth});
    }
    if (made != count)
        r.fail("announces " + std::to_string(count) + " nodes, its tree has " +
               std::to_string(made));
    if (leafRows != n)
        r.fail("has leaves holding " + std::to_string(leafRows) + " of the dataset's " +
               std::to_string(n) + " rows");

    r.getArray(std::span<int>(pointIndices), "the rows of the leaves");
    r.expectEnd();
    std::vector<bool> seen(static_cast<size_t>(n), false);
    for (int idx : pointIndices) {
        if (idx < 0 || idx >= n)
            r.fail("names row " + std::to_string(idx) + " of a dataset of " + std::to_string(n));
        if (seen[static_cast<size_t>(idx)]) r.fail("names row " + std::to_string(idx) + " twice");
        seen[static_cast<size_t>(idx)] = true;
    }
    prepareSearch();
}

template class KMeansTree<float>;
template class KMeansTree<uint8_t>;

}  // namespace vorin
