// Searches restricted to some rows (a filter, removed rows) and radius searches, through every
// index kind: exact searches must equal brute force over the rows they may return, searches with
// a budget must still fill k while k such rows exist, and bad input leaves the index unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/index_test_helpers.h"
#include "support/error_text.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/KindTable.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/RowFilter.h"
#include "vorin/algo/kmeans/KMeansCenters.h"
#include "vorin/util/Random.h"

using namespace vorin;
using test_support::Neighbors;
using test_support::randomDataset;
using test_support::randomQuery;
using test_support::searchInto;

namespace {

// One set of keys serves every kind under test: the tree, centre and graph keys are all passed
// whichever algorithm is built, and only the "algorithm" entry differs between kinds.
Params kindParams(const std::string& kind) {
    Params p;
    p["algorithm"] = kind;
    p["trees"] = 4;
    p["branching"] = 8;
    p["max-iterations"] = 5;
    p["centers-init"] = "random";
    p["graph-degree"] = 8;
    p["build-width"] = 32;
    return p;
}

// Builds an index of the named kind over data, ready to search. Each test here declares its
// dataset before the index, so the dataset is destroyed after the index; keep that order when
// adding a test.
template <class T>
std::unique_ptr<NNIndex> buildKind(const std::string& kind, Dataset<T>& data) {
    // Reseeded on each call, so a build does not depend on which tests ran before it or on how
    // many random numbers they drew.
    seed_random(7);
    const Params params = kindParams(kind);
    auto index = findKind(kind)->template factory<T>()(data, params);
    index->buildIndex();
    return index;
}

// Every row that `keep` allows, by distance (equal distances by row), cut to k, or to the rows
// within squared distance radius when radius >= 0.
template <class T, class Keep>
Neighbors bruteForce(const Dataset<T>& data, const std::vector<float>& q, int k, Keep keep,
                     float radius = -1.0f) {
    // Distance comes first in the pair because the default pair order compares it first and falls
    // back to the row number only on a tie.
    std::vector<std::pair<float, int>> all;
    for (int i = 0; i < data.rows(); ++i) {
        if (!keep(i)) continue;
        // Narrowed to float because most tests compare these distances with the index's own by
        // exact equality, not within a tolerance.
        const float d = static_cast<float>(squaredDist(q.data(), data.vecs[i].data(), q.size()));
        // A negative radius means no limit, which is why the default is -1. The negated test keeps
        // a row lying exactly on the radius and would also drop a NaN distance, which d > radius
        // would let through.
        if (radius >= 0.0f && !(d <= radius)) continue;
        all.push_back({d, i});
    }
    std::sort(all.begin(), all.end());
    // With fewer than k rows left the list simply stays shorter, so callers can compare it
    // directly with a search that could not fill k.
    if (all.size() > size_t(k)) all.resize(size_t(k));
    Neighbors n;
    for (const auto& [d, i] : all) {
        n.rows.push_back(i);
        n.dists.push_back(d);
    }
    return n;
}

// Each row is drawn on its own with probability share, so the allowed count only hovers around
// rows * share: 0.5 of 700 gives about 350, 0.01 about 7. A fixed seed repeats the filter within
// one standard library, but the standard does not fix how bernoulli_distribution uses the
// generator, so tests should not rely on particular rows being allowed.
RowBitset randomFilter(int rows, double share, uint32_t seed) {
    std::mt19937 gen(seed);
    std::bernoulli_distribution allow(share);
    RowBitset f(rows);
    for (int i = 0; i < rows; ++i)
        if (allow(gen)) f.allow(i);
    return f;
}

// The answers of a few queries, to show that a refused call changed nothing.
std::vector<Neighbors> snapshot(const NNIndex& index, int cols, int checks) {
    // Seeded afresh on each call, so two snapshots ask the same five queries and can be compared
    // with ==. A generator shared between calls would make them differ even on an untouched index.
    std::mt19937 gen(99);
    std::vector<Neighbors> out;
    for (int i = 0; i < 5; ++i) {
        const auto q = randomQuery(cols, gen, 256.0f);
        ResultSet r(10);
        out.push_back(searchInto(index, r, q, checks));
    }
    return out;
}

// Several tests name rows up to 650 and expect error texts that spell out 700, so changing this
// size means changing those literals too.
constexpr int kRows = 700;
constexpr int kCols = 8;

struct KindCase {
    std::string kind;
};

// The parameter is the name of the index kind, which GetParam() hands to buildKind, so each TEST_P
// below runs once per kind.
class RowRestriction : public ::testing::TestWithParam<std::string> {
  protected:
    // Runs once before the first test of this suite. Plain TEST cases outside the fixture do not
    // get it, so those that build kinds other than linear call registerCenterChoosers()
    // themselves.
    static void SetUpTestSuite() { registerCenterChoosers(); }
};

// The kind's name becomes the suffix of the test name. GoogleTest accepts only letters, digits and
// underscores there, so a kind with a dash in its name would need translating in the lambda.
INSTANTIATE_TEST_SUITE_P(EveryKind, RowRestriction,
                         ::testing::Values("linear", "kdtree", "kmeans", "composite", "graph"),
                         [](const auto& info) { return info.param; });

}  // namespace

TEST_P(RowRestriction, ExactFilteredSearchEqualsBruteForceOverTheAllowedRows) {
    Dataset<float> data = randomDataset<float>(kRows, kCols, 3, 256.0f);
    auto index = buildKind(GetParam(), data);
    std::mt19937 gen(5);
    // At a share of 0.01 about 7 of the 700 rows are allowed, fewer than the 10 asked for, so this
    // also covers an exact search that must return a short list.
    for (const double share : {0.5, 0.1, 0.01}) {
        const RowBitset filter = randomFilter(kRows, share, 11);
        // One result set serves all ten queries. The comparison therefore also fails if neighbours
        // of an earlier query linger or if the filter is lost between searches.
        ResultSet result(10);
        result.setFilter(&filter);
        for (int i = 0; i < 10; ++i) {
            const auto q = randomQuery(kCols, gen, 256.0f);
            const Neighbors expected =
                bruteForce(data, q, 10, [&](int r) { return filter.allows(r); });
            EXPECT_EQ(searchInto(*index, result, q, -1), expected) << "share " << share;
        }
    }
}

// A search with a small budget passes refused rows without counting them as found: it still
// returns k allowed rows, and every row it returns is allowed.
TEST_P(RowRestriction, BudgetedFilteredSearchStillFillsKWithAllowedRows) {
    Dataset<float> data = randomDataset<float>(kRows, kCols, 4, 256.0f);
    auto index = buildKind(GetParam(), data);
    std::mt19937 gen(6);
    for (const double share : {0.5, 0.05}) {
        const RowBitset filter = randomFilter(kRows, share, 12);
        // The size check below only makes sense if ten allowed rows exist. A share of 0.05 gives
        // about 35, and this stops the test if another seed or size falls short.
        ASSERT_GE(filter.allowedCount(), 10);
        ResultSet result(10);
        result.setFilter(&filter);
        // A budget of 1 is far below k = 10, so the search has to go past its budget to fill the
        // result.
        for (const int checks : {1, 16, 64}) {
            const auto q = randomQuery(kCols, gen, 256.0f);
            const Neighbors found = searchInto(*index, result, q, checks);
            ASSERT_EQ(found.rows.size(), 10u) << "share " << share << " checks " << checks;
            for (const int r : found.rows) EXPECT_TRUE(filter.allows(r)) << r;
        }
    }
    // Fewer allowed rows than k: every one of them comes back, whatever the budget.
    const RowBitset few = RowBitset::fromRows(kRows, std::vector<int>{3, 300, 650});
    // Room for ten with only three rows allowed: the result can never fill up, so the search must
    // reach all three by itself, even when they lie far from the query.
    ResultSet result(10);
    result.setFilter(&few);
    const auto q = randomQuery(kCols, gen, 256.0f);
    for (const int checks : {1, 32, -1}) {
        Neighbors found = searchInto(*index, result, q, checks);
        // Rows arrive nearest first, an order that depends on the query, so they are sorted before
        // the comparison. A missing or repeated row still fails it, since the lengths or values
        // would differ.
        std::sort(found.rows.begin(), found.rows.end());
        EXPECT_EQ(found.rows, (std::vector<int>{3, 300, 650})) << "checks " << checks;
    }
}

TEST_P(RowRestriction, RemovedRowsAreNeverReturnedAndKIsStillFilled) {
    Dataset<float> data = randomDataset<float>(kRows, kCols, 8, 256.0f);
    auto index = buildKind(GetParam(), data);
    std::vector<int> gone;
    std::mt19937 gen(9);
    // Marks about two fifths of the rows, near 280 of 700. Rows are appended in ascending order,
    // which the binary search in live relies on.
    for (int i = 0; i < kRows; ++i)
        if (gen() % 5 < 2) gone.push_back(i);
    index->removeRows(gone);
    EXPECT_EQ(index->removedCount(), int(gone.size()));
    EXPECT_EQ(index->liveCount(), kRows - int(gone.size()));
    for (const int r : gone) EXPECT_TRUE(index->isRemoved(r));
    const auto live = [&](int r) { return !std::binary_search(gone.begin(), gone.end(), r); };
    for (int i = 0; i < 8; ++i) {
        const auto q = randomQuery(kCols, gen, 256.0f);
        ResultSet exact(10);
        EXPECT_EQ(searchInto(*index, exact, q, -1), bruteForce(data, q, 10, live));
        ResultSet budget(10);
        // The budget of 8 is smaller than k, so ten live rows come back only if removed ones do
        // not count as found.
        const Neighbors found = searchInto(*index, budget, q, 8);
        ASSERT_EQ(found.rows.size(), 10u);
        for (const int r : found.rows) EXPECT_TRUE(live(r)) << r;
    }
    // Removal and a caller's filter combine: only live allowed rows come back.
    const RowBitset filter = randomFilter(kRows, 0.3, 21);
    // About 0.6 * 0.3 of the 700 rows, some 126, pass both tests, so k can be filled and the exact
    // answer must match a brute force that applies both conditions.
    ResultSet result(10);
    result.setFilter(&filter);
    const auto q = randomQuery(kCols, gen, 256.0f);
    EXPECT_EQ(searchInto(*index, result, q, -1),
              bruteForce(data, q, 10, [&](int r) { return live(r) && filter.allows(r); }));
}

TEST_P(RowRestriction, BadRemovalsAreRefusedAndChangeNothing) {
    Dataset<float> data = randomDataset<float>(kRows, kCols, 10, 256.0f);
    auto index = buildKind(GetParam(), data);
    // Two rows are removed beforehand so that the {7, 6} case meets a row already gone, and so
    // that "unchanged" means keeping existing marks and not merely staying empty.
    index->removeRows(std::vector<int>{5, 6});
    const auto before = snapshot(*index, kCols, 16);
    // Apart from {-1}, each batch starts with a row that could be removed and fails on a later
    // entry. Code that marked rows while still checking would leave row 1, 7 or 8 removed, which
    // the checks after the refusal would catch.
    const struct {
        std::vector<int> rows;
        std::string message;
    } cases[] = {
        {{1, kRows}, "Cannot remove row 700: the index has 700 rows"},
        {{-1}, "Cannot remove row -1: the index has 700 rows"},
        {{7, 6}, "Cannot remove row 6: it is already removed"},
        {{8, 9, 8}, "Cannot remove row 8: it is given twice"},
    };
    for (const auto& c : cases) {
        try {
            index->removeRows(c.rows);
            ADD_FAILURE() << "removal of " << ::testing::PrintToString(c.rows) << " accepted";
        } catch (const VORINException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(index->removedCount(), 2);
        EXPECT_FALSE(index->isRemoved(1));
        EXPECT_FALSE(index->isRemoved(7));
        EXPECT_FALSE(index->isRemoved(8));
    }
    // The state getters cover the marks; this covers the answers. It compares searches with a
    // budget of 16, so it needs them to give the same result when repeated.
    EXPECT_EQ(snapshot(*index, kCols, 16), before);
}

TEST_P(RowRestriction, ExactRadiusSearchEqualsBruteForceAndReportsTheCap) {
    Dataset<float> data = randomDataset<float>(kRows, kCols, 13, 256.0f);
    auto index = buildKind(GetParam(), data);
    std::mt19937 gen(14);
    const auto all = [](int) { return true; };
    for (int i = 0; i < 8; ++i) {
        const auto q = randomQuery(kCols, gen, 256.0f);
        // A radius reaching about the 20th nearest row: the radius is one of the distances, so
        // the row exactly on it is found too.
        const Neighbors near = bruteForce(data, q, 20, all);
        // Distances here are squared, and so is the radius. Taking the value straight from the
        // brute-force list makes it equal to the 20th distance bit for bit.
        const float r = near.dists.back();
        // The cap of 100 is well above the 20 or so rows inside the radius, so nothing is cut and
        // the whole ball must come back.
        ResultSet wide = ResultSet::withinRadius(r, 100);
        EXPECT_EQ(searchInto(*index, wide, q, -1), bruteForce(data, q, kRows, all, r));
        EXPECT_FALSE(wide.truncated());
        // Five slots for about twenty rows: the nearest five must survive whatever order the index
        // visits rows in, and the set must report that others were dropped.
        ResultSet capped = ResultSet::withinRadius(r, 5);
        EXPECT_EQ(searchInto(*index, capped, q, -1), bruteForce(data, q, 5, all));
        EXPECT_TRUE(capped.truncated());
        // Exactly as many rows as the cap: full, but nothing was cut.
        ResultSet exactCap = ResultSet::withinRadius(r, 20);
        // This holds as long as no 21st row shares the distance r exactly. Such a tie would lie
        // inside the radius too and turn truncated() true.
        EXPECT_EQ(searchInto(*index, exactCap, q, -1).rows.size(), 20u);
        EXPECT_FALSE(exactCap.truncated());
        // A radius search honours the filter too.
        const RowBitset filter = randomFilter(kRows, 0.5, 30 + uint32_t(i));
        ResultSet filtered = ResultSet::withinRadius(r, 100);
        filtered.setFilter(&filter);
        EXPECT_EQ(searchInto(*index, filtered, q, -1),
                  bruteForce(
                      data, q, kRows, [&](int row) { return filter.allows(row); }, r));
    }
}

// Within a budget a radius search may miss rows, but what it returns lies within the radius,
// once each, nearest first.
TEST_P(RowRestriction, BudgetedRadiusSearchReturnsOnlyRowsWithinTheRadius) {
    Dataset<float> data = randomDataset<float>(kRows, kCols, 15, 256.0f);
    auto index = buildKind(GetParam(), data);
    std::mt19937 gen(16);
    for (int i = 0; i < 6; ++i) {
        const auto q = randomQuery(kCols, gen, 256.0f);
        const float r = bruteForce(data, q, 30, [](int) { return true; }).dists.back();
        // A cap of 1000 exceeds the 700 rows, so truncated() must stay false: rows missed because
        // the budget ran out are not reported as cut by the cap.
        ResultSet set = ResultSet::withinRadius(r, 1000);
        Neighbors found = searchInto(*index, set, q, 32);
        EXPECT_TRUE(std::is_sorted(found.dists.begin(), found.dists.end()));
        for (size_t j = 0; j < found.rows.size(); ++j) {
            EXPECT_LE(found.dists[j], r);
            // Recomputing the distance from the row's own data proves that rows and distances are
            // still paired correctly after the result was ordered.
            EXPECT_EQ(found.dists[j], static_cast<float>(squaredDist(
                                          q.data(), data.vecs[found.rows[j]].data(), q.size())));
        }
        // Sorting brings repeated rows side by side for adjacent_find. It must come after the loop
        // above, because it breaks the pairing between found.rows and found.dists.
        std::sort(found.rows.begin(), found.rows.end());
        EXPECT_EQ(std::adjacent_find(found.rows.begin(), found.rows.end()), found.rows.end());
        EXPECT_LE(found.rows.size(), 30u);
        EXPECT_FALSE(set.truncated());
    }
}

// Byte rows take other distance paths (integer sums, byte copies): the same answers.
TEST_P(RowRestriction, ByteRowsHonourFiltersRemovalAndRadius) {
    Dataset<uint8_t> data = randomDataset<uint8_t>(kRows, 16, 17, 256.0f);
    auto index = buildKind(GetParam(), data);
    index->removeRows(std::vector<int>{0, 1, 2, 100, 101});
    const RowBitset filter = randomFilter(kRows, 0.2, 18);
    const auto keep = [&](int r) { return filter.allows(r) && !index->isRemoved(r); };
    std::mt19937 gen(19);
    for (int i = 0; i < 6; ++i) {
        std::vector<float> q(16);
        // Whole-number queries keep the distances exact: at most 16 * 255 * 255 = 1,040,400, below
        // the 2^24 up to which a float holds every integer. Integer and float paths can therefore
        // be compared with ==.
        for (auto& v : q) v = float(gen() % 256);
        ResultSet result(10);
        result.setFilter(&filter);
        const Neighbors found = searchInto(*index, result, q, -1);
        const Neighbors expected = bruteForce(data, q, 10, keep);
        // Whole-number distances tie: the distances must agree, and every row must be allowed.
        EXPECT_EQ(found.dists, expected.dists);
        for (const int r : found.rows) EXPECT_TRUE(keep(r)) << r;
        // The fifth-nearest distance serves as the radius. With a share of 0.2 about 140 rows
        // pass, so index 4 exists. Ties at that distance may put more than five rows inside, and
        // the brute force counts them as well.
        const float radius = expected.dists[4];
        ResultSet within = ResultSet::withinRadius(radius, 100);
        within.setFilter(&filter);
        EXPECT_EQ(searchInto(*index, within, q, -1).dists,
                  bruteForce(data, q, kRows, keep, radius).dists);
    }
}

TEST_P(RowRestriction, BatchSearchesCarryTheFilterAndTheRadius) {
    Dataset<float> data = randomDataset<float>(kRows, kCols, 22, 256.0f);
    auto index = buildKind(GetParam(), data);
    const RowBitset filter = randomFilter(kRows, 0.25, 23);
    std::mt19937 gen(24);
    const int count = 40;
    std::vector<float> queries;
    for (int i = 0; i < count; ++i) {
        const auto q = randomQuery(kCols, gen, 256.0f);
        queries.insert(queries.end(), q.begin(), q.end());
    }
    // Answers lie flat, ten slots per query, so query i owns slots 10 * i to 10 * i + 9. About 175
    // rows are allowed, enough to fill all ten.
    std::vector<int> rows(size_t(count) * 10);
    std::vector<float> dists(rows.size());
    searchBatch(*index, queries.data(), count, 10, -1, rows.data(), dists.data(), 3, &filter);
    // Compared with squared distances, so it reaches about 55 units from the query.
    const float radius = 3000.0f;
    const RadiusAnswers within =
        searchRadiusBatch(*index, queries.data(), count, radius, 4, -1, 3, &filter);
    // Queries return different numbers of rows, so the answers are packed end to end: query i owns
    // the range from offsets[i] up to, not including, offsets[i + 1]. That takes one more offset
    // than there are queries.
    ASSERT_EQ(within.offsets.size(), size_t(count) + 1);
    ASSERT_EQ(within.truncated.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        const std::vector<float> q(queries.begin() + i * kCols, queries.begin() + (i + 1) * kCols);
        const auto allowed = [&](int r) { return filter.allows(r); };
        const Neighbors expected = bruteForce(data, q, 10, allowed);
        EXPECT_EQ(std::vector<int>(rows.begin() + i * 10, rows.begin() + (i + 1) * 10),
                  expected.rows);
        const Neighbors ball = bruteForce(data, q, kRows, allowed, radius);
        const size_t from = within.offsets[size_t(i)], to = within.offsets[size_t(i) + 1];
        const size_t kept = std::min<size_t>(ball.rows.size(), 4);
        // Stops before the slices are compared if the packed length is wrong. A ball of 7 rows
        // must give 4, and a ball of 2 must give 2.
        ASSERT_EQ(to - from, kept) << "query " << i;
        EXPECT_EQ(
            std::vector<int>(within.rows.begin() + long(from), within.rows.begin() + long(to)),
            std::vector<int>(ball.rows.begin(), ball.rows.begin() + long(kept)));
        // The flag is 1 only when a row was left out: a ball of exactly 4 rows fills the cap and
        // still reports 0.
        EXPECT_EQ(within.truncated[size_t(i)], ball.rows.size() > 4 ? 1 : 0) << "query " << i;
    }
}

// Whether a radius is acceptable depends on the metric: L2 and cosine refuse anything below 0,
// while inner product refuses only NaN and minus infinity. The last case pairs a radius of -1,
// fine for inner product, with a cap of 0, so the cap must be what is named.
TEST(RadiusSet, RefusesABadRadiusOrCap) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const char* ipRefusal = "A radius search under the ip metric needs a number or inf as its "
                            "radius, not ";
    const struct {
        float radius;
        int cap;
        Metric metric;
        std::string message;
    } cases[] = {
        {-1.0f, 10, Metric::L2, "A radius search needs a radius of at least 0, not -1"},
        {nan, 10, Metric::L2, "A radius search needs a radius of at least 0, not nan"},
        {-inf, 10, Metric::L2, "A radius search needs a radius of at least 0, not -inf"},
        {-0.5f, 10, Metric::Cosine, "A radius search needs a radius of at least 0, not -0.5"},
        {nan, 10, Metric::InnerProduct, std::string(ipRefusal) + "nan"},
        {-inf, 10, Metric::InnerProduct, std::string(ipRefusal) + "-inf"},
        {1.0f, 0, Metric::L2, "A radius search needs a cap of at least one result, not 0"},
        {-1.0f, 0, Metric::InnerProduct,
         "A radius search needs a cap of at least one result, not 0"},
    };
    for (const auto& c : cases) {
        try {
            (void)ResultSet::withinRadius(c.radius, c.cap, c.metric);
            ADD_FAILURE() << "radius " << c.radius << " cap " << c.cap << " under "
                          << metricName(c.metric) << " accepted";
        } catch (const VORINException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // ip distances go below 0: any radius but NaN and -inf is one to search; +inf bounds nothing
    // under every metric.
    const struct {
        float radius;
        Metric metric;
    } taken[] = {{-3.0f, Metric::InnerProduct}, {-0.0f, Metric::L2}, {inf, Metric::L2},
                 {inf, Metric::InnerProduct}, {2.0f, Metric::Cosine}};
    // Minus zero compares equal to 0 and so passes the "at least 0" rule under L2.
    for (const auto& c : taken) {
        ResultSet set = ResultSet::withinRadius(c.radius, 3, c.metric);
        EXPECT_TRUE(set.radiusMode());
        EXPECT_EQ(set.radius(), c.radius);
        // A row on the radius is inside; the next float out is not (+inf: no finite one is).
        const float edge = c.radius == inf ? std::numeric_limits<float>::max() : c.radius;
        EXPECT_FALSE(set.refuses(edge)) << c.radius << " " << metricName(c.metric);
        if (c.radius != inf) {
            // From -3 the next float up is just above -3, and from minus zero it is the smallest
            // positive subnormal; both must already count as outside.
            EXPECT_TRUE(set.refuses(std::nextafter(edge, inf))) << c.radius;
        }
    }
    Dataset<float> data = randomDataset<float>(50, 4, 1);
    auto index = buildKind<float>("linear", data);
    // The batch entry point must refuse a bad radius as well, and with an exception the caller can
    // catch.
    EXPECT_THROW(searchRadiusBatch(*index, data.vecs[0].data(), 1, -2.0f, 5, -1), VORINException);
}

// Rows exactly on the radius are inside it; a radius of 0 finds the query's own copies.
TEST(RadiusSet, TakesRowsOnTheRadiusAndStopsAtItsBudget) {
    const std::vector<float> q{0.0f};
    ResultSet set = ResultSet::withinRadius(4.0f, 3);
    set.init(q);
    // With one dimension and a query at 0, the squared distances are 4, 9, 1, 0 and 4. Against a
    // radius of 4 only row 1 lies outside.
    const float rows[] = {2.0f, 3.0f, 1.0f, 0.0f, 2.0f};
    // True before anything is found: a radius search does not have to fill its cap before a budget
    // may end it.
    EXPECT_TRUE(set.canStop());
    EXPECT_TRUE(set.addPoint(&rows[0], 0));
    EXPECT_FALSE(set.addPoint(&rows[1], 1));
    EXPECT_TRUE(set.addPoint(&rows[2], 2));
    EXPECT_TRUE(set.addPoint(&rows[3], 3));
    EXPECT_FALSE(set.truncated());
    // Three rows now fill the cap, yet the bound is still the first float above the radius.
    // Tightening it already would hide a further row inside the radius, and truncated() would miss
    // it.
    EXPECT_EQ(set.worstDist(), std::nextafter(4.0f, 5.0f));
    // A fourth row within the radius: the cap is hit, the farthest kept one (row 0, at 4)
    // ties with it and stays.
    EXPECT_FALSE(set.addPoint(&rows[4], 4));
    EXPECT_TRUE(set.truncated());
    // Once a row has been turned away by the cap, the bound drops to the farthest kept distance,
    // so from here on only nearer rows can enter.
    EXPECT_EQ(set.worstDist(), 4.0f);
    EXPECT_EQ(std::vector<int>(set.neighborIndices.begin(), set.neighborIndices.end()),
              (std::vector<int>{3, 2, 0}));
    // Starting a new query clears both the kept rows and the truncation flag, so one set can be
    // reused.
    set.init(q);
    EXPECT_FALSE(set.truncated());
    EXPECT_EQ(set.count, 0);
}

TEST(RowBitset, CountsAndRefusesRowsOutside) {
    RowBitset f(130);
    EXPECT_EQ(f.allowedFraction(130), 0.0);
    f.allow(0);
    f.allow(129);
    // Allowing the same row twice must count it once, or allowedCount() would drift from the
    // actual marks.
    f.allow(129);
    EXPECT_EQ(f.allowedCount(), 2);
    EXPECT_TRUE(f.allows(129));
    // Asking about a row outside the filter answers false, while trying to allow one throws, as
    // checked further down.
    EXPECT_FALSE(f.allows(130));
    EXPECT_FALSE(f.allows(-1));
    // Only rows below the given count matter: of the allowed rows 0 and 129, just row 0 is under
    // 65, giving 1 in 65.
    EXPECT_DOUBLE_EQ(f.allowedFraction(65), 1.0 / 65);
    f.refuse(0);
    EXPECT_EQ(f.allowedCount(), 1);
    const RowBitset all(70, true);
    // 70 is not a multiple of 64, so a filter that starts full must not count or allow positions
    // beyond its last row.
    EXPECT_EQ(all.allowedCount(), 70);
    EXPECT_FALSE(all.allows(70));
    EXPECT_EQ(VORIN_ERROR_TEXT(f.allow(130)), "Row 130 is outside a filter of 130 rows");
    EXPECT_EQ(VORIN_ERROR_TEXT(RowBitset(-1)),
              "A row filter needs a number of rows of at least 0, not -1");
    const bool mask[] = {true, false, true};
    const RowBitset m = RowBitset::fromMask(mask);
    EXPECT_EQ(m.allowedCount(), 2);
    EXPECT_TRUE(m.allows(2));
}

// A filter that is not a bitset is asked row by row; its share is estimated by sampling.
TEST(RowFilter, CallbackFilterIsAskedRowByRow) {
    struct Even : RowFilter {
        bool allows(int row) const override { return row % 2 == 0; }
    } even;
    // Half the rows are even, so sampling that favoured even or odd row numbers would land outside
    // the 0.01 tolerance.
    EXPECT_NEAR(even.allowedFraction(10000), 0.5, 0.01);
    Dataset<float> data = randomDataset<float>(200, 4, 2);
    for (const char* kind : {"linear", "graph", "kmeans"}) {
        registerCenterChoosers();
        auto index = buildKind<float>(kind, data);
        ResultSet result(7);
        result.setFilter(&even);
        // The query is a copy of row 11, an odd row, so the nearest row of all is one the filter
        // refuses. The budget of 4 is also below k = 7.
        const std::vector<float> q(data.vecs[11].begin(), data.vecs[11].end());
        const Neighbors found = searchInto(*index, result, q, 4);
        ASSERT_EQ(found.rows.size(), 7u) << kind;
        for (const int r : found.rows) EXPECT_EQ(r % 2, 0) << kind;
    }
}

TEST(RowRemoval, MarksRoundTripThroughWordsAndBadWordsAreRefused) {
    Dataset<float> data = randomDataset<float>(100, 4, 3);
    auto index = buildKind<float>("linear", data);
    index->removeRows(std::vector<int>{1, 64, 99});
    const std::vector<uint64_t> words = index->removedWords();
    ASSERT_EQ(words.size(), 2u);
    // Row r sits at bit r % 64 of word r / 64. Row 1 gives the value 2 in word 0; rows 64 and 99
    // give bits 0 and 35 of word 1.
    EXPECT_EQ(words[0], uint64_t{2});
    EXPECT_EQ(words[1], (uint64_t{1} << 0) | (uint64_t{1} << 35));
    auto other = buildKind<float>("linear", data);
    EXPECT_EQ(VORIN_ERROR_TEXT(other->restoreRemoved(std::vector<uint64_t>{0})),
              "Removal marks of 1 words do not fit an index of 100 rows");
    // Bit 36 of the second word stands for row 64 + 36 = 100, the first one past the end. Two
    // words are the right size for 100 rows, so the bits themselves have to be checked.
    EXPECT_EQ(VORIN_ERROR_TEXT(other->restoreRemoved(std::vector<uint64_t>{0, uint64_t{1} << 36})),
              "Removal marks name row 100 of an index of 100 rows");
    // Neither refusal may leave marks behind; the restore below also depends on that, since it is
    // accepted only while nothing is removed.
    EXPECT_EQ(other->removedCount(), 0);
    other->restoreRemoved(words);
    EXPECT_EQ(other->removedWords(), words);
    EXPECT_EQ(other->liveCount(), 97);
    EXPECT_EQ(VORIN_ERROR_TEXT(other->restoreRemoved(words)),
              "Removal marks are restored only on an index that removed nothing");
}

TEST(RowRemoval, KindsOtherThanTheGraphRefuseToCompact) {
    Dataset<float> data = randomDataset<float>(100, 4, 3);
    for (const char* kind : {"linear", "kdtree", "kmeans", "composite"}) {
        registerCenterChoosers();
        auto index = buildKind<float>(kind, data);
        index->removeRows(std::vector<int>{3});
        EXPECT_EQ(VORIN_ERROR_TEXT(index->compact()),
                  "This index kind cannot drop its removed rows in place; build a new "
                  "index over the live rows (only a graph index compacts)");
        // The refused call must leave the removal mark in place, so the row stays hidden from
        // searches.
        EXPECT_TRUE(index->isRemoved(3));
    }
}
