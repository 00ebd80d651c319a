// Finite data and queries whose squared distances overflow float. The k-means tree once took the
// infinite distance of its root for a reason to skip it while its result set was still empty, so
// an exact search returned no rows at all (or three, then -1s) where the linear scan returned the
// k asked for. Every index kind must give k distinct rows whose distances are the k smallest, in
// whatever order equal infinite distances come.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "vorin.h"

namespace {

constexpr int ROWS = 300;
constexpr int COLS = 8;
constexpr int NN = 5;

struct Data {
    const char* name;
    std::vector<float> rows;   // ROWS x COLS
    std::vector<float> query;  // COLS
};

// Ordinary values, a query at the edge of float: every squared distance is infinite.
Data edgeQuery() {
    Data d{"query (-FLT_MAX, FLT_MAX, ...) over ordinary rows", {}, {}};
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    for (int i = 0; i < ROWS * COLS; ++i) d.rows.push_back(value(gen));
    for (int j = 0; j < COLS; ++j) d.query.push_back(j % 2 == 0 ? -FLT_MAX : FLT_MAX);
    return d;
}

// Values near +-1e38 in 60 groups of five equal rows; the query is the first group's row, so five
// distances are 0 and every other one is infinite.
Data hugeValues() {
    Data d{"rows near +-1e38, five equal to the query", {}, {}};
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> scale(0.5f, 1.5f);
    std::vector<float> group(COLS);
    for (int g = 0; g < ROWS / 5; ++g) {
        for (float& v : group) v = (gen() % 2 == 0 ? 1e38f : -1e38f) * scale(gen);
        if (g == 0) d.query = group;
        for (int r = 0; r < 5; ++r) d.rows.insert(d.rows.end(), group.begin(), group.end());
    }
    // The group equal to the query lies in the middle of the table, not first.
    std::swap_ranges(d.rows.begin(), d.rows.begin() + 5 * COLS, d.rows.begin() + 150 * COLS);
    return d;
}

// Three rows equal to the query, then two of any others: what the k-means tree once cut short.
Data hugeValuesFewEqual() {
    Data d = hugeValues();
    d.name = "rows near +-1e38, three equal to the query";
    for (int j = 0; j < COLS; ++j) {
        d.rows[151 * COLS + j] = -d.rows[151 * COLS + j];
        d.rows[152 * COLS + j] = -d.rows[152 * COLS + j];
    }
    return d;
}

float distance(const float* a, const float* b) {
    double s = 0;
    for (int j = 0; j < COLS; ++j) s += (double(a[j]) - b[j]) * (double(a[j]) - b[j]);
    return static_cast<float>(s);
}

IndexParameters paramsFor(int algorithm) {
    return {algorithm, -1, 4, 4, 5, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};
}

TEST(OverflowingDistance, ExactSearchOfEveryKindReturnsTheNearestRows) {
    VORINParameters quiet{LOG_NONE, nullptr, 1};
    for (const Data& d : {edgeQuery(), hugeValues(), hugeValuesFewEqual()}) {
        std::vector<float> rows = d.rows;
        std::vector<float> query = d.query;
        std::vector<float> all(ROWS);
        for (int i = 0; i < ROWS; ++i) all[i] = distance(&rows[i * COLS], query.data());
        std::vector<float> nearest = all;
        std::sort(nearest.begin(), nearest.end());
        nearest.resize(NN);

        for (int algorithm : {LINEAR, KDTREE, KMEANS, COMPOSITE}) {
            // Exact, then a small budget: both must fill the result.
            for (int checks : {-1, 16}) {
                SCOPED_TRACE(std::string(d.name) + ", algorithm " + std::to_string(algorithm) +
                             ", checks " + std::to_string(checks));
                IndexParameters p = paramsFor(algorithm);
                const int id = vorin_build_index(rows.data(), ROWS, COLS, nullptr, &p, &quiet);
                ASSERT_GE(id, 0);
                std::vector<int> found(NN, -2);
                ASSERT_EQ(vorin_find_nearest_neighbors_index(id, query.data(), 1, found.data(), NN,
                                                             checks, &quiet),
                          0);
                vorin_free_index(id, &quiet);

                std::vector<int> distinct = found;
                std::sort(distinct.begin(), distinct.end());
                EXPECT_TRUE(std::adjacent_find(distinct.begin(), distinct.end()) == distinct.end())
                    << "a row given twice: " << ::testing::PrintToString(found);
                EXPECT_GE(distinct.front(), 0) << "a place left without a row";
                EXPECT_LT(distinct.back(), ROWS);
                if (distinct.front() < 0 || distinct.back() >= ROWS) continue;
                std::vector<float> got;
                for (int r : found) got.push_back(all[r]);
                EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
                // Only an exact search owes the k smallest distances.
                if (checks == -1) {
                    EXPECT_EQ(got, nearest);
                }
            }
        }
    }
}

}  // namespace
