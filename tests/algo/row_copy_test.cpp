/*
 * Checks that a RowCopy, an aligned and possibly reordered copy of a dataset's rows, gives the
 * same float distances as the caller's own rows. Generated matrices and queries go through
 * checkCopy, which prepares a RowQuery and then compares each way of asking for a distance with
 * squaredDist over the original row. The parameterised suite repeats this for both kernel
 * settings, a process-wide choice that its fixture resets. The remaining tests cover when values
 * are stored as bytes, how memory is counted, and which orders are refused.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "vorin/algo/RowCopy.h"
#include "vorin/algo/dist.h"

using namespace vorin;

namespace {

// Selects how makeMatrix turns drawn bytes into floats; uint8_t matrices hold the drawn bytes
// whatever the kind.
enum class Values { Whole, Fractional, Beyond };

// rows x cols values: whole 0..255, fractions, or whole but partly outside 0..255.
template <class T>
std::vector<T> makeMatrix(int rows, int cols, Values kind, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<T> m(static_cast<size_t>(rows) * cols);
    for (T& v : m) {
        // One byte is drawn per value for each kind, so a seed gives the same underlying bytes. A
        // drawn 6 becomes 6, 6.37 or 262 for Whole, Fractional and Beyond; a drawn 7 stays 7 under
        // Beyond.
        const int b = byte(gen);
        if constexpr (std::is_same_v<T, float>) {
            if (kind == Values::Fractional)
                v = static_cast<float>(b) + 0.37f;
            else if (kind == Values::Beyond)
                v = static_cast<float>(b % 2 ? b : b + 256);
            else
                v = static_cast<float>(b);
        } else {
            v = static_cast<T>(b);
        }
    }
    return m;
}

// Queries of every kind a caller may send, whatever the data: whole 0..255, fractional, whole
// beyond 0..255, negative, and one holding a NaN.
std::vector<std::vector<float>> makeQueries(int cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::vector<float>> qs(5, std::vector<float>(static_cast<size_t>(cols)));
    for (int c = 0; c < cols; ++c) {
        const float b = static_cast<float>(byte(gen));
        qs[0][c] = b;
        qs[1][c] = b * 0.731f + 0.125f;
        qs[2][c] = b + 1000.0f;
        qs[3][c] = -b;
        qs[4][c] = b;
    }
    // A single NaN makes the whole distance NaN, so a kernel that loses it in any lane or tail is
    // noticed.
    qs[4][static_cast<size_t>(cols) / 2] = std::numeric_limits<float>::quiet_NaN();
    return qs;
}

uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

struct Case {
    const char* name;
    bool bytesData;  // uint8_t rows rather than float rows
    Values values;
    int cols;
    bool ordered;  // a shuffled order rather than the ids'
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RowCopyDistances : public ::testing::TestWithParam<std::tuple<Case, bool>> {
  protected:
    // Runs even after a failed assertion, so a portable case does not leave its kernel setting to
    // later tests.
    void TearDown() override { detail::setDistanceKernel(true); }
};

// Every distance through the copy, one at a time, by id, a run or a list of positions, equals the
// caller's row's distance bit for bit, on both kernel sets.
template <class T>
void checkCopy(const Case& c) {
    constexpr int rows = 53;
    std::vector<T> matrix = makeMatrix<T>(rows, c.cols, c.values, 7u + c.cols);
    Dataset<T> data(matrix.data(), rows, c.cols);
    // Left empty, the order means position p holds row p, which idOrder() reports below.
    std::vector<int> order;
    if (c.ordered) {
        order.resize(rows);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(3));
    }
    const RowCopy<T> copy(data, order);
    ASSERT_EQ(copy.rows(), static_cast<size_t>(rows));
    ASSERT_EQ(copy.cols(), static_cast<size_t>(c.cols));
    // Float rows of whole bytes are narrowed to one byte a value; Fractional and Beyond rows keep
    // four.
    const bool whole = std::is_same_v<T, uint8_t> || c.values == Values::Whole;
    EXPECT_EQ(copy.bytes(), whole);
    EXPECT_EQ(copy.idOrder(), !c.ordered);
    EXPECT_EQ(copy.stride() % RowCopy<T>::kLine, 0u);
    EXPECT_GE(copy.stride(), static_cast<size_t>(c.cols) * (whole ? 1 : 4));

    std::vector<uint32_t> backwards;
    // The test comes before the decrement takes effect, so the unsigned counter yields 52 down to
    // 0 and then stops. Position p therefore ends up at listed[52 - p].
    for (size_t p = rows; p-- > 0;) backwards.push_back(static_cast<uint32_t>(p));
    RowQuery q;
    for (const std::vector<float>& query : makeQueries(c.cols, 11u)) {
        // One RowQuery serves all five queries, so prepare must replace whatever the previous
        // query left in it before a distance is asked for.
        copy.prepare(q, query.data());
        std::vector<float> run(rows), listed(rows);
        copy.distances(q, 0, rows, run.data());
        copy.distances(q, backwards, listed.data());
        for (size_t p = 0; p < rows; ++p) {
            const int id = copy.idAt(p);
            ASSERT_EQ(copy.positionOf(id), p);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.byteRow(p)) % RowCopy<T>::kLine, 0u);
            // The reference is looked up by id, not position, since a shuffled copy holds the row
            // elsewhere. It is summed over the caller's values and cast to float at the end.
            const float expected = static_cast<float>(
                squaredDist(query.data(), data.vecs[static_cast<size_t>(id)].data(),
                            static_cast<size_t>(c.cols)));
            ASSERT_EQ(bits(copy.distance(q, p)), bits(expected)) << "position " << p;
            ASSERT_EQ(bits(copy.distanceToId(q, id)), bits(expected)) << "id " << id;
            ASSERT_EQ(bits(run[p]), bits(expected)) << "run, position " << p;
            ASSERT_EQ(bits(listed[rows - 1 - p]), bits(expected)) << "list, position " << p;
        }
    }
}

TEST_P(RowCopyDistances, equalTheCallersRowsBitForBit) {
    const auto& [c, fast] = GetParam();
    // The call reports whether the fast kernels are in use. On a machine without them, asking for
    // fast must return false, and the case still runs.
    ASSERT_EQ(detail::setDistanceKernel(fast), fast && detail::fastDistanceAvailable());
    if (c.bytesData)
        checkCopy<uint8_t>(c);
    else
        checkCopy<float>(c);
}

// Lengths with and without a tail past the kernels' groups of 4 and 16, SIFT's and
// Fashion-MNIST's; data as bytes, floats of whole bytes, fractions, and whole numbers past 255.
const Case cases[] = {
    {"bytes_128_ids", true, Values::Whole, 128, false},
    {"bytes_13_shuffled", true, Values::Whole, 13, true},
    {"bytes_784_shuffled", true, Values::Whole, 784, true},
    {"whole_floats_128_shuffled", false, Values::Whole, 128, true},
    {"whole_floats_7_ids", false, Values::Whole, 7, false},
    {"whole_floats_37_shuffled", false, Values::Whole, 37, true},
    {"whole_floats_784_ids", false, Values::Whole, 784, false},
    {"fractional_floats_128_shuffled", false, Values::Fractional, 128, true},
    {"fractional_floats_13_ids", false, Values::Fractional, 13, false},
    {"floats_past_255_21_shuffled", false, Values::Beyond, 21, true},
};

// Ten cases times two kernel settings make twenty tests, with names such as bytes_128_ids_fast.
// GoogleTest needs these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Data, RowCopyDistances,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_fast" : "_portable");
                         });

TEST(RowCopy, holdsBytesOnlyWhenEveryValueIsAWholeByte) {
    struct Probe {
        float value;
        bool bytes;
    };
    // Both ends of the byte range and their nearest misses. -0.0 counts as a whole byte: storing
    // it as 0 drops the sign but changes no squared difference.
    const Probe probes[] = {{0.0f, true},
                            {255.0f, true},
                            {-0.0f, true},
                            {256.0f, false},
                            {-1.0f, false},
                            {0.5f, false},
                            {std::numeric_limits<float>::quiet_NaN(), false},
                            {std::numeric_limits<float>::infinity(), false}};
    for (const Probe& probe : probes) {
        std::vector<float> m = makeMatrix<float>(9, 5, Values::Whole, 1);
        m[37] = probe.value;  // one value of the last row
        Dataset<float> data(m.data(), 9, 5);
        const RowCopy<float> copy(data);
        EXPECT_EQ(copy.bytes(), probe.bytes) << probe.value;
        // The stride is the same either way: 5 bytes and 20 bytes of floats both round up to one
        // 64-byte line.
        EXPECT_EQ(copy.stride(), 64u) << probe.value;
        EXPECT_EQ(copy.byteCount(), 9u * 64u) << probe.value;
    }
}

TEST(RowCopy, countsItsRowsAndBothMapsOfAnOrder) {
    std::vector<float> m = makeMatrix<float>(10, 100, Values::Fractional, 2);
    Dataset<float> data(m.data(), 10, 100);
    // 400 bytes of floats round up to 448, seven cache lines.
    EXPECT_EQ(RowCopy<float>(data).byteCount(), 10u * 448u);
    const std::vector<int> order{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    const RowCopy<float> reversed(data, order);
    // An order adds two int maps, position to id and id to position, of ten entries each: 80 bytes
    // beyond the rows where int has four bytes.
    EXPECT_EQ(reversed.byteCount(), 10u * 448u + 2u * 10u * sizeof(int));
    EXPECT_EQ(reversed.idAt(0), 9);
    EXPECT_EQ(reversed.positionOf(9), 0u);
    // Compares the 400 bytes of values only, leaving out the 48 bytes of padding that follow them.
    EXPECT_EQ(std::memcmp(reversed.floatRow(0), data.vecs[9].data(), 400), 0);
}

TEST(RowCopy, refusesAnOrderThatIsNotEveryRowOnce) {
    std::vector<uint8_t> m = makeMatrix<uint8_t>(4, 3, Values::Whole, 5);
    Dataset<uint8_t> data(m.data(), 4, 3);
    struct Bad {
        std::vector<int> order;
        const char* message;
    };
    // The length is checked before the entries: the second order also repeats row 0, yet the
    // message is about its 5 rows. Row 4 is the first id past the end.
    const Bad bad[] = {
        {{0, 1, 2}, "A row copy's order names 3 rows of a dataset of 4"},
        {{0, 1, 2, 3, 0}, "A row copy's order names 5 rows of a dataset of 4"},
        {{0, 1, 4, 2}, "A row copy's order names row 4 of a dataset of 4"},
        {{0, -1, 2, 3}, "A row copy's order names row -1 of a dataset of 4"},
        {{0, 2, 2, 3}, "A row copy's order names row 2 twice"},
    };
    for (const Bad& b : bad) {
        try {
            RowCopy<uint8_t> copy(data, b.order);
            ADD_FAILURE() << "accepted: " << b.message;
        } catch (const VORINException& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

TEST(RowCopy, ofNoRowsIsEmpty) {
    // With no rows the matrix pointer is null, so building the copy must not read through it.
    Dataset<float> data(nullptr, 0, 0);
    const RowCopy<float> copy(data);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.byteCount(), 0u);
    EXPECT_TRUE(RowCopy<uint8_t>().empty());
}

}  // namespace
