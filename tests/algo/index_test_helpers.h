// Shared fixtures of the index tests: small datasets, a brute-force reference, a log capture and
// the bundled SIFT sample.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/sift.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/dist.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Logger.h"

namespace vorin::test_support {

template <class T>
Dataset<T> makeDataset(const std::vector<std::vector<T>>& rows) {
    Dataset<T> data(static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size()));
    for (size_t i = 0; i < rows.size(); ++i)
        std::copy(rows[i].begin(), rows[i].end(), data.vecs[i].begin());
    return data;
}

// Uniform values in [0, scale): continuous for float, whole numbers for bytes.
template <class T>
Dataset<T> randomDataset(int rows, int cols, uint32_t seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uniform(0.0f, scale);
    Dataset<T> data(rows, cols);
    for (auto row : data.vecs)
        for (auto& v : row) v = static_cast<T>(uniform(gen));
    return data;
}

inline std::vector<float> randomQuery(int cols, std::mt19937& gen, float scale = 1.0f) {
    std::uniform_real_distribution<float> uniform(0.0f, scale);
    std::vector<float> q(static_cast<size_t>(cols));
    for (auto& v : q) v = uniform(gen);
    return q;
}

struct Neighbors {
    std::vector<int> rows;
    std::vector<float> dists;
    bool operator==(const Neighbors&) const = default;
};

inline void PrintTo(const Neighbors& n, std::ostream* os) {
    *os << "rows " << ::testing::PrintToString(n.rows) << " dists "
        << ::testing::PrintToString(n.dists);
}

// What one query leaves in result (a filter or a radius may be set on it): its first count
// entries.
inline Neighbors searchInto(const NNIndex& index, ResultSet& result, const std::vector<float>& q,
                            int checks) {
    result.init(q);
    index.findNeighbors(result, q.data(), checks);
    Neighbors n;
    n.rows.assign(result.neighborIndices.begin(), result.neighborIndices.begin() + result.count);
    n.dists.assign(result.neighborDists.begin(), result.neighborDists.begin() + result.count);
    return n;
}

// What one query leaves in a fresh result set of k entries.
inline Neighbors search(NNIndex& index, const std::vector<float>& q, int k, int checks) {
    ResultSet result(k);
    return searchInto(index, result, q, checks);
}

// The k nearest rows by float distance, equal distances in increasing row order.
template <class T>
Neighbors bruteForce(const Dataset<T>& data, const std::vector<float>& q, int k) {
    std::vector<float> d(static_cast<size_t>(data.rows()));
    for (int i = 0; i < data.rows(); ++i)
        d[i] = static_cast<float>(squaredDist(q.data(), data.vecs[i].data(), q.size()));
    std::vector<int> order(d.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return d[a] < d[b]; });
    order.resize(std::min<size_t>(order.size(), static_cast<size_t>(k)));
    Neighbors n;
    n.rows = order;
    for (int r : order) n.dists.push_back(d[r]);
    return n;
}

// Whether the k + 1 nearest distances are all distinct, so that any exact search must agree.
template <class T>
bool tieFree(const Dataset<T>& data, const std::vector<float>& q, int k) {
    const Neighbors n = bruteForce(data, q, k + 1);
    return std::adjacent_find(n.dists.begin(), n.dists.end()) == n.dists.end();
}

// Runs `queries` random queries with the exact budget against index and a linear scan of the same
// data; queries whose 10 nearest rows tie are skipped. Returns how many were compared.
template <class T>
int compareExactWithLinearScan(NNIndex& index, Dataset<T>& data, int queries, unsigned seed) {
    LinearSearch<T> linear(data, Params());
    std::mt19937 gen(seed);
    int compared = 0;
    for (int q = 0; q < queries; ++q) {
        const auto query = randomQuery(data.cols(), gen, 256.0f);
        if (!tieFree(data, query, 10)) continue;
        ++compared;
        EXPECT_EQ(search(index, query, 10, -1), search(linear, query, 10, -1));
    }
    return compared;
}

// The bundled SIFT sample, one vector per row.
inline std::vector<std::vector<float>> loadSift() {
    const auto& v = testing::siftValues();
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < v.size(); i += testing::kSiftCols)
        rows.emplace_back(v.begin() + static_cast<long>(i),
                          v.begin() + static_cast<long>(i) + testing::kSiftCols);
    return rows;
}

// Fraction of the true k nearest rows that the approximate answers found.
inline double precision(const std::vector<Neighbors>& found, const std::vector<Neighbors>& truth) {
    size_t hits = 0, total = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        for (int r : truth[i].rows)
            hits += std::count(found[i].rows.begin(), found[i].rows.end(), r);
        total += truth[i].rows.size();
    }
    return total == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(total);
}

}  // namespace vorin::test_support
