// What the comparisons of restricted searches share (compare_filter, compare_removal,
// compare_radius): the byte workloads, the graph over them, row filters and their exact answers,
// and timing by the searching thread's CPU time in turns.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "adapters.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/RowFilter.h"

#ifdef VORIN_HAVE_FAISS
#include <faiss/impl/IDSelector.h>
#endif

namespace bench {

// A workload's rows as bytes (both sets are whole values 0..255) beside the float matrices.
struct ByteWorkload {
    std::string name;
    Matrix base, queries;
    std::vector<uint8_t> bytes;
    std::unique_ptr<vorin::Dataset<uint8_t>> data;
};

// sift200k's first `rows` base rows (the 100,000) or the 60,000 Fashion-MNIST images,
// and the first `queries` queries.
inline ByteWorkload loadBytes(const std::string& which, int rows, int queries) {
    ByteWorkload w;
    w.name = which;
    if (which == "sift200k") {
        w.base = readBytes(sift200kDir() + "/base.u8", 128, rows);
        w.queries = readBytes(sift200kDir() + "/query.u8", 128, queries);
    } else if (which == "fashion") {
        w.base = readIdxImages(fashionTrain());
        w.queries = readIdxImages(fashionTest(), queries);
    } else if (which == "sift10k") {
        Matrix all = readText(VORIN_SOURCE_DIR "/data/sift10K.dat", 128);
        w.base = slice(all, 0, 9000);
        w.queries = slice(all, 9000, std::min(queries, 1000));
    } else {
        throw std::runtime_error("unknown dataset " + which +
                                 " (known: sift200k, fashion, sift10k)");
    }
    w.bytes.assign(w.base.data.begin(), w.base.data.end());
    w.data = std::make_unique<vorin::Dataset<uint8_t>>(w.bytes.data(), w.base.rows, w.base.cols);
    std::printf("# %s: %d x %d base, %d queries\n", which.c_str(), w.base.rows, w.base.cols,
                w.queries.rows);
    return w;
}

// The graph at its defaults (degree 32, build width 100), one build thread, seed 1.
inline std::unique_ptr<vorin::GraphIndex<uint8_t>> buildGraph(vorin::Dataset<uint8_t>& data) {
    vorin::Params p;
    p["build-threads"] = 1;
    vorin::seed_random(1);
    auto g = std::make_unique<vorin::GraphIndex<uint8_t>>(data, p);
    g->buildIndex();
    return g;
}

inline vorin::RowBitset randomRows(int rows, double share, uint32_t seed) {
    std::mt19937 gen(seed);
    std::bernoulli_distribution pick(share);
    vorin::RowBitset f(rows);
    for (int i = 0; i < rows; ++i)
        if (pick(gen)) f.allow(i);
    return f;
}

// The exact K nearest rows a filter allows, by the library's linear scan (exact whatever the
// budget; its answers are the ground truth of the other tests too).
inline std::vector<std::vector<int>> exactAllowed(const ByteWorkload& w,
                                                  const vorin::RowFilter* filter,
                                                  const vorin::NNIndex* scan = nullptr) {
    vorin::LinearSearch<uint8_t> linear(*w.data, vorin::Params());
    linear.buildIndex();
    const vorin::NNIndex& index = scan ? *scan : linear;
    std::vector<int> found(static_cast<size_t>(w.queries.rows) * K);
    vorin::searchBatch(index, w.queries.data.data(), w.queries.rows, K, -1, found.data(), nullptr,
                       0, filter);
    std::vector<std::vector<int>> truth(static_cast<size_t>(w.queries.rows));
    for (int q = 0; q < w.queries.rows; ++q)
        truth[q].assign(found.begin() + q * K, found.begin() + (q + 1) * K);
    return truth;
}

// One timed contender: a label, its settings and a pass over all queries at one setting.
struct Contender {
    std::string library, index;
    std::vector<int> settings;
    std::function<std::string(int)> settingName;
    std::function<void(int, std::vector<int>&)> search;  // K rows per query into found
};

struct Measured {
    std::string library, index, setting;
    double recall = 0, qps = 0;
};

// Every contender at each of its settings once per round, `rounds` rounds; the best thread CPU
// time of the rounds counts. Settings past the first reaching recall 0.999 are dropped.
inline std::vector<Measured> inTurns(std::vector<Contender>& all,
                                     const std::vector<std::vector<int>>& truth, int queries,
                                     int rounds) {
    std::vector<std::vector<double>> best(all.size()), rec(all.size());
    std::vector<size_t> used(all.size());
    for (size_t c = 0; c < all.size(); ++c) {
        best[c].assign(all[c].settings.size(), 1e30);
        rec[c].assign(all[c].settings.size(), 0);
        used[c] = all[c].settings.size();
    }
    std::vector<int> found(static_cast<size_t>(queries) * K);
    size_t longest = 0;
    for (const auto& c : all) longest = std::max(longest, c.settings.size());
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < longest; ++i)
            for (size_t c = 0; c < all.size(); ++c) {
                if (i >= used[c]) continue;
                std::fill(found.begin(), found.end(), -1);
                const double t = threadSeconds();
                all[c].search(all[c].settings[i], found);
                best[c][i] = std::min(best[c][i], threadSeconds() - t);
                rec[c][i] = precision(truth, found, K, queries);
                if (round == 0 && rec[c][i] >= 0.999) used[c] = i + 1;
            }
    std::vector<Measured> out;
    for (size_t c = 0; c < all.size(); ++c)
        for (size_t i = 0; i < used[c]; ++i)
            out.push_back({all[c].library, all[c].index, all[c].settingName(all[c].settings[i]),
                           rec[c][i], queries / best[c][i]});
    return out;
}

inline const Measured* fastestAt(const std::vector<Measured>& table, const std::string& index,
                                 double atLeast) {
    const Measured* best = nullptr;
    for (const Measured& m : table)
        if (m.index == index && m.recall >= atLeast && (!best || m.qps > best->qps)) best = &m;
    return best;
}

inline void printMeasured(const std::vector<Measured>& table) {
    std::printf("| library | index | setting | recall@10 | queries/s |\n|---|---|---|--:|--:|\n");
    for (const Measured& m : table)
        std::printf("| %s | %s | %s | %.4f | %.0f |\n", m.library.c_str(), m.index.c_str(),
                    m.setting.c_str(), m.recall, m.qps);
}

#ifdef VORIN_HAVE_FAISS
// FAISS's selector over the same bits: its bitmap is bit i % 8 of byte i / 8, which is the
// layout of the filter's 64-bit words on a little-endian machine.
inline faiss::IDSelectorBitmap faissSelector(const vorin::RowBitset& f) {
    return faiss::IDSelectorBitmap((size_t(f.rows()) + 7) / 8,
                                   reinterpret_cast<const uint8_t*>(f.words()));
}
#endif

}  // namespace bench
