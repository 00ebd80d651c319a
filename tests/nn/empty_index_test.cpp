// Indexes that start with no rows: which kinds can (the kinds table's empty start), what an empty
// index answers, and its files — of a graph started empty, filled or not, and of one compacted
// past every row it was built over — which save, load and answer as the index did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nn/index_file_support.h"
#include "support/error_text.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/IdIndex.h"
#include "vorin/algo/KindTable.h"
#include "vorin/nn/IndexFile.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

constexpr int COLS = 6;

Params graphSettings(const char* quantizer = "none", const char* metric = "l2") {
    Params p;
    p["algorithm"] = std::string("graph");
    p["graph-degree"] = 6;
    p["build-width"] = 12;
    p["build-threads"] = 1;
    if (std::string(quantizer) != "none") p["quantizer"] = std::string(quantizer);
    if (std::string(metric) != "l2") p["metric"] = std::string(metric);
    return p;
}

// Rows as floats; for bytes, whole numbers 0..255.
template <class T>
std::vector<float> pointsFor(int count, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> v(size_t(count) * COLS);
    for (float& x : v)
        x = std::is_same_v<T, uint8_t> ? float(gen() % 256) : float(gen() % 20000) / 1000.0f;
    return v;
}

struct Answer {
    std::vector<int64_t> ids;
    std::vector<float> dists;
    bool operator==(const Answer&) const = default;
};

Answer searchAll(const NNIndex& index, const std::vector<float>& q, int nn, int checks) {
    const int count = int(q.size() / COLS);
    Answer a{std::vector<int64_t>(size_t(count) * nn), std::vector<float>(size_t(count) * nn)};
    searchIds(index, q.data(), count, nn, checks, a.ids.data(), a.dists.data(), 1);
    return a;
}

std::string bytesOf(const NNIndex& index, bool withData) {
    std::stringstream s;
    saveIndex(index, s, withData);
    return s.str();
}

template <class T>
LoadedIndex<T> reload(const std::string& bytes) {
    std::istringstream in(bytes);
    return loadIndex<T>(in, nullptr, "empty.vidx");
}

TEST(EmptyStart, OnlyAKindThatTakesAddedPointsStartsEmpty) {
    for (const KindRecord& kind : indexKinds()) {
        SCOPED_TRACE(kind.name);
        Params p;
        p["algorithm"] = std::string(kind.name);
        if (kind.name == "graph") {
            std::unique_ptr<NNIndex> made[] = {createEmptyIndex<float>(COLS, p),
                                               createEmptyIndex<uint8_t>(COLS, p)};
            for (const auto& index : made) {
                EXPECT_EQ(index->size(), 0);
                EXPECT_EQ(index->veclen(), COLS);
            }
            EXPECT_EQ(std::string(made[1]->kind()), "graph");
            continue;
        }
        const std::string refusal = "A " + std::string(kind.name) +
                                    " index cannot start empty: it takes no added points; only a "
                                    "graph index does";
        EXPECT_EQ(VORIN_ERROR_TEXT(createEmptyIndex<float>(COLS, p)), refusal);
        EXPECT_EQ(VORIN_ERROR_TEXT(createEmptyIndex<uint8_t>(COLS, p)), refusal);
    }
    Params octree;
    octree["algorithm"] = std::string("octree");
    const struct {
        int dimension;
        Params params;
        std::string message;
    } refused[] = {
        {0, graphSettings(), "An empty index needs a dimension of at least 1, not 0"},
        {-4, graphSettings(), "An empty index needs a dimension of at least 1, not -4"},
        {COLS, Params(), "An empty index needs a kind (the setting \"algorithm\")"},
        {COLS, octree,
         "Unknown index algorithm: octree (known: linear, kdtree, kmeans, composite, graph)"},
        {COLS, graphSettings("sq3"), "quantizer must be one of none, sq8, sq4, not sq3"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(VORIN_ERROR_TEXT(createEmptyIndex<float>(c.dimension, c.params)), c.message);
}

// An empty index answers no neighbour (-1, +inf) for any k, and nothing within any radius; once
// points are added it answers them, fewer than k leaving -1 beyond, as a built index does.
TEST(EmptyStart, AnEmptyGraphAnswersNothingUntilPointsAreAdded) {
    auto index = createEmptyIndex<float>(COLS, graphSettings());
    const std::vector<float> q = pointsFor<float>(3, 5);
    for (int checks : {-1, 0, 16}) {
        const Answer a = searchAll(*index, q, 4, checks);
        EXPECT_TRUE(std::all_of(a.ids.begin(), a.ids.end(), [](int64_t id) { return id == -1; }));
        EXPECT_TRUE(std::all_of(a.dists.begin(), a.dists.end(), [](float d) { return std::isinf(d); }));
        const IdRadiusAnswers r = radiusSearchIds(*index, q.data(), 3, 1e9f, 5, checks);
        EXPECT_EQ(r.offsets, (std::vector<size_t>{0, 0, 0, 0}));
    }
    const std::vector<float> two = pointsFor<float>(2, 6);
    addPoints(*index, two.data(), 2, std::vector<int64_t>{70, 71});
    const Answer a = searchAll(*index, two, 4, -1);
    EXPECT_EQ(a.ids, (std::vector<int64_t>{70, 71, -1, -1, 71, 70, -1, -1}));
    EXPECT_EQ(a.dists[0], 0.0f);
    EXPECT_TRUE(std::isinf(a.dists[2]) && std::isinf(a.dists[3]));
}

// A quantized graph started empty once set its code grid from its first add alone: one point
// gave a grid of no range, and every later point the same code (recall@10 0.02). The grid now
// follows the points until it was set from GRID_POINTS of them, and survives a save and load.
TEST(EmptyStart, AQuantizedGraphStartedWithOnePointSetsItsGridFromLaterAdds) {
    std::mt19937 gen(31);
    std::normal_distribution<float> normal;
    const int rows = 2000, cols = 16, k = 10;
    std::vector<float> points(size_t(rows) * cols), q(size_t(50) * cols);
    for (float& v : points) v = normal(gen);
    for (float& v : q) v = normal(gen);
    Params p = graphSettings("sq8");
    p["graph-degree"] = 12;
    p["build-width"] = 40;
    auto found = [&](const NNIndex& index, int checks = 40) {
        std::vector<int64_t> ids(size_t(50) * k);
        std::vector<float> d(size_t(50) * k);
        searchIds(index, q.data(), 50, k, checks, ids.data(), d.data(), 1);
        return ids;
    };
    auto recall = [&](const NNIndex& index) {
        const std::vector<int64_t> walked = found(index), truth = found(index, -1);
        size_t hit = 0;
        for (int i = 0; i < 50; ++i)
            for (int j = 0; j < k; ++j)
                hit += std::count(truth.begin() + i * k, truth.begin() + (i + 1) * k,
                                  walked[size_t(i * k + j)]);
        return double(hit) / double(50 * k);
    };
    for (int first : {1, 3}) {
        SCOPED_TRACE(first);
        seed_random(8);
        auto index = createEmptyIndex<float>(cols, p);
        // A few points one at a time, then the rest, some of it after a save and load.
        for (int i = 0; i < first; ++i) addPoints(*index, points.data() + size_t(i) * cols, 1);
        addPoints(*index, points.data() + size_t(first) * cols, 500 - first);
        LoadedIndex<float> loaded = reload<float>(bytesOf(*index, false));
        for (NNIndex* g : {index.get(), loaded.index.get()}) {
            seed_random(9);
            addPoints(*g, points.data() + size_t(500) * cols, rows - 500);
            EXPECT_GE(recall(*g), 0.9);
        }
        EXPECT_EQ(found(*loaded.index), found(*index));
    }
}

// The file of a graph over no rows: version 3 (other files stay version 2), a header of 0 rows and the graph's dimension, no
// DATA (there are no rows to hold, so it loads without a dataset either way), every point in the
// GRAPH section. Loaded, it answers as the saved one did, and keeps growing.
template <class T>
void expectFilesOfGraphsOverNoRows() {
    const std::vector<float> q = pointsFor<T>(8, 11);
    for (const char* quantizer : {"none", "sq8"}) {
        for (const char* metric : {"l2", "cosine"}) {
            SCOPED_TRACE(std::string(quantizer) + " " + metric);
            seed_random(3);
            auto index = createEmptyIndex<T>(COLS, graphSettings(quantizer, metric));
            // Empty, then grown by adds with and without ids, then with rows removed.
            for (int stage = 0; stage < 3; ++stage) {
                SCOPED_TRACE(stage);
                if (stage == 1) {
                    const std::vector<float> p = pointsFor<T>(40, 12);
                    addPoints(*index, p.data(), 30);
                    std::vector<int64_t> ids(10);
                    for (int i = 0; i < 10; ++i) ids[size_t(i)] = 5000 + 3 * i;
                    addPoints(*index, p.data() + 30 * COLS, 10, ids);
                }
                if (stage == 2) removeIds(*index, std::vector<int64_t>{0, 7, 5003});
                for (bool withData : {false, true}) {
                    const std::string bytes = bytesOf(*index, withData);
                    std::istringstream in(bytes);
                    const IndexFileInfo info = readIndexInfo(in, "empty.vidx");
                    EXPECT_EQ(info.formatVersion, 3u);
                    EXPECT_EQ(info.rows, 0);
                    EXPECT_EQ(info.cols, COLS);
                    EXPECT_FALSE(info.holdsData);
                    EXPECT_EQ(info.holdsIds, stage > 0);
                    LoadedIndex<T> loaded = reload<T>(bytes);
                    EXPECT_EQ(loaded.data, nullptr);
                    EXPECT_EQ(loaded.index->size(), index->size());
                    EXPECT_EQ(loaded.index->liveCount(), index->liveCount());
                    EXPECT_EQ(idsOfRows(*loaded.index), idsOfRows(*index));
                    for (int checks : {-1, 4, 32})
                        EXPECT_EQ(searchAll(*loaded.index, q, 5, checks), searchAll(*index, q, 5, checks));
                    // Saved again, the same bytes.
                    EXPECT_EQ(bytesOf(*loaded.index, withData), bytes);
                }
            }
            // A loaded empty graph takes points like the one it was saved from.
            seed_random(3);
            auto fresh = createEmptyIndex<T>(COLS, graphSettings(quantizer, metric));
            LoadedIndex<T> loaded = reload<T>(bytesOf(*fresh, false));
            const std::vector<float> p = pointsFor<T>(25, 13);
            seed_random(4);
            addPoints(*fresh, p.data(), 25);
            seed_random(4);
            addPoints(*loaded.index, p.data(), 25);
            EXPECT_EQ(searchAll(*loaded.index, q, 5, 8), searchAll(*fresh, q, 5, 8));
        }
    }
}

TEST(EmptyIndexFile, AGraphStartedEmptySavesAndLoadsAtEveryStage) {
    expectFilesOfGraphsOverNoRows<float>();
    expectFilesOfGraphsOverNoRows<uint8_t>();
}

// A graph built over rows and compacted past all of them holds its points alone: its file is of
// no rows too, whether every point went (an empty graph) or only the built ones did.
TEST(EmptyIndexFile, AGraphCompactedPastItsRowsSavesAndLoads) {
    std::mt19937 gen(21);
    Dataset<float> data(30, COLS);
    for (auto row : data.vecs)
        for (float& v : row) v = float(gen() % 1000) / 10.0f;
    const std::vector<float> q = pointsFor<float>(6, 22);
    auto index = index_file_test::buildIndex<float>("graph", graphSettings(), data);
    std::vector<int64_t> all(30);
    for (int i = 0; i < 30; ++i) all[size_t(i)] = i;
    const std::vector<float> more = pointsFor<float>(5, 23);
    addPoints(*index, more.data(), 5);
    removeIds(*index, all);
    compactIds(*index);
    ASSERT_EQ(index->size(), 5);
    for (bool withData : {false, true}) {
        const std::string bytes = bytesOf(*index, withData);
        std::istringstream in(bytes);
        EXPECT_EQ(readIndexInfo(in).rows, 0);
        LoadedIndex<float> loaded = reload<float>(bytes);
        EXPECT_EQ(idsOfRows(*loaded.index), (std::vector<int64_t>{30, 31, 32, 33, 34}));
        EXPECT_EQ(searchAll(*loaded.index, q, 3, -1), searchAll(*index, q, 3, -1));
        EXPECT_EQ(searchAll(*loaded.index, q, 3, 4), searchAll(*index, q, 3, 4));
    }
    // Then every point goes: an empty graph, which answers nothing, saved and loaded.
    removeIds(*index, std::vector<int64_t>{30, 31, 32, 33, 34});
    compactIds(*index);
    ASSERT_EQ(index->size(), 0);
    LoadedIndex<float> loaded = reload<float>(bytesOf(*index, true));
    EXPECT_EQ(loaded.index->size(), 0);
    EXPECT_EQ(searchAll(*loaded.index, q, 3, -1).ids, std::vector<int64_t>(18, -1));
    // New points take the ids after the largest ever held, in both.
    addPoints(*index, more.data(), 5);
    addPoints(*loaded.index, more.data(), 5);
    EXPECT_EQ(idsOfRows(*index), (std::vector<int64_t>{35, 36, 37, 38, 39}));
    EXPECT_EQ(idsOfRows(*loaded.index), idsOfRows(*index));
    EXPECT_EQ(searchAll(*loaded.index, q, 3, -1), searchAll(*index, q, 3, -1));
}

// A crafted GRAPH section of no points must say so exactly: entry 0 on layer -1.
TEST(EmptyIndexFile, AGraphOfNoPointsWithAnEntryIsRefused) {
    auto index = createEmptyIndex<float>(COLS, graphSettings());
    const std::string good = bytesOf(*index, false);
    ASSERT_NO_THROW(reload<float>(good));
    auto layout = index_file_test::split(good);
    ASSERT_EQ(layout.sections.size(), 2u);
    ASSERT_EQ(layout.sections[1].name, "GRAPH");
    for (const auto& [entry, top] : {std::pair<uint32_t, int32_t>{0, 0}, {1, -1}, {0, 3}}) {
        std::string& graph = layout.sections[1].payload;
        std::memcpy(graph.data() + 12, &entry, 4);
        std::memcpy(graph.data() + 16, &top, 4);
        EXPECT_EQ(VORIN_ERROR_TEXT(reload<float>(index_file_test::assemble(layout))),
                  "empty.vidx: the section GRAPH: has entry point " + std::to_string(entry) +
                      " on layer " + std::to_string(top));
    }
}

// Over no rows nothing backs the header's dimension but the added points' values, so a crafted
// dimension must not size the graph's records before the file shows those values: the fuzzer
// found a file that asked for 192 GB this way.
TEST(EmptyIndexFile, AHugeDimensionThatTheAddedPointsDoNotBackIsRefused) {
    auto index = createEmptyIndex<float>(COLS, graphSettings());
    const std::vector<float> two = pointsFor<float>(2, 9);
    addPoints(*index, two.data(), 2);
    auto layout = index_file_test::split(bytesOf(*index, false));
    ASSERT_EQ(layout.sections[0].name, "HEADER");
    std::string& header = layout.sections[0].payload;
    // The header ends with the row count, the column count, the fingerprint and the flags.
    const size_t colsAt = header.size() - 20;
    uint64_t cols = 0;
    std::memcpy(&cols, header.data() + colsAt, 8);
    ASSERT_EQ(cols, uint64_t(COLS));
    cols = uint64_t(1) << 30;
    std::memcpy(header.data() + colsAt, &cols, 8);
    const std::string message = VORIN_ERROR_TEXT(reload<float>(index_file_test::assemble(layout)));
    EXPECT_EQ(message.rfind("empty.vidx: the section GRAPH: claims 2147483648 values of added "
                            "points, the ",
                            0),
              0u)
        << message;
}

}  // namespace
}  // namespace vorin
