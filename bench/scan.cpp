// Batches of queries on real data at scale: the exact scan of a whole batch against FAISS's
// IndexFlatL2 (batched, one thread), one query alone against the core's read bandwidth, and the
// speed-up of a batch searched on 1, 2, 4, ... threads up to every core the process may use
// (taskset -c 8-14: 1, 2, 4 and 7). Every batch answer is checked against
// the query-by-query answer of the same index; the program exits 1 when any differs.
//
//   vorin_scan [sift|fashion|threads]...   (nothing: all three)
//
// sift is sift200k (200000 x 128 bytes, 1000 of its queries); fashion is Fashion-MNIST (60000 x
// 784, 1000 test images). Pin it to one core for the single-thread figures (taskset -c N), and
// to the cores to share for the thread figures.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_data.h"
#include "vorin.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Parallel.h"
#include "vorin/util/Random.h"

#ifdef VORIN_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

using namespace bench;

namespace {

constexpr int K = 10;
constexpr int QUERIES = 1000;
bool allSame = true;

struct Workload {
    std::string name;
    Matrix base, queries;
};

Workload load(const std::string& which) {
    Workload w;
    w.name = which;
    if (which == "sift") {
        const std::string dir = VORIN_SOURCE_DIR "/../shared/data/sift200k/";
        w.base = readBytes(dir + "base.u8", 128, 200000);
        w.queries = readBytes(dir + "query.u8", 128, QUERIES);
    } else {
        w.base = readIdxImages(fashionTrain());
        w.queries = readIdxImages(fashionTest(), QUERIES);
    }
    std::printf("# %s: %d x %d base, %d queries\n\n", which.c_str(), w.base.rows, w.base.cols,
                w.queries.rows);
    return w;
}

// Seconds of the fastest of `repeats` runs.
double best(int repeats, const std::function<void()>& run) {
    double fastest = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const double t = seconds();
        run();
        fastest = std::min(fastest, seconds() - t);
    }
    return fastest;
}

// The neighbours of every query searched one at a time through findNeighbors.
std::vector<int> oneByOne(const vorin::NNIndex& index, const Matrix& q, int count, int checks) {
    std::vector<int> out(static_cast<size_t>(count) * K, -1);
    vorin::ResultSet rs(K);
    for (int i = 0; i < count; ++i) {
        rs.init(std::span<const float>(q.row(i), q.cols));
        index.findNeighbors(rs, q.row(i), checks);
        std::copy_n(rs.neighborIndices.data(), rs.count, out.begin() + i * K);
    }
    return out;
}

void check(const std::vector<int>& got, const std::vector<int>& expected, const char* what) {
    if (got == expected) return;
    allSame = false;
    std::printf("DIFFERENT ANSWERS: %s\n", what);
}

std::unique_ptr<vorin::NNIndex> makeIndex(vorin::Dataset<float>& data, const char* kind) {
    vorin::Params params;
    params["algorithm"] = kind;
    params["trees"] = 4;
    params["branching"] = 32;
    params["max-iterations"] = 5;
    params["centers-init"] = "random";
    vorin::seed_random(1);
    auto index = (*vorin::findIndexFactory<float>(kind))(data, params);
    index->buildIndex();
    return index;
}

// A plain vectorized sum over the base: the fastest this core streams those bytes.
double readSeconds(const Matrix& base) {
    volatile float sink = 0;
    return best(5, [&] {
        float s[16] = {};
        const float* p = base.data.data();
        const size_t n = base.data.size() / 16 * 16;
        for (size_t i = 0; i < n; i += 16)
            for (int j = 0; j < 16; ++j) s[j] += p[i + j];
        float t = 0;
        for (float v : s) t += v;
        sink = t;
    });
}

void scan(const std::string& which) {
    Workload w = load(which);
    vorin::Dataset<float> data(w.base.data.data(), w.base.rows, w.base.cols);
    auto linear = makeIndex(data, "linear");
    const int n = w.queries.rows;

    const std::vector<int> expected = oneByOne(*linear, w.queries, n, -1);
    std::vector<int> found(static_cast<size_t>(n) * K);
    const double vorinBatch = best(3, [&] {
        vorin::searchBatch(*linear, w.queries.data.data(), n, K, -1, found.data(), nullptr, 1);
    });
    check(found, expected, "batched linear scan");

    // One query alone, averaged over a few, against the read bandwidth of the same bytes.
    const int alone = 20;
    const double single = best(3, [&] { oneByOne(*linear, w.queries, alone, -1); }) / alone;
    const double read = readSeconds(w.base);
    const double gb = double(w.base.data.size()) * sizeof(float) / 1e9;

    std::printf("| %s | q/s | ratio to FAISS IndexFlatL2 |\n|---|--:|--:|\n", which.c_str());
    double faissBatch = 0;
#ifdef VORIN_HAVE_FAISS
    omp_set_num_threads(1);
    faiss::IndexFlatL2 flat(w.base.cols);
    flat.add(w.base.rows, w.base.data.data());
    std::vector<float> fd(static_cast<size_t>(n) * K);
    std::vector<faiss::Index::idx_t> fi(static_cast<size_t>(n) * K);
    faissBatch = best(3, [&] { flat.search(n, w.queries.data.data(), K, fd.data(), fi.data()); });
    std::printf("| FAISS IndexFlatL2, batch of %d | %.0f | 1.00 |\n", n, n / faissBatch);
#endif
    std::printf(
        "| vorin linear, batch of %d | %.0f | %s |\n", n, n / vorinBatch,
        faissBatch > 0 ? std::to_string(faissBatch / vorinBatch).substr(0, 4).c_str() : "-");
    std::printf(
        "| vorin linear, one query alone | %.0f | %s |\n\n", 1 / single,
        faissBatch > 0 ? std::to_string(faissBatch / n / single).substr(0, 4).c_str() : "-");
    std::printf("one query alone reads %.2f GB/s; a plain sum reads %.2f GB/s: %.2f of it\n\n",
                gb / single, gb / read, read / single);
}

// 1, 2, 4, ... below the cores this process may use (taskset), then all of them.
std::vector<int> threadCounts() {
    const int cores = vorin::hardwareThreads();
    std::vector<int> counts;
    for (int t = 1; t < cores; t *= 2) counts.push_back(t);
    counts.push_back(cores);
    return counts;
}

void threads() {
    Workload w = load("sift");
    vorin::Dataset<float> data(w.base.data.data(), w.base.rows, w.base.cols);
    const int n = w.queries.rows;
    struct Run {
        const char* kind;
        int checks;
    };
    for (const Run& run : {Run{"kmeans", 256}, Run{"kdtree", 256}, Run{"linear", -1}}) {
        auto index = makeIndex(data, run.kind);
        std::printf(
            "| %s checks %d | threads | q/s | speed-up | speed-up / threads | cores obtained |\n"
            "|---|--:|--:|--:|--:|--:|\n",
            run.kind, run.checks);
        std::vector<int> one(static_cast<size_t>(n) * K);
        double base = 0;
        for (int t : threadCounts()) {
            std::vector<int> found(static_cast<size_t>(n) * K);
            // On a shared machine the threads may get fewer cores than asked: the CPU time the
            // passes used over their wall time says how many they had.
            const double cpu0 = cpuSeconds(), wall0 = seconds();
            const double s = best(3, [&] {
                vorin::searchBatch(*index, w.queries.data.data(), n, K, run.checks, found.data(),
                                   nullptr, t);
            });
            if (t == 1) {
                base = s;
                one = found;
            }
            check(found, one, "batch on threads");
            const double cores = (cpuSeconds() - cpu0) / (seconds() - wall0);
            std::printf("| | %d | %.0f | %.2f | %.2f | %.1f |\n", t, n / s, base / s, base / s / t,
                        cores);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    vorin_init();
    std::vector<std::string> what(argv + 1, argv + argc);
    if (what.empty()) what = {"sift", "fashion", "threads"};
    for (const std::string& w : what) {
        if (w == "threads")
            threads();
        else
            scan(w);
    }
    std::printf("%s\n", allSame ? "all batch answers equal the query-by-query answers"
                                : "SOME BATCH ANSWERS DIFFER");
    return allSame ? 0 : 1;
}
