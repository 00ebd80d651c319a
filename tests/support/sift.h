// The bundled SIFT sample, data/sift10K.dat: 10000 rows of 128 integer values 0..255, read once
// per test process.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorin/dataset/Dataset.h"

namespace vorin::testing {

constexpr int kSiftRows = 10000;
constexpr int kSiftCols = 128;

inline std::string siftPath() {
    return std::string(VORIN_SOURCE_DIR) + "/data/sift10K.dat";
}

// All values, row after row.
inline const std::vector<float>& siftValues() {
    static const std::vector<float> values = [] {
        std::ifstream in(siftPath());
        if (!in) throw std::runtime_error("cannot open " + siftPath());
        std::vector<float> v;
        v.reserve(static_cast<size_t>(kSiftRows) * kSiftCols);
        int x;
        while (in >> x) v.push_back(static_cast<float>(x));
        if (v.size() != static_cast<size_t>(kSiftRows) * kSiftCols)
            throw std::runtime_error(siftPath() + " is not 10000 x 128 integers");
        return v;
    }();
    return values;
}

// Rows first .. first+rows-1 as an owned dataset of element type T.
template <class T>
Dataset<T> siftDataset(int first, int rows) {
    const auto& v = siftValues();
    Dataset<T> data(rows, kSiftCols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < kSiftCols; ++j)
            data.vecs[i][j] = static_cast<T>(v[static_cast<size_t>(first + i) * kSiftCols + j]);
    return data;
}

}  // namespace vorin::testing
