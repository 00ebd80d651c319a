// A forest of randomized kd-trees over one dataset, searched together through one shared queue of
// pending branches, nearest first, within a budget of checks. Its file section is in
// Sections.cpp beside this header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/RowCopy.h"
#include "vorin/algo/dist.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/BinaryStream.h"
#include "vorin/util/CacheLine.h"
#include "vorin/util/Heap.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Params.h"
#include "vorin/util/Progress.h"
#include "vorin/util/Random.h"
#include "vorin/util/ScratchPool.h"
#include "vorin/util/defines.h"

namespace vorin {

// One split of a kd-tree. The forest keeps its splits in one array, each tree's depth-first with
// the lower side first, so that a descent reads small, adjacent records instead of chasing
// pointers. A child is either another split (its index, >= 0) or a leaf (< 0, the bitwise
// complement of the row it holds): leaves take no record and cost no read of their own.
struct KDNode {
    int32_t splitDim;
    float splitValue;
    int32_t child[2];  // the lower side, then the upper side
};

// A pending side of a split in the search's queue: a child code as above and its priority.
struct KDBranch {
    int32_t node = 0;
    float key = std::numeric_limits<float>::quiet_NaN();
};

template <class T>
class KDTree : public NNIndex {
  public:
    static constexpr const char* NAME = "kdtree";

    KDTree(Dataset<T>& inputData, const Params& params)
        : dataset(checkedDataset(inputData)),
          treeCount(checkedTreeCount(params.at("trees").get<unsigned>(), inputData.rows())),
          copyRows(copyRowsSetting(params)),
          pointIndices(static_cast<size_t>(size())),
          mean(static_cast<size_t>(veclen())),
          var(static_cast<size_t>(veclen())) {
        for (int i = 0; i < size(); ++i) pointIndices[i] = i;
    }

    void buildIndex() override {
        // The build consumes the permutation of the rows, which a second build would need afresh.
        if (built) throw VORINException("A kd-tree index can be built only once");
        built = true;
        const int n = size();
        startForest();
        ProgressStage progress("kd-tree build", treeCount);
        for (int t = 0; t < treeCount; ++t) {
            for (int j = 0; j < n; ++j)
                std::swap(pointIndices[j], pointIndices[next_random(static_cast<uint32_t>(n))]);
            divideTree(roots[t], 0, n - 1);
            progress.advance();
        }
        prepareSearch();
    }

    void findNeighbors(ResultSet& result, const float* vec, int maxChecks) const override {
        const ExcludeRemoved exclude(*this, result);
        const auto search = searches.acquire([this] { return std::make_unique<Search>(*this); });
        if (maxChecks == -1)
            getExactNeighbors(*search, result, vec);
        else
            getNeighbors(*search, result, vec, maxChecks);
    }

    int size() const override { return dataset.rows(); }
    int veclen() const override { return dataset.cols(); }
    int numTrees() const override { return treeCount; }

    // The splits, the roots, the visit marks of one search and the copy of the rows, unless the
    // copy is another index's (at most what an int counts).
    int usedMemory() const override {
        size_t bytes = nodes.size() * sizeof(KDNode) + roots.size() * sizeof(int32_t) +
                       (static_cast<size_t>(size()) + 63) / 64 * sizeof(uint64_t);
        if (searchRows && !sharedRows) bytes += searchRows->byteCount();
        return static_cast<int>(
            std::min(bytes, static_cast<size_t>(std::numeric_limits<int>::max())));
    }

    const char* kind() const override { return NAME; }
    Params parameters() const override {
        Params params;
        params["trees"] = treeCount;
        params["copy-rows"] = copyRows ? 1 : 0;
        return params;
    }
    IndexedData indexedData() const override { return &dataset; }

    // Searches this copy of the dataset's rows instead of making one of its own, so that an index
    // holding this forest and another index over the same rows keeps one copy. Called before the
    // build or load; a null copy (or "copy-rows" 0) leaves the forest to its own choice.
    void shareRows(std::shared_ptr<const RowCopy<T>> copy) { offeredRows = std::move(copy); }

    // One section, "KDTREES": the tree count, then each tree's nodes depth-first, lower side
    // first. An inner node is its split dimension (>= 0) and split value, a leaf the bitwise
    // complement of its row (< 0). Written and read in Sections.cpp.
    void saveSections(SectionWriter& out) const override;
    void loadSections(SectionReader& in) override;

  protected:
    // Rows reached by the walk and measured together, a batch at a time (see visitRow).
    static constexpr int kBatch = 32;

    // What one search works in; each search in flight has its own.
    struct Search {
        explicit Search(const KDTree& index)
            : branchHeap(index.size()), visited((static_cast<size_t>(index.size()) + 63) / 64, 0) {
            exactStack.reserve(static_cast<size_t>(index.maxDepth) + 1);
            batch.reserve(kBatch);
            if (index.searchRows) index.searchRows->reserve(rowQuery);
        }

        Heap<KDBranch> branchHeap;
        int checksDone = 0;
        // Bit r % 64 of word r / 64: row r was already reached in the current query. A bit a row,
        // so that the marks of a large dataset stay in the nearest cache. They are cleared when
        // a query ends; dirty says a query began and did not end, so its marks still stand.
        std::vector<uint64_t> visited;
        bool dirty = false;
        std::vector<int32_t> exactStack;
        // Whether the result set was full when last asked; once full it stays full.
        bool full = false;
        // Whether the query's distances may be summed as integers (on the caller's rows).
        bool wholeQuery = false;
        RowQuery rowQuery;
        std::vector<int> batch;
        float dists[kBatch];
    };

    Dataset<T>& dataset;
    int treeCount;
    int maxDepth = 0;
    bool built = false;
    // Row i starts at rowBase + i * cols when the dataset's rows lie evenly in one block (as a
    // caller's matrix does), which saves reading the row table on the way; nullptr otherwise.
    const T* rowBase = nullptr;
    // Every tree's splits; tree t's root is roots[t] (a leaf code when the dataset has one row).
    // Both stay empty until the trees are made, so a search before the build finds nothing.
    std::vector<KDNode> nodes;
    std::vector<int32_t> roots;
    // Whether every value of the dataset is a whole number 0..255.
    bool wholeData = false;
    // Whether searches read a copy of the rows rather than the caller's matrix ("copy-rows").
    bool copyRows;
    // The copy searches read (none with "copy-rows" 0). Once it is made, a leaf's code holds the
    // row's position in the copy rather than its id: the walk reaches rows where they lie, and
    // ids are looked up only for rows offered to the result set. sharedRows: the copy is another
    // index's (see shareRows), counted there.
    std::shared_ptr<const RowCopy<T>> searchRows;
    bool sharedRows = false;
    std::shared_ptr<const RowCopy<T>> offeredRows;  // from shareRows, until the trees are made
    // The permutation of the rows that the build divides; released once the trees are made.
    std::vector<int> pointIndices;
    mutable ScratchPool<Search> searches;

    // The row a leaf's slot holds: its position in the copy, or the row itself without one.
    int idOf(int slot) const {
        return searchRows ? searchRows->idAt(static_cast<size_t>(slot)) : slot;
    }

  private:
    static constexpr int32_t kNoChild = std::numeric_limits<int32_t>::min();

    static Dataset<T>& checkedDataset(Dataset<T>& data) {
        if (data.rows() < 1 || data.cols() < 1)
            throw VORINException(
                "A kd-tree index needs a dataset with at least one row and column");
        return data;
    }

    // At least one tree: a forest of none would answer every search, even an exact one, with no
    // neighbour. At most as many as leave every split of the forest (rows - 1 per tree) a
    // number that fits an int32_t.
    static int checkedTreeCount(unsigned trees, int rows) {
        if (trees < 1) throw VORINException("A kd-tree index needs at least one tree (trees = 0)");
        const int64_t perTree = std::max<int64_t>(rows - 1, 1);
        if (trees > std::numeric_limits<int32_t>::max() / perTree)
            throw VORINException("A kd-tree index cannot hold " + std::to_string(trees) + " trees");
        return static_cast<int>(trees);
    }

    const T* row(int i) const {
        if (rowBase != nullptr) return rowBase + static_cast<size_t>(i) * dataset.vecs[0].size();
        return dataset.vecs[i].data();
    }

    // Room for every split of the forest, so that making them never moves the array; a file
    // backs at most splitsBacked of them.
    void startForest(size_t splitsBacked = std::numeric_limits<size_t>::max()) {
        nodes.clear();
        nodes.reserve(std::min(static_cast<size_t>(treeCount) * static_cast<size_t>(size() - 1),
                               splitsBacked));
        roots.assign(static_cast<size_t>(treeCount), kNoChild);
    }

    // The forest's own copy holds the rows in the order of the first tree's leaves.
    std::vector<int> leafOrder() const {
        std::vector<int> order;
        order.reserve(static_cast<size_t>(size()));
        std::vector<int32_t> stack{roots[0]};
        while (!stack.empty()) {
            const int32_t code = stack.back();
            stack.pop_back();
            if (code < 0) {
                order.push_back(~code);
                continue;
            }
            stack.push_back(nodes[static_cast<size_t>(code)].child[1]);
            stack.push_back(nodes[static_cast<size_t>(code)].child[0]);
        }
        return order;
    }

    // Makes or adopts the copy of the rows and turns every leaf's row into its position there.
    void layOutRows() {
        if (!copyRows) return;
        sharedRows = offeredRows != nullptr;
        searchRows = sharedRows ? std::move(offeredRows)
                                : std::make_shared<const RowCopy<T>>(dataset, leafOrder());
        if (searchRows->rows() != static_cast<size_t>(size()))
            throw VORINException("A kd-tree index was given a copy of " +
                                 std::to_string(searchRows->rows()) + " rows for a dataset of " +
                                 std::to_string(size()));
        if (searchRows->idOrder()) return;
        const auto toSlot = [&](int32_t& code) {
            if (code < 0) code = ~static_cast<int32_t>(searchRows->positionOf(~code));
        };
        for (int32_t& root : roots) toSlot(root);
        for (KDNode& node : nodes) {
            toSlot(node.child[0]);
            toSlot(node.child[1]);
        }
    }

    // Once the trees are made, built or loaded.
    void prepareSearch() {
        pointIndices = std::vector<int>();
        layOutRows();
        rowBase = dataset.vecs[0].data();
        const size_t cols = dataset.vecs[0].size();
        for (size_t i = 0; i < dataset.vecs.size() && rowBase != nullptr; ++i)
            if (dataset.vecs[i].data() != rowBase + i * cols) rowBase = nullptr;
        // Only searches of the caller's rows ask.
        wholeData = !searchRows && bytescan::wholeRows(std::span<const std::span<T>>(dataset.vecs));
        // Searches made before the build sized their stacks for empty trees.
        searches.clear();
    }

    // Builds the subtree over pointIndices[first .. last] into slot, lower sides first. The
    // pending upper sides are kept on an explicit stack: ranges of equal points make chains as
    // deep as the range is long.
    void divideTree(int32_t& slot, int first, int last) {
        struct Pending {
            int32_t* slot;
            int first, last, depth;
        };
        std::vector<Pending> pending{{&slot, first, last, 1}};
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            maxDepth = std::max(maxDepth, p.depth);
            if (p.first == p.last) {
                *p.slot = ~pointIndices[p.first];
                continue;
            }
            KDNode node{0, 0.0f, {kNoChild, kNoChild}};
            chooseDivision(node, p.first, p.last);
            const int i = subdivide(node, p.first, p.last);
            *p.slot = static_cast<int32_t>(nodes.size());
            // The array was reserved for the whole forest: the slots stay where they are.
            KDNode& stored = nodes.emplace_back(node);
            pending.push_back({&stored.child[1], i, p.last, p.depth + 1});
            pending.push_back({&stored.child[0], p.first, i - 1, p.depth + 1});
        }
    }

    // Partitions the range on the node's split and returns the first index of the upper side.
    // Neither side is ever empty.
    int subdivide(const KDNode& node, int first, int last) {
        int i = first, j = last;
        while (i <= j) {
            const float v = static_cast<float>(row(pointIndices[i])[node.splitDim]);
            if (v < node.splitValue) {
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
    void chooseDivision(KDNode& node, int first, int last) {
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
        node.splitDim = selectDivision();
        node.splitValue = mean[node.splitDim];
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

    // A new query: no row reached yet, nothing waiting to be measured, and how its distances are
    // summed.
    void startQuery(Search& s, ResultSet& result) const {
        if (s.dirty) clearVisited(s);
        s.dirty = true;
        s.batch.clear();
        s.full = result.canStop();
        if (searchRows) searchRows->prepare(s.rowQuery, result.target.data());
        const size_t cols = result.target.size();
        s.wholeQuery = wholeData && cols <= bytescan::kMaxRowCols && bytescan::available(cols) &&
                       bytescan::wholeBytes(result.target.data(), cols);
    }

    // The distance the result set would compute itself for the row in a slot: through the copy
    // (which gives exactly that), or on the caller's row with exact integer sums when both sides
    // are whole numbers 0..255 (equal, rounded to float, to the double-precision sum) and the
    // library's kernel otherwise.
    float distance(Search& s, const ResultSet& result, int slot) const {
        if (searchRows) return searchRows->distance(s.rowQuery, static_cast<size_t>(slot));
        const float* q = result.target.data();
        const size_t cols = result.target.size();
        if (s.wholeQuery) return bytescan::rowDistance(q, row(slot), cols);
        return static_cast<float>(squaredDist(q, row(slot), cols));
    }

    void prefetchRow(int slot) const {
        if (searchRows) {
            searchRows->prefetch(static_cast<size_t>(slot));
            return;
        }
        prefetch(row(slot), static_cast<size_t>(veclen()) * sizeof(T));
    }

    // Offers the row in slot p unless another tree already offered it in this query.
    //
    // The walk asks the result set only whether it is full, never for a distance, and a full set
    // stays full. So once it is full, rows need not be measured the moment they are reached: they
    // are queued, their memory requested at once, and measured and offered a batch at a time in
    // the order the walk reached them, which leaves the set exactly as offering them one by one
    // would, while the walk goes on instead of waiting for each row to arrive from memory. Until
    // then every row is offered at once, so that the walk sees the set fill when it does.
    void visitRow(Search& s, ResultSet& result, int p) const {
        uint64_t& word = s.visited[static_cast<size_t>(p) / 64];
        const uint64_t bit = uint64_t{1} << (p % 64);
        if (word & bit) return;
        word |= bit;
        if (!s.full) {
            result.addDistance(distance(s, result, p), idOf(p));
            s.full = result.canStop();
            return;
        }
        prefetchRow(p);
        s.batch.push_back(p);
        if (static_cast<int>(s.batch.size()) == kBatch) offerBatch(s, result);
    }

    // Offers what is still queued and clears the marks for the next query.
    void endQuery(Search& s, ResultSet& result) const {
        offerBatch(s, result);
        clearVisited(s);
    }

    static void clearVisited(Search& s) {
        std::fill(s.visited.begin(), s.visited.end(), uint64_t{0});
        s.dirty = false;
    }

    // Measures the queued rows and offers them in the order they were reached. A row that does
    // not beat the k-th distance of the (full) set would be refused: it is skipped unoffered.
    void offerBatch(Search& s, ResultSet& result) const {
        const int m = static_cast<int>(s.batch.size());
        for (int i = 0; i < m; ++i) s.dists[i] = distance(s, result, s.batch[i]);
        float worst = result.worstDist();
        for (int i = 0; i < m; ++i) {
            if (!(s.dists[i] < worst)) continue;
            result.addDistance(s.dists[i], idOf(s.batch[i]));
            worst = result.worstDist();
        }
        s.batch.clear();
    }

    // The budget counts branches taken from the heap; each tree's first descent is free, and a
    // search goes past the budget until the result set is full (a radius set needs nothing more:
    // it stops at the budget).
    void getNeighbors(Search& s, ResultSet& result, const float* vec, int maxChecks) const {
        s.checksDone = 0;
        s.branchHeap.clear();
        startQuery(s, result);
        for (const int32_t root : roots) searchLevel(s, result, vec, root, 0.0f, maxChecks);
        KDBranch branch;
        while (s.branchHeap.popMin(branch)) {
            const int n = s.checksDone++;
            if (n >= maxChecks && s.full) break;
            // The next branch is usually the one now on top; its split is fetched while this
            // descent runs.
            if (!s.branchHeap.empty() && s.branchHeap.heapArray[1].node >= 0)
                __builtin_prefetch(&nodes[static_cast<size_t>(s.branchHeap.heapArray[1].node)]);
            searchLevel(s, result, vec, branch.node, branch.key, maxChecks);
        }
        // The queue holds at most a branch per row and drops the rest, so a search that passes
        // many refused rows can run dry before k allowed ones: the rows it never reached fill
        // the set.
        if (!s.full && result.restricted()) {
            offerBatch(s, result);
            for (int p = 0; p < size(); ++p) visitRow(s, result, p);
        }
        endQuery(s, result);
    }

    // Descends to one leaf, queueing the far sides keyed by mindist plus the squared distance
    // to their splitting plane.
    void searchLevel(Search& s, ResultSet& result, const float* vec, int32_t code, float mindist,
                     int maxChecks) const {
        while (code >= 0) {
            const KDNode& node = nodes[static_cast<size_t>(code)];
            const float diff = vec[node.splitDim] - node.splitValue;
            const int nearSide = diff < 0 ? 0 : 1;
            // Far sides are queued only during the first half of the budget (or while the result
            // set still has room). Later descents only finish the branches already waiting: a
            // far side passed over here is never visited, so this trades some precision at a
            // given budget for a heap that stops growing by one branch per level and check. It
            // bounds nothing by distance; a search that has not filled its result set yet still
            // queues everything, so it can always fill it.
            if (2 * static_cast<int64_t>(s.checksDone) < maxChecks || !s.full) {
                const double key = static_cast<double>(mindist) + static_cast<double>(diff) * diff;
                // Branches queued now are often taken soon after: their split is fetched
                // while the search goes on.
                const int32_t far = node.child[1 - nearSide];
                if (far >= 0) __builtin_prefetch(&nodes[static_cast<size_t>(far)]);
                s.branchHeap.insert({far, static_cast<float>(key)});
            }
            code = node.child[nearSide];
        }
        if (code != kNoChild) visitRow(s, result, ~code);
    }

    void getExactNeighbors(Search& s, ResultSet& result, const float* vec) const {
        startQuery(s, result);
        if (treeCount > 1)
            logger().info("Doesn't make any sense to use more than one tree for exact search");
        if (!roots.empty()) searchLevelExact(s, result, vec, roots[0]);
        endQuery(s, result);
    }

    // Visits every leaf, near sides first. The far sides wait on a stack sized at build time to
    // the deepest tree, so no query allocates and no chain of equal points can exhaust the call
    // stack.
    void searchLevelExact(Search& s, ResultSet& result, const float* vec, int32_t root) const {
        s.exactStack.clear();
        s.exactStack.push_back(root);
        while (!s.exactStack.empty()) {
            int32_t code = s.exactStack.back();
            s.exactStack.pop_back();
            while (code >= 0) {
                const KDNode& node = nodes[static_cast<size_t>(code)];
                const float diff = vec[node.splitDim] - node.splitValue;
                const int nearSide = diff < 0 ? 0 : 1;
                s.exactStack.push_back(node.child[1 - nearSide]);
                code = node.child[nearSide];
            }
            if (code != kNoChild) visitRow(s, result, ~code);
        }
    }

    // Scratch of chooseDivision, kept here so that the build does not allocate per node.
    std::vector<float> mean;
    std::vector<float> var;
};

}  // namespace vorin
