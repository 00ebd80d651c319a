/*
 * Runs an index's searches over a test set, scores them against stored ground truth and looks for
 * the checks budget at which the score meets a target. PrecisionPass owns the scoring: each
 * search() validates the inputs, times run() and turns the counters that run() leaves behind into
 * a precision and a log line. findPrecisionBudget drives one such object through a doubling phase
 * and then a bisection, and testNNIndexPrecision wraps it for callers that want only the time and
 * the budget.
 */
#include "vorin/nn/Testing.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "vorin/algo/ResultSet.h"
#include "vorin/algo/dist.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Profile.h"
#include "vorin/util/Progress.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

constexpr float kTolerance = 0.001f;

// One pass over the test set at a given budget, with the result set shared by every query.
class PrecisionPass {
  public:
    // Holds references, so the index and both datasets must outlive the pass. checkedCapacity
    // throws on a bad nn or skip before the result set is built.
    PrecisionPass(NNIndex& index, const Dataset<float>& inputData, const Dataset<float>& testData,
                  int nn, int skip)
        : index_(index),
          input_(inputData),
          test_(testData),
          nn_(nn),
          skip_(skip),
          result_(checkedCapacity(nn, skip)) {}

    // Returns the precision; `time` receives the mean seconds per pass.
    float search(int checks, float& time) {
        // Validation stays outside the timed lambda so that its cost is not counted as search
        // time.
        validate();
        time = profile([&] { run(checks); }, 0.2f);
        const int rows = test_.rows();
        // The product is taken in 64 bits because rows times nn_ can exceed an int. With 1000
        // rows, nn_ = 10 and 9500 hits the precision is 0.95.
        const float precision =
            static_cast<float>(correct_) / static_cast<float>(int64_t{rows} * nn_);
        logger().info("{,8}{,10:d2}{,12:d3}{,12:d3}{,12:d3}", checks, precision, time,
                      time * 1000 / rows, ratioSum_ / rows);
        progress_.advance();
        return precision;
    }

  private:
    static int checkedCapacity(int nn, int skip) {
        if (nn < 1) throw VORINException("The precision test needs at least one neighbor");
        if (skip < 0)
            throw VORINException("The precision test cannot skip a negative number of results");
        // Compared by subtraction, since nn + skip could itself overflow.
        if (nn > std::numeric_limits<int>::max() - skip)
            throw VORINException("The precision test asks for too many neighbors");
        return nn + skip;
    }

    // Everything a pass reads by index is checked here, before any query runs.
    void validate() const {
        // At least one row is required here, which also keeps search() from dividing by zero.
        const int rows = test_.rows();
        if (rows < 1) throw VORINException("The precision test needs at least one test vector");
        if (static_cast<int64_t>(test_.match.size()) < rows)
            throw VORINException("Ground truth is not computed for every test vector");
        if (test_.cols() != input_.cols() || test_.cols() != index_.veclen())
            throw VORINException("Test vectors and indexed vectors differ in length");
        // Just the first nn_ entries of a row are checked, as run() reads no further.
        for (int i = 0; i < rows; ++i) {
            const auto row = test_.match[i];
            if (static_cast<int64_t>(row.size()) < nn_)
                throw VORINException(
                    "Ground truth is not computed for as many neighbors as requested");
            for (int j = 0; j < nn_; ++j)
                checkRow(row[j], "The ground truth names a row outside the dataset");
        }
    }

    void checkRow(int id, const char* message) const {
        if (id < 0 || id >= input_.rows()) throw VORINException(message);
    }

    // The distance is squared, so the ratios in run() compare squared distances. Reading
    // query.size() values from the row relies on validate() having matched the lengths.
    float distance(std::span<const float> query, int row) const {
        return static_cast<float>(squaredDist(query.data(), input_.vecs[row].data(), query.size()));
    }

    // Both counters restart here, so however often the timer repeats the lambda they describe a
    // single pass.
    void run(int checks) {
        correct_ = 0;
        ratioSum_ = 0;
        for (int i = 0; i < test_.rows(); ++i) {
            const std::span<const float> query = test_.vecs[i];
            result_.init(query);
            index_.findNeighbors(result_, query.data(), checks);
            const int* found = result_.getNeighbors() + skip_;
            const auto truth = test_.match[i];
            for (int j = 0; j < nn_; ++j) {
                // An id must be checked before distance() uses it to pick a row of the dataset.
                checkRow(found[j], "The index returned a neighbor outside the dataset");
                // A hit counts at whatever rank it appears: truth {4, 7} against found {7, 9}
                // scores one. The break keeps one result from counting twice if the truth repeats
                // an id.
                for (int m = 0; m < nn_; ++m) {
                    if (found[j] == truth[m]) {
                        ++correct_;
                        break;
                    }
                }
            }
            // Results are compared rank by rank: a true distance of 4 and a found one of 5 add
            // 1.25. Two zero distances are a perfect match and add 1, where the division would
            // give NaN.
            for (int j = 0; j < nn_; ++j) {
                const float dTrue = distance(query, truth[j]);
                const float dFound = distance(query, found[j]);
                ratioSum_ += (dTrue == 0 && dFound == 0) ? 1.0f : dFound / dTrue;
            }
        }
    }

    NNIndex& index_;
    const Dataset<float>& input_;
    const Dataset<float>& test_;
    const int nn_;
    const int skip_;
    ResultSet result_;
    // How many budgets the search tries is not known in advance.
    ProgressStage progress_{"precision probes", 0};
    int64_t correct_ = 0;
    float ratioSum_ = 0;
};

bool withinTolerance(float p, float target) {
    return std::fabs(p - target) <= kTolerance;
}

}  // namespace

PrecisionResult findPrecisionBudget(NNIndex& index, const Dataset<float>& inputData,
                                    const Dataset<float>& testData, float precision, int nn,
                                    int skipMatches) {
    logger().info("  Nodes  Precision(%)   Time(s)   Time/vec(ms)  Mean dist");
    logger().info("---------------------------------------------------------");
    PrecisionPass pass(index, inputData, testData, nn, skipMatches);

    float time = 0;
    float p = pass.search(1, time);
    // No budget below 1 is tried, so overshooting the target here ends the search.
    if (p > precision) {
        logger().info("Got as close as I can");
        return {1, time, p};
    }

    // A target above the best precision the index can give would double forever, so doubling
    // ends once the budget covers the dataset or stops paying off.
    int c1 = 1;
    int c2 = 1;
    float bestPrecision = p;
    int bestChecks = 1;
    float bestTime = time;
    int stalled = 0;
    while (p < precision) {
        // The checks run before the next doubling. With 1000 rows the last budget tried is 1024,
        // and the INT_MAX / 2 limit keeps c2 *= 2 from overflowing.
        if (c2 >= inputData.rows() || c2 > std::numeric_limits<int>::max() / 2 ||
            stalled >= kMaxStalledDoublings) {
            logger().info(
                "Target precision not reached: best {:f3} at {} checks, stopped doubling at {} "
                "checks",
                bestPrecision, bestChecks, c2);
            return {bestChecks, bestTime, bestPrecision};
        }
        // c1 keeps the budget that just fell short, so when the loop ends by reaching the target,
        // c1 and c2 bracket it.
        c1 = c2;
        c2 *= 2;
        p = pass.search(c2, time);
        // The strict comparison keeps the smallest budget among equal precisions and counts a tie
        // as a stall.
        if (p > bestPrecision) {
            bestPrecision = p;
            bestChecks = c2;
            bestTime = time;
            stalled = 0;
        } else {
            ++stalled;
        }
    }

    // This also catches a first pass that hit the target exactly, where the loop never ran and c1
    // and c2 are both 1.
    if (withinTolerance(p, precision)) {
        logger().info("No need for linear estimation");
        return {c2, time, p};
    }

    logger().info("Start linear estimation");
    int cx = (c1 + c2) / 2;
    for (;;) {
        p = pass.search(cx, time);
        if (withinTolerance(p, precision)) {
            return {cx, time, p};
        }
        // The bracket is kept by moving the end on the same side of the target as p. From 16 and
        // 32 the first try is 24; if that falls short, the next is 28.
        if (p < precision)
            c1 = cx;
        else
            c2 = cx;
        cx = (c1 + c2) / 2;
        if (cx == c1) {
            logger().info("Got as close as I can");
            return {cx, time, p};
        }
    }
}

float testNNIndexPrecision(NNIndex& index, const Dataset<float>& inputData,
                           const Dataset<float>& testData, float precision, int& checks, int nn,
                           int skipMatches) {
    // Cleared first, so the caller sees 0 if the search throws.
    checks = 0;
    const PrecisionResult r =
        findPrecisionBudget(index, inputData, testData, precision, nn, skipMatches);
    checks = r.checks;
    return r.searchTime;
}

}  // namespace vorin
