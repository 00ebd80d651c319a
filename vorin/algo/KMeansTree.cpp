#include "vorin/algo/KMeansTree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <numeric>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/dist.h"
#include "vorin/algo/kmeans/BoundKernels.h"
#include "vorin/util/BinaryStream.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Parallel.h"
#include "vorin/util/Random.h"

namespace vorin {

namespace {

// A negative "max-iterations" asks for refinement until convergence.
constexpr int UNLIMITED = std::numeric_limits<int>::max();

struct FreeDeleter {
    void operator()(float* p) const noexcept { std::free(p); }
};
using CenterPtr = std::unique_ptr<float, FreeDeleter>;

}  // namespace

template <class T>
KMeansTree<T>::KMeansTree(Dataset<T>& data, const Params& params)
    : dataset(data), nodePool(PooledAllocator::BLOCKSIZE) {
    branching = params.at("branching").get<unsigned>();
    if (branching < 2) throw VORINException("Branching factor must be at least 2");
    maxIterations = params.at("max-iterations").get<int>();
    maxIterationsSetting = maxIterations;
    if (maxIterations < 0) maxIterations = UNLIMITED;
    if (params.contains("build-threads")) {
        buildThreads = params.at("build-threads").get<int>();
        if (buildThreads < 0)
            throw VORINException("The number of build threads cannot be negative");
    }
    copyRows = copyRowsSetting(params);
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
    // Once in the block the centres go with it.
    if (centerBlock) return;
    std::free(node->center);
    node->center = nullptr;
    for (KMeansNodeSt* child : node->children) freeCenters(child);
}

template <class T>
int KMeansTree<T>::usedMemory() const {
    const long long total = static_cast<long long>(nodePool.usedBytes) + nodePool.wastedBytes +
                            centerMemory + searchBytes();
    return static_cast<int>(std::min<long long>(total, std::numeric_limits<int>::max()));
}

template <class T>
long long KMeansTree<T>::searchBytes() const {
    const long long copy = searchRows ? static_cast<long long>(searchRows->byteCount()) : 0;
    return copy + static_cast<long long>(searchNodes.size() * sizeof(SearchNode));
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
    wholeRows = bytescan::wholeRows(this->rows());
    root = newNode();
    computeNodeStatistics(root, pointIndices);
    // Progress counts the rows placed in leaves: every row ends in exactly one.
    ProgressStage progress("k-means tree build", n);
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

template <class T>
void KMeansTree<T>::prepareSearch() {
    // Children exist only where a node held at least `branching` rows.
    width = std::min<size_t>(branching, static_cast<size_t>(size()));
    const size_t cols = static_cast<size_t>(veclen());

    // Entries in breadth-first order, which makes every node's children consecutive.
    std::vector<KMeansNodeSt*> byEntry{root};
    searchNodes.clear();
    widestLeaf = 0;
    for (size_t e = 0; e < byEntry.size(); ++e) {
        const KMeansNodeSt* node = byEntry[e];
        SearchNode entry{node->radius, static_cast<uint32_t>(node->children.size()), 0, 0};
        if (node->children.empty()) {
            entry.first = node->indices.empty()
                              ? 0
                              : static_cast<uint32_t>(node->indices.data() - pointIndices.data());
            entry.rows = static_cast<uint32_t>(node->indices.size());
            widestLeaf = std::max(widestLeaf, node->indices.size());
        } else {
            entry.first = static_cast<uint32_t>(byEntry.size());
            byEntry.insert(byEntry.end(), node->children.begin(), node->children.end());
        }
        searchNodes.push_back(entry);
    }

    // The centres move into one block in entry order; the nodes point into it from now on.
    const size_t count = byEntry.size();
    const size_t floats = std::max<size_t>(count * cols, 1);
    AlignedBuffer<float> block = makeAlignedBuffer<float>(floats);
    for (size_t e = 0; e < count; ++e) {
        float* to = block.get() + e * cols;
        std::copy(byEntry[e]->center, byEntry[e]->center + cols, to);
    }
    for (size_t e = 0; e < count; ++e) {
        std::free(byEntry[e]->center);
        byEntry[e]->center = block.get() + e * cols;
    }
    centerBlock = std::move(block);

    if (copyRows) searchRows = std::make_shared<const RowCopy<T>>(dataset, pointIndices);
    searches.clear();
}

template <class T>
KMeansTree<T>::Search::Search(const KMeansTree& tree)
    : branchHeap(tree.size()),
      childDists(tree.width, 0.0),
      leafDists(tree.widestLeaf, 0.0f),
      order(tree.width * static_cast<size_t>(tree.innerDepth), 0),
      orderDists(tree.width * static_cast<size_t>(tree.innerDepth), 0.0f) {
    if (tree.searchRows) tree.searchRows->reserve(rowQuery);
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
    if (buildProgress != nullptr) buildProgress->advance(static_cast<long long>(range.size()));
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
KMeansTree<T>::Clustering::Clustering(std::span<int> rows, int k, size_t cols)
    : range(rows),
      k(k),
      cols(cols),
      means(static_cast<size_t>(k) * cols),
      live(static_cast<size_t>(k), 1),
      radii(static_cast<size_t>(k), std::numeric_limits<float>::quiet_NaN()),
      counts(static_cast<size_t>(k), 0),
      belongs(rows.size(), 0),
      nearest(rows.size(), 0),
      nearestDist(rows.size(), 0.0f),
      totalMoved(static_cast<size_t>(k), 0.0),
      halfGap(static_cast<size_t>(k), 0.0) {}

// Splits the node's rows into `branching` clusters by k-means, then each cluster in turn. A node
// with fewer rows, or whose rows offer fewer distinct initial centres, stays a leaf.
template <class T>
void KMeansTree<T>::computeClustering(KMeansNodeSt* node, std::span<int> range, int depth) {
    node->size = static_cast<int>(range.size());
    if (range.size() < branching) {
        makeLeaf(node, range);
        return;
    }
    const int k = static_cast<int>(branching);
    const auto chosen = chooseCenters(k, rows(), range);
    if (static_cast<int>(chosen.size()) < k) {
        makeLeaf(node, range);
        return;
    }
    Clustering work(range, k, static_cast<size_t>(veclen()));
    assignToChosen(work, chosen);
    RepeatDetector repeats;
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        recomputeMeans(work);
        bool converged = reassign(work);
        converged = !refillEmptyClusters(work) && converged;
        if (converged) break;
        if (maxIterations == UNLIMITED && repeats.seen(work.belongs)) {
            makeLeaf(node, range);
            return;
        }
    }
    if (inseparable(work)) {
        makeLeaf(node, range);
        return;
    }
    makeChildren(node, work, depth);
}

// The nearest cluster with members and its distance (rounded to float; ties go to the lower
// cluster), from dists, the row's distances to all k means.
template <class T>
int KMeansTree<T>::nearestLive(const Clustering& work, const double* dists, float& best) const {
    int bestCluster = -1;
    for (int c = 0; c < work.k; ++c) {
        if (!work.live[c]) continue;
        const float d = static_cast<float>(dists[c]);
        if (bestCluster < 0 || d < best) {
            best = d;
            bestCluster = c;
        }
    }
    return bestCluster;
}

namespace {

// Rows fetched this many rows ahead of the one measured.
constexpr size_t kPrefetchAhead = 4;

}  // namespace

// The threads that share a node's work: nodes with less arithmetic than this are done before
// more threads would have started.
template <class T>
int KMeansTree<T>::buildThreadsFor(const Clustering& work) const {
    constexpr size_t kParallelWork = size_t{1} << 21;
    return work.range.size() * static_cast<size_t>(work.k) * work.cols >= kParallelWork
               ? buildThreads
               : 1;
}

// Finds every row's nearest live cluster into work.nearest and work.nearestDist. The rows are
// independent of one another, so large nodes share them out over the build's threads.
//
// Most clusters cannot be a row's nearest, and bounds prove it without measuring them (Elkan's).
// Distances here are plain, not squared. A row at distance u from a mean b is nearer to b than
// to any mean c with |b - c| > 2u, and farther than u from c when |b - c| - u > u; its distance
// to c is also at least the distance last measured minus how far c moved since; `lower` keeps
// that bound with c's total movement added, so that moving means costs no update per row. Where
// a bound exceeds u by a relative margin far wider than the rounding of the distances, c's
// distance rounds to a float strictly above the distance to b, so c can neither win nor tie:
// only the other clusters are measured, with the kernel of a full measurement, and the same
// comparisons in the same order pick the same cluster. b starts as the row's own cluster and
// becomes the nearest measured so far. The row's own distance is always measured: the radius
// needs it.
template <class T>
void KMeansTree<T>::findNearest(Clustering& work) const {
    const size_t n = work.range.size();
    const size_t k = static_cast<size_t>(work.k);
    const size_t cols = work.cols;
    if (work.lower.size() < n * k) work.lower.resize(n * k);
    const bool bounded = work.bounded;
    if (bounded) measureGaps(work);
    // The chosen rows as means, whole bytes against whole bytes: exact integer sums.
    const bool exact = !bounded && !work.packedMeans.empty();
    const double* total = work.totalMoved.data();
    const int threads = buildThreadsFor(work);
    const size_t block = std::max<size_t>(64, n / (16 * static_cast<size_t>(std::max(threads, 1))));
    const int workers = plannedWorkers(n, block, threads);
    if (work.dists.size() < static_cast<size_t>(workers) * k)
        work.dists.resize(static_cast<size_t>(workers) * k);
    work.liveWords.assign((k + 63) / 64, 0);
    for (size_t c = 0; c < k; ++c)
        if (work.live[c]) work.liveWords[c / 64] |= uint64_t{1} << (c % 64);
    const uint64_t* liveWords = work.liveWords.data();
    if (exact) {
        const size_t groups = bytescan::groups(cols);
        work.tiles.resize(static_cast<size_t>(workers) * (64 * groups + 63));
        work.tileTerms.resize(static_cast<size_t>(workers) * bytescan::kTileRows);
        work.tileSums.resize(static_cast<size_t>(workers) * k * bytescan::kTileRows);
    }
    // Plain pointers: the stores below would otherwise make the compiler reload every vector.
    const char* live = work.live.data();
    const double* means = work.means.data();
    const double* halfGap = work.halfGap.data();
    const double* gaps = work.gaps.data();
    double* lowers = work.lower.data();
    int* nearest = work.nearest.data();
    float* nearestDist = work.nearestDist.data();
    parallelFor(n, block, threads, [&](int worker, size_t begin, size_t end) {
        if (exact) {
            firstNearest(work, static_cast<size_t>(worker), begin, end);
            return;
        }
        double* dists = work.dists.data() + static_cast<size_t>(worker) * k;
        for (size_t i = begin; i < end; ++i) {
            // The rows are scattered through the dataset: fetch a later one while this one is
            // measured.
            if (i + kPrefetchAhead < end) {
                prefetch(rowAt(work, static_cast<int>(i + kPrefetchAhead)), cols * sizeof(T));
                prefetch(lowers + (i + kPrefetchAhead) * k, k * sizeof(double));
            }
            const T* row = rowAt(work, static_cast<int>(i));
            double* lower = lowers + i * k;
            const int a = nearest[i];
            if (!bounded || !live[a]) {
                squaredDists(row, means, k, cols, dists);
                for (size_t c = 0; c < k; ++c) lower[c] = std::sqrt(dists[c]) + total[c];
                float best = 0.0f;
                nearest[i] = nearestLive(work, dists, best);
                nearestDist[i] = best;
                continue;
            }
            double nearestSq = squaredDist(row, means + static_cast<size_t>(a) * cols, cols);
            double u = std::sqrt(nearestSq);
            lower[a] = u + total[a];
            double limit = u * (1.0 + 1e-6) + 1e-6;
            int best = a;
            float bestDist = static_cast<float>(nearestSq);
            // Every other live mean is at least 2 halfGap[a] - u away.
            if (2.0 * halfGap[a] - u > limit) {
                nearestDist[i] = bestDist;
                continue;
            }
            // The nearest is the first cluster of the least rounded distance, as nearestLive
            // picks it; an infinite or undefined distance leaves that choice to nearestLive
            // over every distance. The clusters left by the bounds are found 64 at a time,
            // against the nearest measured so far, and checked again as it comes nearer.
            bool unordered = !(bestDist < std::numeric_limits<float>::infinity());
            const double* gap = gaps + static_cast<size_t>(a) * k;
            for (size_t word = 0; word * 64 < k; ++word) {
                const size_t first = word * 64;
                uint64_t left = kmeans::survivors(lower + first, total + first, gap + first, u,
                                                  limit, std::min<size_t>(64, k - first)) &
                                liveWords[word];
                if (static_cast<size_t>(a) / 64 == word) left &= ~(uint64_t{1} << (a % 64));
                for (; left != 0; left &= left - 1) {
                    const int c = static_cast<int>(first) + std::countr_zero(left);
                    if (lower[c] - total[c] > limit || gap[c] - u > limit) continue;
                    const double d = squaredDist(row, means + static_cast<size_t>(c) * cols, cols);
                    const double v = std::sqrt(d);
                    lower[c] = v + total[c];
                    const float f = static_cast<float>(d);
                    unordered |= !(f < std::numeric_limits<float>::infinity());
                    if (f < bestDist || (f == bestDist && c < best)) {
                        bestDist = f;
                        best = c;
                    }
                    if (d < nearestSq) {
                        nearestSq = d;
                        u = v;
                        limit = u * (1.0 + 1e-6) + 1e-6;
                        gap = gaps + static_cast<size_t>(c) * k;
                    }
                }
            }
            if (unordered) {
                squaredDists(row, means, k, cols, dists);
                for (size_t c = 0; c < k; ++c) lower[c] = std::sqrt(dists[c]) + total[c];
                best = nearestLive(work, dists, bestDist);
            }
            nearest[i] = best;
            nearestDist[i] = bestDist;
        }
    });
    work.bounded = true;
}

// The distances between live means, for findNearest's bounds: each rounded down by a relative
// margin far wider than the rounding of its sum, so that it never exceeds the true distance.
template <class T>
void KMeansTree<T>::measureGaps(Clustering& work) const {
    const size_t k = static_cast<size_t>(work.k);
    std::fill(work.halfGap.begin(), work.halfGap.end(), std::numeric_limits<double>::infinity());
    work.gaps.resize(k * k);
    for (size_t c = 0; c < k; ++c) {
        if (!work.live[c]) continue;
        for (size_t e = c + 1; e < k; ++e) {
            if (!work.live[e]) continue;
            const double gap = std::sqrt(squaredDist(work.mean(static_cast<int>(c)),
                                                     work.mean(static_cast<int>(e)), work.cols)) *
                               (1.0 - 1e-9);
            work.gaps[c * k + e] = work.gaps[e * k + c] = gap;
            work.halfGap[c] = std::min(work.halfGap[c], gap * 0.5);
            work.halfGap[e] = std::min(work.halfGap[e], gap * 0.5);
        }
    }
}

// The first assignment of rows [begin, end) when the means are the chosen rows and all are whole
// bytes: sixteen rows at a time against every mean with the integer kernel, whose sums are the
// exact distances the double-precision kernel also reaches.
template <class T>
void KMeansTree<T>::firstNearest(Clustering& work, size_t worker, size_t begin, size_t end) const {
    const size_t k = static_cast<size_t>(work.k);
    const size_t cols = work.cols;
    const size_t groups = bytescan::groups(cols);
    constexpr size_t R = bytescan::kTileRows;
    uint8_t* tileBytes = work.tiles.data() + worker * (64 * groups + 63);
    const auto at = reinterpret_cast<uintptr_t>(tileBytes);
    uint8_t* tile = tileBytes + (64 - at % 64) % 64;
    int32_t* terms = work.tileTerms.data() + worker * R;
    int32_t* sums = work.tileSums.data() + worker * k * R;
    double* dists = work.dists.data() + worker * k;
    const double* total = work.totalMoved.data();
    std::span<T> rows[R];
    for (size_t first = begin; first < end; first += R) {
        const size_t m = std::min(R, end - first);
        for (size_t r = 0; r < m; ++r)
            rows[r] = dataset.vecs[static_cast<size_t>(work.range[first + r])];
        bytescan::packRows<T>(std::span<const std::span<T>>(rows, m), cols, tile, terms);
        bytescan::tileSums(tile, terms, work.packedMeans.data(), work.meanNorms.data(), k, groups,
                           sums);
        for (size_t r = 0; r < m; ++r) {
            const size_t i = first + r;
            double* lower = work.lower.data() + i * k;
            for (size_t c = 0; c < k; ++c) {
                dists[c] = static_cast<double>(sums[c * R + r]);
                lower[c] = std::sqrt(dists[c]) + total[c];
            }
            float best = 0.0f;
            work.nearest[i] = nearestLive(work, dists, best);
            work.nearestDist[i] = best;
        }
    }
}

// The chosen rows become the first means. A cluster left empty by this assignment has no mean in
// the first iteration; it keeps its chosen row and attracts no point until the repair gives it a
// member.
template <class T>
void KMeansTree<T>::assignToChosen(Clustering& work, std::span<const std::span<T>> chosen) const {
    for (int c = 0; c < work.k; ++c) std::copy(chosen[c].begin(), chosen[c].end(), work.mean(c));
    if (wholeRows && bytescan::available(work.cols)) {
        const size_t stride = 4 * bytescan::groups(work.cols);
        work.packedMeans.resize(static_cast<size_t>(work.k) * stride);
        work.meanNorms.resize(static_cast<size_t>(work.k));
        for (int c = 0; c < work.k; ++c)
            work.meanNorms[c] = bytescan::packQuery(chosen[c].data(), work.cols,
                                                    work.packedMeans.data() + c * stride);
    }
    findNearest(work);
    const int n = static_cast<int>(work.range.size());
    for (int i = 0; i < n; ++i) {
        const int c = work.nearest[i];
        work.belongs[i] = c;
        ++work.counts[c];
    }
}

// Each cluster with members moves to their mean, summed in row order in double precision; an
// empty cluster keeps its previous mean and is skipped by the next assignment.
//
// Sums of whole numbers below 2^53 are exact in any order, so with whole-byte rows each cluster
// keeps its sum from one iteration to the next and only the rows that changed cluster move
// between sums: the same exact sums, hence the same means, for a fraction of the additions.
template <class T>
void KMeansTree<T>::recomputeMeans(Clustering& work) const {
    const size_t cols = work.cols;
    work.previous = work.means;
    for (int c = 0; c < work.k; ++c) work.live[c] = work.counts[c] > 0;
    const int n = static_cast<int>(work.range.size());
    if (wholeRows) {
        if (work.summedIn.empty()) {
            work.sums.assign(static_cast<size_t>(work.k) * cols, 0.0);
            work.summedIn.assign(static_cast<size_t>(n), -1);
        }
        // The moves of large nodes are shared out: each worker sums its rows' changes apart,
        // and exact sums add up to the same whatever the split.
        const size_t kc = static_cast<size_t>(work.k) * cols;
        const int threads = buildThreadsFor(work);
        const size_t block = std::max<size_t>(
            256, static_cast<size_t>(n) / (4 * static_cast<size_t>(std::max(threads, 1))));
        const int workers = plannedWorkers(static_cast<size_t>(n), block, threads);
        if (workers > 1) work.partialSums.assign(static_cast<size_t>(workers - 1) * kc, 0.0);
        parallelFor(
            static_cast<size_t>(n), block, threads, [&](int worker, size_t begin, size_t end) {
                double* sums = worker == 0
                                   ? work.sums.data()
                                   : work.partialSums.data() + static_cast<size_t>(worker - 1) * kc;
                for (size_t i = begin; i < end; ++i) {
                    const int c = work.belongs[i];
                    const int was = work.summedIn[i];
                    if (c == was) continue;
                    const T* row = rowAt(work, static_cast<int>(i));
                    if (was >= 0) {
                        double* from = sums + static_cast<size_t>(was) * cols;
                        for (size_t j = 0; j < cols; ++j) from[j] -= static_cast<double>(row[j]);
                    }
                    double* to = sums + static_cast<size_t>(c) * cols;
                    for (size_t j = 0; j < cols; ++j) to[j] += static_cast<double>(row[j]);
                    work.summedIn[i] = c;
                }
            });
        for (int w = 1; w < workers; ++w) {
            const double* part = work.partialSums.data() + static_cast<size_t>(w - 1) * kc;
            for (size_t j = 0; j < kc; ++j) work.sums[j] += part[j];
        }
        for (int c = 0; c < work.k; ++c) {
            if (!work.live[c]) continue;
            const double* sum = work.sums.data() + static_cast<size_t>(c) * cols;
            double* mean = work.mean(c);
            for (size_t j = 0; j < cols; ++j) mean[j] = sum[j] / work.counts[c];
        }
    } else {
        for (int c = 0; c < work.k; ++c)
            if (work.live[c]) std::fill(work.mean(c), work.mean(c) + cols, 0.0);
        for (int i = 0; i < n; ++i) {
            const T* row = rowAt(work, i);
            double* sum = work.mean(work.belongs[i]);
            for (size_t j = 0; j < cols; ++j) sum[j] += static_cast<double>(row[j]);
        }
        for (int c = 0; c < work.k; ++c) {
            if (!work.live[c]) continue;
            double* sum = work.mean(c);
            for (size_t j = 0; j < cols; ++j) sum[j] /= work.counts[c];
        }
    }
    // How far each mean has moved in all, for findNearest's bounds; each step slightly widened so
    // that its own rounding cannot make a bound too tight.
    for (int c = 0; c < work.k; ++c) {
        const double* before = work.previous.data() + static_cast<size_t>(c) * cols;
        work.totalMoved[c] +=
            std::sqrt(squaredDist(work.mean(c), before, cols)) * (1.0 + 1e-9) + 1e-9;
    }
}

// Moves every row to its nearest live mean and records each cluster's radius (the largest
// squared distance of a member to its mean). True when no row moved.
template <class T>
bool KMeansTree<T>::reassign(Clustering& work) const {
    findNearest(work);
    std::fill(work.radii.begin(), work.radii.end(), 0.0f);
    bool converged = true;
    const int n = static_cast<int>(work.range.size());
    for (int i = 0; i < n; ++i) {
        const float d = work.nearestDist[i];
        const int c = work.nearest[i];
        if (d > work.radii[c]) work.radii[c] = d;
        if (c != work.belongs[i]) {
            --work.counts[work.belongs[i]];
            ++work.counts[c];
            work.belongs[i] = c;
            converged = false;
        }
    }
    return converged;
}

// Gives each empty cluster the first row of the next cluster (in cyclic order) that has at least
// two. True when some cluster was refilled.
template <class T>
bool KMeansTree<T>::refillEmptyClusters(Clustering& work) const {
    const int k = work.k;
    bool refilled = false;
    for (int c = 0; c < k; ++c) {
        if (work.counts[c] != 0) continue;
        int j = (c + 1) % k;
        while (work.counts[j] < 2) j = (j + 1) % k;
        const auto moved = std::find(work.belongs.begin(), work.belongs.end(), j);
        --work.counts[j];
        ++work.counts[c];
        *moved = c;
        refilled = true;
    }
    return refilled;
}

// Without a limit, a refinement that never converges (identical points handed back and forth by
// the repair) must still end. From the first iteration on, the assignment alone determines the
// next one, so a repeated assignment proves an endless cycle; Brent's method finds it with one
// saved copy.
template <class T>
bool KMeansTree<T>::RepeatDetector::seen(const std::vector<int>& belongs) {
    if (!saved.empty() && belongs == saved) return true;
    if (saved.empty() || ++lambda == power) {
        saved = belongs;
        power *= 2;
        lambda = 0;
    }
    return false;
}

// A node that cannot be separated would be split into itself forever: with no refinement,
// identical points all fall to the first of their identical centres.
template <class T>
bool KMeansTree<T>::inseparable(const Clustering& work) const {
    const int n = static_cast<int>(work.range.size());
    return maxIterations == 0 &&
           std::find(work.counts.begin(), work.counts.end(), n) != work.counts.end() &&
           allRowsEqual(work.range);
}

// Gathers each cluster's rows into one slice of the node's range (clusters in order, rows in
// their previous order), gives it a child with the cluster's mean, radius and variance, and
// clusters that child in turn.
template <class T>
void KMeansTree<T>::makeChildren(KMeansNodeSt* node, Clustering& work, int depth) {
    const int k = work.k;
    const size_t cols = work.cols;
    std::vector<CenterPtr> centers;
    centers.reserve(static_cast<size_t>(k));
    for (int c = 0; c < k; ++c) {
        centers.emplace_back(newCenter());
        std::transform(work.mean(c), work.mean(c) + cols, centers.back().get(),
                       [](double v) { return static_cast<float>(v); });
    }
    // The children are clustered while this node's work stays on the stack: keep only what the
    // split below reads.
    work.means = {};
    work.lower = {};
    work.previous = {};
    work.sums = {};
    work.partialSums = {};
    work.summedIn = {};
    work.nearest = {};
    work.nearestDist = {};

    node->children = nodePool.allocateArray<KMeansNodeSt*>(k);
    std::fill(node->children.begin(), node->children.end(), nullptr);
    innerDepth = std::max(innerDepth, depth + 1);

    std::span<int> range = work.range;
    std::vector<int>& belongs = work.belongs;
    const int n = static_cast<int>(range.size());
    int start = 0, end = 0;
    for (int c = 0; c < k; ++c) {
        float normSum = 0.0f;
        // Positions before start already hold the earlier clusters.
        for (int p = start; p < n; ++p) {
            if (belongs[p] != c) continue;
            normSum =
                static_cast<float>(normSum + squaredDist(dataset.vecs[range[p]].data(), cols));
            std::swap(range[p], range[end]);
            std::swap(belongs[p], belongs[end]);
            ++end;
        }
        KMeansNodeSt* child = newNode();
        node->children[c] = child;
        child->radius = work.radii[c];
        child->center = centers[c].release();
        child->variance = work.counts[c] == 0
                              ? std::numeric_limits<float>::quiet_NaN()
                              : static_cast<float>(static_cast<double>(normSum) / work.counts[c] -
                                                   squaredDist(child->center, cols));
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

// Asks for what reaching an entry reads first: its children's centres, or its rows in the copy,
// up to 4 KiB (on sift200k, branching 32, more lines cost more instructions than they saved and
// 512 bytes left a third of the gain; the hardware follows a run once it has started).
template <class T>
void KMeansTree<T>::prefetchEntry(uint32_t entry) const {
    constexpr size_t kLines = 64;
    const SearchNode& node = searchNodes[entry];
    if (node.children != 0) {
        const size_t bytes = static_cast<size_t>(node.children) * static_cast<size_t>(veclen()) * 4;
        prefetch(centersOf(node), std::min(bytes, kLines * kCacheLine));
    } else if (searchRows && node.rows != 0) {
        const size_t stride = searchRows->stride();
        const size_t rows = std::max<size_t>(1, std::min<size_t>(node.rows, kLines * 64 / stride));
        searchRows->prefetch(node.first, rows);
    }
}

// Whether no row of the node can enter the result: the node's rows lie in a ball of radius sqrt(r)
// around its centre, which is sqrt(b) from the query, and a row enters only if it is nearer than
// the current k-th distance sqrt(w). The balls miss each other when sqrt(b) > sqrt(r) + sqrt(w),
// that is b - r - w > 2 sqrt(r w); squaring both sides (the left one positive) gives the test
// below without a square root. Touching balls are searched, and so is every node while the result
// set is not full (w is then the largest float) or when the radius is NaN (no refinement ran), as
// every comparison with NaN is false.
//
// b is the node's centre distance, already known to whoever reached the node: the parent measured
// it among its children (and queued it as the branch key), so it is not computed twice.
// Nothing is skipped while the result set has room: any row is then nearer than the rows it lacks.
// An infinite b only says the squared distance overflowed float, not how far the node's rows lie.
// With finite distances neither case skips anyway (b - r cannot exceed FLT_MAX), so the answers
// there stay what they were.
template <class T>
bool KMeansTree<T>::skippable(float radius, float b, ResultSet& result) const {
    if (!result.full() || std::isinf(b)) return false;
    const double r = radius;
    const double w = result.worstDist();
    const double v = static_cast<double>(b) - r - w;
    return v > 0 && v * v - 4 * r * w > 0;
}

// A leaf's rows are offered in ascending id order. A row no nearer than a full result's k-th
// distance is refused here, before the result's scan for a row it already holds: the result would
// refuse it after that scan.
template <class T>
void KMeansTree<T>::offerLeaf(Search& s, const SearchNode& node, ResultSet& result) const {
    if (node.rows == 0) throw VORINException("Reached empty cluster. This shouldn't happen.\n");
    const int* ids = pointIndices.data() + node.first;
    if (!searchRows) {
        for (uint32_t i = 0; i < node.rows; ++i)
            result.addPoint(dataset.vecs[static_cast<size_t>(ids[i])].data(), ids[i]);
        return;
    }
    float* dists = s.leafDists.data();
    searchRows->distances(s.rowQuery, node.first, node.rows, dists);
    const int k = result.capacity();
    for (uint32_t i = 0; i < node.rows; ++i) {
        if (result.count == k && !(dists[i] < result.neighborDists[static_cast<size_t>(k) - 1]))
            continue;
        result.addDistance(dists[i], ids[i]);
    }
}

template <class T>
void KMeansTree<T>::findNN(Search& s, uint32_t entry, float dist, ResultSet& result,
                           const float* vec) const {
    const size_t cols = static_cast<size_t>(veclen());
    for (;;) {
        const SearchNode& node = searchNodes[entry];
        if (skippable(node.radius, dist, result)) return;
        if (node.children == 0) {
            offerLeaf(s, node, result);
            return;
        }
        const uint32_t k = node.children;
        double* childDists = s.childDists.data();
        squaredDists(vec, centersOf(node), k, cols, childDists);
        uint32_t nearest = 0;
        float nearestDist = static_cast<float>(childDists[0]);
        for (uint32_t i = 1; i < k; ++i) {
            const float d = static_cast<float>(childDists[i]);
            if (d < nearestDist) {
                nearest = i;
                nearestDist = d;
            }
        }
        for (uint32_t i = 0; i < k; ++i) {
            if (i != nearest)
                s.branchHeap.insert(Branch{static_cast<float>(childDists[i]), node.first + i});
        }
        dist = nearestDist;
        entry = node.first + nearest;
    }
}

template <class T>
void KMeansTree<T>::getCenterOrdering(Search& s, const SearchNode& node, const float* vec,
                                      std::span<int> order, std::span<float> dists) const {
    const int k = static_cast<int>(node.children);
    double* childDists = s.childDists.data();
    squaredDists(vec, centersOf(node), node.children, static_cast<size_t>(veclen()), childDists);
    for (int i = 0; i < k; ++i) {
        const float d = static_cast<float>(childDists[i]);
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
void KMeansTree<T>::findExactNN(Search& s, uint32_t entry, float dist, ResultSet& result,
                                const float* vec, int depth) const {
    const SearchNode& node = searchNodes[entry];
    if (skippable(node.radius, dist, result)) return;
    if (node.children == 0) {
        offerLeaf(s, node, result);
        return;
    }
    const size_t k = node.children;
    const size_t at = static_cast<size_t>(depth) * width;
    const auto order = std::span<int>(s.order).subspan(at, k);
    const auto dists = std::span<float>(s.orderDists).subspan(at, k);
    getCenterOrdering(s, node, vec, order, dists);
    for (size_t i = 0; i < k; ++i)
        findExactNN(s, node.first + static_cast<uint32_t>(order[i]), dists[i], result, vec,
                    depth + 1);
}

template <class T>
void KMeansTree<T>::findNeighbors(ResultSet& result, const float* vec, int maxChecks) const {
    if (root == nullptr) throw VORINException("The k-means tree has not been built");
    const auto search = searches.acquire([this] { return std::make_unique<Search>(*this); });
    Search& s = *search;
    if (searchRows) searchRows->prepare(s.rowQuery, vec);
    const float rootDist =
        static_cast<float>(squaredDist(vec, centerBlock.get(), static_cast<size_t>(veclen())));
    if (maxChecks == -1) {
        findExactNN(s, 0, rootDist, result, vec, 0);
        return;
    }
    s.branchHeap.clear();
    findNN(s, 0, rootDist, result, vec);
    int checks = 0;
    Branch branch;
    while (s.branchHeap.popMin(branch)) {
        ++checks;
        if (checks >= maxChecks && result.full()) break;
        if (s.branchHeap.count > 0) prefetchEntry(s.branchHeap.heapArray[1].entry);
        findNN(s, branch.entry, branch.key, result, vec);
    }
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
