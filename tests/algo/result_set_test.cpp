/*
 * Offers rows to a small ResultSet and checks which it keeps and in what order. Each addPoint
 * computes the row's squared distance from the query, and its return value tells whether the row
 * was taken. Until the set is full, worstDist is the largest float; from then on a row must beat
 * the worst one kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vorin/algo/ResultSet.h"

using namespace vorin;

namespace {
// One-dimensional rows: the squared distance from the query 0 is the value squared.
struct Line {
    std::vector<float> query{0.f};
    float value[16];
    // The pointer leads into this struct, so reusing a slot overwrites the value it held earlier.
    const float* row(float v, int slot) {
        value[slot] = v;
        return &value[slot];
    }
};
}  // namespace

TEST(ResultSet, KeepsSortedAndPutsTiesBehind) {
    Line l;
    ResultSet rs(l.query, 3);
    // Squared distances 5, 1, 3, 1 from rows 10, 11, 12, 13.
    EXPECT_TRUE(rs.addPoint(l.row(std::sqrt(5.f), 0), 10));
    EXPECT_TRUE(rs.addPoint(l.row(1.f, 1), 11));
    EXPECT_TRUE(rs.addPoint(l.row(std::sqrt(3.f), 2), 12));
    // The set already holds 1, 3 and 5. Row 13 at distance 1 pushes out row 10 and lands behind
    // row 11, which came first.
    EXPECT_TRUE(rs.addPoint(l.row(1.f, 3), 13));
    EXPECT_EQ(rs.count, 3);
    const int* n = rs.getNeighbors();
    EXPECT_EQ(n[0], 11);
    EXPECT_EQ(n[1], 13);
    EXPECT_EQ(n[2], 12);
    EXPECT_FLOAT_EQ(rs.neighborDists[0], 1.f);
    EXPECT_FLOAT_EQ(rs.neighborDists[2], 3.f);
}

TEST(ResultSet, RefusesDuplicatesAndTiesWithTheWorst) {
    Line l;
    ResultSet rs(l.query, 2);
    EXPECT_TRUE(rs.addPoint(l.row(1.f, 0), 4));
    // One place is still free, so the refusal comes from the repeated row id.
    EXPECT_FALSE(rs.addPoint(l.row(1.f, 0), 4));
    EXPECT_EQ(rs.count, 1);
    EXPECT_EQ(rs.worstDist(), std::numeric_limits<float>::max());
    EXPECT_TRUE(rs.addPoint(l.row(2.f, 1), 5));
    EXPECT_TRUE(rs.full());
    EXPECT_FLOAT_EQ(rs.worstDist(), 4.f);
    EXPECT_FALSE(rs.addPoint(l.row(2.f, 2), 6));  // equal to the worst: not taken
    EXPECT_EQ(rs.getNeighbors()[1], 5);
    // An earlier refusal does not bar a row: at 0.25, row 6 goes to the front and row 5, at 4,
    // drops out.
    EXPECT_TRUE(rs.addPoint(l.row(0.5f, 3), 6));
    EXPECT_EQ(rs.getNeighbors()[0], 6);
    EXPECT_EQ(rs.getNeighbors()[1], 4);
}

TEST(ResultSet, WorstDistIsHugeUntilFullAndTailSurvivesInit) {
    Line l;
    ResultSet rs(l.query, 3);
    EXPECT_EQ(rs.getNeighbors()[2], 0);
    rs.addPoint(l.row(0.f, 0), 7);
    rs.addPoint(l.row(0.f, 1), 8);
    EXPECT_EQ(rs.worstDist(), 3.4028235e38f);
    rs.addPoint(l.row(0.f, 2), 9);
    // init empties the set by its count but leaves the stored row ids, so the next row overwrites
    // only the first place.
    rs.init(l.query);
    rs.addPoint(l.row(0.f, 3), 1);
    EXPECT_EQ(rs.count, 1);
    const int* n = rs.getNeighbors();
    EXPECT_EQ(n[0], 1);
    EXPECT_EQ(n[1], 8);  // left by the first query
    EXPECT_EQ(n[2], 9);
}

TEST(ResultSet, RejectsZeroCapacityAndReadsUint8Rows) {
    EXPECT_THROW(ResultSet(0), VORINException);
    std::vector<float> q{1.f, 2.f};
    const uint8_t row[2] = {4, 6};
    ResultSet rs(q, 1);
    ASSERT_TRUE(rs.addPoint(row, 0));
    EXPECT_FLOAT_EQ(rs.neighborDists[0], 9.f + 16.f);
}
