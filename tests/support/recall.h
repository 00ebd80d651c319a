// Recall at k of an index on queries, against their exact answer over the rows it indexes.
#pragma once

#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/dataset/Dataset.h"

namespace vorin::testing {

// The share of the queries' k nearest rows of data that the index (built over data) returns at
// the budget checks. Fills queries.match with that exact answer.
inline float recallAt(const NNIndex& index, const Dataset<float>& data, Dataset<float>& queries,
                      int k, int checks) {
    computeGT(queries, data, k, 0);
    ResultSet result(k);
    long long hits = 0;
    for (int i = 0; i < queries.rows(); ++i) {
        result.init(queries.vecs[i]);
        index.findNeighbors(result, queries.vecs[i].data(), checks);
        for (int j = 0; j < k; ++j)
            for (int m = 0; m < k; ++m) hits += result.getNeighbors()[j] == queries.match[i][m];
    }
    return static_cast<float>(hits) / static_cast<float>(static_cast<long long>(queries.rows()) * k);
}

}  // namespace vorin::testing
