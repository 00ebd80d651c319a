// The k-means tree's search (see KMeansTree.h): the tree laid out as one table of entries and one
// block of centres, the descent within a budget of checks, and the exact traversal.
#include <algorithm>
#include <cmath>
#include <memory>

#include "vorin/algo/dist.h"
#include "vorin/algo/kmeans/KMeansTree.h"
#include "vorin/util/CacheLine.h"

namespace vorin {

template <class T>
long long KMeansTree<T>::searchBytes() const {
    const long long copy = searchRows ? static_cast<long long>(searchRows->byteCount()) : 0;
    return copy + static_cast<long long>(searchNodes.size() * sizeof(SearchNode));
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
// Nothing is skipped while a k-nearest set has room: any row is then nearer than the rows it lacks
// (a radius set skips what lies beyond its radius from the start).
// An infinite b only says the squared distance overflowed float, not how far the node's rows lie.
// With finite distances neither case skips anyway (b - r cannot exceed FLT_MAX), so the answers
// there stay what they were.
template <class T>
bool KMeansTree<T>::skippable(float radius, float b, ResultSet& result) const {
    if (!result.canStop() || std::isinf(b)) return false;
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
    for (uint32_t i = 0; i < node.rows; ++i) {
        if (result.refuses(dists[i])) continue;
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
    const ExcludeRemoved exclude(*this, result);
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
        if (checks >= maxChecks && result.canStop()) break;
        if (s.branchHeap.count > 0) prefetchEntry(s.branchHeap.heapArray[1].entry);
        findNN(s, branch.entry, branch.key, result, vec);
    }
    // The heap drops branches once it holds as many as the tree has rows, so a search passing
    // many refused rows can run dry before k allowed ones: every leaf is then offered (rows
    // already held are refused by the set).
    if (!result.canStop() && result.restricted())
        for (uint32_t e = 0; e < searchNodes.size(); ++e)
            if (searchNodes[e].children == 0 && searchNodes[e].rows != 0)
                offerLeaf(s, searchNodes[e], result);
}

// Every member defined here, for both element types: the header's extern declarations leave
// their instantiation to this file.
#define VORIN_KMEANS_SEARCH(T)                                                                     \
    template long long KMeansTree<T>::searchBytes() const;                                         \
    template void KMeansTree<T>::prepareSearch();                                                  \
    template KMeansTree<T>::Search::Search(const KMeansTree<T>&);                                  \
    template void KMeansTree<T>::prefetchEntry(uint32_t) const;                                    \
    template bool KMeansTree<T>::skippable(float, float, ResultSet&) const;                        \
    template void KMeansTree<T>::offerLeaf(Search&, const SearchNode&, ResultSet&) const;          \
    template void KMeansTree<T>::findNN(Search&, uint32_t, float, ResultSet&, const float*) const; \
    template void KMeansTree<T>::getCenterOrdering(Search&, const SearchNode&, const float*,       \
                                                   std::span<int>, std::span<float>) const;        \
    template void KMeansTree<T>::findExactNN(Search&, uint32_t, float, ResultSet&, const float*,   \
                                             int) const;                                           \
    template void KMeansTree<T>::findNeighbors(ResultSet&, const float*, int) const;

VORIN_KMEANS_SEARCH(float)
VORIN_KMEANS_SEARCH(uint8_t)

#undef VORIN_KMEANS_SEARCH

}  // namespace vorin
