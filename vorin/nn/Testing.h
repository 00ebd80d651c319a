// Measures an approximate index against ground truth and finds the smallest search budget
// ("checks") that reaches a target precision.
#pragma once

#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"
#include "vorin_export.h"

namespace vorin {

// Searches testData's rows in `index` (built over inputData) and compares the first nn results
// after the skipMatches leading ones with testData.match. Sets `checks` to the budget settled on
// and returns the mean seconds of one pass over the test set at that budget.
//
// The budget doubles from 1 until the target is reached, then bisects towards it. Doubling
// stops early once the budget reaches inputData's row count or precision has not risen over
// kMaxStalledDoublings doublings; `checks` is then the smallest budget that gave the best
// precision seen.
VORIN_EXPORT float testNNIndexPrecision(NNIndex& index, const Dataset<float>& inputData,
                                        const Dataset<float>& testData, float precision,
                                        int& checks, int nn = 1, int skipMatches = 0);

// What testNNIndexPrecision settles on, with the precision of the pass it timed.
struct PrecisionResult {
    int checks;
    float searchTime;  // mean seconds of one pass over the test set at checks
    float precision;
};
VORIN_EXPORT PrecisionResult findPrecisionBudget(NNIndex& index, const Dataset<float>& inputData,
                                                 const Dataset<float>& testData, float precision,
                                                 int nn = 1, int skipMatches = 0);

inline constexpr int kMaxStalledDoublings = 4;

}  // namespace vorin
