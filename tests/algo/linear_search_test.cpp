/*
 * Checks the exhaustive nearest-row search against an independent brute-force ranking, then checks
 * the block search against the one-query search, and last the integer distance kernels against
 * double-precision distances. Rows and queries come from generators with fixed seeds, so a failure
 * repeats on the next run. In the block tests each result set is initialised with its query before
 * a search fills it, and rows, order, counts and distance bits are then compared. The distance
 * kernel is chosen by a switch outside the index, so the block tests set it for each pass and put
 * the fast one back at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/index_test_helpers.h"
#include "vorin/algo/ByteScan.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/dist.h"

namespace vorin {
namespace {

using test_support::bruteForce;
using test_support::makeDataset;
using test_support::Neighbors;
using test_support::randomDataset;
using test_support::search;

// Holds no state; it only carries the element type, so that each typed test runs once for float
// rows and once for byte rows.
template <class T>
class LinearSearchTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, uint8_t>;
TYPED_TEST_SUITE(LinearSearchTyped, ElementTypes);

// Small whole values make many equal distances; the scan settles them towards the lower row,
// whatever the budget says.
TYPED_TEST(LinearSearchTyped, EqualsBruteForceWithTiesToTheLowerRow) {
    std::mt19937 gen(7);
    // Four columns of 0 to 3 give whole squared distances from 0 to 4 * 9 = 36, so 300 rows share
    // at most 37 distances and ties are certain.
    std::uniform_int_distribution<int> value(0, 3);
    Dataset<TypeParam> data(300, 4);
    for (auto row : data.vecs)
        for (auto& v : row) v = static_cast<TypeParam>(value(gen));
    LinearSearch<TypeParam> index(data, Params());
    index.buildIndex();
    int tiedAtBoundary = 0;
    for (int q = 0; q < 40; ++q) {
        std::vector<float> query(4);
        for (auto& v : query) v = static_cast<float>(value(gen));
        const Neighbors expected = bruteForce(data, query, 7);
        // Asking for one neighbour more shows whether the cut falls inside a tie: when the eighth
        // distance equals the seventh, only the row number decides which row gets in.
        const Neighbors wider = bruteForce(data, query, 8);
        tiedAtBoundary += wider.dists[7] == wider.dists[6];
        // Budgets of 1 and 32 are below the 300 rows, so a scan that stopped at them could miss
        // neighbours and differ from brute force.
        for (int checks : {-1, -5, 0, 1, 32, 100000})
            EXPECT_EQ(search(index, query, 7, checks), expected) << "checks " << checks;
    }
    // Without enough ties at the cut, the comparisons above could pass even if the scan broke ties
    // the wrong way.
    EXPECT_GT(tiedAtBoundary, 10) << "the data should put ties at the k-th place";
}

TEST(LinearSearch, FewerRowsThanNeighboursGivesEveryRowInOrder) {
    auto data = makeDataset<float>({{3.0f}, {1.0f}, {2.0f}});
    LinearSearch<float> index(data, Params());
    // Rows 0, 1 and 2 lie at squared distances 9, 1 and 4 from the query, which gives the order 1,
    // 2, 0. The result has three entries and is not padded to the five requested.
    const Neighbors n = search(index, {0.0f}, 5, 0);
    EXPECT_EQ(n.rows, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(n.dists, (std::vector<float>{1.0f, 4.0f, 9.0f}));
}

TEST(LinearSearch, ReportsItsShapeAndHoldsNothing) {
    auto data = randomDataset<uint8_t>(20, 6, 1, 256.0f);
    Params params;
    // A tree count in the parameters has no effect on a linear scan: numTrees() must still be 0.
    params["trees"] = 7;
    LinearSearch<uint8_t> index(data, params);
    EXPECT_EQ(index.size(), 20);
    EXPECT_EQ(index.veclen(), 6);
    EXPECT_EQ(index.numTrees(), 0);
    EXPECT_EQ(index.usedMemory(), 0);
    EXPECT_STREQ(LinearSearch<uint8_t>::NAME, "linear");
}

TEST(LinearSearch, EmptyDatasetFindsNothing) {
    Dataset<float> empty;
    LinearSearch<float> index(empty, Params());
    EXPECT_EQ(index.size(), 0);
    EXPECT_TRUE(search(index, {1.0f}, 2, -1).rows.empty());
}

// ---- a block of queries at once ---------------------------------------------------------------

// Values of the test data: whole numbers in [0, top) (top 4 makes many equal distances), or
// continuous ones.
enum class Values { Small, Bytes, Continuous };

// The generator is passed by reference, so a second call continues the sequence and queries do not
// repeat the rows drawn before them.
template <class T>
Dataset<T> valuesDataset(int rows, int cols, Values kind, std::mt19937& gen) {
    Dataset<T> data(rows, cols);
    std::uniform_int_distribution<int> small(0, 3), byte(0, 255);
    std::uniform_real_distribution<float> real(0.0f, 255.0f);
    for (auto row : data.vecs) {
        for (auto& v : row) {
            const float x = kind == Values::Small   ? float(small(gen))
                            : kind == Values::Bytes ? float(byte(gen))
                                                    : real(gen);
            // For byte rows the cast drops the fraction, so 254.9 becomes 254. All three ranges
            // stay within 0 to 255, which keeps the conversion in range.
            v = static_cast<T>(x);
        }
    }
    return data;
}

// One shape of block search to try. k may exceed rows, in which case the result sets stay partly
// filled and their count, not k, says how many entries to compare.
struct BlockCase {
    const char* name;
    Values values;
    int rows, cols, k, queries;
    bool oneQueryNotWhole;  // a value 0.5 in the last query sends the block down the float path
};

const BlockCase kBlockCases[] = {
    {"ties", Values::Small, 300, 4, 7, 40, false},
    {"ties, partial tile", Values::Small, 37, 5, 9, 17, false},
    {"bytes", Values::Bytes, 500, 128, 10, 64, false},
    {"bytes, odd length", Values::Bytes, 203, 130, 5, 9, false},
    {"bytes, one column", Values::Bytes, 50, 1, 3, 5, false},
    {"more neighbours than rows", Values::Small, 20, 3, 30, 6, false},
    {"one row", Values::Bytes, 1, 16, 4, 3, false},
    {"a query not whole", Values::Bytes, 300, 16, 8, 12, true},
    {"continuous", Values::Continuous, 300, 24, 6, 10, false},
};

// The rows, order and distances a block search gives are those of one query at a time, for both
// element types, on either distance kernel, including ties and result sets holding an earlier
// query's tail.
template <class T>
void checkBlocksEqualQueryByQuery(const BlockCase& c) {
    // The seed depends on the shape alone, 300 * 31 + 4 = 9304 for the first case, so the float
    // and byte runs of a case draw the same sequence.
    std::mt19937 gen(static_cast<uint32_t>(c.rows * 31 + c.cols));
    auto data = valuesDataset<T>(c.rows, c.cols, c.values, gen);
    auto queries = valuesDataset<float>(c.queries, c.cols, c.values, gen);
    // Only the last query is changed, so a wholeness check that looked at just the first queries
    // would miss it.
    if (c.oneQueryNotWhole) queries.vecs[c.queries - 1][0] = 0.5f;
    LinearSearch<T> index(data, Params());
    index.buildIndex();
    // The block search takes its queries as one run of floats, query q starting at q * cols.
    // Copying row by row gives that layout whatever the spacing of rows in the dataset.
    const std::vector<float> flat = [&] {
        std::vector<float> v;
        for (auto row : queries.vecs) v.insert(v.end(), row.begin(), row.end());
        return v;
    }();
    for (bool fast : {true, false}) {
        detail::setDistanceKernel(fast);
        std::vector<ResultSet> one(static_cast<size_t>(c.queries), ResultSet(c.k));
        std::vector<ResultSet> block(static_cast<size_t>(c.queries), ResultSet(c.k));
        for (int q = 0; q < c.queries; ++q) {
            const std::span<const float> v(queries.vecs[q].data(), static_cast<size_t>(c.cols));
            one[q].init(v);
            index.findNeighbors(one[q], v.data(), -1);
            // An earlier query's rows in the set, which init() does not clear.
            block[q].init(queries.vecs[(q + 1) % c.queries]);
            // The set is filled from the next query, wrapping from the last to 0, so the entries
            // left in it belong to another query. The init() that follows must come after this
            // search to make the set ready for query q.
            index.findNeighbors(block[q], queries.vecs[(q + 1) % c.queries].data(), -1);
            block[q].init(v);
        }
        // Sets and queries are matched by position: block[q] receives the answer to the q-th run
        // of cols floats.
        index.findNeighborsBlock(block, flat.data(), -1);
        for (int q = 0; q < c.queries; ++q) {
            const std::string where = std::string(c.name) + (fast ? " fast" : " portable") +
                                      " query " + std::to_string(q);
            // One query alone takes its own exact kernel on whole data; both agree with a
            // plain sort of the distances.
            const Neighbors expected = bruteForce(
                data, std::vector<float>(queries.vecs[q].begin(), queries.vecs[q].end()), c.k);
            EXPECT_EQ(std::vector<int>(one[q].neighborIndices.begin(),
                                       one[q].neighborIndices.begin() + one[q].count),
                      expected.rows)
                << where;
            // This stops the check on a mismatch, because the comparisons below use one count for
            // both sets.
            ASSERT_EQ(block[q].count, one[q].count) << where;
            const size_t n = static_cast<size_t>(one[q].count);
            EXPECT_EQ(std::vector<int>(block[q].neighborIndices.begin(),
                                       block[q].neighborIndices.begin() + n),
                      std::vector<int>(one[q].neighborIndices.begin(),
                                       one[q].neighborIndices.begin() + n))
                << where;
            // Comparing bytes is stricter than comparing floats, which would accept 0.0 and -0.0
            // as equal.
            EXPECT_EQ(std::memcmp(block[q].neighborDists.data(), one[q].neighborDists.data(),
                                  n * sizeof(float)),
                      0)
                << where;
        }
    }
    // The loop ends on the portable kernel, and the setting outlives this call, so tests that run
    // later would otherwise inherit it.
    detail::setDistanceKernel(true);
}

TEST(LinearSearchBlock, AnswersEqualQueryByQuery) {
    for (const BlockCase& c : kBlockCases) {
        checkBlocksEqualQueryByQuery<float>(c);
        checkBlocksEqualQueryByQuery<uint8_t>(c);
    }
}

// The integer tile kernel against the double-precision distance kernel, row by row: equal as
// floats for every length up to Fashion-MNIST's, padding included.
TEST(LinearSearchBlock, TileKernelGivesTheExactDistances) {
    if (!bytescan::available(784)) GTEST_SKIP() << "no AVX-512 VNNI on this processor";
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> byte(0, 255);
    // Values are packed in groups of four, so 1, 3 and 17 leave a partly filled last group while
    // 4, 128 and 784 fill theirs.
    for (size_t cols : {1u, 3u, 4u, 17u, 128u, 784u}) {
        const size_t groups = bytescan::groups(cols);
        std::vector<std::vector<float>> rows(11, std::vector<float>(cols));
        for (auto& row : rows)
            for (auto& v : row) v = float(byte(gen));
        // Against the all-zero query at 784 columns this row gives 784 * 65025 = 50979600. That is
        // above 2^24, where a float no longer holds every whole number, so sums must stay exact
        // until the final conversion.
        rows[0].assign(cols, 255.0f);  // the largest sums
        rows[1].assign(cols, 0.0f);
        std::vector<std::span<float>> spans(rows.begin(), rows.end());
        alignas(64) std::vector<uint8_t> storage(64 * groups + 64);
        // The alignas above covers the vector object, not its heap buffer, so the pointer moves up
        // to the next 64-byte boundary: a remainder of 16 shifts it by 48, a remainder of 0 by
        // nothing. The 64 spare bytes make room for the shift.
        uint8_t* tile =
            storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
        int32_t terms[bytescan::kTileRows];
        bytescan::packRows<float>(std::span<const std::span<float>>(spans), cols, tile, terms);
        const int count = 10;
        std::vector<std::vector<float>> queries(count, std::vector<float>(cols));
        for (auto& q : queries)
            for (auto& v : q) v = float(byte(gen));
        queries[0].assign(cols, 0.0f);
        queries[1].assign(cols, 255.0f);
        // Each query takes 4 * groups bytes, and packQuery also returns a number that
        // tileDistances needs with them, so both arrays must keep the same query order.
        std::vector<int8_t> packed(count * 4 * groups);
        std::vector<int32_t> norms(count);
        for (int q = 0; q < count; ++q)
            norms[q] = bytescan::packQuery(queries[q].data(), cols, packed.data() + q * 4 * groups);
        std::vector<float> dists(count * bytescan::kTileRows);
        // A bound per query at one of its own distances, so that the bits split the rows.
        std::vector<float> bounds(count);
        // Ten queries and eleven rows mean rows[q] always exists. The comparison is strict, so the
        // row that supplied the bound must have its own bit clear.
        for (int q = 0; q < count; ++q)
            bounds[q] = static_cast<float>(squaredDist(queries[q].data(), rows[q].data(), cols));
        std::vector<uint32_t> below(count);
        bytescan::tileDistances(tile, terms, packed.data(), norms.data(), count, groups,
                                bounds.data(), dists.data(), below.data());
        for (int q = 0; q < count; ++q) {
            for (size_t r = 0; r < rows.size(); ++r) {
                const float exact =
                    static_cast<float>(squaredDist(queries[q].data(), rows[r].data(), cols));
                EXPECT_EQ(bytescan::rowDistance(queries[q].data(), rows[r].data(), cols), exact)
                    << cols << " one query, row " << r;
                // Each query owns kTileRows distances in the output, even though only eleven rows
                // are checked here.
                EXPECT_EQ(dists[q * bytescan::kTileRows + r], exact)
                    << cols << " query " << q << " row " << r;
                EXPECT_EQ((below[q] >> r) & 1u, exact < bounds[q] ? 1u : 0u)
                    << cols << " query " << q << " row " << r;
            }
        }
    }
}

// The longest vector the one-query kernel takes, at the largest distance: 4096 * 255^2 summed
// in 16 single-precision lanes of 256 squares each, still exact.
TEST(LinearSearchBlock, OneQueryKernelIsExactAtItsLongestVector) {
    if (!bytescan::available(bytescan::kMaxRowCols)) GTEST_SKIP() << "no AVX-512 VNNI";
    const std::vector<float> zeros(bytescan::kMaxRowCols, 0.0f), top(bytescan::kMaxRowCols, 255.0f);
    const std::vector<uint8_t> topBytes(bytescan::kMaxRowCols, 255);
    // Each lane reaches 256 * 65025 = 16646400, just under 2^24 = 16777216, so no lane rounds. The
    // total, 65025 times a power of two, is also exact as a float.
    const float exact = static_cast<float>(4096.0 * 255 * 255);
    EXPECT_EQ(bytescan::rowDistance(zeros.data(), top.data(), top.size()), exact);
    EXPECT_EQ(bytescan::rowDistance(zeros.data(), topBytes.data(), top.size()), exact);
}

TEST(LinearSearchBlock, WholeByteDetection) {
    const std::vector<float> whole = {0.0f, 1.0f, 255.0f, 17.0f};
    EXPECT_TRUE(bytescan::wholeBytes(whole.data(), whole.size()));
    // These cover both sides of the range and fractions. The last value is a tiny positive number,
    // not zero, and must be refused although truncation would turn it into 0.
    for (float bad : {-1.0f, 256.0f, 0.5f, 254.999f, -0.0f + 1e-30f}) {
        std::vector<float> v = whole;
        // The other three values stay whole, so a single bad one must be enough to reject the
        // vector.
        v[2] = bad;
        EXPECT_FALSE(bytescan::wholeBytes(v.data(), v.size())) << bad;
    }
}

}  // namespace
}  // namespace vorin
