// Fixtures shared by the k-means tree tests: settings, the SIFT sample, small matrices and a
// centre chooser the tests script.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "vorin/algo/KMeansTree.h"

namespace vorin::kmeans_test {

inline Params treeParams(int branching, int iterations, const std::string& init) {
    Params p;
    p["branching"] = branching;
    p["max-iterations"] = iterations;
    p["centers-init"] = init;
    return p;
}

// The bundled SIFT sample: 10000 rows of 128 integers.
inline const std::vector<float>& siftValues() {
    static const std::vector<float> values = [] {
        std::ifstream in(std::string(VORIN_SOURCE_DIR) + "/data/sift10K.dat");
        std::vector<float> v;
        v.reserve(10000 * 128);
        int x;
        while (in >> x) v.push_back(static_cast<float>(x));
        return v;
    }();
    return values;
}

// Rows first .. first+rows-1 of the SIFT sample.
template <class T>
Dataset<T> siftRows(int first, int rows) {
    const auto& v = siftValues();
    EXPECT_EQ(v.size(), 10000u * 128u);
    Dataset<T> data(rows, 128);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < 128; ++j)
            data.vecs[i][j] = static_cast<T>(v[static_cast<size_t>(first + i) * 128 + j]);
    return data;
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
