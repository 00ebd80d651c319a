// Recorded answers of every index kind on real data: the neighbour ids (in order) of a fixed set
// of queries at several budgets, and hashes of cluster centres. tests/data/golden/ holds what the
// library answered when they were recorded; golden_answers_test recomputes them here and compares,
// so any change to what a search or a build returns shows up as the first queries that differ.
// tools/golden_answers.cpp rewrites the files from the current code (only do that when an answer is
// meant to change, and say why in the commit).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/fashion.h"
#include "support/sift.h"
#include "vorin.h"

namespace vorin::golden {

constexpr int kQueries = 200;
constexpr int kNN = 10;
constexpr long kSeed = 20261221L;
// -1 is the exact search; the others are small, middling and large budgets for these sizes.
constexpr int kBudgets[] = {-1, 24, 128, 512};

// One matrix to index and its queries, row-major floats.
struct Data {
    int rows = 0;
    int cols = 0;
    std::vector<float> base;
    std::vector<float> queries;
};

// SIFT: the bundled sample's first 9000 rows indexed, the next 200 as queries.
// Fashion: the first 10000 training images indexed, the first 200 test images as queries.
inline const Data& dataset(const std::string& name) {
    static std::map<std::string, Data> cache;
    auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    Data d;
    if (name == "sift") {
        const auto& v = testing::siftValues();
        d.rows = 9000;
        d.cols = testing::kSiftCols;
        d.base.assign(v.begin(), v.begin() + size_t(d.rows) * d.cols);
        d.queries.assign(v.begin() + size_t(d.rows) * d.cols,
                         v.begin() + size_t(d.rows + kQueries) * d.cols);
    } else if (name == "fashion") {
        const auto& train = testing::fashionPixels("train");
        const auto& test = testing::fashionPixels("t10k");
        d.rows = 10000;
        d.cols = testing::kFashionCols;
        d.base.assign(train.begin(), train.begin() + size_t(d.rows) * d.cols);
        d.queries.assign(test.begin(), test.begin() + size_t(kQueries) * d.cols);
    } else {
        throw std::runtime_error("no golden dataset named " + name);
    }
    return cache.emplace(name, std::move(d)).first->second;
}

// One recorded case: an index searched at every budget, or (clusters > 0) cluster centres.
struct Case {
    const char* dataset;
    const char* name;
    int algorithm;
    int trees;
    int branching;
    int iterations;
    int centersInit;
    int clusters;  // > 0: centres of the whole indexed matrix instead of searches
};

inline void PrintTo(const Case& c, std::ostream* os) {
    *os << c.dataset << " " << c.name;
}

inline const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> c;
        for (const char* ds : {"sift", "fashion"}) {
            c.push_back({ds, "linear", LINEAR, 1, 2, 1, CENTERS_RANDOM, 0});
            c.push_back({ds, "kmeans-b32-i5-random", KMEANS, 1, 32, 5, CENTERS_RANDOM, 0});
            c.push_back({ds, "kmeans-b32-i5-gonzales", KMEANS, 1, 32, 5, CENTERS_GONZALES, 0});
            c.push_back({ds, "kmeans-b32-i5-kmeanspp", KMEANS, 1, 32, 5, CENTERS_KMEANSPP, 0});
            c.push_back({ds, "kmeans-b8-converge-random", KMEANS, 1, 8, -1, CENTERS_RANDOM, 0});
            c.push_back({ds, "kdtree-t4", KDTREE, 4, 32, 5, CENTERS_RANDOM, 0});
            c.push_back({ds, "kdtree-t1", KDTREE, 1, 32, 5, CENTERS_RANDOM, 0});
            c.push_back({ds, "composite-t4-b32-i5", COMPOSITE, 4, 32, 5, CENTERS_RANDOM, 0});
        }
        // The cluster driver's own request on the whole bundled sample, and Fashion's images.
        for (int init : {CENTERS_RANDOM, CENTERS_GONZALES, CENTERS_KMEANSPP}) {
            static const char* const names[] = {"centres-100-b32-i7-random",
                                                "centres-100-b32-i7-gonzales",
                                                "centres-100-b32-i7-kmeanspp"};
            c.push_back({"sift", names[init], KMEANS, 1, 32, 7, init, 100});
        }
        c.push_back(
            {"fashion", "centres-50-b16-i4-kmeanspp", KMEANS, 1, 16, 4, CENTERS_KMEANSPP, 50});
        return c;
    }();
    return all;
}

inline IndexParameters parameters(const Case& c) {
    IndexParameters p{};
    p.algorithm = c.algorithm;
    p.checks = -1;
    p.trees = c.trees;
    p.branching = c.branching;
    p.iterations = c.iterations;
    p.centers_init = c.centersInit;
    p.target_precision = -1.0f;
    return p;
}

inline VORINParameters seeded() {
    VORINParameters vp{};
    vp.log_level = LOG_ERROR;
    vp.log_destination = nullptr;
    vp.random_seed = kSeed;
    return vp;
}

// 64-bit FNV-1a of a row's float bit patterns.
inline uint64_t hashRow(const float* row, int cols) {
    uint64_t h = 1469598103934665603ull;
    for (int j = 0; j < cols; ++j) {
        uint32_t bits;
        std::memcpy(&bits, &row[j], sizeof bits);
        for (int b = 0; b < 4; ++b) {
            h ^= (bits >> (8 * b)) & 0xffu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// What a case answers today, as named blocks of lines. A search case gives one block per budget,
// "<case> checks <budget>", with one line of ids per query; a centre case gives one block,
// "<case>", with their number, the first centre's values in the clear (a change of rounding shows
// at a glance) and a hash per centre.
using Blocks = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline Blocks answer(const Case& c) {
    const Data& d = dataset(c.dataset);
    IndexParameters p = parameters(c);
    VORINParameters vp = seeded();
    Blocks blocks;
    char buf[64];
    if (c.clusters > 0) {
        // SIFT centres are those of the whole bundled sample, as the cluster driver asks for them.
        const bool wholeSift = std::string(c.dataset) == "sift";
        const float* rows = wholeSift ? testing::siftValues().data() : d.base.data();
        const int count = wholeSift ? testing::kSiftRows : d.rows;
        std::vector<float> centres(size_t(c.clusters) * d.cols);
        const int n = vorin_compute_cluster_centers(const_cast<float*>(rows), count, d.cols,
                                                    c.clusters, centres.data(), &p, &vp);
        if (n < 1) throw std::runtime_error(std::string("centres failed: ") + c.name);
        std::vector<std::string> lines{"centres " + std::to_string(n)};
        std::string first = "centre 0 values:";
        for (int j = 0; j < d.cols; ++j) {
            std::snprintf(buf, sizeof buf, " %a", centres[j]);
            first += buf;
        }
        lines.push_back(first);
        for (int i = 0; i < n; ++i) {
            std::snprintf(
                buf, sizeof buf, "centre %d: %016llx", i,
                static_cast<unsigned long long>(hashRow(&centres[size_t(i) * d.cols], d.cols)));
            lines.push_back(buf);
        }
        blocks.emplace_back(c.name, std::move(lines));
        return blocks;
    }
    const int id =
        vorin_build_index(const_cast<float*>(d.base.data()), d.rows, d.cols, nullptr, &p, &vp);
    if (id < 0) throw std::runtime_error(std::string("build failed: ") + c.name);
    std::vector<int> found(size_t(kQueries) * kNN);
    for (int budget : kBudgets) {
        if (c.algorithm == LINEAR && budget != -1) continue;
        if (vorin_find_nearest_neighbors_index(id, const_cast<float*>(d.queries.data()), kQueries,
                                               found.data(), kNN, budget, nullptr) != 0) {
            vorin_free_index(id, nullptr);
            throw std::runtime_error(std::string("search failed: ") + c.name);
        }
        std::vector<std::string> lines;
        for (int q = 0; q < kQueries; ++q) {
            std::string line;
            for (int k = 0; k < kNN; ++k) {
                if (k > 0) line += ' ';
                line += std::to_string(found[size_t(q) * kNN + k]);
            }
            lines.push_back(line);
        }
        blocks.emplace_back(std::string(c.name) + " checks " + std::to_string(budget),
                            std::move(lines));
    }
    vorin_free_index(id, nullptr);
    return blocks;
}

inline std::string filePath(const std::string& datasetName) {
    return std::string(VORIN_SOURCE_DIR) + "/tests/data/golden/" + datasetName + ".txt";
}

// A recorded file: "[name]" opens a block, the lines up to the next one are its answers; lines
// starting with '#' are comments.
inline std::map<std::string, std::vector<std::string>> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::map<std::string, std::vector<std::string>> blocks;
    std::vector<std::string>* current = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            current = &blocks[line.substr(1, line.size() - 2)];
        } else if (current != nullptr) {
            current->push_back(line);
        } else {
            throw std::runtime_error(path + ": answer line before any [case]");
        }
    }
    return blocks;
}

}  // namespace vorin::golden
