// Exact nearest neighbours of test vectors by linear scan: the ground truth that approximate
// searches are measured against, and the writer of its match file.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "vorin/algo/Metric.h"
#include "vorin/algo/dist.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Allocator.h"
#include "vorin/util/FileUtils.h"
#include "vorin/util/ReplaceFile.h"
#include "vorin/util/Format.h"
#include "vorin/util/Progress.h"
#include "vorin/util/defines.h"

namespace vorin {

// Writes into `matches` the rows of `vecs` ranked skip .. skip + k - 1 by distance to `query`
// (k = matches.size()) under the metric, with the distances every index gives. Equal distances
// rank the lower row first; ranks beyond the number of rows hold 0.
inline void findNearest(std::span<std::span<float>> vecs, std::span<const float> query,
                        std::span<int> matches, int skip, Metric metric = Metric::L2) {
    if (vecs.empty()) throw VORINException("Ground truth needs a dataset with at least one row");
    if (skip < 0) throw VORINException("Ground truth cannot skip a negative number of neighbors");
    const size_t k = matches.size();
    const size_t n = k + static_cast<size_t>(skip);
    std::vector<int> ids(n, 0);
    std::vector<float> dists(n, 0.0f);

    const MetricQuery<float> exact(metric, query.data(), query.size());
    auto distanceTo = [&](size_t r) {
        if (vecs[r].size() < query.size())
            throw VORINException("Ground truth dataset rows are shorter than the test vectors");
        if (metric == Metric::L2)
            return static_cast<float>(squaredDist(query.data(), vecs[r].data(), query.size()));
        return exact.distance(vecs[r].data());
    };

    if (n == 0) return;
    dists[0] = distanceTo(0);
    size_t c = 1;
    for (size_t r = 1; r < vecs.size(); ++r) {
        const float d = distanceTo(r);
        size_t j;
        if (c < n) {
            ids[c] = static_cast<int>(r);
            dists[c] = d;
            j = c++;
        } else {
            if (d < dists[n - 1]) {
                ids[n - 1] = static_cast<int>(r);
                dists[n - 1] = d;
            }
            j = n - 1;
        }
        for (; j > 0 && dists[j - 1] > dists[j]; --j) {
            std::swap(ids[j - 1], ids[j]);
            std::swap(dists[j - 1], dists[j]);
        }
    }
    for (size_t i = 0; i < k; ++i) matches[i] = ids[static_cast<size_t>(skip) + i];
}

// A new match table (allocate2D, released with freeArray) with one row of nn neighbours per
// test row, in test-row order.
inline std::span<std::span<int>> computeGroundTruth(const Dataset<float>& dataset,
                                                    const Dataset<float>& testData, int nn,
                                                    int skip, Metric metric = Metric::L2) {
    if (nn < 1) throw VORINException("Ground truth needs at least one neighbor per test vector");
    if (dataset.rows() < 1)
        throw VORINException("Ground truth needs a dataset with at least one row");
    if (testData.rows() > 0 && testData.cols() != dataset.cols())
        throw VORINException("Ground truth test vectors and dataset rows differ in length");
    auto table = allocate2D<int>(testData.rows(), nn);
    try {
        ProgressStage progress("ground truth", testData.rows());
        for (int i = 0; i < testData.rows(); ++i) {
            findNearest(dataset.vecs, testData.vecs[i], table[i], skip, metric);
            progress.advance();
        }
    } catch (...) {
        freeArray(table);
        throw;
    }
    return table;
}

// Fills testSet.match with the ground truth of its rows over `dataset`, releasing any earlier
// table. A free function rather than a Dataset member so that Dataset.h need not depend on this
// header, which depends on it.
inline void computeGT(Dataset<float>& testSet, const Dataset<float>& dataset, int nn, int skip,
                      Metric metric = Metric::L2) {
    auto table = computeGroundTruth(dataset, testSet, nn, skip, metric);
    if (!testSet.match.empty()) freeArray(testSet.match);
    testSet.match = table;
}

// One line per row: the row number, then its neighbours, each number followed by a space.
inline void writeMatches(const std::string& filename, std::span<const std::span<int>> matches) {
    replaceFile(filename, [&](TextOutput& out) {
        for (size_t i = 0; i < matches.size(); ++i) {
            out.write(format("{} ", i));
            for (int m : matches[i]) out.write(format("{} ", m));
            out.writeln();
        }
    });
}

}  // namespace vorin
