// Searches allocate nothing per query. Built as an executable of its own because it replaces the
// global operator new, which would otherwise count (and bypass the sanitizer's allocator) for
// every other test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "algo/index_test_helpers.h"
#include "algo/kmeans_test_helpers.h"
#include "vorin/algo/CompositeTree.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KDTree.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Random.h"

namespace {

std::atomic<long> allocations{0};

void* countedAllocation(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return countedAllocation(size);
}
void* operator new[](std::size_t size) {
    return countedAllocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace vorin {
namespace {

using test_support::randomDataset;
using test_support::randomQuery;

// Allocations made by 100 queries on a warm index; the result set is made beforehand. The first
// search of an index makes the working memory that later searches on the thread reuse.
long allocationsPerQueries(NNIndex& index, int cols, int checks) {
    std::mt19937 gen(3);
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 100; ++i) queries.push_back(randomQuery(cols, gen, 256.0f));
    ResultSet result(10);
    result.init(queries.back());
    index.findNeighbors(result, queries.back().data(), checks);
    const long before = allocations.load();
    for (const auto& q : queries) {
        result.init(q);
        index.findNeighbors(result, q.data(), checks);
    }
    return allocations.load() - before;
}

class SearchAllocations : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { registerCenterChoosers(); }
    // The exact search of a forest logs a line; logging formats text and may allocate.
    SearchAllocations() { logger().setLevel(LogLevel::None); }
    ~SearchAllocations() override { logger().setLevel(LogLevel::Trace); }
};

TEST_F(SearchAllocations, CounterSeesAllocations) {
    const long before = allocations.load();
    auto p = std::make_unique<std::vector<int>>(100);
    EXPECT_GE(allocations.load() - before, 2);
}

TEST_F(SearchAllocations, KDTreeSearchesAllocateNothing) {
    auto data = randomDataset<float>(2000, 16, 1, 256.0f);
    auto bytes = randomDataset<uint8_t>(2000, 16, 2, 256.0f);
    Params params;
    params["trees"] = 4;
    seed_random(1);
    KDTree<float> forest(data, params);
    forest.buildIndex();
    KDTree<uint8_t> byteForest(bytes, params);
    byteForest.buildIndex();
    for (int checks : {-1, -3, 0, 1, 64, 5000}) {
        EXPECT_EQ(allocationsPerQueries(forest, 16, checks), 0) << checks;
        EXPECT_EQ(allocationsPerQueries(byteForest, 16, checks), 0) << checks;
    }
}

TEST_F(SearchAllocations, LinearAndCompositeSearchesAllocateNothing) {
    auto data = randomDataset<float>(1500, 8, 4, 256.0f);
    Params params;
    params["trees"] = 2;
    params["branching"] = 8;
    params["max-iterations"] = 3;
    params["centers-init"] = "random";
    seed_random(2);
    CompositeTree<float> composite(data, params);
    composite.buildIndex();
    LinearSearch<float> linear(data, Params());
    for (int checks : {-1, 0, 32, 1000}) {
        EXPECT_EQ(allocationsPerQueries(composite, 8, checks), 0) << checks;
        EXPECT_EQ(allocationsPerQueries(linear, 8, checks), 0) << checks;
    }
}

// The build leaves its working memory in the index's pool, sized for beams up to the build width;
// searches, float queries against bytes included, take it from there.
TEST_F(SearchAllocations, GraphSearchesAllocateNothing) {
    auto data = randomDataset<float>(2000, 16, 5, 256.0f);
    auto bytes = randomDataset<uint8_t>(2000, 16, 6, 256.0f);
    Params params;
    params["graph-degree"] = 16;
    params["build-width"] = 64;
    seed_random(3);
    GraphIndex<float> graph(data, params);
    graph.buildIndex();
    GraphIndex<uint8_t> byteGraph(bytes, params);
    byteGraph.buildIndex();
    for (int checks : {-1, -3, 0, 1, 32, 64, 5000}) {
        EXPECT_EQ(allocationsPerQueries(graph, 16, checks), 0) << checks;
        EXPECT_EQ(allocationsPerQueries(byteGraph, 16, checks), 0) << checks;
    }
}

TEST_F(SearchAllocations, KMeansSearchesAllocateNothing) {
    // SIFT rows, so the tree has several levels and the exact search recurses through them.
    auto base = kmeans_test::siftRows<float>(0, 2000);
    auto bytes = kmeans_test::siftRows<uint8_t>(0, 2000);
    seed_random(5);
    KMeansTree<float> tree(base, kmeans_test::treeParams(8, 5, "kmeanspp"));
    tree.buildIndex();
    KMeansTree<uint8_t> byteTree(bytes, kmeans_test::treeParams(8, 5, "random"));
    byteTree.buildIndex();
    for (int checks : {-1, -3, 0, 16, 100000}) {
        EXPECT_EQ(allocationsPerQueries(tree, 128, checks), 0) << checks;
        EXPECT_EQ(allocationsPerQueries(byteTree, 128, checks), 0) << checks;
    }
}

}  // namespace
}  // namespace vorin
