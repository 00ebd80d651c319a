// Construction of the k-means tree: leaves, splits, the centre choosers, the refinement's tie and
// repair rules, cluster centres, memory accounting, and builds that must end on degenerate data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "algo/kmeans_test_helpers.h"
#include "support/sift.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/dist.h"
#include "vorin/util/Allocator.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

using namespace kmeans_test;

// Every node below node, depth first, node first.
void walk(const KMeansNodeSt* node, const std::function<void(const KMeansNodeSt*)>& f) {
    f(node);
    for (const KMeansNodeSt* c : node->children) walk(c, f);
}

std::vector<int> leafRows(const KMeansNodeSt* node) {
    std::vector<int> all;
    walk(node, [&](const KMeansNodeSt* n) {
        if (n->children.empty()) all.insert(all.end(), n->indices.begin(), n->indices.end());
    });
    return all;
}

// The shape every finished tree has: each row in exactly one leaf, leaves sorted, sizes adding up,
// inner nodes with exactly `branching` children.
void expectWellFormed(const KMeansNodeSt* root, int rows, uint32_t branching) {
    std::vector<int> all = leafRows(root);
    std::sort(all.begin(), all.end());
    std::vector<int> expected(static_cast<size_t>(rows));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
    walk(root, [&](const KMeansNodeSt* n) {
        if (n->children.empty()) {
            EXPECT_EQ(n->size, static_cast<int>(n->indices.size()));
            EXPECT_TRUE(std::is_sorted(n->indices.begin(), n->indices.end()));
        } else {
            EXPECT_EQ(n->children.size(), branching);
            int sum = 0;
            for (const KMeansNodeSt* c : n->children) sum += c->size;
            EXPECT_EQ(sum, n->size);
        }
    });
}

class KMeansTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerCenterChoosers();
        seed_random(12345);
    }
};

TEST_F(KMeansTreeTest, ConstructionRejectsBadSettings) {
    auto data = matrix({{0, 0}, {1, 1}});
    struct Case {
        Params params;
        const char* message;
    };
    Params missing;
    missing["max-iterations"] = 5;
    missing["centers-init"] = "random";
    Params negativeThreads = treeParams(4, 5, "random");
    negativeThreads["build-threads"] = -1;
    const Case cases[] = {
        {negativeThreads, "The number of build threads cannot be negative"},
        {treeParams(1, 5, "random"), "Branching factor must be at least 2"},
        {treeParams(0, 5, "random"), "Branching factor must be at least 2"},
        {treeParams(4, 5, "nearest"), "Unknown algorithm for choosing initial centers."},
        {missing, "Cannot find param index:branching"},
    };
    for (const auto& c : cases) {
        try {
            KMeansTree<float> tree(data, c.params);
            ADD_FAILURE() << "accepted " << c.params.toString();
        } catch (const VORINException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_THROW(KMeansTree<float>(data, treeParams(-3, 5, "random")), ConversionException);

    Dataset<float> empty;
    try {
        KMeansTree<float> tree(empty, treeParams(4, 5, "random"));
        ADD_FAILURE() << "accepted an empty dataset";
    } catch (const VORINException& e) {
        EXPECT_NE(std::string(e.what()).find("empty dataset"), std::string::npos) << e.what();
    }
}

// Every node's fields, bit for bit, depth first: two trees built alike print the same.
template <class T>
std::string treeBits(const KMeansTree<T>& tree) {
    std::string out;
    const size_t cols = static_cast<size_t>(tree.veclen());
    walk(tree.rootNode(), [&](const KMeansNodeSt* n) {
        out.append(reinterpret_cast<const char*>(n->center), cols * sizeof(float));
        out.append(reinterpret_cast<const char*>(&n->radius), sizeof n->radius);
        out.append(reinterpret_cast<const char*>(&n->variance), sizeof n->variance);
        out += std::to_string(n->size) + "/" + std::to_string(n->children.size()) + ":";
        for (int i : n->indices) out += std::to_string(i) + ",";
    });
    return out;
}

// The assignments of large nodes run over several threads and skip clusters their bounds rule
// out; neither may change a single centre, radius or leaf. SIFT rows make nodes large enough to
// share out, and three seeded inits give trees of different shapes, as floats and as bytes.
template <class T>
void expectSameTreeForAnyThreads(const char* init, int iterations) {
    auto data = testing::siftDataset<T>(0, 6000);
    std::string one;
    for (int threads : {1, 3, 0}) {
        Params p = treeParams(16, iterations, init);
        p["build-threads"] = threads;
        seed_random(777);
        KMeansTree<T> tree(data, p);
        tree.buildIndex();
        expectWellFormed(tree.rootNode(), data.rows(), 16);
        if (threads == 1)
            one = treeBits(tree);
        else
            EXPECT_TRUE(treeBits(tree) == one) << init << " with " << threads << " threads";
    }
}

TEST_F(KMeansTreeTest, AnyNumberOfBuildThreadsBuildsTheSameTree) {
    for (const char* init : {"random", "gonzales", "kmeanspp"}) {
        expectSameTreeForAnyThreads<float>(init, 6);
        expectSameTreeForAnyThreads<uint8_t>(init, -1);
    }
}

// Whole-byte rows take shortcuts (integer distances to the chosen rows, cluster sums kept from
// one iteration to the next); halved rows take none, yet halving scales every sum and distance by
// an exact power of two and so changes no comparison. The two trees must therefore match node for
// node: rows and sizes equal, centres halved, radii and variances quartered, bit for bit. Byte
// rows must give the float rows' tree itself.
TEST_F(KMeansTreeTest, WholeByteShortcutsBuildTheTreeOfTheGeneralPath) {
    auto whole = siftRows<float>(5000);
    auto bytes = siftRows<uint8_t>(5000);
    Dataset<float> halved(whole.rows(), whole.cols());
    for (int i = 0; i < whole.rows(); ++i)
        for (int j = 0; j < whole.cols(); ++j) halved.vecs[i][j] = whole.vecs[i][j] * 0.5f;
    const size_t cols = static_cast<size_t>(whole.cols());
    auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    struct Case {
        const char* init;
        int branching, iterations;
    };
    for (const Case c : {Case{"random", 16, 6}, Case{"gonzales", 16, 4}, Case{"kmeanspp", 8, 5},
                         Case{"random", 32, -1}}) {
        SCOPED_TRACE(std::string(c.init) + " b=" + std::to_string(c.branching) +
                     " it=" + std::to_string(c.iterations));
        const Params p = treeParams(c.branching, c.iterations, c.init);
        seed_random(99);
        KMeansTree<float> a(whole, p);
        a.buildIndex();
        seed_random(99);
        KMeansTree<float> h(halved, p);
        h.buildIndex();
        seed_random(99);
        KMeansTree<uint8_t> b(bytes, p);
        b.buildIndex();
        EXPECT_TRUE(treeBits(a) == treeBits(b));

        std::vector<const KMeansNodeSt*> left, right;
        walk(a.rootNode(), [&](const KMeansNodeSt* n) { left.push_back(n); });
        walk(h.rootNode(), [&](const KMeansNodeSt* n) { right.push_back(n); });
        ASSERT_EQ(left.size(), right.size());
        EXPECT_GT(left.size(), 100u);
        int differing = 0;
        for (size_t i = 0; i < left.size(); ++i) {
            const KMeansNodeSt* x = left[i];
            const KMeansNodeSt* y = right[i];
            bool equal = x->size == y->size && x->children.size() == y->children.size() &&
                         std::equal(x->indices.begin(), x->indices.end(), y->indices.begin(),
                                    y->indices.end()) &&
                         same(x->radius * 0.25f, y->radius) &&
                         same(x->variance * 0.25f, y->variance);
            for (size_t j = 0; j < cols; ++j)
                equal = equal && same(x->center[j] * 0.5f, y->center[j]);
            differing += equal ? 0 : 1;
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST_F(KMeansTreeTest, FewerRowsThanBranchingMakeTheRootALeaf) {
    auto data = matrix({{4, 1}, {0, 3}, {2, 2}, {7, 0}, {1, 9}});
    KMeansTree<float> tree(data, treeParams(8, 5, "kmeanspp"));
    tree.buildIndex();
    const KMeansNodeSt* root = tree.rootNode();
    ASSERT_TRUE(root->children.empty());
    EXPECT_EQ(std::vector<int>(root->indices.begin(), root->indices.end()),
              (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(root->size, 5);
    // Mean (2.8, 3); farthest row (1, 9): 3.24 + 36.
    EXPECT_FLOAT_EQ(root->center[0], 2.8f);
    EXPECT_FLOAT_EQ(root->center[1], 3.0f);
    EXPECT_FLOAT_EQ(root->radius, 39.24f);
    // Mean squared norm 33 minus 16.84.
    EXPECT_NEAR(root->variance, 16.16f, 1e-4);
    for (int n : {1, 4, 100}) {
        const auto centers = tree.getClusterCenters(n);
        ASSERT_EQ(centers.size(), 1u);
        EXPECT_EQ(centers[0], root->center);
    }
    EXPECT_EQ(tree.size(), 5);
    EXPECT_EQ(tree.veclen(), 2);
    EXPECT_EQ(tree.numTrees(), 1);
}

TEST_F(KMeansTreeTest, ClusterCentersOnSift) {
    auto data = siftRows<float>(10000);
    KMeansTree<float> tree(data, treeParams(32, 7, "random"));
    tree.buildIndex();
    expectWellFormed(tree.rootNode(), 10000, 32);

    struct Capture : LogOutput {
        std::vector<std::string>* lines;
        void write(const std::string& line) override { lines->push_back(line); }
    };
    std::vector<std::string> lines;
    auto capture = std::make_unique<Capture>();
    capture->lines = &lines;
    const LogLevel level = logger().level();
    logger().setLevel(LogLevel::Info);
    logger().addOutput(std::move(capture));

    // Three splits give 94 nodes; a fourth would give 125.
    const auto hundred = tree.getClusterCenters(100);
    EXPECT_EQ(hundred.size(), 94u);
    const auto one = tree.getClusterCenters(31);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], tree.rootNode()->center);
    EXPECT_EQ(tree.getClusterCenters(32).size(), 32u);
    EXPECT_EQ(tree.getClusterCenters(62).size(), 32u);
    EXPECT_EQ(tree.getClusterCenters(63).size(), 63u);

    logger().removeOutputs();
    logger().setLevel(level);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("Info  log - Mean cluster variance for 94 top level clusters: ", 0),
              0u)
        << lines[0];
    const std::regex rendered(R"(.*clusters: \d\.\d{10}e[+-]\d\d\n)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, rendered)) << line;
    EXPECT_EQ(lines[1].rfind("Info  log - Mean cluster variance for 1 top level clusters: ", 0),
              0u);

    // The 94 centres are distinct nodes: 63 of the first two splits' children and 31 more.
    std::vector<float*> sorted = hundred;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

    EXPECT_THROW(tree.getClusterCenters(0), VORINException);
    try {
        tree.getClusterCenters(-2);
    } catch (const VORINException& e) {
        EXPECT_STREQ(e.what(), "Number of clusters must be at least 1");
    }
}

TEST_F(KMeansTreeTest, AskingForMoreCentresThanTheTreeHasReturnsEveryLeafLevelNode) {
    auto data = siftRows<float>(300);
    KMeansTree<float> tree(data, treeParams(4, 5, "gonzales"));
    tree.buildIndex();
    int nodes = 0, leaves = 0;
    walk(tree.rootNode(), [&](const KMeansNodeSt* n) {
        ++nodes;
        leaves += n->children.empty();
    });
    EXPECT_EQ(static_cast<int>(tree.getClusterCenters(100000).size()), leaves);
    EXPECT_GT(nodes, leaves);
}

// Rows -2, 2, 0, 0.5, 0.5 with the first two as centres: 0 is equally far from both, so the
// lower centre takes it; after one iteration the means are -1 and 1 and 0 ties again.
TEST_F(KMeansTreeTest, TiesGoToTheLowerCentre) {
    for (int iterations : {0, 1, 5, -1}) {
        SCOPED_TRACE(iterations);
        auto data = matrix({{-2}, {2}, {0}, {0.5f}, {0.5f}});
        Script::set({0, 1});
        KMeansTree<float> tree(data, treeParams(2, iterations, "scripted"));
        tree.buildIndex();
        const KMeansNodeSt* root = tree.rootNode();
        ASSERT_EQ(root->children.size(), 2u);
        const KMeansNodeSt* low = root->children[0];
        EXPECT_EQ(std::vector<int>(low->indices.begin(), low->indices.end()),
                  (std::vector<int>{0, 2}));
        EXPECT_EQ(low->size, 2);
        if (iterations == 0) {
            EXPECT_EQ(low->center[0], -2.0f);
            EXPECT_TRUE(std::isnan(low->radius));
        } else {
            EXPECT_EQ(low->center[0], -1.0f);
            EXPECT_EQ(root->children[1]->center[0], 1.0f);
            EXPECT_EQ(low->radius, 1.0f);
        }
    }
}

// Rows 0, 0, 10, 1 with centres rows 0, 1 (a duplicate) and 2: cluster 1 starts empty. The repair
// skips cluster 2 (one member) and takes cluster 0's member at the lowest position, row 0.
TEST_F(KMeansTreeTest, EmptyClusterIsRefilledFromTheNextClusterWithTwoMembers) {
    auto members = [](const KMeansNodeSt* n) {
        return std::vector<int>(n->indices.begin(), n->indices.end());
    };
    {
        auto data = matrix({{0}, {0}, {10}, {1}});
        Script::set({0, 1, 2});
        KMeansTree<float> tree(data, treeParams(3, 1, "scripted"));
        tree.buildIndex();
        const auto& c = tree.rootNode()->children;
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(members(c[0]), (std::vector<int>{1, 3}));
        EXPECT_EQ(members(c[1]), (std::vector<int>{0}));
        EXPECT_EQ(members(c[2]), (std::vector<int>{2}));
        // The limit ends the loop: centres are the ones computed at its start, and the empty
        // cluster kept its chosen row; the repaired row is not in its radius.
        EXPECT_FLOAT_EQ(c[0]->center[0], 1.0f / 3.0f);
        EXPECT_EQ(c[1]->center[0], 0.0f);
        EXPECT_EQ(c[2]->center[0], 10.0f);
        EXPECT_FLOAT_EQ(c[0]->radius, 4.0f / 9.0f);
        EXPECT_EQ(c[1]->radius, 0.0f);
    }
    {
        auto data = matrix({{0}, {0}, {10}, {1}});
        Script::set({0, 1, 2});
        KMeansTree<float> tree(data, treeParams(3, -1, "scripted"));
        tree.buildIndex();
        const auto& c = tree.rootNode()->children;
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(members(c[0]), (std::vector<int>{3}));
        EXPECT_EQ(members(c[1]), (std::vector<int>{0, 1}));
        EXPECT_EQ(members(c[2]), (std::vector<int>{2}));
        EXPECT_EQ(c[0]->center[0], 1.0f);
        EXPECT_EQ(c[1]->center[0], 0.0f);
    }
    {
        // The search for a donor wraps around: cluster 2 is empty, cluster 0 gives row 0.
        auto data = matrix({{0}, {0}, {10}, {1}});
        Script::set({0, 2, 1});
        KMeansTree<float> tree(data, treeParams(3, 1, "scripted"));
        tree.buildIndex();
        const auto& c = tree.rootNode()->children;
        EXPECT_EQ(members(c[0]), (std::vector<int>{1, 3}));
        EXPECT_EQ(members(c[1]), (std::vector<int>{2}));
        EXPECT_EQ(members(c[2]), (std::vector<int>{0}));
    }
}

// 2^24 + 1 + 1 is exact in double but stays 2^24 in float, which would give 5592405.5.
TEST_F(KMeansTreeTest, CentreSumsAreAccumulatedInDouble) {
    auto data = matrix({{16777216.0f}, {1}, {1}, {-5e7f}});
    Script::set({0, 3});
    KMeansTree<float> tree(data, treeParams(2, 1, "scripted"));
    tree.buildIndex();
    const auto& c = tree.rootNode()->children;
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0]->size, 3);
    EXPECT_EQ(c[0]->center[0], 5592406.0f);
    EXPECT_EQ(c[1]->center[0], -5e7f);
}

TEST_F(KMeansTreeTest, NoRefinementKeepsChosenRowsAsCentresAndLeavesRadiiUndefined) {
    auto data = siftRows<float>(2000);
    KMeansTree<float> tree(data, treeParams(8, 0, "random"));
    tree.buildIndex();
    expectWellFormed(tree.rootNode(), 2000, 8);
    int checked = 0;
    walk(tree.rootNode(), [&](const KMeansNodeSt* n) {
        for (const KMeansNodeSt* c : n->children) {
            EXPECT_TRUE(std::isnan(c->radius));
            // The centre is one of the cluster's own rows.
            const auto rows = leafRows(c);
            const bool found = std::any_of(rows.begin(), rows.end(), [&](int r) {
                return std::equal(data.vecs[r].begin(), data.vecs[r].end(), c->center);
            });
            EXPECT_TRUE(found);
            ++checked;
        }
    });
    EXPECT_GT(checked, 8);
    EXPECT_FALSE(std::isnan(tree.rootNode()->radius));
}

// Three vectors, five copies each, branching 4: k-means++ picks the three, then (nothing left to
// pick by distance) the first point again, whose cluster stays empty.
TEST_F(KMeansTreeTest, KMeansppChoosingARowTwiceLeavesAnEmptyLeaf) {
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 15; ++i) rows.push_back({static_cast<float>(i % 3) * 10, 1});
    auto data = matrix(rows);
    const auto chosen = KMeansTree<float>::chooseCentersKMeanspp(
        4, std::span<const std::span<float>>(data.vecs.data(), data.vecs.size()),
        std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    ASSERT_EQ(chosen.size(), 4u);
    EXPECT_EQ(chosen[3].data(), data.vecs[0].data());

    KMeansTree<float> tree(data, treeParams(4, 0, "kmeanspp"));
    tree.buildIndex();
    expectWellFormed(tree.rootNode(), 15, 4);
    const auto& c = tree.rootNode()->children;
    ASSERT_EQ(c.size(), 4u);
    int empty = 0;
    for (const KMeansNodeSt* child : c) {
        EXPECT_TRUE(child->children.empty());
        if (child->size == 0) {
            ++empty;
            EXPECT_TRUE(child->indices.empty());
        } else {
            EXPECT_EQ(child->size, 5);
        }
    }
    EXPECT_EQ(empty, 1);
}

TEST_F(KMeansTreeTest, TooFewDistinctVectorsMakeRandomAndGonzalesStop) {
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({static_cast<float>(i % 3), 0});
    auto data = matrix(rows);
    for (const char* init : {"random", "gonzales"}) {
        KMeansTree<float> tree(data, treeParams(4, 5, init));
        tree.buildIndex();
        EXPECT_TRUE(tree.rootNode()->children.empty()) << init;
        EXPECT_EQ(tree.rootNode()->indices.size(), 40u);
    }
    KMeansTree<float> tree(data, treeParams(4, 5, "kmeanspp"));
    tree.buildIndex();
    EXPECT_EQ(tree.rootNode()->children.size(), 4u);
    expectWellFormed(tree.rootNode(), 40, 4);

    // Four clusters over three vectors never settle: without a limit the repair would hand one
    // point back and forth forever, so the node stays whole.
    KMeansTree<float> unlimited(data, treeParams(4, -1, "kmeanspp"));
    unlimited.buildIndex();
    EXPECT_TRUE(unlimited.rootNode()->children.empty());
    EXPECT_EQ(unlimited.rootNode()->indices.size(), 40u);
}

TEST_F(KMeansTreeTest, RandomChooserRejectsNearDuplicates) {
    // 1e-9 apart is a squared distance of 1e-18, below the 1e-16 threshold; 1e-7 apart is not.
    for (auto [gap, expected] : {std::pair{1e-9f, 1u}, std::pair{1e-7f, 2u}}) {
        auto data = matrix({{0.5f}, {0.5f + gap}});
        const auto chosen = KMeansTree<float>::chooseCentersRandom(
            2, std::span<const std::span<float>>(data.vecs.data(), 2), std::vector<int>{0, 1});
        EXPECT_EQ(chosen.size(), expected) << gap;
    }
}

TEST_F(KMeansTreeTest, GonzalesTakesTheFarthestPointAndTheEarlierOnTies) {
    // Predict the first pick, then lay the rows out so that it is the point 0.
    seed_random(99);
    const int first = static_cast<int>(next_random(4u));
    std::vector<std::vector<float>> rows = {{3}, {-10}, {10}, {0}};
    std::swap(rows[first], rows[3]);
    auto data = matrix(rows);
    seed_random(99);
    const auto chosen = KMeansTree<float>::chooseCentersGonzales(
        3, std::span<const std::span<float>>(data.vecs.data(), 4), std::vector<int>{0, 1, 2, 3});
    ASSERT_EQ(chosen.size(), 3u);
    EXPECT_EQ(chosen[0][0], 0.0f);
    // -10 and 10 tie at 100: the earlier position wins; then 10 (distance 100 to 0) beats 3.
    const float second = first == 1 ? 10.0f : -10.0f;
    EXPECT_EQ(chosen[1][0], second);
    EXPECT_EQ(chosen[2][0], -second);
}

// A few hundred copies of one row among distinct rows: the build must end, for every chooser and
// limit, with every row in exactly one leaf.
TEST_F(KMeansTreeTest, IdenticalRowsNeverStopTheBuild) {
    const int distinct = 600, copies = 300;
    auto sift = siftRows<float>(distinct);
    Dataset<float> data(distinct + copies, 128);
    for (int i = 0, d = 0; i < distinct + copies; ++i) {
        const int source = i % 3 == 2 && i / 3 < copies ? 7 : d++ % distinct;
        std::copy(sift.vecs[source].begin(), sift.vecs[source].end(), data.vecs[i].begin());
    }
    for (const char* init : {"random", "gonzales", "kmeanspp"}) {
        for (int iterations : {0, 1, 7, -1}) {
            SCOPED_TRACE(std::string(init) + " " + std::to_string(iterations));
            KMeansTree<float> tree(data, treeParams(8, iterations, init));
            tree.buildIndex();
            expectWellFormed(tree.rootNode(), distinct + copies, 8);
            if (iterations > 0) continue;
            // Without refinement, or refined to convergence, identical rows share their cluster,
            // so the copies end together in one leaf.
            int most = 0;
            walk(tree.rootNode(), [&](const KMeansNodeSt* n) {
                int mine = 0;
                for (int r : n->indices)
                    mine +=
                        std::equal(data.vecs[r].begin(), data.vecs[r].end(), sift.vecs[7].begin());
                most = std::max(most, mine);
            });
            EXPECT_EQ(most, copies + 1);
        }
    }
}

// The pool, the centres, and what the finished tree lays out for its searches: a 16-byte entry
// per node and, unless "copy-rows" is 0, the row copy (SIFT's whole values as 128 bytes a row,
// with the two maps of its leaf order).
TEST_F(KMeansTreeTest, UsedMemoryIsThePoolTheCentresAndTheSearchLayout) {
    auto data = siftRows<float>(3000);
    seed_random(0);
    KMeansTree<float> tree(data, treeParams(16, 3, "random"));
    tree.buildIndex();
    Params uncopied = treeParams(16, 3, "random");
    uncopied["copy-rows"] = 0;
    seed_random(0);
    KMeansTree<float> alone(data, uncopied);
    alone.buildIndex();
    // Replay the build's pool requests in its order: the node, then for an inner node its
    // children array followed by each child and that child's subtree.
    PooledAllocator pool(PooledAllocator::BLOCKSIZE);
    int nodes = 0;
    std::function<void(const KMeansNodeSt*)> replay = [&](const KMeansNodeSt* n) {
        if (n->children.empty()) return;
        pool.allocate<KMeansNodeSt*>(static_cast<int>(n->children.size()));
        for (const KMeansNodeSt* c : n->children) {
            pool.allocate<KMeansNodeSt>();
            ++nodes;
            replay(c);
        }
    };
    pool.allocate<KMeansNodeSt>();
    ++nodes;
    replay(tree.rootNode());
    EXPECT_GT(pool.wastedBytes, 0);
    ASSERT_NE(tree.rowCopy(), nullptr);
    EXPECT_TRUE(tree.rowCopy()->bytes());
    EXPECT_EQ(tree.rowCopy()->byteCount(), 3000u * 128u + 2u * 3000u * 4u);
    EXPECT_EQ(tree.searchBytes(), static_cast<long long>(tree.rowCopy()->byteCount()) + nodes * 16);
    EXPECT_EQ(tree.usedMemory(),
              pool.usedBytes + pool.wastedBytes + nodes * 4 * 128 + tree.searchBytes());
    EXPECT_EQ(alone.rowCopy(), nullptr);
    EXPECT_EQ(alone.usedMemory(), pool.usedBytes + pool.wastedBytes + nodes * 4 * 128 + nodes * 16);
}

void expectSameTree(const KMeansNodeSt* a, const KMeansNodeSt* b, int cols) {
    ASSERT_EQ(a->size, b->size);
    ASSERT_EQ(a->children.size(), b->children.size());
    EXPECT_EQ(std::memcmp(a->center, b->center, sizeof(float) * cols), 0);
    EXPECT_EQ(std::memcmp(&a->radius, &b->radius, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&a->variance, &b->variance, sizeof(float)), 0);
    EXPECT_TRUE(
        std::equal(a->indices.begin(), a->indices.end(), b->indices.begin(), b->indices.end()));
    for (size_t i = 0; i < a->children.size(); ++i)
        expectSameTree(a->children[i], b->children[i], cols);
}

TEST_F(KMeansTreeTest, SameSeedSameTreeForBothElementTypes) {
    auto floats = siftRows<float>(4000);
    auto bytes = siftRows<uint8_t>(4000);
    for (const char* init : {"random", "gonzales", "kmeanspp"}) {
        SCOPED_TRACE(init);
        seed_random(7);
        KMeansTree<float> a(floats, treeParams(16, 7, init));
        a.buildIndex();
        seed_random(7);
        KMeansTree<float> b(floats, treeParams(16, 7, init));
        b.buildIndex();
        seed_random(7);
        KMeansTree<uint8_t> c(bytes, treeParams(16, 7, init));
        c.buildIndex();
        expectSameTree(a.rootNode(), b.rootNode(), 128);
        // Integer-valued rows give the same distances whichever element type holds them.
        expectSameTree(a.rootNode(), c.rootNode(), 128);
        EXPECT_EQ(a.usedMemory(), c.usedMemory());
    }
}

}  // namespace
}  // namespace vorin
