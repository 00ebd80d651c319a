// Fashion-MNIST images as Debian's dataset-fashion-mnist installs them (gzip-compressed IDX
// files), decompressed through the gzip program and read once per file per test process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorin/dataset/Dataset.h"

namespace vorin::testing {

constexpr int kFashionSide = 28;
constexpr int kFashionCols = kFashionSide * kFashionSide;
constexpr int kFashionTrainRows = 60000;
constexpr int kFashionTestRows = 10000;

// set is "train" or "t10k".
inline std::string fashionPath(const std::string& set) {
    return "/usr/share/datasets/fashion-mnist/" + set + "-images-idx3-ubyte.gz";
}

inline bool fashionAvailable() {
    return std::filesystem::exists(fashionPath("train")) &&
           std::filesystem::exists(fashionPath("t10k"));
}

// The whole decompressed file.
inline std::vector<uint8_t> gunzip(const std::string& path) {
    const std::string command = "gzip -dc '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    if (pclose(pipe) != 0) throw std::runtime_error(command + " failed");
    return bytes;
}

inline uint32_t bigEndian32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | uint32_t{bytes[at + 3]};
}

// The pixels of every image of one set, image after image, 784 bytes each.
inline const std::vector<uint8_t>& fashionPixels(const std::string& set) {
    static std::map<std::string, std::vector<uint8_t>> cache;
    auto found = cache.find(set);
    if (found != cache.end()) return found->second;

    const std::string path = fashionPath(set);
    std::vector<uint8_t> file = gunzip(path);
    constexpr size_t header = 16;
    if (file.size() < header || bigEndian32(file, 0) != 0x00000803u)
        throw std::runtime_error(path +
                                 " is not an IDX file of unsigned bytes in three dimensions");
    const uint32_t count = bigEndian32(file, 4);
    if (bigEndian32(file, 8) != kFashionSide || bigEndian32(file, 12) != kFashionSide)
        throw std::runtime_error(path + " does not hold 28 x 28 images");
    if (file.size() != header + size_t{count} * kFashionCols)
        throw std::runtime_error(path + " is shorter or longer than its header says");
    file.erase(file.begin(), file.begin() + header);
    return cache.emplace(set, std::move(file)).first->second;
}

// Images first .. first+rows-1 of one set as an owned dataset of element type T.
template <class T>
Dataset<T> fashionDataset(const std::string& set, int first, int rows) {
    const auto& pixels = fashionPixels(set);
    if (first < 0 || rows < 1 || size_t(first + rows) * kFashionCols > pixels.size())
        throw std::runtime_error("the " + set + " set has no images " + std::to_string(first) +
                                 " .. " + std::to_string(first + rows - 1));
    Dataset<T> data(rows, kFashionCols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < kFashionCols; ++j)
            data.vecs[i][j] = static_cast<T>(pixels[size_t(first + i) * kFashionCols + j]);
    return data;
}

}  // namespace vorin::testing

// Ends the current test as skipped when the Fashion-MNIST files are not installed.
#define VORIN_SKIP_WITHOUT_FASHION()                                                       \
    do {                                                                                   \
        if (!::vorin::testing::fashionAvailable())                                         \
            GTEST_SKIP() << "Fashion-MNIST not found at "                                  \
                         << ::vorin::testing::fashionPath("train")                         \
                         << " (install Debian's dataset-fashion-mnist to run this check)"; \
    } while (0)
