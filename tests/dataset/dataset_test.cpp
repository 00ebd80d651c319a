/*
 * Checks that Dataset owns, wraps, moves, copies and samples rows correctly. Rows are filled with
 * consecutive numbers, so a row can be identified by its contents wherever its view ends up, and
 * most comparisons are made on such row ids. Sampling is checked against a separate model that
 * replays the same random picks. Both draw from one shared generator, so a test builds the model
 * first, then seeds again with the same number just before calling sample.
 */
#include "vorin/dataset/Dataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <numeric>
#include <set>
#include <vector>

#include "vorin/util/Random.h"

using namespace vorin;

namespace {

// Row r holds r * C + j in column j, so every row can be told from its contents.
template <class T>
std::vector<T> identifiedRows(int rows, int cols) {
    std::vector<T> buf(static_cast<size_t>(rows) * cols);
    // Ids stay distinct while the values fit the element type: uint8_t holds up to 255, and the
    // largest typed case here uses 10 * 3 = 30 elements.
    for (size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<T>(k);
    return buf;
}

// The starting row a view holds, or -1 when its contents match no row.
template <class T>
int rowId(std::span<T> row, int cols) {
    // With 3 columns, a row starting with 12 gives id 4 and must then hold 12, 13, 14. One
    // starting with 13 also gives 4, but fails at the first column.
    const int id = static_cast<int>(row[0]) / cols;
    for (int j = 0; j < cols; ++j) {
        if (row[j] != static_cast<T>(id * cols + j)) return -1;
    }
    return id;
}

template <class T>
std::vector<int> rowIds(const Dataset<T>& d, int cols) {
    std::vector<int> ids;
    for (int i = 0; i < d.rows(); ++i) ids.push_back(rowId(d.vecs[i], cols));
    return ids;
}

// What sample(n, remove = true) must do, worked out on row ids with a plain search for each
// picked row rather than any position bookkeeping.
struct ExchangeModel {
    std::vector<int> picked;
    std::vector<int> remaining;
    bool pickedAMovedRow = false;

    ExchangeModel(uint32_t seed, int rows, int n) {
        // This reseeds the shared generator and draws from it, so building a model disturbs any
        // sequence already under way.
        seed_random(seed);
        DistinctRandom picks(rows);
        std::vector<int> table(static_cast<size_t>(rows));
        std::iota(table.begin(), table.end(), 0);
        for (int i = 0; i < n; ++i) {
            // With 10 rows, a first pick of 3 swaps positions 3 and 9, so row 9 now stands at 3.
            // If 9 is picked next, it is found at 3, not at 9, which sets the flag, and it is
            // swapped with position 8. Picked rows thus gather at the end and the first rows - n
            // entries remain.
            const int p = picks.nextRandom();
            const auto at = std::find(table.begin(), table.end(), p) - table.begin();
            if (at != p) pickedAMovedRow = true;
            picked.push_back(p);
            std::swap(table[static_cast<size_t>(at)], table[static_cast<size_t>(rows - 1 - i)]);
        }
        remaining.assign(table.begin(), table.begin() + (rows - n));
    }
};

template <class T>
class DatasetTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, uint8_t>;
TYPED_TEST_SUITE(DatasetTyped, ElementTypes);

}  // namespace

TEST(Dataset, ColsOfEmptyAndFilled) {
    Dataset<float> empty;
    EXPECT_EQ(empty.rows(), 0);
    EXPECT_EQ(empty.cols(), -1);
    Dataset<float> filled(5, 3);
    EXPECT_EQ(filled.rows(), 5);
    EXPECT_EQ(filled.cols(), 3);
    // The column count is read from the rows, so it is lost when there are none: 0 by 3 reports
    // -1.
    Dataset<uint8_t> noRows(0, 3);
    EXPECT_EQ(noRows.cols(), -1);
    // A column count of -1 asks for the table of views alone; its four views are empty until a
    // caller points them somewhere.
    Dataset<float> tableOnly(4, -1);
    EXPECT_EQ(tableOnly.rows(), 4);
    EXPECT_EQ(tableOnly.cols(), 0);
}

TEST(Dataset, OwnedRowsFollowTheTableInOneBlock) {
    Dataset<float> d(4, 3);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.vecs[i].data(), d.vecs[0].data() + 3 * i);
        EXPECT_EQ(d.vecs[i].size(), 3u);
    }
    // The elements start right after the four views, so table and values share one allocation.
    EXPECT_EQ(reinterpret_cast<char*>(d.vecs[0].data()),
              reinterpret_cast<char*>(d.vecs.data()) + 4 * sizeof(std::span<float>));
}

TEST(Dataset, WrapViewsTheCallerBufferAndLeavesItIntact) {
    std::vector<float> buf = identifiedRows<float>(5, 3);
    const std::vector<float> before = buf;
    {
        // The inner scope destroys both datasets before the last check, so their destructors are
        // covered too.
        Dataset<float> d(buf.data(), 5, 3);
        ASSERT_EQ(d.rows(), 5);
        EXPECT_EQ(d.cols(), 3);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(d.vecs[i].data(), buf.data() + 3 * i);
        // Taking rows out only exchanges views; the caller's rows stay where they are.
        seed_random(4);
        Dataset<float> taken = d.sample(2, true);
        EXPECT_EQ(d.rows(), 3);
    }
    EXPECT_EQ(buf, before);
}

TEST(Dataset, BadShapesAreRejected) {
    std::vector<float> buf(6);
    EXPECT_THROW(Dataset<float>(-1, 3), VORINException);
    EXPECT_THROW(Dataset<float>(3, -2), VORINException);
    // The product is about 4.6e18 elements, far beyond an int, so the size must be checked before
    // allocating.
    EXPECT_THROW(Dataset<float>(INT_MAX, INT_MAX), VORINException);
    EXPECT_THROW(Dataset<float>(buf.data(), -1, 3), VORINException);
    EXPECT_THROW(Dataset<float>(buf.data(), 2, -1), VORINException);
    EXPECT_THROW(Dataset<float>(buf.data(), INT_MAX, INT_MAX), VORINException);
    EXPECT_THROW(Dataset<float>(nullptr, 2, 3), VORINException);
    Dataset<float> nothing(nullptr, 0, 3);
    EXPECT_EQ(nothing.rows(), 0);
}

TEST(Dataset, MoveTransfersOwnership) {
    Dataset<float> a(3, 2);
    a.match = allocate2D<int>(3, 4);
    // Seeing this same pointer in the target shows that the block was handed over, not copied. The
    // source must end up empty, or two destructors would release one block.
    auto* rows = a.vecs.data();
    Dataset<float> b(std::move(a));
    EXPECT_EQ(a.rows(), 0);
    EXPECT_TRUE(a.match.empty());
    EXPECT_EQ(b.vecs.data(), rows);
    EXPECT_EQ(b.match.size(), 3u);

    Dataset<float> c(5, 5);
    c = std::move(b);  // c's own block is released
    EXPECT_EQ(c.vecs.data(), rows);
    EXPECT_EQ(b.rows(), 0);

    Dataset<float> adopted(allocate2D<float>(2, 2));
    EXPECT_EQ(adopted.rows(), 2);
    EXPECT_EQ(adopted.cols(), 2);
}

TYPED_TEST(DatasetTyped, InitMakesAnIndependentDeepCopy) {
    std::vector<TypeParam> buf = identifiedRows<TypeParam>(4, 3);
    Dataset<TypeParam> source(buf.data(), 4, 3);
    Dataset<TypeParam> copy(2, 2);  // earlier contents are released
    copy.init(source);
    ASSERT_EQ(copy.rows(), 4);
    ASSERT_EQ(copy.cols(), 3);
    EXPECT_EQ(rowIds(copy, 3), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_NE(copy.vecs[0].data(), buf.data());
    buf[0] = 99;
    EXPECT_EQ(copy.vecs[0][0], TypeParam(0));

    Dataset<TypeParam> fromEmpty;
    fromEmpty.init(Dataset<TypeParam>());
    EXPECT_EQ(fromEmpty.rows(), 0);
}

TEST(Dataset, InitRefusesRowsOfUnequalLength) {
    float a[3] = {1, 2, 3}, b[2] = {4, 5};
    // The views point at a and b, which this dataset does not own. No seed is set, so sample must
    // refuse whichever row it would pick.
    Dataset<float> ragged(2, -1);
    ragged.vecs[0] = std::span<float>(a, 3);
    ragged.vecs[1] = std::span<float>(b, 2);
    Dataset<float> copy;
    EXPECT_THROW(copy.init(ragged), VORINException);
    EXPECT_THROW(ragged.sample(1, false), VORINException);
}

TYPED_TEST(DatasetTyped, SampleWithoutRemoveCopiesThePickedRows) {
    constexpr int R = 10, C = 3, N = 6;
    std::vector<TypeParam> buf = identifiedRows<TypeParam>(R, C);
    Dataset<TypeParam> d(buf.data(), R, C);
    const ExchangeModel model(21, R, N);

    // Building the model used up random numbers; seeding again makes sample draw the same picks.
    seed_random(21);
    Dataset<TypeParam> s = d.sample(N, false);
    ASSERT_EQ(s.rows(), N);
    EXPECT_EQ(s.cols(), C);
    EXPECT_EQ(rowIds(s, C), model.picked);
    EXPECT_EQ(rowIds(d, C), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (int i = 0; i < N; ++i) EXPECT_NE(s.vecs[i].data(), d.vecs[rowIds(s, C)[i]].data());
}

TYPED_TEST(DatasetTyped, SampleWithRemoveFollowsTheExchanges) {
    constexpr int R = 10, C = 3, N = 6;
    // A seed whose picks include a row that an earlier exchange had moved.
    uint32_t seed = 0;
    // Without such a pick, code that ignores earlier exchanges would pass as well. The bound of
    // 1000 keeps the search from running on forever.
    while (!ExchangeModel(seed, R, N).pickedAMovedRow) {
        ++seed;
        ASSERT_LT(seed, 1000u);
    }
    const ExchangeModel model(seed, R, N);

    Dataset<TypeParam> d(R, C);
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < C; ++j) d.vecs[i][j] = static_cast<TypeParam>(i * C + j);
    }
    // Taken before sampling, because an exchange may put another row's view at index 0.
    const TypeParam* first = d.vecs[0].data();

    seed_random(seed);
    Dataset<TypeParam> s = d.sample(N, true);
    EXPECT_EQ(rowIds(s, C), model.picked);
    EXPECT_EQ(rowIds(d, C), model.remaining);
    ASSERT_EQ(d.rows(), R - N);

    // Together the two datasets hold each starting row exactly once.
    std::vector<int> all = rowIds(s, C);
    for (int id : rowIds(d, C)) all.push_back(id);
    std::sort(all.begin(), all.end());
    std::vector<int> expected(R);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);

    // The remaining rows still live in this dataset's block; the sample has its own.
    for (int i = 0; i < d.rows(); ++i) {
        EXPECT_GE(d.vecs[i].data(), first);
        EXPECT_LT(d.vecs[i].data(), first + R * C);
    }
    for (int i = 0; i < s.rows(); ++i) {
        // Pointing outside the original 30 elements proves that the sample copied its rows.
        EXPECT_TRUE(s.vecs[i].data() < first || s.vecs[i].data() >= first + R * C);
    }
}

TEST(Dataset, SampleOfEveryRowEmptiesTheDataset) {
    constexpr int R = 7, C = 2;
    std::vector<float> buf = identifiedRows<float>(R, C);
    Dataset<float> d(buf.data(), R, C);
    const ExchangeModel model(5, R, R);
    seed_random(5);
    Dataset<float> s = d.sample(R, true);
    EXPECT_EQ(d.rows(), 0);
    EXPECT_EQ(d.cols(), -1);
    EXPECT_EQ(rowIds(s, C), model.picked);
    std::set<int> distinct(model.picked.begin(), model.picked.end());
    // Guards the model itself: seven picks from seven rows must not repeat one.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(R));
}

TEST(Dataset, SampleOfNoRowsChangesNothing) {
    constexpr int R = 4, C = 2;
    std::vector<float> buf = identifiedRows<float>(R, C);
    Dataset<float> d(buf.data(), R, C);
    for (bool remove : {false, true}) {
        Dataset<float> s = d.sample(0, remove);
        EXPECT_EQ(s.rows(), 0);
        EXPECT_EQ(rowIds(d, C), (std::vector<int>{0, 1, 2, 3}));
    }
    Dataset<float> empty;
    // An empty dataset has -1 columns, yet taking no rows from it is still valid.
    EXPECT_EQ(empty.sample(0, true).rows(), 0);
}

TEST(Dataset, SampleSizeOutsideTheRowsIsAnError) {
    std::vector<float> buf = identifiedRows<float>(3, 2);
    Dataset<float> d(buf.data(), 3, 2);
    EXPECT_THROW(d.sample(-1, false), VORINException);
    EXPECT_THROW(d.sample(4, true), VORINException);
    // The refused call with remove set must fail before any views are exchanged.
    EXPECT_EQ(rowIds(d, 2), (std::vector<int>{0, 1, 2}));
}
