#include "vorin/algo/KDTree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <vector>

#include "algo/index_test_helpers.h"
#include "support/log_capture.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/dist.h"
#include "vorin/util/Heap.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

using test_support::bruteForce;
using test_support::compareExactWithLinearScan;
using test_support::makeDataset;
using test_support::Neighbors;
using test_support::randomDataset;
using test_support::randomQuery;
using test_support::search;
using test_support::tieFree;
using testing::LogCapture;

// Opens the forest's state to the tests.
template <class T>
struct Probe : KDTree<T> {
    using KDTree<T>::KDTree;
    using KDTree<T>::roots;
    using KDTree<T>::nodes;
    using typename KDTree<T>::Search;

    // The split a (non-leaf) child code names.
    const KDNode& split(int32_t code) const { return nodes.at(static_cast<size_t>(code)); }
    int32_t lower(int32_t code) const { return split(code).child[0]; }
    int32_t upper(int32_t code) const { return split(code).child[1]; }
    // The row a leaf holds: its slot is the row's position in the forest's copy of the rows.
    int leafRow(int32_t code) const { return this->idOf(~code); }
    using KDTree<T>::searchRows;

    // The working memory the next search takes, which is the one the last search used.
    Search& scratch() {
        if (this->searches.peek() == nullptr)
            auto lease = this->searches.acquire([this] { return std::make_unique<Search>(*this); });
        return *this->searches.peek();
    }
};

Params treesParams(int trees) {
    Params p;
    p["trees"] = trees;
    return p;
}

// A child code of the forest: a leaf is the complement of its slot, a split its index.
bool isLeaf(int32_t code) {
    return code < 0;
}

// The order the build leaves behind after shuffling n rows once, from seed.
std::vector<int> shuffledOrder(int n, uint32_t seed) {
    seed_random(seed);
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order[i] = i;
    for (int j = 0; j < n; ++j) std::swap(order[j], order[next_random(static_cast<uint32_t>(n))]);
    return order;
}

// Walks a tree, checking its shape, and appends the rows of its leaves in order.
// Splits are stored depth-first, lower side first: a split's lower child, when it is a split
// too, is the next record, and its upper child follows the lower subtree. next is the record the
// walk expects next.
template <class T>
void checkSubtree(const Dataset<T>& data, const Probe<T>& index, int32_t code,
                  std::vector<int>& leaves, int& nodes, int32_t& next) {
    ++nodes;
    if (isLeaf(code)) {
        ASSERT_LT(index.leafRow(code), data.rows());
        leaves.push_back(index.leafRow(code));
        return;
    }
    ASSERT_EQ(code, next) << "splits in depth-first order";
    ++next;
    const KDNode& node = index.split(code);
    ASSERT_GE(node.splitDim, 0);
    ASSERT_LT(node.splitDim, data.cols());
    const size_t lowerStart = leaves.size();
    checkSubtree(data, index, node.child[0], leaves, nodes, next);
    const size_t upperStart = leaves.size();
    checkSubtree(data, index, node.child[1], leaves, nodes, next);
    for (size_t i = lowerStart; i < leaves.size(); ++i) {
        const float v = static_cast<float>(data.vecs[leaves[i]][node.splitDim]);
        if (i < upperStart)
            EXPECT_LT(v, node.splitValue) << "lower side of a split";
        else
            EXPECT_GE(v, node.splitValue) << "upper side of a split";
    }
}

template <class T>
class KDTreeTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, uint8_t>;
TYPED_TEST_SUITE(KDTreeTyped, ElementTypes);

// On data with distinct values every split separates strictly, and each tree holds each row in
// exactly one leaf.
TYPED_TEST(KDTreeTyped, EveryTreeHoldsEveryRowOnceAndSplitsAtItsValue) {
    // Bytes over 0..255 in 16 dimensions: values repeat but a sample mean never equals them all.
    auto data = randomDataset<TypeParam>(700, 16, 11, 256.0f);
    seed_random(5);
    Probe<TypeParam> index(data, treesParams(4));
    index.buildIndex();
    ASSERT_EQ(index.numTrees(), 4);
    ASSERT_EQ(index.roots.size(), 4u);
    int32_t next = 0;
    for (const int32_t root : index.roots) {
        std::vector<int> leaves;
        int nodes = 0;
        checkSubtree(data, index, root, leaves, nodes, next);
        EXPECT_EQ(nodes, 2 * data.rows() - 1);
        std::sort(leaves.begin(), leaves.end());
        std::vector<int> all(static_cast<size_t>(data.rows()));
        std::iota(all.begin(), all.end(), 0);
        EXPECT_EQ(leaves, all);
    }
}

// The exact search reaches every row of the first tree: on tie-free queries it agrees with the
// linear scan, for both element types.
TYPED_TEST(KDTreeTyped, ExactSearchEqualsLinearScan) {
    auto data = randomDataset<TypeParam>(600, 12, 21, 256.0f);
    seed_random(9);
    KDTree<TypeParam> index(data, treesParams(1));
    index.buildIndex();
    EXPECT_GT(compareExactWithLinearScan(index, data, 60, 3), 40);
}

TEST(KDTree, SingleRowAnswersThatRowWhateverTheBudget) {
    auto data = makeDataset<float>({{1.0f, 2.0f, 3.0f}});
    Probe<float> index(data, treesParams(3));
    index.buildIndex();
    ASSERT_EQ(index.roots.size(), 3u);
    for (const int32_t root : index.roots) {
        ASSERT_TRUE(isLeaf(root));
        EXPECT_EQ(index.leafRow(root), 0);
    }
    EXPECT_TRUE(index.nodes.empty());
    LogCapture log;
    for (int checks : {-1, -7, 0, 1, 100}) {
        for (int k : {1, 3}) {
            const Neighbors n = search(index, {5.0f, 5.0f, 5.0f}, k, checks);
            EXPECT_EQ(n.rows, std::vector<int>{0}) << "checks " << checks << " k " << k;
        }
    }
}

// Equal points never split: the partition puts the range's first point, as the partition left
// it, on the lower side and the rest above, so each tree is a chain. With all variances equal the
// split dimension is one of the first five.
TEST(KDTree, IdenticalPointsPeelOffTheFirstPointOfEachRange) {
    const int n = 6;
    auto data = makeDataset<float>(std::vector<std::vector<float>>(n, std::vector<float>(7, 3.0f)));
    const std::vector<int> order = shuffledOrder(n, 42);
    seed_random(42);
    Probe<float> index(data, treesParams(1));
    index.buildIndex();

    // The partition swaps the range's front with each later entry in turn, so the front ends up
    // holding the second entry of the range and the rest keep their order behind the first.
    std::vector<int> range = order;
    int32_t node = index.roots[0];
    while (range.size() > 1) {
        ASSERT_FALSE(isLeaf(node));
        ASSERT_TRUE(isLeaf(index.lower(node)));
        EXPECT_EQ(index.leafRow(index.lower(node)), range[1]);
        EXPECT_LT(index.split(node).splitDim, 5);
        EXPECT_EQ(index.split(node).splitValue, 3.0f);
        std::vector<int> rest(range.begin() + 2, range.end());
        rest.push_back(range[0]);
        range = rest;
        node = index.upper(node);
    }
    ASSERT_TRUE(isLeaf(node));
    EXPECT_EQ(index.leafRow(node), range[0]);
}

TEST(KDTree, TiedVariancesDrawAmongTheFirstFiveDimensions) {
    auto data = makeDataset<float>(std::vector<std::vector<float>>(4, std::vector<float>(7, 1.0f)));
    seed_random(8);
    Probe<float> index(data, treesParams(60));
    index.buildIndex();
    std::set<int> dims;
    for (const int32_t root : index.roots) dims.insert(index.split(root).splitDim);
    EXPECT_EQ(dims, (std::set<int>{0, 1, 2, 3, 4}));
}

// When rounding lifts the mean of equal values above them, every point falls below the split
// and the last one is moved to the upper side.
TEST(KDTree, AllPointsBelowTheSplitSendTheLastPointUp) {
    float value = 0;
    int count = 0;
    for (int m = 3; m <= 12 && count == 0; ++m) {
        for (int step = 1; step < 1000; ++step) {
            const float v = 0.001f * static_cast<float>(step);
            float sum = 0;
            for (int i = 0; i < m; ++i) sum += v;
            if (sum / static_cast<float>(m) > v) {
                value = v;
                count = m;
                break;
            }
        }
    }
    ASSERT_GT(count, 0) << "no value whose float mean exceeds it";

    auto data = makeDataset<float>(std::vector<std::vector<float>>(count, {value}));
    const std::vector<int> order = shuffledOrder(count, 77);
    seed_random(77);
    Probe<float> index(data, treesParams(1));
    index.buildIndex();
    const int32_t root = index.roots[0];
    ASSERT_FALSE(isLeaf(root));
    EXPECT_GT(index.split(root).splitValue, value);
    ASSERT_TRUE(isLeaf(index.upper(root)));
    EXPECT_EQ(index.leafRow(index.upper(root)), order.back());
}

// The split value is the single-precision mean of the first 101 points of the range, in the
// order the shuffle left.
TEST(KDTree, RootSplitsAtTheMeanOfItsFirst101Points) {
    auto data = randomDataset<float>(300, 3, 13);
    const std::vector<int> order = shuffledOrder(300, 61);
    seed_random(61);
    Probe<float> index(data, treesParams(1));
    index.buildIndex();
    const KDNode& root = index.split(index.roots[0]);
    float sum = 0;
    for (int j = 0; j <= 100; ++j) sum += data.vecs[order[j]][root.splitDim];
    EXPECT_EQ(root.splitValue, sum / 101.0f);
}

// The split dimension is drawn among the five of highest variance, or among all when there are
// fewer than five.
TEST(KDTree, SplitDimensionComesFromTheTopFiveVariances) {
    struct Case {
        std::vector<float> scales;
        std::set<int> expected;
    };
    const std::vector<Case> cases = {
        {{5, 80, 1, 40, 20, 160, 2, 10}, {1, 3, 4, 5, 7}},
        {{10, 1, 100}, {0, 1, 2}},
        {{3, 7}, {0, 1}},
        {{4}, {0}},
    };
    for (const Case& c : cases) {
        const int cols = static_cast<int>(c.scales.size());
        std::mt19937 gen(17);
        std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
        Dataset<float> data(400, cols);
        for (auto row : data.vecs)
            for (int k = 0; k < cols; ++k) row[k] = c.scales[k] * uniform(gen);
        seed_random(23);
        Probe<float> index(data, treesParams(80));
        index.buildIndex();
        std::set<int> dims;
        for (const int32_t root : index.roots) dims.insert(index.split(root).splitDim);
        EXPECT_EQ(dims, c.expected) << cols << " columns";
    }
}

class KDTreeSearch : public ::testing::Test {
  protected:
    KDTreeSearch() : data(randomDataset<float>(800, 10, 31)) {}

    // The best of the leaves that a plain descent of each tree reaches.
    Neighbors bestOfDescents(Probe<float>& index, const std::vector<float>& q) {
        ResultSet r(1);
        r.init(q);
        for (int32_t node : index.roots) {
            while (!isLeaf(node)) {
                const KDNode& s = index.split(node);
                node = q[s.splitDim] - s.splitValue < 0 ? s.child[0] : s.child[1];
            }
            r.addPoint(data.vecs[index.leafRow(node)].data(), index.leafRow(node));
        }
        return {{r.neighborIndices[0]}, {r.neighborDists[0]}};
    }

    Dataset<float> data;
};

TEST_F(KDTreeSearch, ZeroChecksWithOneNeighbourOnlyDescendsEachTree) {
    seed_random(1);
    Probe<float> index(data, treesParams(4));
    index.buildIndex();
    std::mt19937 gen(2);
    for (int q = 0; q < 50; ++q) {
        const auto query = randomQuery(10, gen);
        EXPECT_EQ(search(index, query, 1, 0), bestOfDescents(index, query));
        EXPECT_EQ(index.scratch().checksDone, 1) << "stops at the first pop";
    }
}

// Every budget below zero other than -1 stops at the first pop once the set is full, exactly
// like a budget of zero.
TEST_F(KDTreeSearch, NegativeBudgetsBehaveLikeZero) {
    seed_random(1);
    Probe<float> index(data, treesParams(4));
    index.buildIndex();
    std::mt19937 gen(4);
    for (int q = 0; q < 30; ++q) {
        const auto query = randomQuery(10, gen);
        for (int k : {1, 5}) {
            const Neighbors zero = search(index, query, k, 0);
            const int zeroChecks = index.scratch().checksDone;
            EXPECT_EQ(static_cast<int>(zero.rows.size()), k);
            for (int checks : {-2, -5, -1000}) {
                EXPECT_EQ(search(index, query, k, checks), zero) << checks;
                EXPECT_EQ(index.scratch().checksDone, zeroChecks) << checks;
            }
        }
    }
}

// The budget counts pops: the pop that reaches it is dropped, so a search with budget C and a
// full set takes C branches and pops once more.
TEST_F(KDTreeSearch, BudgetCountsBranchesTakenFromTheHeap) {
    seed_random(1);
    Probe<float> index(data, treesParams(4));
    index.buildIndex();
    std::mt19937 gen(6);
    for (int checks : {1, 2, 5, 20}) {
        const auto query = randomQuery(10, gen);
        search(index, query, 1, checks);
        EXPECT_EQ(index.scratch().checksDone, checks + 1) << checks;
    }
}

// A set that is not full keeps the search going past the budget, queueing every far side.
TEST_F(KDTreeSearch, SearchGoesPastTheBudgetUntilTheSetIsFull) {
    auto small = randomDataset<float>(64, 6, 41);
    seed_random(3);
    KDTree<float> index(small, treesParams(2));
    index.buildIndex();
    LinearSearch<float> linear(small, Params());
    std::mt19937 gen(8);
    for (int q = 0; q < 10; ++q) {
        const auto query = randomQuery(6, gen);
        EXPECT_EQ(search(index, query, 64, 0), search(linear, query, 64, 0));
    }
}

// Rows 0, 1, 10, 11 on a line split at 5.5, then at 0.5 and 10.5, whatever the shuffle. From
// 4, the descent reaches 1 and queues the upper half at 1.5^2 = 2.25 and row 0 at 3.5^2 = 12.25;
// searching the upper half queues row 11 at 2.25 + 6.5^2 = 44.5.
TEST(KDTreeLine, BudgetQueueingAndKeysOnAHandBuiltTree) {
    auto data = makeDataset<float>({{0.0f}, {1.0f}, {10.0f}, {11.0f}});
    seed_random(4);
    Probe<float> index(data, treesParams(1));
    index.buildIndex();
    ASSERT_EQ(index.split(index.roots[0]).splitValue, 5.5f);
    struct Case {
        int k, checks;
        std::vector<int> rows;
        int checksDone;
        std::vector<float> heapKeys;  // what the heap still holds afterwards
    };
    const std::vector<Case> cases = {
        // The pop that reaches the budget is dropped.
        {1, 0, {1}, 1, {12.25f}},
        // Once checksDone is 1, far sides are queued only for budgets above 2.
        {1, 1, {1}, 2, {}},
        {1, 2, {1}, 2, {}},
        {1, 3, {1}, 3, {}},
        {1, -3, {1}, 1, {12.25f}},
        // Not full after the descent: the search goes on, queueing, until it is.
        {2, 0, {1, 2}, 2, {44.5f}},
        {2, -1, {1, 0}, 0, {}},
    };
    for (const Case& c : cases) {
        index.scratch().checksDone = 0;
        index.scratch().branchHeap.clear();
        EXPECT_EQ(search(index, {4.0f}, c.k, c.checks).rows, c.rows) << c.k << "/" << c.checks;
        EXPECT_EQ(index.scratch().checksDone, c.checksDone) << c.k << "/" << c.checks;
        std::vector<float> keys;
        for (int i = 1; i <= index.scratch().branchHeap.size(); ++i)
            keys.push_back(index.scratch().branchHeap.heapArray[i].key);
        EXPECT_EQ(keys, c.heapKeys) << c.k << "/" << c.checks;
    }
}

TEST_F(KDTreeSearch, ExactBudgetLogsOncePerQueryAndSearchesOneTree) {
    seed_random(1);
    KDTree<float> index(data, treesParams(3));
    index.buildIndex();
    LinearSearch<float> linear(data, Params());
    LogCapture log;
    std::mt19937 gen(10);
    for (int q = 0; q < 20; ++q) {
        const auto query = randomQuery(10, gen);
        ASSERT_TRUE(tieFree(data, query, 10));
        EXPECT_EQ(search(index, query, 10, -1), search(linear, query, 10, -1));
    }
    EXPECT_EQ(
        log.matching("Doesn't make any sense to use more than one tree for exact search").size(),
        20u);
    EXPECT_EQ(log.raw.front(),
              "Info  log - Doesn't make any sense to use more than one tree for exact search\n");
}

TEST_F(KDTreeSearch, ExactSearchOnOneTreeLogsNothing) {
    seed_random(1);
    KDTree<float> index(data, treesParams(1));
    index.buildIndex();
    LogCapture log;
    std::mt19937 gen(1);
    search(index, randomQuery(10, gen), 3, -1);
    EXPECT_TRUE(log.raw.empty());
}

// A row already reached in this query, through any tree, is not offered again: marking the
// nearest row as reached before the query hides it from the answer.
TEST_F(KDTreeSearch, VisitedMarkHidesARowAlreadyReachedInTheQuery) {
    seed_random(1);
    Probe<float> index(data, treesParams(4));
    index.buildIndex();
    std::mt19937 gen(12);
    for (int checks : {-1, 0, 64}) {
        const auto query = randomQuery(10, gen);
        const int nearest = bruteForce(data, query, 1).rows[0];
        const Neighbors before = search(index, query, 5, checks);
        for (uint64_t word : index.scratch().visited) EXPECT_EQ(word, 0u) << "cleared at the end";
        const size_t slot = index.searchRows->positionOf(nearest);
        index.scratch().visited[slot / 64] |= uint64_t{1} << (slot % 64);
        const Neighbors hidden = search(index, query, 5, checks);
        EXPECT_EQ(std::count(hidden.rows.begin(), hidden.rows.end(), nearest), 0) << checks;
        // The next query starts from cleared marks and finds the row again.
        EXPECT_EQ(search(index, query, 5, checks), before) << checks;
    }
}

// Marks left by a query that began and never ended (its search was cut short) do not hide
// anything from the next query.
TEST_F(KDTreeSearch, MarksOfAnUnfinishedQueryAreClearedByTheNext) {
    seed_random(1);
    Probe<float> index(data, treesParams(2));
    index.buildIndex();
    std::mt19937 gen(14);
    const auto query = randomQuery(10, gen);
    for (int checks : {-1, 32}) {
        const Neighbors expected = search(index, query, 8, checks);
        std::fill(index.scratch().visited.begin(), index.scratch().visited.end(), ~uint64_t{0});
        index.scratch().dirty = true;
        EXPECT_EQ(search(index, query, 8, checks), expected) << checks;
        EXPECT_FALSE(index.scratch().dirty);
    }
}

// Each tree holds rows - 1 splits of 16 bytes and a 4-byte root; the visit marks of one search
// add a bit a row (in 64-bit words), whatever the number of trees. The copy of the rows adds what
// it holds.
TEST_F(KDTreeSearch, UsedMemoryCountsSplitsRootsMarksAndTheCopy) {
    for (int trees : {1, 2, 4, 8}) {
        Params bare = treesParams(trees);
        bare["copy-rows"] = 0;
        Probe<float> index(data, bare);
        index.buildIndex();
        EXPECT_EQ(index.searchRows, nullptr);
        EXPECT_EQ(index.nodes.size(), static_cast<size_t>(trees * (data.rows() - 1))) << trees;
        EXPECT_EQ(index.usedMemory(),
                  trees * (16 * (data.rows() - 1) + 4) + 8 * ((data.rows() + 63) / 64))
            << trees;

        Probe<float> copying(data, treesParams(trees));
        copying.buildIndex();
        ASSERT_NE(copying.searchRows, nullptr);
        // Fractional floats stay floats: ten of them padded to a cache line, and both id maps.
        EXPECT_EQ(copying.searchRows->byteCount(), static_cast<size_t>(data.rows()) * (64 + 8));
        EXPECT_EQ(copying.usedMemory(),
                  index.usedMemory() + static_cast<int>(copying.searchRows->byteCount()));
    }
}

// A forest of no trees used to build and then answer every search, even an exact one, with no
// neighbour at all: a failure that looked like success.
TEST_F(KDTreeSearch, NoTreesAreRefused) {
    try {
        KDTree<float> index(data, treesParams(0));
        ADD_FAILURE() << "a forest of 0 trees was accepted";
    } catch (const VORINException& e) {
        EXPECT_STREQ(e.what(), "A kd-tree index needs at least one tree (trees = 0)");
    }
}

TEST_F(KDTreeSearch, SearchBeforeBuildFindsNothingAndBuildRunsOnce) {
    KDTree<float> index(data, treesParams(2));
    const std::vector<float> query(10, 0.5f);
    EXPECT_TRUE(search(index, query, 3, 16).rows.empty());
    index.buildIndex();
    EXPECT_EQ(search(index, query, 1, -1), bruteForce(data, query, 1));
    EXPECT_THROW(index.buildIndex(), VORINException);
}

TEST(KDTree, ReportsItsShape) {
    auto data = randomDataset<uint8_t>(50, 9, 1, 256.0f);
    KDTree<uint8_t> index(data, treesParams(3));
    EXPECT_EQ(index.size(), 50);
    EXPECT_EQ(index.veclen(), 9);
    EXPECT_EQ(index.numTrees(), 3);
    EXPECT_STREQ(KDTree<uint8_t>::NAME, "kdtree");
}

TEST(KDTree, RejectsBadInputAtConstruction) {
    Dataset<float> empty;
    EXPECT_THROW(KDTree<float>(empty, treesParams(1)), VORINException);
    Dataset<float> noColumns(3, 0);
    EXPECT_THROW(KDTree<float>(noColumns, treesParams(1)), VORINException);

    auto data = randomDataset<float>(10, 2, 1);
    EXPECT_THROW(KDTree<float>(data, Params()), VORINException) << "missing trees";
    EXPECT_THROW(KDTree<float>(data, treesParams(-1)), ConversionException);
    Params text;
    text["trees"] = "four";
    EXPECT_THROW(KDTree<float>(data, text), VariantTypeMismatchException);
    Params huge;
    huge["trees"] = 4000000000u;
    EXPECT_THROW(KDTree<float>(data, huge), VORINException);
}

// The search as it was first written, from the same trees: every reached row measured and
// offered the moment it is reached, the far sides queued in the library's heap, visits tracked
// in a plain set. The index measures rows in batches behind its walk and sums whole values as
// integers; its answers, distances included, must be exactly these.
template <class T>
class ReferenceWalk {
  public:
    ReferenceWalk(const Probe<T>& index, const Dataset<T>& data) : index(index), data(data) {}

    // Searches into result, which may already hold rows (as a composite index leaves it).
    void search(ResultSet& result, const std::vector<float>& q, int checks) {
        seen.assign(static_cast<size_t>(data.rows()), false);
        if (checks == -1) {
            std::vector<int32_t> stack{index.roots[0]};
            while (!stack.empty()) {
                int32_t code = stack.back();
                stack.pop_back();
                while (!isLeaf(code)) {
                    const KDNode& node = index.split(code);
                    const bool lower = q[node.splitDim] - node.splitValue < 0;
                    stack.push_back(lower ? node.child[1] : node.child[0]);
                    code = lower ? node.child[0] : node.child[1];
                }
                visit(result, index.leafRow(code));
            }
            return;
        }
        Heap<KDBranch> heap(data.rows());
        int checksDone = 0;
        const auto descend = [&](int32_t code, float mindist) {
            while (!isLeaf(code)) {
                const KDNode& node = index.split(code);
                const float diff = q[node.splitDim] - node.splitValue;
                if (2 * checksDone < checks || !result.full()) {
                    const double key = double(mindist) + double(diff) * diff;
                    heap.insert({diff < 0 ? node.child[1] : node.child[0], float(key)});
                }
                code = diff < 0 ? node.child[0] : node.child[1];
            }
            visit(result, index.leafRow(code));
        };
        for (const int32_t root : index.roots) descend(root, 0.0f);
        KDBranch b;
        while (heap.popMin(b)) {
            if (checksDone++ >= checks && result.full()) break;
            descend(b.node, b.key);
        }
    }

  private:
    void visit(ResultSet& result, int row) {
        if (seen[row]) return;
        seen[row] = true;
        result.addPoint(data.vecs[row].data(), row);
    }

    const Probe<T>& index;
    const Dataset<T>& data;
    std::vector<bool> seen;
};

// Every entry of two result sets, distances compared bit for bit.
void expectSameEntries(const ResultSet& got, const ResultSet& want, const std::string& what) {
    ASSERT_EQ(got.count, want.count) << what;
    for (int i = 0; i < got.count; ++i) {
        EXPECT_EQ(got.neighborIndices[i], want.neighborIndices[i]) << what << ", entry " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(got.neighborDists[i]),
                  std::bit_cast<uint32_t>(want.neighborDists[i]))
            << what << ", entry " << i;
    }
}

// Queries and prefills of one case, searched by the index and by the reference walk.
template <class T>
void expectReferenceAnswers(const Probe<T>& index, const Dataset<T>& data, float queryScale,
                            bool wholeQueries) {
    ReferenceWalk<T> reference(index, data);
    std::mt19937 gen(23);
    for (int q = 0; q < 12; ++q) {
        std::vector<float> query = randomQuery(data.cols(), gen, queryScale);
        if (wholeQueries)
            for (float& v : query) v = std::floor(v);
        for (int k : {1, 7, 40}) {
            for (int checks : {-1, 0, 3, 32, 200, 5000}) {
                // Fresh, then holding rows already (some of which the walk reaches itself).
                for (int prefill : {0, k / 2 + 1, k}) {
                    ResultSet got(k), want(k);
                    got.init(query);
                    want.init(query);
                    for (int i = 0; i < prefill; ++i) {
                        const int row = (q * 37 + i * 11) % data.rows();
                        got.addPoint(data.vecs[row].data(), row);
                        want.addPoint(data.vecs[row].data(), row);
                    }
                    index.findNeighbors(got, query.data(), checks);
                    reference.search(want, query, checks);
                    expectSameEntries(got, want,
                                      "query " + std::to_string(q) + " k " + std::to_string(k) +
                                          " checks " + std::to_string(checks) + " prefill " +
                                          std::to_string(prefill));
                }
            }
        }
    }
}

// Both with the forest's copy of the rows and with the caller's rows alone.
template <class T>
void expectReferenceAnswers(const Dataset<T>& data, const std::string& what, float queryScale,
                            bool wholeQueries) {
    for (int copy : {1, 0}) {
        SCOPED_TRACE(what + (copy ? ", with the copy" : ", caller's rows alone"));
        Params params = treesParams(4);
        params["copy-rows"] = copy;
        seed_random(19);
        Probe<T> index(const_cast<Dataset<T>&>(data), params);
        index.buildIndex();
        ASSERT_EQ(index.searchRows != nullptr, copy == 1);
        expectReferenceAnswers(index, data, queryScale, wholeQueries);
    }
}

// Rows of fractional values, whole values 0..255 stored as floats (searched with fractional
// and with whole queries, so both distance paths run), bytes, bytes with many equal distances,
// and rows whose table does not lie in order in one block.
TEST(KDTreeReference, AnswersExactlyAsTheWalkThatMeasuresEachRowAtOnce) {
    const auto fractional = randomDataset<float>(900, 12, 51);
    expectReferenceAnswers(fractional, "fractional floats", 1.0f, false);
    const auto whole = randomDataset<uint8_t>(900, 12, 52, 256.0f);
    Dataset<float> wholeFloats(900, 12);
    for (int i = 0; i < 900; ++i)
        for (int c = 0; c < 12; ++c) wholeFloats.vecs[i][c] = whole.vecs[i][c];
    expectReferenceAnswers(wholeFloats, "whole floats, whole queries", 256.0f, true);
    expectReferenceAnswers(wholeFloats, "whole floats, fractional queries", 256.0f, false);
    expectReferenceAnswers(whole, "bytes, whole queries", 256.0f, true);
    expectReferenceAnswers(whole, "bytes, fractional queries", 256.0f, false);
    // Values 0..3 in six dimensions: most distances tie, so the order in which rows reach the
    // result set decides which of the tied rows it keeps.
    const auto ties = randomDataset<uint8_t>(900, 6, 54, 4.0f);
    expectReferenceAnswers(ties, "bytes with many ties", 4.0f, true);

    // As a sample drawn with removal leaves its source: rows exchanged in the table.
    for (int i = 0; i < 300; ++i) std::swap(wholeFloats.vecs[i], wholeFloats.vecs[899 - i]);
    std::swap(wholeFloats.vecs[3], wholeFloats.vecs[500]);
    expectReferenceAnswers(wholeFloats, "rows out of order in their block", 256.0f, true);
}

// With the fast kernels switched off the whole-number sums are not used; the answers stay the
// same.
TEST(KDTreeReference, PortableKernelsGiveTheSameAnswers) {
    const auto whole = randomDataset<uint8_t>(500, 20, 53, 256.0f);
    const bool wasFast = detail::fastDistanceKernel();
    detail::setDistanceKernel(false);
    expectReferenceAnswers(whole, "bytes, portable kernels", 256.0f, true);
    detail::setDistanceKernel(wasFast);
}

// Precision at 10 on the SIFT sample, 9000 rows indexed and 1000 held out as queries.
TEST(KDTreeSift, PrecisionRisesWithChecks) {
    const auto rows = test_support::loadSift();
    ASSERT_EQ(rows.size(), 10000u);
    std::vector<std::vector<float>> base(rows.begin(), rows.begin() + 9000);
    const std::vector<std::vector<float>> queries(rows.begin() + 9000, rows.end());
    auto data = makeDataset<float>(base);
    LinearSearch<float> linear(data, Params());
    std::vector<Neighbors> truth;
    for (const auto& q : queries) truth.push_back(search(linear, q, 10, -1));

    seed_random(7);
    KDTree<float> index(data, treesParams(8));
    index.buildIndex();
    double previous = 0;
    double at1024 = 0;
    for (int checks : {16, 64, 256, 1024, 2048}) {
        std::vector<Neighbors> found;
        for (const auto& q : queries) found.push_back(search(index, q, 10, checks));
        const double p = test_support::precision(found, truth);
        std::cout << "kd-forest of 8 trees, checks " << checks << ": precision@10 " << p << "\n";
        EXPECT_GT(p, previous) << checks;
        previous = p;
        if (checks == 1024) at1024 = p;
    }
    EXPECT_GT(at1024, 0.9);
}

}  // namespace
}  // namespace vorin
