#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/dataset/Dataset.h"
#include "support/temp_folder.h"

using namespace vorin;

namespace {

// A one-column dataset holding the given values.
Dataset<float> column(const std::vector<float>& values) {
    Dataset<float> d(static_cast<int>(values.size()), 1);
    for (size_t i = 0; i < values.size(); ++i) d.vecs[i][0] = values[i];
    return d;
}

std::vector<int> nearest(Dataset<float>& data, float query, int k, int skip) {
    std::vector<int> out(static_cast<size_t>(k), -1);
    const float q[] = {query};
    findNearest(data.vecs, q, out, skip);
    return out;
}

}  // namespace

TEST(GroundTruth, FindNearestRanksByDistanceWithTiesToTheLowerRow) {
    // Distances to 1: 4, 1, 1, 0, 1, 9.
    auto data = column({3, 2, 0, 1, 2, -2});
    EXPECT_EQ(nearest(data, 1, 6, 0), (std::vector<int>{3, 1, 2, 4, 0, 5}));
    // A row tying the k-th distance does not displace it.
    EXPECT_EQ(nearest(data, 1, 2, 0), (std::vector<int>{3, 1}));
    EXPECT_EQ(nearest(data, 1, 3, 0), (std::vector<int>{3, 1, 2}));
    // With a skip the list holds k + skip entries before the first ones are dropped.
    EXPECT_EQ(nearest(data, 1, 2, 1), (std::vector<int>{1, 2}));
}

TEST(GroundTruth, FindNearestSkipsAndFillsMissingRanksWithZero) {
    auto data = column({5, 7});
    EXPECT_EQ(nearest(data, 7, 3, 0), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(nearest(data, 7, 3, 1), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(nearest(data, 4, 1, 1), (std::vector<int>{1}));
    auto one = column({5});
    EXPECT_EQ(nearest(one, 0, 2, 0), (std::vector<int>{0, 0}));
}

TEST(GroundTruth, SkipOneDropsEachTestRowsOwnIndex) {
    auto data = column({0, 10, 3, 7, 1});
    auto test = column({10, 3, 0});
    auto table = computeGroundTruth(data, test, 2, 1);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(std::vector<int>(table[0].begin(), table[0].end()), (std::vector<int>{3, 2}));
    EXPECT_EQ(std::vector<int>(table[1].begin(), table[1].end()), (std::vector<int>{4, 0}));
    EXPECT_EQ(std::vector<int>(table[2].begin(), table[2].end()), (std::vector<int>{4, 2}));
    freeArray(table);
}

TEST(GroundTruth, ComputeGTReplacesTheMatchTable) {
    auto data = column({0, 10, 3});
    auto test = column({9, 1});
    computeGT(test, data, 1, 0);
    ASSERT_EQ(test.match.size(), 2u);
    EXPECT_EQ(test.match[0][0], 1);
    EXPECT_EQ(test.match[1][0], 0);
    // The earlier table is released (the sanitizer build would report it otherwise).
    computeGT(test, data, 3, 0);
    ASSERT_EQ(test.match.size(), 2u);
    ASSERT_EQ(test.match[1].size(), 3u);
    EXPECT_EQ(std::vector<int>(test.match[1].begin(), test.match[1].end()),
              (std::vector<int>{0, 2, 1}));
}

TEST(GroundTruth, UsesEveryColumn) {
    Dataset<float> data(3, 2);
    const float rows[3][2] = {{0, 0}, {1, 5}, {2, 1}};
    for (int i = 0; i < 3; ++i) data.vecs[i][0] = rows[i][0], data.vecs[i][1] = rows[i][1];
    Dataset<float> test(1, 2);
    test.vecs[0][0] = 1, test.vecs[0][1] = 4;
    computeGT(test, data, 3, 0);
    EXPECT_EQ(std::vector<int>(test.match[0].begin(), test.match[0].end()),
              (std::vector<int>{1, 2, 0}));
}

TEST(GroundTruth, RefusesWhatItCannotCompute) {
    auto data = column({1, 2});
    auto test = column({1});
    Dataset<float> empty;
    Dataset<float> wide(1, 2);
    wide.vecs[0][0] = wide.vecs[0][1] = 0;
    EXPECT_THROW(computeGroundTruth(data, test, 0, 0), VORINException);
    EXPECT_THROW(computeGroundTruth(empty, test, 1, 0), VORINException);
    EXPECT_THROW(computeGroundTruth(data, test, 1, -1), VORINException);
    EXPECT_THROW(computeGroundTruth(data, wide, 1, 0), VORINException);
}

TEST(GroundTruth, WriteMatchesWritesRowNumberThenNeighboursEachFollowedByASpace) {
    auto table = allocate2D<int>(2, 3);
    const int values[2][3] = {{4, 0, 7}, {12, 3, 3}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) table[i][j] = values[i][j];
    const vorin::testing::TempFolder dir("ground-truth");
    const std::string path = dir.file("matches.txt");
    writeMatches(path, table);
    freeArray(table);
    EXPECT_EQ(vorin::testing::readFile(path), "0 4 0 7 \n1 12 3 3 \n");
}

TEST(GroundTruth, WriteMatchesReportsAnUnwritableFile) {
    auto table = allocate2D<int>(1, 1);
    table[0][0] = 0;
    EXPECT_THROW(writeMatches("/nonexistent-dir/matches.txt", table), VORINException);
    freeArray(table);
}
