// Searching the k-means tree: the budget of the best-bin-first search, the exact traversal and
// its tie order, agreement with a brute-force scan and precision on real descriptors. That its
// searches allocate nothing is checked in search_allocations.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algo/kmeans_test_helpers.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/dist.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

using namespace kmeans_test;


std::vector<int> search(NNIndex& index, const std::vector<float>& q, int k, int checks) {
    ResultSet result(k);
    result.init(q);
    index.findNeighbors(result, q.data(), checks);
    return {result.neighborIndices.begin(), result.neighborIndices.begin() + result.count};
}

template <class T>
std::vector<float> distancesTo(const Dataset<T>& data, const std::vector<float>& q) {
    std::vector<float> d(static_cast<size_t>(data.rows()));
    for (int i = 0; i < data.rows(); ++i)
        d[i] = static_cast<float>(squaredDist(q.data(), data.vecs[i].data(), q.size()));
    return d;
}

// The k nearest rows, equal distances in increasing row order.
template <class T>
std::vector<int> bruteForce(const Dataset<T>& data, const std::vector<float>& q, int k) {
    const auto d = distancesTo(data, q);
    std::vector<int> order(d.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return d[a] < d[b]; });
    order.resize(static_cast<size_t>(k));
    return order;
}

class KMeansSearchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerCenterChoosers();
        seed_random(2024);
    }
};

// Three leaves of two rows around the centres A (0,0), B (10,0), C (0,10). Without refinement the
// radii are NaN, so the ball test never skips and the budget alone decides what is explored. The
// query (4.9, 4.8) is nearest to A's centre, then B's, then C's, but its nearest rows lie the
// other way round: row 5 in C (0.1325), row 4 in B (0.18), row 3 in A (0.41).
TEST_F(KMeansSearchTest, BudgetCountsBranchesTakenFromTheHeap) {
    auto data = matrix({{0, 0}, {10, 0}, {0, 10}, {4.4f, 4.4f}, {5.2f, 4.5f}, {4.8f, 5.15f}});
    Script::set({0, 1, 2});
    KMeansTree<float> tree(data, treeParams(3, 0, "scripted"));
    tree.buildIndex();
    ASSERT_EQ(tree.rootNode()->children.size(), 3u);
    const std::vector<float> q = {4.9f, 4.8f};
    struct Case {
        int k, checks;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {1, 0, {3}},              // the first descent is free; the first branch taken ends it
        {1, 1, {3}},              // 1 behaves like 0
        {1, -5, {3}},             // a negative budget other than -1 behaves like 0
        {1, 2, {4}},              // one queued branch, the nearest: B
        {1, 3, {5}},              // B and C
        {1, 1000, {5}},           // the heap runs dry
        {1, -1, {5}},             // exact
        {2, 2, {4, 3}},           // full after A; B explored, C dropped
        {3, 1, {4, 3, 0}},        // A alone cannot fill 3: B explored past the budget, then stop
        {5, 1, {5, 4, 3, 0, 1}},  // A and B hold 4 < 5: C too
        {3, 3, {5, 4, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(search(tree, q, c.k, c.checks), c.expected)
            << "k " << c.k << " checks " << c.checks;
    }
}

// The query (5, 0) is equally far (25) from the centres A (0,0) and B (10,0), and rows 3 (4,0) in A
// and 4 (6,0) in B are both at distance 1. The result keeps whichever was offered first.
TEST_F(KMeansSearchTest, EqualChildrenDescentTakesTheLowerExactSearchTheHigher) {
    auto data = matrix({{0, 0}, {10, 0}, {0, 10}, {4, 0}, {6, 0}, {0, 6}});
    Script::set({0, 1, 2});
    KMeansTree<float> tree(data, treeParams(3, 0, "scripted"));
    tree.buildIndex();
    const std::vector<float> q = {5, 0};
    EXPECT_EQ(search(tree, q, 1, 1), std::vector<int>{3});
    EXPECT_EQ(search(tree, q, 1, 5), std::vector<int>{3});
    EXPECT_EQ(search(tree, q, 1, -1), std::vector<int>{4});
}

// Clusters {6, 7} (centre 6.5, radius 0.25) and {12.8, 14.8} (centre 13.8, radius 1) and the
// query 10: the first leaf gives the k-th distance 3, and the second ball, 3.8 away with radius
// 1, may still hold a nearer row (12.8 at 2.8), so it must be entered in both modes.
TEST_F(KMeansSearchTest, BallTestEntersAClusterThatMayHoldANearerRow) {
    auto data = matrix({{6}, {12.8f}, {7}, {14.8f}});
    Script::set({0, 1});
    KMeansTree<float> tree(data, treeParams(2, 5, "scripted"));
    tree.buildIndex();
    const auto& c = tree.rootNode()->children;
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]->radius, 0.25f);
    EXPECT_FLOAT_EQ(c[1]->radius, 1.0f);
    const std::vector<float> q = {10};
    EXPECT_EQ(search(tree, q, 1, -1), std::vector<int>{1});
    EXPECT_EQ(search(tree, q, 1, 2), std::vector<int>{1});
    EXPECT_EQ(search(tree, q, 1, 1), std::vector<int>{2});
}

TEST_F(KMeansSearchTest, ExactSearchMatchesBruteForce) {
    const int rows = 3000, cols = 12;
    Dataset<float> data(rows, cols);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (auto row : data.vecs)
        for (auto& v : row) v = uniform(gen);
    struct Setting {
        int branching, iterations;
        const char* init;
    };
    const Setting settings[] = {{2, 5, "random"},   {4, 0, "gonzales"}, {16, 7, "kmeanspp"},
                                {32, -1, "random"}, {8, 1, "kmeanspp"}, {5000, 5, "random"}};
    for (const auto& s : settings) {
        SCOPED_TRACE(std::to_string(s.branching) + " " + std::to_string(s.iterations) + " " +
                     s.init);
        KMeansTree<float> tree(data, treeParams(s.branching, s.iterations, s.init));
        tree.buildIndex();
        ResultSet result(7);
        for (int i = 0; i < 60; ++i) {
            std::vector<float> q(cols);
            for (auto& v : q) v = uniform(gen);
            result.init(q);
            tree.findNeighbors(result, q.data(), -1);
            ASSERT_EQ(result.count, 7);
            EXPECT_EQ(
                std::vector<int>(result.neighborIndices.begin(), result.neighborIndices.end()),
                bruteForce(data, q, 7));
        }
    }
}

TEST_F(KMeansSearchTest, ExactSearchOverBytesFindsTheNearestDistances) {
    auto base = siftRows<uint8_t>(0, 3000);
    auto queries = siftRows<float>(9000, 50);
    KMeansTree<uint8_t> tree(base, treeParams(16, 7, "kmeanspp"));
    tree.buildIndex();
    for (auto row : queries.vecs) {
        const std::vector<float> q(row.begin(), row.end());
        const auto found = search(tree, q, 10, -1);
        const auto truth = bruteForce(base, q, 10);
        const auto d = distancesTo(base, q);
        ASSERT_EQ(found.size(), 10u);
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(d[found[i]], d[truth[i]]) << i;
    }
}

TEST_F(KMeansSearchTest, EmptyLeafAndUnbuiltTreeAreErrors) {
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 15; ++i) rows.push_back({static_cast<float>(i % 3) * 10, 1});
    auto data = matrix(rows);
    KMeansTree<float> unbuilt(data, treeParams(4, 0, "kmeanspp"));
    const std::vector<float> q = {0, 1};
    EXPECT_THROW(search(unbuilt, q, 1, -1), VORINException);

    KMeansTree<float> tree(data, treeParams(4, 0, "kmeanspp"));
    tree.buildIndex();
    for (int checks : {-1, 100}) {
        try {
            search(tree, q, 1, checks);
            ADD_FAILURE() << "no error with checks " << checks;
        } catch (const VORINException& e) {
            EXPECT_STREQ(e.what(), "Reached empty cluster. This shouldn't happen.\n");
        }
    }
}

TEST_F(KMeansSearchTest, PrecisionOnSiftRisesWithTheBudget) {
    auto base = siftRows<float>(0, 9000);
    auto queries = siftRows<float>(9000, 1000);
    KMeansTree<float> tree(base, treeParams(32, 7, "random"));
    tree.buildIndex();

    // A returned row counts when it is no farther than the true 10th neighbour, so that equal
    // integer distances at the boundary do not count as misses.
    std::vector<std::vector<float>> dists;
    std::vector<float> tenth;
    for (auto row : queries.vecs) {
        const std::vector<float> q(row.begin(), row.end());
        dists.push_back(distancesTo(base, q));
        std::vector<float> sorted = dists.back();
        std::nth_element(sorted.begin(), sorted.begin() + 9, sorted.end());
        tenth.push_back(sorted[9]);
    }
    std::vector<int> previous(1000, 0);
    double reached = 0;
    int reachedAt = -1;
    ResultSet result(10);
    for (int checks : {1, 4, 16, 32, 64, 128, 256, 512}) {
        int hits = 0;
        for (int i = 0; i < 1000; ++i) {
            const std::vector<float> q(queries.vecs[i].begin(), queries.vecs[i].end());
            result.init(q);
            tree.findNeighbors(result, q.data(), checks);
            int good = 0;
            for (int r : result.neighborIndices) good += dists[i][r] <= tenth[i];
            // A larger budget continues the same sequence of branches, so no query gets worse.
            EXPECT_GE(good, previous[i]) << "query " << i << " checks " << checks;
            previous[i] = good;
            hits += good;
        }
        const double precision = hits / 10000.0;
        std::cout << "precision@10 with checks " << checks << ": " << precision << "\n";
        RecordProperty("precision_checks_" + std::to_string(checks), std::to_string(precision));
        EXPECT_GE(precision, reached);
        reached = precision;
        if (reachedAt < 0 && precision > 0.9) reachedAt = checks;
    }
    EXPECT_GE(reached, 0.99);
    EXPECT_GT(reachedAt, 0);
    EXPECT_LE(reachedAt, 128);
}

}  // namespace
}  // namespace vorin
