// Indexes addressed by the caller's ids: every kind answers the ids of the rows it finds, through
// build, add, save and load; bad ids are refused with the index unchanged; files with bad ids are
// refused naming the path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "algo/index_test_helpers.h"
#include "nn/index_file_support.h"
#include "support/temp_folder.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/IdIndex.h"
#include "vorin/nn/IndexFile.h"

namespace vorin {
namespace {

using index_file_test::buildIndex;
using index_file_test::settings;
using ::testing::HasSubstr;

template <class F>
std::string errorOf(F&& body) {
    try {
        body();
    } catch (const MessageError& e) {
        return e.what();
    }
    return "";
}

struct KindCase {
    const char* kind;
    Params params;
};

std::vector<KindCase> kinds() {
    Params graph;
    graph["graph-degree"] = 8;
    graph["build-width"] = 16;
    graph["build-threads"] = 1;
    return {{"linear", Params()},
            {"kdtree", settings(2, 1, "random", 3)},
            {"kmeans", settings(4, 3, "random", 1)},
            {"composite", settings(4, 2, "random", 2)},
            {"graph", graph}};
}

constexpr int ROWS = 120, COLS = 6, K = 7;

// Ids far from the row numbers and out of order, so a row number passed off as an id shows.
std::vector<int64_t> idsFor(int rows, int64_t base) {
    std::vector<int64_t> ids(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) ids[i] = base + int64_t(rows - i) * 1'000'003;
    return ids;
}

struct Answer {
    std::vector<int64_t> ids;
    std::vector<float> dists;
    bool operator==(const Answer&) const = default;
};

template <class T>
std::vector<float> queries(int count, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> q(static_cast<size_t>(count) * COLS);
    const float scale = std::is_same_v<T, uint8_t> ? 256.0f : 1.0f;
    for (auto& v : q) v = std::uniform_real_distribution<float>(0, scale)(gen);
    return q;
}

Answer searchAll(const NNIndex& index, const std::vector<float>& q, int checks) {
    const int count = static_cast<int>(q.size() / COLS);
    Answer a{std::vector<int64_t>(size_t(count) * K), std::vector<float>(size_t(count) * K)};
    searchIds(index, q.data(), count, K, checks, a.ids.data(), a.dists.data(), 1);
    return a;
}

// The row-number search of the same index, its rows passed through the id table.
Answer throughRows(const NNIndex& index, const std::vector<float>& q, int checks) {
    const int count = static_cast<int>(q.size() / COLS);
    std::vector<int> rows(size_t(count) * K);
    Answer a{std::vector<int64_t>(rows.size()), std::vector<float>(rows.size())};
    searchBatch(index, q.data(), count, K, checks, rows.data(), a.dists.data(), 1);
    for (size_t i = 0; i < rows.size(); ++i) a.ids[i] = rows[i] < 0 ? -1 : idOfRow(index, rows[i]);
    return a;
}

template <class T>
class IdIndexTest : public ::testing::Test {
  protected:
    static float scale() { return std::is_same_v<T, uint8_t> ? 256.0f : 1.0f; }
    testing::TempFolder folder;
};

using ElementTypes = ::testing::Types<float, uint8_t>;
TYPED_TEST_SUITE(IdIndexTest, ElementTypes);

TYPED_TEST(IdIndexTest, EveryKindAnswersItsIdsThroughBuildAddSaveAndLoad) {
    using T = TypeParam;
    auto data = test_support::randomDataset<T>(ROWS, COLS, 3, this->scale());
    const std::vector<int64_t> ids = idsFor(ROWS, 5'000'000'000);
    const auto q = queries<T>(25, 11);
    for (const KindCase& c : kinds()) {
        SCOPED_TRACE(c.kind);
        auto plain = buildIndex<T>(c.kind, c.params, data);
        auto index = buildIndex<T>(c.kind, c.params, data);
        setIds(*index, ids);
        // The graph takes added points, with ids of their own and with default ones.
        const bool grows = std::string(c.kind) == "graph";
        std::vector<int64_t> all = ids;
        if (grows) {
            auto more = test_support::randomDataset<T>(30, COLS, 9, this->scale());
            std::vector<float> points;
            for (auto row : more.vecs) points.insert(points.end(), row.begin(), row.end());
            const std::vector<int64_t> added = idsFor(20, 7);
            addPoints(*index, points.data(), 20, added);
            addPoints(*plain, points.data(), 20);
            addPoints(*index, points.data() + 20 * COLS, 10);
            addPoints(*plain, points.data() + 20 * COLS, 10);
            all.insert(all.end(), added.begin(), added.end());
            const int64_t next = *std::max_element(all.begin(), all.end()) + 1;
            for (int i = 0; i < 10; ++i) all.push_back(next + i);
            // An index without ids of its own numbers added rows on, as it always did.
            EXPECT_EQ(idOfRow(*plain, ROWS + 29), ROWS + 29);
        }
        EXPECT_EQ(idsOfRows(*index), all);
        for (size_t r = 0; r < all.size(); ++r) ASSERT_EQ(rowOfId(*index, all[r]), int64_t(r));

        for (int checks : {-1, 4, 32}) {
            SCOPED_TRACE(checks);
            const Answer mine = searchAll(*index, q, checks);
            // The same rows as the index without ids, named by their ids.
            Answer rows = searchAll(*plain, q, checks);
            for (auto& id : rows.ids)
                if (id >= 0) id = all[size_t(id)];
            EXPECT_EQ(mine, rows);
            EXPECT_EQ(mine, throughRows(*index, q, checks));
        }

        // Saved with and without rows, to a file and a stream: the ids come back.
        const std::string path = this->folder.file(std::string(c.kind) + ".vidx");
        saveIndex(*index, path, true);
        EXPECT_TRUE(readIndexInfo(path).holdsIds);
        EXPECT_EQ(readIndexInfo(path).formatVersion, INDEX_FORMAT_VERSION);
        LoadedIndex<T> fromFile = loadIndex<T>(path, nullptr);
        std::stringstream s;
        saveIndex(*index, s, false);
        LoadedIndex<T> fromStream = loadIndex<T>(s, &data);
        for (NNIndex* loaded : {fromFile.index.get(), fromStream.index.get()}) {
            EXPECT_EQ(idsOfRows(*loaded), all);
            for (int checks : {-1, 4, 32})
                EXPECT_EQ(searchAll(*loaded, q, checks), searchAll(*index, q, checks));
        }
        // An index that never got ids saves none, so its file is the one it always wrote.
        std::stringstream p;
        saveIndex(*plain, p, false);
        p.seekg(0);
        EXPECT_FALSE(readIndexInfo(p).holdsIds);
    }
}

TYPED_TEST(IdIndexTest, BadIdsAreRefusedAndTheIndexIsUnchanged) {
    using T = TypeParam;
    auto data = test_support::randomDataset<T>(ROWS, COLS, 4, this->scale());
    const std::vector<int64_t> ids = idsFor(ROWS, 100);
    const auto q = queries<T>(10, 12);
    for (const KindCase& c : kinds()) {
        SCOPED_TRACE(c.kind);
        auto index = buildIndex<T>(c.kind, c.params, data);
        setIds(*index, ids);
        const Answer before = searchAll(*index, q, -1);
        std::vector<int64_t> twice = idsFor(ROWS, 100);
        twice[7] = twice[90];
        std::vector<int64_t> negative = idsFor(ROWS, 100);
        negative[3] = -4;
        struct Case {
            const char* label;
            std::function<void()> call;
            std::string message;
        };
        auto more = test_support::randomDataset<T>(3, COLS, 5, this->scale());
        std::vector<float> points;
        for (auto row : more.vecs) points.insert(points.end(), row.begin(), row.end());
        const std::vector<Case> cases = {
            {"too few ids", [&] { setIds(*index, std::span(ids).first(ROWS - 1)); },
             "The ids hold 119 entries for 120 rows"},
            {"an id twice", [&] { setIds(*index, twice); },
             "The id " + std::to_string(twice[7]) + " is given twice, at position 7 and position 90"},
            {"a negative id", [&] { setIds(*index, negative); },
             "Ids must be non-negative; got -4 at position 3"},
            {"an add with too many ids",
             [&] { addPoints(*index, points.data(), 3, idsFor(4, 1)); },
             "The ids hold 4 entries for 3 points"},
            {"an add of an id held", [&] {
                 addPoints(*index, points.data(), 3, std::vector<int64_t>{1, ids[5], 2});
             },
             "The id " + std::to_string(ids[5]) + " (at position 1) is already in the index, at row 5"},
            {"an add repeating an id",
             [&] { addPoints(*index, points.data(), 3, std::vector<int64_t>{1, 2, 1}); },
             "The id 1 is given twice, at position 0 and position 2"},
        };
        for (const Case& bad : cases) {
            SCOPED_TRACE(bad.label);
            EXPECT_EQ(errorOf(bad.call), bad.message);
            EXPECT_EQ(index->size(), ROWS);
            EXPECT_EQ(idsOfRows(*index), ids);
            EXPECT_EQ(searchAll(*index, q, -1), before);
        }
    }
}

// Takes the IDS payload of a saved file apart and puts it back with other ids, checksums and
// lengths made right, so that only the ids themselves are wrong.
std::string withIds(const std::string& file, const std::vector<int64_t>& table, uint64_t count,
                    int64_t largest = 17) {
    const size_t at = file.rfind(std::string("IDS\0\0\0\0\0", 8));
    EXPECT_NE(at, std::string::npos);
    ByteWriter w;
    w.put<uint64_t>(count);
    w.put<int64_t>(largest);
    w.putArray(std::span<const int64_t>(table));
    std::string out = file.substr(0, at + 8);
    ByteWriter h;
    h.put<uint64_t>(w.size());
    h.put<uint64_t>(checksum64(w.bytes().data(), w.size()));
    out.append(reinterpret_cast<const char*>(h.bytes().data()), h.size());
    // The payload starts on the next multiple of 64 bytes, as the writer padded it.
    out.append((64 - out.size() % 64) % 64, '\0');
    out.append(reinterpret_cast<const char*>(w.bytes().data()), w.size());
    return out;
}

TEST(IdIndexFiles, FilesWithBadIdsAreRefusedNamingThePath) {
    auto data = test_support::randomDataset<float>(8, 3, 5);
    auto index = buildIndex<float>("linear", Params(), data);
    setIds(*index, std::vector<int64_t>{10, 11, 12, 13, 14, 15, 16, 17});
    std::stringstream s;
    saveIndex(*index, s, true);
    const std::string good = s.str();
    struct Case {
        const char* label;
        std::vector<int64_t> table;
        uint64_t count;
        std::string message;
    };
    const Case cases[] = {
        {"an id twice", {10, 11, 12, 13, 14, 15, 16, 11}, 8, "The id 11 is held by rows 1 and 7"},
        {"an id below -1", {10, 11, 12, -2, 14, 15, 16, 17}, 8,
         "Row 3 has the id -2; ids are non-negative"},
        {"too few ids", {10, 11, 12, 13, 14, 15, 16}, 7, "holds 7 ids for an index of 8 rows"},
        {"a count beyond the ids", {10, 11, 12, 13, 14, 15, 16, 17}, 9,
         "holds 9 ids for an index of 8 rows"},
        {"a count the payload lacks", {10, 11, 12, 13, 14, 15, 16}, 8, "the ids"},
        {"a largest id below one held", {10, 11, 12, 13, 14, 15, 16, 18}, 8,
         "The largest id ever held is given as 17, below the id 18 a row holds"},
    };
    EXPECT_EQ(errorOf([&] {
                  std::istringstream in(withIds(good, {10, 11, 12, 13, 14, 15, 16, 17}, 8));
                  loadIndex<float>(in, nullptr, "crafted.vidx");
              }),
              "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::istringstream in(withIds(good, c.table, c.count));
        const std::string message =
            errorOf([&] { loadIndex<float>(in, nullptr, "crafted.vidx"); });
        EXPECT_THAT(message, HasSubstr("crafted.vidx: the section IDS"));
        EXPECT_THAT(message, HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace vorin
