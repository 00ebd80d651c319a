// The graph as a changing catalogue: started empty and filled by adds, rows removed (kept for
// routing, never returned), compaction dropping them and renumbering the rest, and filtered
// searches at every share of allowed points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/index_test_helpers.h"
#include "support/error_text.h"
#include "support/sift.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/RowFilter.h"
#include "vorin/nn/IndexFile.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

using test_support::Neighbors;
using test_support::searchInto;

constexpr int kK = 10;

Params graphParams() {
    Params p;
    p["graph-degree"] = 12;
    p["build-width"] = 48;
    return p;
}

// A graph at graphParams() over rows, built from the seed.
std::unique_ptr<GraphIndex<float>> builtGraph(Dataset<float>& rows, uint32_t seed) {
    seed_random(seed);
    auto g = std::make_unique<GraphIndex<float>>(rows, graphParams());
    g->buildIndex();
    return g;
}

Neighbors searchAll(const NNIndex& index, const std::vector<float>& q, int checks,
                    const RowFilter* filter = nullptr) {
    ResultSet r(kK);
    r.setFilter(filter);
    return searchInto(index, r, q, checks);
}

// The k nearest of the rows keep allows, by distance then row.
template <class Keep>
Neighbors truthOver(const Dataset<float>& data, const std::vector<float>& q, Keep keep) {
    std::vector<std::pair<float, int>> all;
    for (int i = 0; i < data.rows(); ++i)
        if (keep(i))
            all.push_back(
                {static_cast<float>(squaredDist(q.data(), data.vecs[i].data(), q.size())), i});
    std::sort(all.begin(), all.end());
    all.resize(std::min<size_t>(all.size(), kK));
    Neighbors n;
    for (const auto& [d, i] : all) {
        n.rows.push_back(i);
        n.dists.push_back(d);
    }
    return n;
}

std::vector<std::vector<float>> siftQueries(int first, int count) {
    const auto& v = testing::siftValues();
    std::vector<std::vector<float>> out;
    for (int i = first; i < first + count; ++i)
        out.emplace_back(v.begin() + long(i) * testing::kSiftCols,
                         v.begin() + long(i + 1) * testing::kSiftCols);
    return out;
}

// Share of the true k nearest live rows found; rows as far as the k-th count too.
template <class Keep>
double recall(const NNIndex& index, const Dataset<float>& data,
              const std::vector<std::vector<float>>& queries, int checks, Keep keep,
              const RowFilter* filter = nullptr) {
    size_t hits = 0, total = 0;
    for (const auto& q : queries) {
        const Neighbors truth = truthOver(data, q, keep);
        const Neighbors found = searchAll(index, q, checks, filter);
        for (const float d : found.dists) hits += d <= truth.dists.back();
        total += truth.rows.size();
    }
    return double(hits) / double(total);
}

std::vector<int> randomRows(int rows, double share, uint32_t seed) {
    std::mt19937 gen(seed);
    std::bernoulli_distribution pick(share);
    std::vector<int> out;
    for (int i = 0; i < rows; ++i)
        if (pick(gen)) out.push_back(i);
    return out;
}

void expectValidLinks(const GraphIndex<float>& g) {
    for (int p = 0; p < g.size(); ++p)
        for (int layer = 0; layer <= g.topLayer(); ++layer)
            for (const uint32_t to : g.links(p, layer)) {
                ASSERT_LT(to, uint32_t(g.size())) << "point " << p << " layer " << layer;
                ASSERT_NE(to, uint32_t(p));
            }
}

}  // namespace

TEST(GraphEmptyStart, FilledByAddsItAnswersAsABuildDoes) {
    Dataset<float> rows = testing::siftDataset<float>(0, 2000);
    const auto queries = siftQueries(9000, 50);
    seed_random(3);
    GraphIndex<float> grown(testing::kSiftCols, graphParams());
    EXPECT_EQ(grown.size(), 0);
    EXPECT_EQ(VORIN_ERROR_TEXT(grown.addPoints(rows.vecs[0].data(), 1)),
              "A graph index takes added points only after its build");
    grown.buildIndex();
    EXPECT_EQ(grown.size(), 0);
    EXPECT_EQ(grown.topLayer(), -1);
    EXPECT_TRUE(searchAll(grown, queries[0], 32).rows.empty());
    // One row at a time, then batches, as a catalogue grows.
    for (int i = 0; i < 500; ++i) {
        const std::vector<int> at = grown.addPointsAt(rows.vecs[i].data(), 1);
        ASSERT_EQ(at, std::vector<int>{i});
    }
    for (int first = 500; first < 2000; first += 500) grown.addPoints(rows.vecs[first].data(), 500);
    ASSERT_EQ(grown.size(), 2000);
    for (const auto& q : queries)
        EXPECT_EQ(searchAll(grown, q, -1), truthOver(rows, q, [](int) { return true; }));
    EXPECT_GE(recall(grown, rows, queries, 40, [](int) { return true; }), 0.95);

    EXPECT_EQ(VORIN_ERROR_TEXT(GraphIndex<float>(0, graphParams())),
              "An empty graph index needs a dimension of at least 1, not 0");
    Params bad = graphParams();
    bad["graph-degree"] = 1;
    EXPECT_EQ(VORIN_ERROR_TEXT(GraphIndex<uint8_t>(8, bad)),
              "graph-degree must be between 2 and 4096, not 1");
}

// Removed points stay as routes: the search walks through them and still finds k live rows
// near the query, about as well as before.
TEST(GraphRemoval, RecallOfTheLiveRowsHoldsAfterRemovingAndCompacting) {
    Dataset<float> rows = testing::siftDataset<float>(0, 5000);
    const auto queries = siftQueries(9000, 100);
    auto built = builtGraph(rows, 5);
    GraphIndex<float>& g = *built;
    const auto all = [](int) { return true; };
    const double before = recall(g, rows, queries, 40, all);
    for (const double share : {0.1, 0.5}) {
        auto fresh = builtGraph(rows, 5);
        GraphIndex<float>& h = *fresh;
        const std::vector<int> gone = randomRows(5000, share, 17);
        h.removeRows(gone);
        const auto live = [&](int r) { return !std::binary_search(gone.begin(), gone.end(), r); };
        const double removed = recall(h, rows, queries, 40, live);
        EXPECT_GE(removed, before - 0.02) << "share " << share;
        for (const auto& q : queries) {
            const Neighbors found = searchAll(h, q, 40);
            ASSERT_EQ(found.rows.size(), size_t(kK));
            for (const int r : found.rows) ASSERT_TRUE(live(r)) << r;
        }

        const int memoryBefore = h.usedMemory();
        const std::vector<int> renumbered = h.compact();
        ASSERT_EQ(renumbered.size(), 5000u);
        EXPECT_EQ(h.size(), 5000 - int(gone.size()));
        EXPECT_EQ(h.removedCount(), 0);
        EXPECT_LT(h.usedMemory(), memoryBefore);
        int next = 0;
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(renumbered[i], live(i) ? next++ : -1) << i;
        expectValidLinks(h);

        // The compacted graph's rows are the live rows in their order.
        Dataset<float> kept(h.size(), testing::kSiftCols);
        for (int i = 0; i < 5000; ++i)
            if (renumbered[i] >= 0)
                std::copy(rows.vecs[i].begin(), rows.vecs[i].end(),
                          kept.vecs[renumbered[i]].begin());
        for (size_t q = 0; q < 20; ++q)
            EXPECT_EQ(searchAll(h, queries[q], -1), truthOver(kept, queries[q], all));
        EXPECT_GE(recall(h, kept, queries, 40, all), before - 0.02) << "share " << share;
    }
}

TEST(GraphRemoval, CompactionKeepsTheGraphUsableForAddsRemovalsAndFiles) {
    registerIndexes();
    Dataset<float> rows = testing::siftDataset<float>(0, 1500);
    const auto queries = siftQueries(9000, 20);
    auto built = builtGraph(rows, 8);
    GraphIndex<float>& g = *built;
    // Nothing removed: the identity, nothing changes.
    const Neighbors first = searchAll(g, queries[0], 30);
    std::vector<int> identity = g.compact();
    ASSERT_EQ(identity.size(), 1500u);
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(identity[i], i);
    EXPECT_EQ(searchAll(g, queries[0], 30), first);

    // Remove rows from the front (the dataset's rows stop being the graph's prefix), the entry
    // point among them, compact, then add, remove and compact again.
    std::vector<int> gone = randomRows(1500, 0.3, 4);
    gone.push_back(0);
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    g.removeRows(gone);
    g.compact();
    const int afterFirst = g.size();
    EXPECT_EQ(afterFirst, 1500 - int(gone.size()));
    Dataset<float> more = testing::siftDataset<float>(2000, 300);
    const std::vector<int> at = g.addPointsAt(more.vecs[0].data(), 300);
    ASSERT_EQ(at.size(), 300u);
    EXPECT_EQ(at.front(), afterFirst);
    EXPECT_EQ(g.size(), afterFirst + 300);
    g.removeRows(std::vector<int>{1, 2, afterFirst + 5});
    const std::vector<int> second = g.compact();
    EXPECT_EQ(second[afterFirst + 5], -1);
    EXPECT_EQ(second[afterFirst + 6], afterFirst + 3);
    expectValidLinks(g);

    // What the compacted graph holds as rows: a file with them answers as the graph does.
    const auto* own = std::get<const Dataset<float>*>(g.indexedData());
    ASSERT_EQ(own->rows(), afterFirst - 2);
    std::stringstream file;
    saveIndex(g, file, true);
    LoadedIndex<float> loaded = loadIndex<float>(file);
    ASSERT_EQ(loaded.index->size(), g.size());
    for (const auto& q : queries)
        for (const int checks : {16, 64, -1})
            EXPECT_EQ(searchAll(*loaded.index, q, checks), searchAll(g, q, checks));

    // Everything removed: an empty graph, which adds fill again.
    std::vector<int> everything(size_t(g.size()));
    for (size_t i = 0; i < everything.size(); ++i) everything[i] = int(i);
    g.removeRows(everything);
    EXPECT_TRUE(searchAll(g, queries[0], 30).rows.empty());
    g.compact();
    EXPECT_EQ(g.size(), 0);
    EXPECT_EQ(g.topLayer(), -1);
    g.addPoints(more.vecs[0].data(), 50);
    EXPECT_EQ(searchAll(g, queries[0], -1).rows.size(), size_t(kK));
}

// At every share of allowed points, the graph's filtered search finds the nearest allowed rows
// about as well as an unfiltered search finds the nearest rows, and never returns another.
TEST(GraphFilter, RecallHoldsAtEveryShareOfAllowedPoints) {
    Dataset<float> rows = testing::siftDataset<float>(0, 5000);
    const auto queries = siftQueries(9000, 60);
    auto built = builtGraph(rows, 6);
    GraphIndex<float>& g = *built;
    for (const double share : {0.5, 0.1, 0.03, 0.01}) {
        const std::vector<int> allowed = randomRows(5000, share, 40);
        const RowBitset filter = RowBitset::fromRows(5000, allowed);
        const auto keep = [&](int r) { return filter.allows(r); };
        EXPECT_GE(recall(g, rows, queries, 40, keep, &filter), 0.93) << "share " << share;
        for (const auto& q : queries) {
            const Neighbors found = searchAll(g, q, 40, &filter);
            ASSERT_EQ(found.rows.size(), size_t(std::min<size_t>(kK, allowed.size())));
            for (const int r : found.rows) ASSERT_TRUE(keep(r)) << r;
        }
    }
}

}  // namespace vorin

namespace vorin {

// Within a budget the graph's radius search walks the whole part of the ball it reaches, not
// only its beam: nearly every row within the radius comes back, and a cap below the ball's size
// is reported.
TEST(GraphRadius, FindsTheBallBeyondItsBeamAndReportsTheCap) {
    Dataset<float> rows = testing::siftDataset<float>(0, 5000);
    const auto queries = siftQueries(9000, 40);
    auto built = builtGraph(rows, 12);
    GraphIndex<float>& g = *built;
    size_t inBall = 0, found = 0;
    for (const auto& q : queries) {
        // About the 60 nearest rows lie within r: more than the beam of 16 holds.
        std::vector<float> d;
        for (const auto row : rows.vecs)
            d.push_back(static_cast<float>(squaredDist(q.data(), row.data(), q.size())));
        std::nth_element(d.begin(), d.begin() + 59, d.end());
        const float r = d[59];
        const size_t ball =
            size_t(std::count_if(d.begin(), d.end(), [&](float x) { return x <= r; }));
        ResultSet set = ResultSet::withinRadius(r, 1000);
        const Neighbors n = searchInto(g, set, q, 16);
        for (const float x : n.dists) ASSERT_LE(x, r);
        EXPECT_FALSE(set.truncated());
        inBall += ball;
        found += n.rows.size();
        ResultSet capped = ResultSet::withinRadius(r, 20);
        EXPECT_EQ(searchInto(g, capped, q, 16).rows.size(), 20u);
        EXPECT_TRUE(capped.truncated());
    }
    EXPECT_GE(double(found) / double(inBall), 0.95);
}

// The same walk under ip and cosine, over floats and bytes, where the walk ranks by keys of its
// own (bytes under ip: a large offset less the inner product; under cosine: fixed point): the
// radius is taken into those keys, so the ball is walked and not only the beam. Under ip the
// radius of the 40th nearest row is far below 0.
template <class T>
void expectBallWalkedUnderMetrics() {
    Dataset<T> rows = testing::siftDataset<T>(0, 2000);
    const auto queries = siftQueries(9000, 20);
    for (const char* metricName : {"ip", "cosine"}) {
        SCOPED_TRACE(metricName);
        const Metric m = *metricByName(metricName);
        Params p = graphParams();
        p["metric"] = std::string(metricName);
        seed_random(14);
        GraphIndex<T> g(rows, p);
        g.buildIndex();
        size_t inBall = 0, found = 0;
        for (const auto& q : queries) {
            const MetricQuery<T> exact(m, q.data(), q.size());
            std::vector<float> d;
            for (const auto row : rows.vecs) d.push_back(exact.distance(row.data()));
            std::vector<float> sorted = d;
            std::nth_element(sorted.begin(), sorted.begin() + 39, sorted.end());
            const float r = sorted[39];
            if (m == Metric::InnerProduct) {
                ASSERT_LT(r, 0.0f);
            }
            inBall += size_t(std::count_if(d.begin(), d.end(), [&](float x) { return x <= r; }));
            ResultSet set = ResultSet::withinRadius(r, 1000, m);
            const Neighbors n = searchInto(g, set, q, 8);
            for (size_t j = 0; j < n.rows.size(); ++j) {
                ASSERT_LE(n.dists[j], r);
                EXPECT_EQ(n.dists[j], d[size_t(n.rows[j])]);
            }
            found += n.rows.size();
        }
        EXPECT_GE(double(found) / double(inBall), 0.95);
    }
}

TEST(GraphRadius, UnderIpAndCosineTheWalkFindsTheBallBeyondItsBeam) {
    expectBallWalkedUnderMetrics<float>();
    expectBallWalkedUnderMetrics<uint8_t>();
}

}  // namespace vorin
