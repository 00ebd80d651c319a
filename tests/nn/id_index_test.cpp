// Indexes addressed by the caller's ids: every kind answers the ids of the rows it finds, through
// build, add, save and load; bad ids are refused with the index unchanged; files with bad ids are
// refused naming the path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <sstream>

#include "algo/index_test_helpers.h"
#include "nn/index_file_support.h"
#include "support/temp_folder.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/IdIndex.h"
#include "vorin/nn/IndexFile.h"
#include "vorin/util/Progress.h"

namespace vorin {
namespace {

using index_file_test::buildIndex;
using index_file_test::settings;
using ::testing::HasSubstr;

// Runs body and hands back the text of the MessageError it throws, or an empty string when it
// finishes. An empty result therefore means success, which the file tests use to show that a
// well-formed file loads. An exception of another type is not caught here and fails the calling
// test.
template <class F>
std::string errorOf(F&& body) {
    try {
        body();
    } catch (const MessageError& e) {
        return e.what();
    }
    return "";
}

// One index kind with its build settings. The kind's name travels apart from params, so a test can
// copy params and add a metric before handing both to buildIndex.
struct KindCase {
    const char* kind;
    Params params;
};

// The kinds that the tests below loop over. Keep the graph last, since the stopped-add test takes
// its settings from kinds().back().
std::vector<KindCase> kinds() {
    Params graph;
    graph["graph-degree"] = 8;
    graph["build-width"] = 16;
    // One build thread leaves no thread timing to change the graph, and the first test needs that:
    // it compares two graphs built separately from the same rows.
    graph["build-threads"] = 1;
    return {{"linear", Params()},
            {"kdtree", settings(2, 1, "random", 3)},
            {"kmeans", settings(4, 3, "random", 1)},
            {"composite", settings(4, 2, "random", 2)},
            {"graph", graph}};
}

// Some expected messages spell these numbers out, such as "119 entries for 120 rows" and "covers
// 123 rows", so a change of ROWS means changing those texts too.
constexpr int ROWS = 120, COLS = 6, K = 7;

// Ids far from the row numbers and out of order, so a row number passed off as an id shows.
std::vector<int64_t> idsFor(int rows, int64_t base) {
    std::vector<int64_t> ids(static_cast<size_t>(rows));
    // Ids fall as rows rise: with 120 rows and base 5, row 0 gets 120000365 and row 119 gets
    // 1000008. Each step is 1000003, so no id repeats within a table, and two tables whose bases
    // differ by less than that share no id either.
    for (int i = 0; i < rows; ++i) ids[i] = base + int64_t(rows - i) * 1'000'003;
    return ids;
}

// Ids and distances laid out flat, K to a query, so those of query i start at i * K. Equality
// compares the floats exactly: a search has to repeat its distances to the last bit, while two
// +inf entries for missing neighbours count as equal.
struct Answer {
    std::vector<int64_t> ids;
    std::vector<float> dists;
    bool operator==(const Answer&) const = default;
};

template <class T>
std::vector<float> queries(int count, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> q(static_cast<size_t>(count) * COLS);
    // Queries span the same range as the fixture's data, 0 to 256 for bytes and 0 to 1 for floats.
    // They stay fractional floats even when the index holds bytes.
    const float scale = std::is_same_v<T, uint8_t> ? 256.0f : 1.0f;
    for (auto& v : q) v = std::uniform_real_distribution<float>(0, scale)(gen);
    return q;
}

Answer searchAll(const NNIndex& index, const std::vector<float>& q, int checks) {
    // The number of queries comes from the length of q, which must be a whole number of rows of
    // COLS values. A checks of -1 asks for the exact search, as the comparisons with bruteForce
    // rely on.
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
    // A negative row marks a place with no neighbour. It has no entry in the id table, so it
    // becomes -1 here without a lookup, just as searchIds reports it.
    for (size_t i = 0; i < rows.size(); ++i) a.ids[i] = rows[i] < 0 ? -1 : idOfRow(index, rows[i]);
    return a;
}

// Fixture for the tests that run once per element type. scale() has to agree with the scale in
// queries(), or the queries would lie far from the rows.
template <class T>
class IdIndexTest : public ::testing::Test {
  protected:
    static float scale() { return std::is_same_v<T, uint8_t> ? 256.0f : 1.0f; }
    testing::TempFolder folder;
};

using ElementTypes = ::testing::Types<float, uint8_t>;
// Runs each TYPED_TEST below twice, with TypeParam as float and then as uint8_t.
TYPED_TEST_SUITE(IdIndexTest, ElementTypes);

// Builds two indexes alike and gives ids to one of them. The other goes on answering row numbers,
// which, mapped through the expected id table, say what the first must answer.
TYPED_TEST(IdIndexTest, EveryKindAnswersItsIdsThroughBuildAddSaveAndLoad) {
    using T = TypeParam;
    auto data = test_support::randomDataset<T>(ROWS, COLS, 3, this->scale());
    // The base lies above the 32-bit range, so an id cut down to an int on its way through build,
    // search or file would no longer match.
    const std::vector<int64_t> ids = idsFor(ROWS, 5'000'000'000);
    const auto q = queries<T>(25, 11);
    for (const KindCase& c : kinds()) {
        SCOPED_TRACE(c.kind);
        auto plain = buildIndex<T>(c.kind, c.params, data);
        auto index = buildIndex<T>(c.kind, c.params, data);
        setIds(*index, ids);
        // The graph takes added points, with ids of their own and with default ones.
        const bool grows = std::string(c.kind) == "graph";
        // The expected id table: entry r is the id of row r. The adds below must append to it in
        // the order in which the index receives the points.
        std::vector<int64_t> all = ids;
        if (grows) {
            auto more = test_support::randomDataset<T>(30, COLS, 9, this->scale());
            std::vector<float> points;
            for (auto row : more.vecs) points.insert(points.end(), row.begin(), row.end());
            const std::vector<int64_t> added = idsFor(20, 7);
            // Both indexes get the same points in the same batches, 20 and then 10, so that they
            // grow alike and their answers can be compared row by row.
            addPoints(*index, points.data(), 20, added);
            addPoints(*plain, points.data(), 20);
            addPoints(*index, points.data() + 20 * COLS, 10);
            addPoints(*plain, points.data() + 20 * COLS, 10);
            all.insert(all.end(), added.begin(), added.end());
            // Default ids go on from the largest id held anywhere, not from the last one added.
            // The largest here is the id of row 0, 5120000360, so the ten points get 5120000361
            // onwards, although the last id given by hand was 1000010.
            const int64_t next = *std::max_element(all.begin(), all.end()) + 1;
            for (int i = 0; i < 10; ++i) all.push_back(next + i);
            // An index without ids of its own numbers added rows on, as it always did.
            EXPECT_EQ(idOfRow(*plain, ROWS + 29), ROWS + 29);
        }
        EXPECT_EQ(idsOfRows(*index), all);
        // Checks the table in the other direction, id to row. The ASSERT stops at the first
        // mismatch instead of reporting one for each row after it.
        for (size_t r = 0; r < all.size(); ++r) ASSERT_EQ(rowOfId(*index, all[r]), int64_t(r));

        // One exact search and two approximate ones, the smaller of which asks for fewer checks
        // than the K results wanted.
        for (int checks : {-1, 4, 32}) {
            SCOPED_TRACE(checks);
            const Answer mine = searchAll(*index, q, checks);
            // The same rows as the index without ids, named by their ids.
            Answer rows = searchAll(*plain, q, checks);
            // Turns the plain index's row numbers into ids by way of the expected table. Entries
            // of -1 are left alone, since they are no index into it.
            for (auto& id : rows.ids)
                if (id >= 0) id = all[size_t(id)];
            // Two independent checks: this one compares with an index that has no ids, the next
            // with a row search of the same index. Ids that change which rows are found fail here,
            // even if the index agrees with itself.
            EXPECT_EQ(mine, rows);
            EXPECT_EQ(mine, throughRows(*index, q, checks));
        }

        // Saved with and without rows, to a file and a stream: the ids come back.
        const std::string path = this->folder.file(std::string(c.kind) + ".vidx");
        // Saved with its rows, the file is loaded below with no dataset. The stream is saved
        // without them, so its load is given data, which holds the 120 built rows; the graph's 30
        // added points must come out of the stream itself.
        saveIndex(*index, path, true);
        EXPECT_TRUE(readIndexInfo(path).holdsIds);
        EXPECT_EQ(readIndexInfo(path).formatVersion, INDEX_FORMAT_VERSION);
        LoadedIndex<T> fromFile = loadIndex<T>(path, nullptr);
        std::stringstream s;
        saveIndex(*index, s, false);
        LoadedIndex<T> fromStream = loadIndex<T>(s, &data);
        for (NNIndex* loaded : {fromFile.index.get(), fromStream.index.get()}) {
            EXPECT_EQ(idsOfRows(*loaded), all);
            // Equal answers at low checks say more than an exact match would: the search
            // structure, and not just the rows, has to come back the same.
            for (int checks : {-1, 4, 32})
                EXPECT_EQ(searchAll(*loaded, q, checks), searchAll(*index, q, checks));
        }
        // An index that never got ids saves none, so its file is the one it always wrote.
        std::stringstream p;
        // For the graph this also covers growth: plain took 30 points without ids, and that alone
        // must not make it store an id table.
        saveIndex(*plain, p, false);
        p.seekg(0);
        EXPECT_FALSE(readIndexInfo(p).holdsIds);
    }
}

// Each refused call must leave size, ids and answers as they were. All cases of a kind share one
// index, so a call that changed it would also spoil the cases after it.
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
        // Row 7 takes the id of row 90, which is 100 + 30 * 1000003 = 30000190. The message must
        // name both positions, the lower one first.
        twice[7] = twice[90];
        std::vector<int64_t> negative = idsFor(ROWS, 100);
        negative[3] = -4;
        // A call that must fail and the full text it must fail with. The lambdas capture by
        // reference, so they have to run while the index and the id tables of this loop turn are
        // alive.
        struct Case {
            const char* label;
            std::function<void()> call;
            std::string message;
        };
        auto more = test_support::randomDataset<T>(3, COLS, 5, this->scale());
        std::vector<float> points;
        for (auto row : more.vecs) points.insert(points.end(), row.begin(), row.end());
        // The add cases run on every kind, including those that take no added points, and expect
        // the message about the ids each time. addPoints therefore has to check the ids before it
        // asks whether the kind can grow.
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
                 // The bad id stands between two good ones. If ids were checked one by one during
                 // the insert, the point with id 1 would already be in the index when ids[5] is
                 // refused.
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
            // Compares the whole exact answer with the one taken before the bad calls, which also
            // catches rows that kept their number but changed their id or values.
            EXPECT_EQ(searchAll(*index, q, -1), before);
        }
    }
}

// The exact answer over the rows allowed: the k nearest, by (distance, row), as ids.
Answer bruteForce(const Dataset<float>& data, const std::vector<int64_t>& ids,
                  const std::function<bool(int)>& allowed, const std::vector<float>& q, int k) {
    const int count = static_cast<int>(q.size() / COLS);
    // Starts with every place empty, -1 at +inf. When fewer than k rows are allowed, the rest keep
    // these values, which is what a search reports for neighbours it does not have.
    Answer a{std::vector<int64_t>(size_t(count) * k, -1),
             std::vector<float>(size_t(count) * k, std::numeric_limits<float>::infinity())};
    for (int i = 0; i < count; ++i) {
        // Pairs of distance and row, so the plain sort settles equal distances by the lower row.
        // The distance is narrowed to float before sorting: two values that differ only beyond
        // float precision have to tie here as they do in the float results being compared.
        std::vector<std::pair<float, int>> d;
        for (int r = 0; r < data.rows(); ++r)
            if (allowed(r))
                d.push_back({float(squaredDist(q.data() + i * COLS, data.vecs[r].data(), COLS)), r});
        std::sort(d.begin(), d.end());
        for (int j = 0; j < k && j < int(d.size()); ++j) {
            // Rows turn into ids only after the sort. The ids fall as rows rise, so sorting by id
            // would reverse the order of ties.
            a.ids[size_t(i) * k + j] = ids[size_t(d[j].second)];
            a.dists[size_t(i) * k + j] = d[j].first;
        }
    }
    return a;
}

Answer filtered(const NNIndex& index, const std::vector<float>& q, int checks,
                const IdFilter& filter) {
    const int count = static_cast<int>(q.size() / COLS);
    Answer a{std::vector<int64_t>(size_t(count) * K), std::vector<float>(size_t(count) * K)};
    // The same search as searchAll with a filter passed by address. The filter's spans and
    // pointers refer to arrays of the calling test, which must still be alive here.
    searchIds(index, q.data(), count, K, checks, a.ids.data(), a.dists.data(), 2, &filter);
    return a;
}

// Every id of a (past -1) among those allowed, and as many as min(k, allowed rows).
void expectOnlyAllowed(const Answer& a, const std::set<int64_t>& allowed, size_t queries) {
    // With 3 allowed ids and K = 7, three places must be filled and four must be -1; with 72
    // allowed, all seven must be filled.
    const size_t want = std::min<size_t>(K, allowed.size());
    for (size_t i = 0; i < queries; ++i) {
        size_t held = 0;
        for (size_t j = 0; j < K; ++j) {
            const int64_t id = a.ids[i * K + j];
            if (id < 0) continue;
            ++held;
            EXPECT_TRUE(allowed.count(id)) << "id " << id << " returned, not allowed";
        }
        // Holds for approximate searches too, even at checks 1. A search may miss nearer rows, but
        // it must go on until it has K allowed ones or has run out of them.
        EXPECT_EQ(held, want) << "query " << i;
    }
}

// Follows removal through search, save and load, and for the graph through reuse of an id and
// compaction. The live rows are tracked beside the index in live and kept, which supply the
// expected answers.
TEST(IdIndexRemoval, RemovedIdsAreNeverReturnedKIsFilledAndFilesKeepThem) {
    auto data = test_support::randomDataset<float>(ROWS, COLS, 21);
    const std::vector<int64_t> ids = idsFor(ROWS, 900);
    const auto q = queries<float>(20, 22);
    // Declared outside the loop, so the generator runs on and each kind loses its own random set
    // of rows.
    std::mt19937 gen(23);
    for (const KindCase& c : kinds()) {
        SCOPED_TRACE(c.kind);
        auto index = buildIndex<float>(c.kind, c.params, data);
        setIds(*index, ids);
        std::vector<int> order(ROWS);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), gen);
        std::vector<bool> live(ROWS, true);
        std::vector<int64_t> gone;
        // Takes 48 of the 120 rows, which leaves 72 live, well above K.
        for (int i = 0; i < ROWS * 4 / 10; ++i) {
            gone.push_back(ids[size_t(order[i])]);
            live[size_t(order[i])] = false;
        }
        // Removes in two calls, 10 ids and then 38, so the second works on an index that already
        // has removed rows.
        removeIds(*index, std::span(gone).first(10));
        removeIds(*index, std::span(gone).subspan(10));
        EXPECT_EQ(index->liveCount(), ROWS - int(gone.size()));
        std::set<int64_t> kept;
        for (int r = 0; r < ROWS; ++r)
            if (live[size_t(r)]) kept.insert(ids[size_t(r)]);
        // A removed id is no longer found. This is what lets the graph part below add a point
        // under gone[0] again without being told that the id is held.
        for (int64_t id : gone) EXPECT_EQ(rowOfId(*index, id), -1);
        const Answer exact = bruteForce(data, ids, [&](int r) { return live[size_t(r)]; }, q, K);
        EXPECT_EQ(searchAll(*index, q, -1), exact);
        for (int checks : {1, 8, 32}) expectOnlyAllowed(searchAll(*index, q, checks), kept, 20);

        std::stringstream s;
        saveIndex(*index, s, true);
        LoadedIndex<float> loaded = loadIndex<float>(s, nullptr);
        EXPECT_EQ(loaded.index->liveCount(), index->liveCount());
        EXPECT_EQ(idsOfRows(*loaded.index), idsOfRows(*index));
        for (int checks : {-1, 8}) EXPECT_EQ(searchAll(*loaded.index, q, checks), searchAll(*index, q, checks));

        // The other kinds end here: they must refuse to compact, and the rest of the loop applies
        // to the graph alone.
        if (std::string(c.kind) != "graph") {
            EXPECT_THAT(errorOf([&] { compactIds(*index); }), HasSubstr("only a graph index compacts"));
            continue;
        }
        // An update: a removed id comes back with a new point; then compaction keeps every id.
        std::vector<float> point(data.vecs[0].begin(), data.vecs[0].end());
        addPoints(*index, point.data(), 1, std::vector<int64_t>{gone[0]});
        kept.insert(gone[0]);
        compactIds(*index);
        // 72 live rows and the one added back make 73. Compaction drops the removed rows, so
        // size() now counts just these.
        EXPECT_EQ(index->size(), int(kept.size()));
        std::vector<int64_t> now = idsOfRows(*index);
        // Compared as sets, because the order of rows after compaction is not part of the check.
        // Together with the size above, it also shows that no id is held twice.
        EXPECT_EQ(std::set<int64_t>(now.begin(), now.end()), kept);
        for (int checks : {1, 32}) expectOnlyAllowed(searchAll(*index, q, checks), kept, 20);
        std::stringstream c2;
        saveIndex(*index, c2, true);
        LoadedIndex<float> again = loadIndex<float>(c2, nullptr);
        EXPECT_EQ(idsOfRows(*again.index), now);
        EXPECT_EQ(searchAll(*again.index, q, -1), searchAll(*index, q, -1));
    }
}

// Runs each form of filter on every kind. Each case states its rule twice, as an IdFilter for the
// index and as a row predicate for bruteForce, and the two must allow the same rows.
TEST(IdIndexFilters, FilteredExactSearchEqualsBruteForceOverTheAllowedRows) {
    auto data = test_support::randomDataset<float>(ROWS, COLS, 31);
    const std::vector<int64_t> ids = idsFor(ROWS, 77);
    const auto q = queries<float>(15, 32);
    std::mt19937 gen(33);
    std::vector<bool> mask(ROWS);
    for (size_t r = 0; r < ROWS; ++r) mask[r] = gen() % 3 == 0;
    // The mask filter takes a span of bool, and std::vector<bool> packs its elements and has no
    // such array to view. Hence the separate copy.
    std::unique_ptr<bool[]> maskBytes(new bool[ROWS]);
    std::vector<uint8_t> bits((ROWS + 7) / 8, 0);
    std::vector<int64_t> listed;
    for (size_t r = 0; r < ROWS; ++r) {
        maskBytes[r] = mask[r];
        if (mask[r]) {
            // Row r is bit r % 8 of byte r / 8, lowest bit first: row 10 sets bit 2 of byte 1. The
            // 120 rows fill 15 bytes.
            bits[r / 8] |= uint8_t(1u << (r % 8));
            listed.push_back(ids[r]);
        }
    }
    listed.push_back(123456789);  // an id the index does not hold is ignored
    const std::set<int64_t> odd = [&] {
        std::set<int64_t> out;
        for (int64_t id : ids)
            if (id % 2) out.insert(id);
        return out;
    }();
    struct Case {
        const char* label;
        IdFilter filter;
        std::function<bool(int)> allowed;
    };
    // The filters view bits, maskBytes and listed and do not own them. From here on listed must
    // not grow, since a reallocation would leave the spans pointing at freed memory.
    std::vector<Case> cases;
    {
        IdFilter f;
        f.allowsId = [&](int64_t id) { return odd.count(id) > 0; };
        cases.push_back({"callback", f, [&](int r) { return odd.count(ids[size_t(r)]) > 0; }});
    }
    {
        IdFilter f;
        f.rowBits = bits.data();
        f.rowBitCount = ROWS;
        cases.push_back({"bitset", f, [&](int r) { return bool(mask[size_t(r)]); }});
    }
    {
        IdFilter f;
        f.rowMask = std::span<const bool>(maskBytes.get(), ROWS);
        cases.push_back({"mask", f, [&](int r) { return bool(mask[size_t(r)]); }});
    }
    {
        IdFilter f;
        f.allowedIds = std::span<const int64_t>(listed);
        cases.push_back({"ids", f, [&](int r) { return bool(mask[size_t(r)]); }});
    }
    {
        IdFilter f;
        f.rowBits = bits.data();
        f.rowBitCount = ROWS;
        // With two conditions set, a row has to pass both. The expected predicate is their
        // intersection, not their union.
        f.allowsId = [&](int64_t id) { return odd.count(id) > 0; };
        cases.push_back({"bitset and callback", f, [&](int r) {
                             return mask[size_t(r)] && odd.count(ids[size_t(r)]) > 0;
                         }});
    }
    {
        IdFilter f;
        // Allows fewer rows than K, so the answers must end in -1 entries.
        f.allowedIds = std::span<const int64_t>(listed).first(3);
        cases.push_back({"three ids", f, [&](int r) {
                             return std::find(listed.begin(), listed.begin() + 3, ids[size_t(r)]) !=
                                    listed.begin() + 3;
                         }});
    }
    for (const KindCase& c : kinds()) {
        SCOPED_TRACE(c.kind);
        auto index = buildIndex<float>(c.kind, c.params, data);
        setIds(*index, ids);
        // A removed row stays out whatever the filter allows.
        removeIds(*index, std::vector<int64_t>{ids[0], ids[1], ids[2]});
        for (const Case& f : cases) {
            SCOPED_TRACE(f.label);
            // Rows 0 to 2 were removed above, so the expected set leaves them out even where the
            // case's own rule would let them in.
            const auto allowed = [&](int r) { return r > 2 && f.allowed(r); };
            EXPECT_EQ(filtered(*index, q, -1, f.filter), bruteForce(data, ids, allowed, q, K));
            std::set<int64_t> allowedIds;
            for (int r = 0; r < ROWS; ++r)
                if (allowed(r)) allowedIds.insert(ids[size_t(r)]);
            for (int checks : {1, 16}) expectOnlyAllowed(filtered(*index, q, checks, f.filter), allowedIds, 15);
        }
    }
}

// Compares an exact radius search, with and without a filter, with a scan over all rows. Row 5 is
// removed, and the filter keeps the even rows.
TEST(IdIndexRadius, ExactRadiusSearchEqualsBruteForceAndReportsTheCap) {
    auto data = test_support::randomDataset<float>(ROWS, COLS, 41);
    const std::vector<int64_t> ids = idsFor(ROWS, 5);
    const auto q = queries<float>(12, 42);
    for (const KindCase& c : kinds()) {
        SCOPED_TRACE(c.kind);
        auto index = buildIndex<float>(c.kind, c.params, data);
        setIds(*index, ids);
        removeIds(*index, std::vector<int64_t>{ids[5]});
        IdFilter evenRows;
        std::set<int64_t> even;
        for (int r = 0; r < ROWS; r += 2) even.insert(ids[size_t(r)]);
        evenRows.allowsId = [&](int64_t id) { return even.count(id) > 0; };
        // A null filter means that every live row is allowed. The casts give both list elements
        // the same pointer type, without which the loop's list would not compile.
        for (const IdFilter* f : {static_cast<const IdFilter*>(nullptr), static_cast<const IdFilter*>(&evenRows)}) {
            for (float radius : {0.0f, 0.2f, 0.45f}) {
                const int cap = 12;
                const IdRadiusAnswers got = radiusSearchIds(*index, q.data(), 12, radius, cap, -1, 2, f);
                for (int i = 0; i < 12; ++i) {
                    std::vector<std::pair<float, int64_t>> want;
                    for (int r = 0; r < ROWS; ++r) {
                        if (r == 5 || (f && r % 2)) continue;
                        const float d = float(squaredDist(q.data() + i * COLS, data.vecs[r].data(), COLS));
                        // The bound is inclusive and applies to the squared distance, so a radius
                        // of 0.45 reaches points about 0.67 away.
                        if (d <= radius) want.push_back({d, ids[size_t(r)]});
                    }
                    std::sort(want.begin(), want.end());
                    // The flag is set when more rows match than the cap lets through; exactly 12
                    // matches with a cap of 12 are complete. It has to be checked before the
                    // resize below, which discards the true count.
                    EXPECT_EQ(got.truncated[size_t(i)], want.size() > size_t(cap) ? 1 : 0);
                    want.resize(std::min(want.size(), size_t(cap)));
                    std::vector<std::pair<float, int64_t>> have;
                    // The results of query i lie from offsets[i] up to but not including offsets[i
                    // + 1]. The two are equal when nothing was found.
                    for (size_t j = got.offsets[size_t(i)]; j < got.offsets[size_t(i) + 1]; ++j)
                        have.push_back({got.dists[j], got.ids[j]});
                    EXPECT_EQ(have, want) << "query " << i << " radius " << radius;
                }
            }
        }
    }
}

// ip distances, 1 - <x, q>, go below 0: a negative radius asks for the rows of inner product at
// least 1 - radius, and an exact search finds exactly those, nearest first, past removed and
// filtered rows. The radius check goes by the index's metric: cosine still refuses it.
TEST(IdIndexRadius, UnderIpANegativeRadiusEqualsBruteForce) {
    auto data = test_support::randomDataset<float>(ROWS, COLS, 43);
    const std::vector<int64_t> ids = idsFor(ROWS, 9);
    const auto q = queries<float>(10, 44);
    const int count = 10, cap = 40;
    for (const KindCase& c : kinds()) {
        SCOPED_TRACE(c.kind);
        Params ip = c.params;
        ip["metric"] = std::string("ip");
        auto index = buildIndex<float>(c.kind, ip, data);
        setIds(*index, ids);
        // Both rows are odd, so the filter below allows them. Their absence from the filtered
        // answers is then due to the removal alone.
        removeIds(*index, std::vector<int64_t>{ids[3], ids[77]});
        IdFilter odd;
        // Recovers the multiplier from the id: (id - 9) / 1000003 is 120 - row, which is odd just
        // when the row is. The 9 has to match the base given to idsFor above.
        odd.allowsId = [&](int64_t id) { return ((id - 9) / 1'000'003) % 2 == 1; };
        for (const IdFilter* f : {static_cast<const IdFilter*>(nullptr),
                                  static_cast<const IdFilter*>(&odd)}) {
            // Counts the results over all radii and queries. Without it, the comparisons below
            // could all pass by matching empty lists with empty lists.
            size_t found = 0;
            // As inner products, these radii ask for at least 2.2, 1.6 and 1.1.
            for (float radius : {-1.2f, -0.6f, -0.1f}) {
                const IdRadiusAnswers got =
                    radiusSearchIds(*index, q.data(), count, radius, cap, -1, 2, f);
                for (int i = 0; i < count; ++i) {
                    // Kept as rows until after the sort, so that equal distances go by row, and
                    // turned into ids only for the comparison.
                    std::vector<std::pair<float, int>> want;
                    for (int r = 0; r < ROWS; ++r) {
                        if (r == 3 || r == 77 || (f && !odd.allowsId(ids[size_t(r)]))) continue;
                        const float d = static_cast<float>(
                            1.0 - innerProduct(q.data() + i * COLS, data.vecs[r].data(), COLS));
                        if (d <= radius) want.push_back({d, r});
                    }
                    std::sort(want.begin(), want.end());
                    EXPECT_EQ(got.truncated[size_t(i)], want.size() > size_t(cap) ? 1 : 0);
                    want.resize(std::min(want.size(), size_t(cap)));
                    std::vector<std::pair<float, int64_t>> have, expected;
                    for (size_t j = got.offsets[size_t(i)]; j < got.offsets[size_t(i) + 1]; ++j)
                        have.push_back({got.dists[j], got.ids[j]});
                    for (const auto& [d, r] : want) expected.push_back({d, ids[size_t(r)]});
                    EXPECT_EQ(have, expected) << "query " << i << " radius " << radius;
                    found += have.size();
                }
            }
            // The radii reach past 0 into rows of inner product above 1.
            EXPECT_GT(found, 0u);
        }
        // +inf bounds nothing: every live row, up to the cap.
        const IdRadiusAnswers all =
            radiusSearchIds(*index, q.data(), 1, std::numeric_limits<float>::infinity(), 500, -1);
        // One query, 120 rows less the two removed: 118 results. The cap of 500 lies above that,
        // so the answer must not be marked as truncated.
        EXPECT_EQ(all.offsets[1], size_t(ROWS - 2));
        EXPECT_EQ(all.truncated[0], 0);

        Params cosine = c.params;
        cosine["metric"] = std::string("cosine");
        auto byCosine = buildIndex<float>(c.kind, cosine, data);
        EXPECT_EQ(errorOf([&] { radiusSearchIds(*byCosine, q.data(), 1, -0.1f, 5, -1); }),
                  "A radius search needs a radius of at least 0, not -0.1");
    }
}

TEST(IdIndexRemoval, BadRemovalsFiltersAndRadiiAreRefusedAndTheIndexIsUnchanged) {
    auto data = test_support::randomDataset<float>(ROWS, COLS, 51);
    const std::vector<int64_t> ids = idsFor(ROWS, 300);
    const auto q = queries<float>(6, 52);
    for (const KindCase& c : kinds()) {
        SCOPED_TRACE(c.kind);
        auto index = buildIndex<float>(c.kind, c.params, data);
        setIds(*index, ids);
        // Removed in advance, so that a case below can ask for the same id again. It also sets the
        // live count to 119, which every refused call must leave in place.
        removeIds(*index, std::vector<int64_t>{ids[4]});
        const Answer before = searchAll(*index, q, -1);
        Params ip = c.params;
        ip["metric"] = std::string("ip");
        // Under ip a negative radius is allowed, so the radius check and its message differ. That
        // needs an index of its own.
        auto ipIndex = buildIndex<float>(c.kind, ip, data);
        std::vector<bool> shortMask(ROWS - 1, true);
        std::unique_ptr<bool[]> maskBytes(new bool[ROWS - 1]());
        // 16 bytes hold 128 bits, enough for the 123 claimed below. The filter is refused for its
        // count, which does not fit the index, and the buffer really does cover that count.
        std::vector<uint8_t> bits(ROWS / 8 + 1, 0xff);
        IdFilter mask;
        mask.rowMask = std::span<const bool>(maskBytes.get(), ROWS - 1);
        IdFilter bitset;
        bitset.rowBits = bits.data();
        bitset.rowBitCount = ROWS + 3;
        // Each bad removal starts with ids[1], which is held and could be removed. The live count
        // checked after the call shows that such a list is refused as a whole and not applied up
        // to its bad entry.
        const std::vector<std::pair<std::function<void()>, std::string>> cases = {
            {[&] { removeIds(*index, std::vector<int64_t>{ids[1], 42}); },
             "The index has no row with id 42 (at position 1)"},
            {[&] { removeIds(*index, std::vector<int64_t>{ids[1], ids[4]}); },
             "The index has no row with id " + std::to_string(ids[4]) + " (at position 1)"},
            {[&] { removeIds(*index, std::vector<int64_t>{ids[1], ids[2], ids[1]}); },
             "The id " + std::to_string(ids[1]) + " is given twice, at position 0 and position 2"},
            {[&] { filtered(*index, q, -1, mask); },
             "The filter mask has 119 entries for an index of 120 rows"},
            {[&] { filtered(*index, q, -1, bitset); }, "The row bitset covers 123 rows, the index has 120"},
            {[&] { radiusSearchIds(*index, q.data(), 6, -1.0f, 5, -1); },
             "A radius search needs a radius of at least 0, not -1"},
            {[&] { radiusSearchIds(*index, q.data(), 6, std::nanf(""), 5, -1); },
             "A radius search needs a radius of at least 0, not nan"},
            {[&] { radiusSearchIds(*index, q.data(), 6, 1.0f, 0, -1); },
             "A radius search needs a cap of at least one result, not 0"},
            {[&] { radiusSearchIds(*ipIndex, q.data(), 6, std::nanf(""), 5, -1); },
             "A radius search under the ip metric needs a number or inf as its radius, not nan"},
            {[&] {
                 // Of the two infinities only -inf is refused under ip; +inf is a valid radius
                 // there and returns every live row.
                 radiusSearchIds(*ipIndex, q.data(), 6, -std::numeric_limits<float>::infinity(),
                                 5, -1);
             },
             "A radius search under the ip metric needs a number or inf as its radius, not -inf"},
        };
        for (const auto& [call, message] : cases) {
            SCOPED_TRACE(message);
            EXPECT_EQ(errorOf(call), message);
            EXPECT_EQ(index->liveCount(), ROWS - 1);
            EXPECT_EQ(searchAll(*index, q, -1), before);
        }
    }
}

// A progress callback that stops an add keeps the points inserted until then, each with its id.
TEST(IdIndexAdds, AStoppedAddKeepsItsPrefixWithTheirIds) {
    auto data = test_support::randomDataset<float>(ROWS, COLS, 61);
    auto index = buildIndex<float>("graph", kinds().back().params, data);
    setIds(*index, idsFor(ROWS, 1000));
    auto more = test_support::randomDataset<float>(600, COLS, 62);
    std::vector<float> points;
    for (auto row : more.vecs) points.insert(points.end(), row.begin(), row.end());
    // These ids share none with the 120 already held: both tables step by 1000003, and their
    // bases, 5 and 1000, differ by less than one step.
    const std::vector<int64_t> added = idsFor(600, 5);
    {
        // Returning false asks the running add to stop, here once 250 points are reported done.
        // The block ends the scope before the second add, which must run to its end.
        ProgressCallbackScope stop(
            [](std::string_view, long long done, long long) { return done < 250; });
        EXPECT_THROW(addPoints(*index, points.data(), 600, added), Cancelled);
    }
    // How often progress is reported is not fixed here, so the test does not expect exactly 250.
    // It takes the number from the index and asks only that some points, but not all, went in.
    const int kept = index->size() - ROWS;
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, 600);
    std::vector<int64_t> table = idsOfRows(*index);
    EXPECT_EQ(std::vector<int64_t>(table.begin() + ROWS, table.end()),
              std::vector<int64_t>(added.begin(), added.begin() + kept));
    // The ids not inserted are free: adding the rest with them succeeds.
    addPoints(*index, points.data() + size_t(kept) * COLS, 600 - kept,
              std::span(added).subspan(size_t(kept)));
    // Stopping and going on must leave the same id table as one uninterrupted add of all 600
    // points.
    table = idsOfRows(*index);
    EXPECT_EQ(std::vector<int64_t>(table.begin() + ROWS, table.end()), added);
}

// Takes the IDS payload of a saved file apart and puts it back with other ids, checksums and
// lengths made right, so that only the ids themselves are wrong.
std::string withIds(const std::string& file, const std::vector<int64_t>& table, uint64_t count,
                    int64_t largest = 17) {
    // Finds the section by its eight-byte name. The explicit length keeps the zero bytes, at which
    // a plain literal would end. The search runs from the back because the section is taken to be
    // the last: whatever follows it in the file is dropped.
    const size_t at = file.rfind(std::string("IDS\0\0\0\0\0", 8));
    EXPECT_NE(at, std::string::npos);
    ByteWriter w;
    // The count is written as given and not taken from the table, so a case can claim 9 ids while
    // holding 8. The largest id is free in the same way.
    w.put<uint64_t>(count);
    w.put<int64_t>(largest);
    w.putArray(std::span<const int64_t>(table));
    std::string out = file.substr(0, at + 8);
    ByteWriter h;
    // Length and checksum are computed from the new payload. With the old ones, the loader could
    // refuse the file for its checksum and the id checks would not be reached.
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
    // A table and a count to put into the file, and a part of the message that the load must give.
    struct Case {
        const char* label;
        std::vector<int64_t> table;
        uint64_t count;
        std::string message;
    };
    // Except in the last case, the default largest id of 17 covers every id in these tables, so
    // the fault named by the label is the one reported. The last case raises one id to 18 to go
    // past it.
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
    // First the same rewriting with the good ids, which must load. This shows that withIds itself
    // makes a valid file, so the failures below come from the ids.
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
        // A stream has no path of its own. The name in the message is the one passed to loadIndex,
        // followed by the section at fault.
        EXPECT_THAT(message, HasSubstr("crafted.vidx: the section IDS"));
        EXPECT_THAT(message, HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace vorin
