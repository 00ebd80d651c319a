// Fixtures shared by the k-means tree tests: settings, the SIFT sample, small matrices and a
// centre chooser the tests script.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "support/sift.h"
#include "vorin/algo/KMeansTree.h"

namespace vorin::kmeans_test {

inline Params treeParams(int branching, int iterations, const std::string& init) {
    Params p;
    p["branching"] = branching;
    p["max-iterations"] = iterations;
    p["centers-init"] = init;
    return p;
}

// Rows first .. first+rows-1 of the SIFT sample.
template <class T>
Dataset<T> siftRows(int first, int rows) {
    return testing::siftDataset<T>(first, rows);
}

template <class T>
Dataset<T> siftRows(int rows) {
    return siftRows<T>(0, rows);
}

inline Dataset<float> matrix(const std::vector<std::vector<float>>& rows) {
    Dataset<float> data(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
    for (size_t i = 0; i < rows.size(); ++i)
        std::copy(rows[i].begin(), rows[i].end(), data.vecs[i].begin());
    return data;
}

// A chooser the tests control: the root gets the scripted rows, every later node gets none and so
// becomes a leaf.
struct Script {
    static inline std::vector<int> rows;
    static inline std::vector<std::span<float>> out;
    static inline int calls = 0;

    static std::span<const std::span<float>> choose(int, std::span<const std::span<float>> data,
                                                    std::span<const int>) {
        out.clear();
        if (calls++ == 0)
            for (int r : rows) out.push_back(data[r]);
        return out;
    }
    static void set(std::vector<int> r) {
        rows = std::move(r);
        calls = 0;
        centerAlgs<float>()["scripted"] = &Script::choose;
    }
};

}  // namespace vorin::kmeans_test
