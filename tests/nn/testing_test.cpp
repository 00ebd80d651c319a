#include "vorin/nn/Testing.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/dataset/Dataset.h"

using namespace vorin;
using vorin::testing::LogCapture;

namespace {

// An index whose precision per budget the test sets: at budget c it answers the first
// goodAt(c) queries with their true nearest row and every other query with the next row.
// Query i is recognised by its first coordinate, which lies in [i, i + 1).
class ScriptedIndex : public NNIndex {
  public:
    ScriptedIndex(Dataset<float>& data, std::function<int(int)> goodAt)
        : data_(data), goodAt_(std::move(goodAt)) {}

    void buildIndex() override {}
    void findNeighbors(ResultSet& result, const float* vec, int maxChecks) const override {
        if (budgets.empty() || budgets.back() != maxChecks) budgets.push_back(maxChecks);
        const int q = static_cast<int>(vec[0]);
        const int row = q < goodAt_(maxChecks) ? q : q + 1;
        result.addPoint(data_.vecs[row].data(), returnedId >= 0 ? returnedId : row);
    }
    int size() const override { return data_.rows(); }
    int veclen() const override { return data_.cols(); }
    int numTrees() const override { return 1; }
    int usedMemory() const override { return 0; }

    // Distinct budgets in the order the passes used them; recorded by a single-threaded test.
    mutable std::vector<int> budgets;
    int returnedId = -1;  // when set, reported as the neighbour's id instead of its row

  private:
    Dataset<float>& data_;
    std::function<int(int)> goodAt_;
};

// Dataset rows j = (j, 0) and test queries i = (i + offset, 0) with their ground truth.
struct Fixture {
    Fixture(int rows, int queries, float offset) : data(rows, 2), test(queries, 2) {
        for (int j = 0; j < rows; ++j) data.vecs[j][0] = static_cast<float>(j), data.vecs[j][1] = 0;
        for (int i = 0; i < queries; ++i)
            test.vecs[i][0] = static_cast<float>(i) + offset, test.vecs[i][1] = 0;
        computeGT(test, data, 1, 0);
    }
    Dataset<float> data;
    Dataset<float> test;
};

constexpr int kQueries = 20;

// Precision c/20 at budget c (20 queries).
int linearGood(int c) {
    return std::min(c, kQueries);
}

struct Outcome {
    int checks = -1;
    std::vector<int> budgets;
    LogCapture log;
};

void run(Outcome& out, std::function<int(int)> goodAt, float target, int rows = 100,
         float offset = 0.25f) {
    Fixture f(rows, kQueries, offset);
    ScriptedIndex index(f.data, std::move(goodAt));
    const float time = testNNIndexPrecision(index, f.data, f.test, target, out.checks, 1, 0);
    EXPECT_GT(time, 0.0f);
    out.budgets = index.budgets;
}

}  // namespace

TEST(PrecisionSearch, LogsTheTableHeaderAndOneRowPerPass) {
    Outcome out;
    run(
        out, [](int) { return kQueries / 2; }, 0.4f);
    ASSERT_GE(out.log.lines.size(), 4u);
    EXPECT_EQ(out.log.lines[0], "  Nodes  Precision(%)   Time(s)   Time/vec(ms)  Mean dist");
    EXPECT_EQ(out.log.lines[1], std::string(57, '-'));
    // Half the answers are exact (ratio 1), half are the next row: 0.75^2 / 0.25^2 = 9.
    const std::string& row = out.log.lines[2];
    EXPECT_EQ(row.substr(0, 18), "       1      0.50") << row;
    EXPECT_EQ(row.substr(row.size() - 12), "       5.000") << row;
}

TEST(PrecisionSearch, ExactFirstPassAboveTargetIsAsCloseAsItGets) {
    Outcome out;
    run(
        out, [](int) { return kQueries; }, 0.9f);
    EXPECT_EQ(out.checks, 1);
    EXPECT_EQ(out.budgets, std::vector<int>{1});
    EXPECT_EQ(out.log.lines.back(), "Got as close as I can");
}

TEST(PrecisionSearch, TargetMetExactlyByOneCheck) {
    Outcome out;
    run(
        out, [](int) { return 18; }, 0.9f);
    EXPECT_EQ(out.checks, 1);
    EXPECT_EQ(out.budgets, std::vector<int>{1});
    EXPECT_EQ(out.log.lines.back(), "No need for linear estimation");
}

TEST(PrecisionSearch, TargetFirstMetWithinToleranceAtSixteen) {
    Outcome out;
    run(out, linearGood, 0.7995f);  // 16 checks give 0.80
    EXPECT_EQ(out.checks, 16);
    EXPECT_EQ(out.budgets, (std::vector<int>{1, 2, 4, 8, 16}));
    EXPECT_TRUE(out.log.contains("No need for linear estimation"));
    EXPECT_FALSE(out.log.contains("Start linear estimation"));
}

struct BisectionCase {
    float target;
    int checks;
    std::vector<int> budgets;
    bool asClose;  // ends with "Got as close as I can" rather than a hit within tolerance
};

TEST(PrecisionSearch, BisectsBetweenEightAndSixteen) {
    const BisectionCase cases[] = {
        // 12 -> 0.60 low, 14 -> 0.70 low, 15 -> 0.75 high: no hit, keep the lower bound.
        {0.71f, 14, {1, 2, 4, 8, 16, 12, 14, 15}, true},
        // 12 -> 0.60 high, 10 -> 0.50 high, 9 -> 0.45 low.
        {0.49f, 9, {1, 2, 4, 8, 16, 12, 10, 9}, true},
        // 12 hits 0.60 within the tolerance.
        {0.6005f, 12, {1, 2, 4, 8, 16, 12}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Outcome out;
        run(out, linearGood, c.target);
        EXPECT_EQ(out.checks, c.checks);
        EXPECT_EQ(out.budgets, c.budgets);
        EXPECT_TRUE(out.log.contains("Start linear estimation"));
        EXPECT_FALSE(out.log.contains("No need for linear estimation"));
        EXPECT_EQ(out.log.contains("Got as close as I can"), c.asClose);
    }
}

TEST(PrecisionSearch, WrongAnswerToAQueryAtDistanceZeroMakesTheRatioInfinite) {
    Outcome out;
    run(
        out, [](int) { return kQueries / 2; }, 0.4f, 100, 0.0f);
    const std::string& row = out.log.lines[2];
    EXPECT_EQ(row.substr(row.size() - 3), "inf") << row;
}

TEST(PrecisionSearch, DoublingStopsOnceTheBudgetCoversTheDataset) {
    // Precision keeps rising slowly but cannot reach 0.9 before 32 checks pass 30 rows.
    Outcome out;
    run(
        out, [](int c) { return std::bit_width(static_cast<unsigned>(c)); }, 0.9f, 30);
    EXPECT_EQ(out.budgets, (std::vector<int>{1, 2, 4, 8, 16, 32}));
    EXPECT_EQ(out.checks, 32);
    EXPECT_EQ(out.log.lines.back(),
              "Target precision not reached: best 0.300 at 32 checks, stopped doubling at 32 "
              "checks");
}

TEST(PrecisionSearch, DoublingStopsWhenPrecisionStalls) {
    Outcome out;
    run(
        out, [](int c) { return std::min(c, 4); }, 0.9f, 1000);
    // Precision stops rising at 4; four more doublings without gain end the search.
    EXPECT_EQ(out.budgets, (std::vector<int>{1, 2, 4, 8, 16, 32, 64}));
    EXPECT_EQ(out.checks, 4);
    EXPECT_EQ(out.log.lines.back(),
              "Target precision not reached: best 0.200 at 4 checks, stopped doubling at 64 "
              "checks");
}

TEST(PrecisionSearch, TargetAboveOneEnds) {
    Outcome out;
    run(
        out, [](int) { return kQueries; }, 1.5f, 1000);
    EXPECT_EQ(out.budgets, (std::vector<int>{1, 2, 4, 8, 16}));
    EXPECT_EQ(out.checks, 1);
}

TEST(PrecisionSearch, NotANumberTargetEnds) {
    Outcome out;
    run(out, linearGood, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(out.checks, 1);
    EXPECT_EQ(out.log.lines.back(), "Got as close as I can");
}

namespace {

// Runs the precision test expecting `message` before any query is searched.
void expectRefused(Fixture& f, int nn, int skip, const std::string& message,
                   ScriptedIndex* custom = nullptr) {
    ScriptedIndex plain(f.data, linearGood);
    ScriptedIndex& index = custom ? *custom : plain;
    int checks = -1;
    try {
        testNNIndexPrecision(index, f.data, f.test, 0.5f, checks, nn, skip);
        FAIL() << "expected: " << message;
    } catch (const VORINException& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
    if (!custom) {
        EXPECT_TRUE(index.budgets.empty());
    }
}

}  // namespace

TEST(PrecisionSearch, GroundTruthNarrowerThanAskedIsRefusedOnAnyRow) {
    LogCapture log;
    Fixture f(10, 3, 0.25f);
    expectRefused(f, 2, 0, "Ground truth is not computed for as many neighbors as requested");

    // Only the last row is short: a table read from a file can be ragged.
    std::vector<int> storage = {0, 1, 1, 2, 2};
    freeArray(f.test.match);
    f.test.match = allocate2D<int>(3, -1);
    f.test.match[0] = std::span<int>(storage.data(), 2);
    f.test.match[1] = std::span<int>(storage.data() + 2, 2);
    f.test.match[2] = std::span<int>(storage.data() + 4, 1);
    expectRefused(f, 2, 0, "Ground truth is not computed for as many neighbors as requested");
}

TEST(PrecisionSearch, GroundTruthMustCoverEveryTestVector) {
    LogCapture log;
    Fixture f(10, 3, 0.25f);
    Fixture shorter(10, 2, 0.25f);
    freeArray(f.test.match);
    f.test.match = std::exchange(shorter.test.match, {});
    expectRefused(f, 1, 0, "Ground truth is not computed for every test vector");

    Fixture none(10, 3, 0.25f);
    freeArray(none.test.match);
    none.test.match = {};
    expectRefused(none, 1, 0, "Ground truth is not computed for every test vector");
}

TEST(PrecisionSearch, RowIdsOutsideTheDatasetAreRefused) {
    LogCapture log;
    Fixture f(10, 3, 0.25f);
    f.test.match[1][0] = 10;
    expectRefused(f, 1, 0, "The ground truth names a row outside the dataset");

    Fixture g(10, 3, 0.25f);
    ScriptedIndex liar(g.data, linearGood);
    liar.returnedId = 10;
    expectRefused(g, 1, 0, "The index returned a neighbor outside the dataset", &liar);
}
