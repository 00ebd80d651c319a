// A forest of randomized kd-trees over one dataset, searched together through one shared queue of
// pending branches, nearest first, within a budget of checks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "vorin/algo/BranchStruct.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Allocator.h"
#include "vorin/util/BinaryStream.h"
#include "vorin/util/Heap.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Params.h"
#include "vorin/util/Progress.h"
#include "vorin/util/Random.h"
#include "vorin/util/ScratchPool.h"
#include "vorin/util/defines.h"

namespace vorin {

// One kd-tree node. A leaf has no children and keeps the row it holds in splitDim.
struct TreeSt {
    int splitDim;
    float splitValue;
    TreeSt* lower;
    TreeSt* upper;
};

template <class T>
class KDTree : public NNIndex {
  public:
    static constexpr const char* NAME = "kdtree";

    KDTree(Dataset<T>& inputData, const Params& params)
        : dataset(checkedDataset(inputData)),
          treeCount(checkedTreeCount(params.at("trees").get<unsigned>())),
          nodePool(PooledAllocator::BLOCKSIZE),
          roots(nodePool.allocateArray<TreeSt*>(treeCount)),
          pointIndices(static_cast<size_t>(size())),
          mean(static_cast<size_t>(veclen())),
          var(static_cast<size_t>(veclen())) {
        // Unbuilt trees are empty, so a search before buildIndex finds nothing.
        std::fill(roots.begin(), roots.end(), nullptr);
        for (int i = 0; i < size(); ++i) pointIndices[i] = i;
    }

    void buildIndex() override {
        // The build consumes the permutation of the rows, which a second build would need afresh.
        if (built) throw VORINException("A kd-tree index can be built only once");
        built = true;
        const int n = size();
        ProgressStage progress("kd-tree build", treeCount);
        for (int t = 0; t < treeCount; ++t) {
            for (int j = 0; j < n; ++j)
                std::swap(pointIndices[j], pointIndices[next_random(static_cast<uint32_t>(n))]);
            roots[t] = nullptr;
            divideTree(roots[t], 0, n - 1);
            progress.advance();
        }
        prepareSearch();
    }

    void findNeighbors(ResultSet& result, const float* vec, int maxChecks) const override {
        const auto search = searches.acquire([this] { return std::make_unique<Search>(*this); });
        if (maxChecks == -1)
            getExactNeighbors(*search, result, vec);
        else
            getNeighbors(*search, result, vec, maxChecks);
    }

    int size() const override { return dataset.rows(); }
    int veclen() const override { return dataset.cols(); }
    int numTrees() const override { return treeCount; }

    // The trees and the visit stamps of one search.
    int usedMemory() const override {
        return nodePool.usedBytes + nodePool.wastedBytes + static_cast<int>(size() * sizeof(int));
    }

    const char* kind() const override { return NAME; }
    Params parameters() const override {
        Params params;
        params["trees"] = treeCount;
        return params;
    }
    IndexedData indexedData() const override { return &dataset; }

    // One section, "KDTREES": the tree count, then each tree's nodes depth-first, lower side
    // first. An inner node is its split dimension (>= 0) and split value, a leaf the bitwise
    // complement of its row (< 0).
    void saveSections(SectionWriter& out) const override {
        if (!built) throw VORINException("The kd-tree index has not been built");
        // Every tree holds each row in one leaf, so its size is known before it is walked.
        const size_t n = static_cast<size_t>(size());
        const size_t bytes = 4 + static_cast<size_t>(treeCount) * (n * 4 + (n - 1) * 8);
        ByteWriter w;
        std::byte* at = w.extend(bytes);
        std::byte* const end = at + bytes;
        const auto put = [&](auto value) {
            if (end - at < static_cast<ptrdiff_t>(sizeof value))
                throw VORINException("A kd-tree holds more nodes than its rows allow");
            storeLE(at, &value, 1);
            at += sizeof value;
        };
        put(static_cast<uint32_t>(treeCount));
        std::vector<const TreeSt*> stack;
        for (const TreeSt* root : roots) {
            stack.assign(1, root);
            while (!stack.empty()) {
                const TreeSt* node = stack.back();
                stack.pop_back();
                if (node->lower == nullptr) {
                    put(static_cast<int32_t>(~node->splitDim));
                    continue;
                }
                put(static_cast<int32_t>(node->splitDim));
                put(node->splitValue);
                stack.push_back(node->upper);
                stack.push_back(node->lower);
            }
        }
        if (at != end) throw VORINException("A kd-tree holds fewer nodes than its rows need");
        out.writeSection("KDTREES", std::move(w));
    }

    // Nodes are made in the build's order, so the pool ends up as large as the built forest's.
    void loadSections(SectionReader& in) override {
        if (built) throw VORINException("A kd-tree index can be built only once");
        ByteReader r = in.readSection("KDTREES");
        const uint32_t trees = r.get<uint32_t>("the tree count");
        if (trees != static_cast<uint32_t>(treeCount))
            r.fail("holds " + std::to_string(trees) + " trees, the settings say " +
                   std::to_string(treeCount));
        const int n = size();
        const int cols = veclen();
        // Which tree last reached each row, to refuse a row held twice.
        std::vector<int> seenIn(static_cast<size_t>(n), -1);
        struct Pending {
            TreeSt** slot;
            int depth;
        };
        std::vector<Pending> pending;
        built = true;
        for (int t = 0; t < treeCount; ++t) {
            int leaves = 0;
            pending.assign(1, {&roots[t], 1});
            while (!pending.empty()) {
                const Pending p = pending.back();
                pending.pop_back();
                maxDepth = std::max(maxDepth, p.depth);
                TreeSt* node = newNode(p.slot);
                const int32_t code = r.get<int32_t>("a kd-tree node");
                if (code < 0) {
                    const int32_t rowIndex = ~code;
                    if (rowIndex >= n)
                        r.fail("names row " + std::to_string(rowIndex) + " of a dataset of " +
                               std::to_string(n));
                    if (seenIn[rowIndex] == t)
                        r.fail("names row " + std::to_string(rowIndex) + " twice in tree " +
                               std::to_string(t));
                    seenIn[rowIndex] = t;
                    node->splitDim = rowIndex;
                    ++leaves;
                    continue;
                }
                if (code >= cols)
                    r.fail("splits on dimension " + std::to_string(code) + " of " +
                           std::to_string(cols));
                node->splitDim = code;
                node->splitValue = r.get<float>("a split value");
                // The children are filled before this node is searched, so a failure below
                // leaves no null child behind a node that claims to have them.
                pending.push_back({&node->upper, p.depth + 1});
                pending.push_back({&node->lower, p.depth + 1});
            }
            if (leaves != n)
                r.fail("has a tree " + std::to_string(t) + " holding " + std::to_string(leaves) +
                       " of the dataset's " + std::to_string(n) + " rows");
        }
        r.expectEnd();
        prepareSearch();
    }

  protected:
    using BranchSt = BranchStruct<TreeSt*>;

    // What one search works in; each search in flight has its own.
    struct Search {
        explicit Search(const KDTree& index)
            : branchHeap(index.size()), stamps(static_cast<size_t>(index.size()), 0) {
            exactStack.reserve(static_cast<size_t>(index.maxDepth) + 1);
        }

        Heap<BranchSt> branchHeap;
        int checksDone = 0;
        // A row whose entry equals stamp was already offered in the current query. Stamps are
        // negative and fresh per query, so entries left by earlier queries never match.
        int stamp = -1000;
        std::vector<int> stamps;
        std::vector<TreeSt*> exactStack;
    };

    Dataset<T>& dataset;
    int treeCount;
    int maxDepth = 0;
    bool built = false;
    PooledAllocator nodePool;
    std::span<TreeSt*> roots;
    // The permutation of the rows that the build divides; released once the trees are made.
    std::vector<int> pointIndices;
    mutable ScratchPool<Search> searches;

  private:
    static Dataset<T>& checkedDataset(Dataset<T>& data) {
        if (data.rows() < 1 || data.cols() < 1)
            throw VORINException(
                "A kd-tree index needs a dataset with at least one row and column");
        return data;
    }

    // At least one tree: a forest of none would answer every search, even an exact one, with no
    // neighbour. At most what the roots array, one pool chunk whose size is an int, can hold.
    static int checkedTreeCount(unsigned trees) {
        if (trees < 1) throw VORINException("A kd-tree index needs at least one tree (trees = 0)");
        constexpr unsigned limit =
            (std::numeric_limits<int>::max() - PooledAllocator::WORDSIZE) / sizeof(TreeSt*);
        if (trees > limit)
            throw VORINException("A kd-tree index cannot hold " + std::to_string(trees) + " trees");
        return static_cast<int>(trees);
    }

    const T* row(int i) const { return dataset.vecs[i].data(); }

    // Once the trees are made, built or loaded.
    void prepareSearch() {
        pointIndices = std::vector<int>();
        // Searches made before the build sized their stacks for empty trees.
        searches.clear();
    }

    // A node without children, put in slot. The build and the load make nodes in the same order,
    // so the pool is the same size after either.
    TreeSt* newNode(TreeSt** slot) {
        TreeSt* node = nodePool.allocate<TreeSt>();
        node->lower = nullptr;
        node->upper = nullptr;
        *slot = node;
        return node;
    }

    // Builds the subtree over pointIndices[first .. last] into slot, lower sides first. The
    // pending upper sides are kept on an explicit stack: ranges of equal points make chains as
    // deep as the range is long.
    void divideTree(TreeSt*& slot, int first, int last) {
        struct Pending {
            TreeSt** slot;
            int first, last, depth;
        };
        std::vector<Pending> pending{{&slot, first, last, 1}};
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            maxDepth = std::max(maxDepth, p.depth);
            TreeSt* node = newNode(p.slot);
            if (p.first == p.last) {
                node->splitDim = pointIndices[p.first];
                continue;
            }
            chooseDivision(node, p.first, p.last);
            const int i = subdivide(node, p.first, p.last);
            pending.push_back({&node->upper, i, p.last, p.depth + 1});
            pending.push_back({&node->lower, p.first, i - 1, p.depth + 1});
        }
    }

    // Partitions the range on the node's split and returns the first index of the upper side.
    // Neither side is ever empty.
    int subdivide(const TreeSt* node, int first, int last) {
        int i = first, j = last;
        while (i <= j) {
            const float v = static_cast<float>(row(pointIndices[i])[node->splitDim]);
            if (v < node->splitValue) {
                ++i;
            } else {
                std::swap(pointIndices[i], pointIndices[j]);
                --j;
            }
        }
        if (i == first) i = first + 1;
        if (i == last + 1) i = last;
        return i;
    }

    // Splits at the mean of a dimension drawn among those of highest variance in a sample of at
    // most 101 points of the range. The variance is left unnormalised: only its ranking counts.
    void chooseDivision(TreeSt* node, int first, int last) {
        const int cols = veclen();
        std::fill(mean.begin(), mean.end(), 0.0f);
        std::fill(var.begin(), var.end(), 0.0f);
        const int end = std::min(first + 100, last);
        const float count = static_cast<float>(end - first + 1);
        for (int j = first; j <= end; ++j) {
            const T* v = row(pointIndices[j]);
            for (int k = 0; k < cols; ++k) mean[k] += static_cast<float>(v[k]);
        }
        for (int k = 0; k < cols; ++k) mean[k] /= count;
        for (int j = first; j <= end; ++j) {
            const T* v = row(pointIndices[j]);
            for (int k = 0; k < cols; ++k) {
                const float d = static_cast<float>(v[k]) - mean[k];
                var[k] += d * d;
            }
        }
        node->splitDim = selectDivision();
        node->splitValue = mean[node->splitDim];
    }

    // One of the five dimensions of highest var, all equally likely. Ties keep the lower
    // dimension ahead.
    int selectDivision() {
        constexpr int kTop = 5;
        int top[kTop];
        int num = 0;
        for (int k = 0; k < veclen(); ++k) {
            int j;
            if (num < kTop) {
                j = num++;
            } else if (var[k] > var[top[kTop - 1]]) {
                j = kTop - 1;
            } else {
                continue;
            }
            top[j] = k;
            for (; j > 0 && var[top[j]] > var[top[j - 1]]; --j) std::swap(top[j], top[j - 1]);
        }
        return top[next_random(static_cast<uint32_t>(num))];
    }

    // Stamps are always negative and fresh per query; after two billion queries they start over
    // from cleared entries rather than overflow.
    static void nextStamp(Search& s) {
        if (s.stamp == std::numeric_limits<int>::min()) {
            std::fill(s.stamps.begin(), s.stamps.end(), 0);
            s.stamp = -1000;
        }
        --s.stamp;
    }

    // Offers the leaf's row unless another tree already offered it in this query.
    void visitLeaf(Search& s, ResultSet& result, const TreeSt* leaf) const {
        const int p = leaf->splitDim;
        if (s.stamps[p] == s.stamp) return;
        s.stamps[p] = s.stamp;
        result.addPoint(row(p), p);
    }

    // The budget counts branches taken from the heap; each tree's first descent is free, and a
    // search goes past the budget until the result set is full.
    void getNeighbors(Search& s, ResultSet& result, const float* vec, int maxChecks) const {
        s.checksDone = 0;
        s.branchHeap.clear();
        nextStamp(s);
        for (int t = 0; t < treeCount; ++t) searchLevel(s, result, vec, roots[t], 0.0f, maxChecks);
        BranchSt branch;
        while (s.branchHeap.popMin(branch)) {
            const int n = s.checksDone++;
            if (n >= maxChecks && result.full()) break;
            searchLevel(s, result, vec, branch.node, branch.key, maxChecks);
        }
    }

    // Descends to one leaf, queueing the far sides keyed by mindist plus the squared distance
    // to their splitting plane.
    void searchLevel(Search& s, ResultSet& result, const float* vec, TreeSt* node, float mindist,
                     int maxChecks) const {
        if (node == nullptr) return;
        while (node->lower != nullptr) {
            const float diff = vec[node->splitDim] - node->splitValue;
            TreeSt* nearChild = diff < 0 ? node->lower : node->upper;
            TreeSt* farChild = diff < 0 ? node->upper : node->lower;
            // Far sides are queued only during the first half of the budget (or while the result
            // set still has room). Later descents only finish the branches already waiting: a
            // far side passed over here is never visited, so this trades some precision at a
            // given budget for a heap that stops growing by one branch per level and check. It
            // bounds nothing by distance; a search that has not filled its result set yet still
            // queues everything, so it can always fill it.
            if (2 * static_cast<int64_t>(s.checksDone) < maxChecks || !result.full()) {
                const double key = static_cast<double>(mindist) + static_cast<double>(diff) * diff;
                s.branchHeap.insert(BranchSt(farChild, static_cast<float>(key)));
            }
            node = nearChild;
        }
        visitLeaf(s, result, node);
    }

    void getExactNeighbors(Search& s, ResultSet& result, const float* vec) const {
        nextStamp(s);
        if (treeCount > 1)
            logger().info("Doesn't make any sense to use more than one tree for exact search");
        if (treeCount > 0) searchLevelExact(s, result, vec, roots[0]);
    }

    // Visits every leaf, near sides first. The far sides wait on a stack sized at build time to
    // the deepest tree, so no query allocates and no chain of equal points can exhaust the call
    // stack.
    void searchLevelExact(Search& s, ResultSet& result, const float* vec, TreeSt* root) const {
        if (root == nullptr) return;
        s.exactStack.clear();
        s.exactStack.push_back(root);
        while (!s.exactStack.empty()) {
            TreeSt* node = s.exactStack.back();
            s.exactStack.pop_back();
            while (node->lower != nullptr) {
                const float diff = vec[node->splitDim] - node->splitValue;
                s.exactStack.push_back(diff < 0 ? node->upper : node->lower);
                node = diff < 0 ? node->lower : node->upper;
            }
            visitLeaf(s, result, node);
        }
    }

    // Scratch of chooseDivision, kept here so that the build does not allocate per node.
    std::vector<float> mean;
    std::vector<float> var;
};

}  // namespace vorin
