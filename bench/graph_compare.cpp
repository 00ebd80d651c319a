// The graph index against hnswlib on real data, single thread, same process, same queries:
// build time, memory, and recall@10 against queries per second over a sweep of search budgets.
//
//   vorin_graph_compare sift|fashion [--quick]     one pinned core (run it under taskset -c N)
//   vorin_graph_compare sift|fashion --threads     build-thread scaling of the graph (all cores)
//
// hnswlib is compiled into this file with -march=native (its SIMD width is fixed at compile
// time); the library's kernels are chosen at run time.
#include <hnswlib/hnswlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/rank_dist.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Random.h"

namespace {

// Everything here uses this one K: the stride of the flat result buffers, the width of each truth
// row and the result size asked of both libraries. The smallest budget in the sweeps equals it.
constexpr int K = 10;

// One dataset, ready to search. Entry q of truth belongs to row q of queries, and its ids are row
// numbers in base, so the order of either matrix must not change after loading.
struct Data {
    std::string name;
    bench::Matrix base;
    bench::Matrix queries;
    std::vector<std::vector<int>> truth;  // K nearest per query
};

// Reads the file whole. The stream buffer iterator passes every byte through, whereas a formatted
// istream_iterator would skip bytes that look like whitespace.
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Data loadSift() {
    const std::string dir = std::string(VORIN_SOURCE_DIR) + "/../shared/data/sift200k/";
    Data d{"sift200k", {}, {}, {}};
    // The file has no header, so the row count follows from its size: 25,600 bytes at 128 columns
    // give 200 rows. The assignment widens each byte to the matrix's element type.
    auto toMatrix = [](const std::vector<uint8_t>& b, int cols) {
        bench::Matrix m;
        m.cols = cols;
        m.rows = int(b.size() / cols);
        m.data.assign(b.begin(), b.end());
        return m;
    };
    d.base = toMatrix(readBytes(dir + "base.u8"), 128);
    d.queries = toMatrix(readBytes(dir + "query.u8"), 128);
    const std::vector<uint8_t> gt = readBytes(dir + "groundtruth.i32");
    // g only points into gt, so gt has to stay alive until the loop below has copied the ids out.
    const int32_t* g = reinterpret_cast<const int32_t*>(gt.data());
    // The file holds 100 neighbours per query, and just the first K of each group are kept. Query
    // 3 starts at g + 300 and contributes entries 300 to 309.
    for (int q = 0; q < d.queries.rows; ++q) d.truth.emplace_back(g + q * 100, g + q * 100 + K);
    return d;
}

Data loadFashion() {
    Data d{"fashion60k", bench::readIdxImages(bench::fashionTrain()),
           bench::readIdxImages(bench::fashionTest(), 1000), {}};
    // There is no ground-truth file for this set, so the truth is computed here, after both
    // matrices are loaded, against exactly the queries that will be searched.
    d.truth = bench::exactNeighbours(d.base, d.queries, K);
    return d;
}

double recallOf(const Data& d, const std::vector<int>& found) {
    return bench::precision(d.truth, found, K, d.queries.rows);
}

struct Point {
    int budget;
    double recall;
    double qps;
};

// One index build and its search curve. The points run in the order of the budgets and may stop
// before the last one, because sweep ends early at near-perfect recall.
struct Run {
    std::string lib;      // "vorin" or "hnswlib"
    std::string input;    // "float" or "uint8"
    std::string setting;  // e.g. "degree 32 width 100", "M 16 efC 200"
    double buildSeconds;
    double memoryMiB;
    std::vector<Point> curve;
};

// Keep these ascending: sweep stops at the first budget with recall of at least 0.9995, so a large
// budget placed early would cut off the smaller ones after it.
const std::vector<int> kBudgets{10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 200, 256, 320, 400, 512, 800};

// Best queries per second among the points that reach the recall.
double bestAt(const Run& r, double recall) {
    // The result stays 0 when no point reaches the recall. The summary in compare relies on this
    // to leave out such runs.
    double best = 0;
    for (const Point& p : r.curve)
        if (p.recall >= recall) best = std::max(best, p.qps);
    return best;
}

// Calls search(q, budget, out) for each query, where out has room for K row ids. The callable
// hides the library, so both are timed by the same loop, and whatever it does per query counts
// towards the time.
template <class Search>
std::vector<Point> sweep(const Data& d, const std::vector<int>& budgets, Search&& search) {
    std::vector<Point> curve;
    // One flat buffer reused by all passes, with K slots per query: query 7 writes slots 70 to 79.
    std::vector<int> found(size_t(d.queries.rows) * K);
    for (int budget : budgets) {
        // Best of three passes over all queries: the machine is shared.
        double best = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            const double t0 = bench::seconds();
            for (int q = 0; q < d.queries.rows; ++q) search(q, budget, found.data() + size_t(q) * K);
            best = std::min(best, bench::seconds() - t0);
        }
        // Recall is worked out after the clock has stopped, from the ids the third pass left in
        // found, while the rate comes from the fastest pass. With 1000 queries and a best pass of
        // 0.05 s the rate is 20,000 per second.
        curve.push_back({budget, recallOf(d, found), d.queries.rows / best});
        if (curve.back().recall >= 0.9995) break;
    }
    return curve;
}

// T is the element type the index is built over. The queries stay float in both cases, so the
// uint8 run differs from the float run in its base rows.
template <class T>
Run runVorin(const Data& d, int degree, int width, int threads, const std::vector<int>& budgets) {
    // This copy is made before heap0 is read, so it does not count towards the reported memory.
    std::vector<T> values(d.base.data.begin(), d.base.data.end());
    vorin::Dataset<T> data(values.data(), d.base.rows, d.base.cols);
    vorin::Params p;
    p["graph-degree"] = degree;
    p["build-width"] = width;
    p["build-threads"] = threads;
    // Seeding right before each build starts every configuration from the same random state,
    // whatever ran earlier in the process.
    vorin::seed_random(1);
    const double heap0 = bench::heapMiB();
    const double t0 = bench::seconds();
    // Construction is inside the timed span along with buildIndex, as it is for hnswlib, whose
    // constructor and insertions are timed together.
    vorin::GraphIndex<T> index(data, p);
    index.buildIndex();
    const double build = bench::seconds() - t0;
    const double mem = bench::heapMiB() - heap0;
    vorin::ResultSet result(K);
    auto curve = sweep(d, budgets, [&](int q, int budget, int* out) {
        const float* query = d.queries.row(q);
        // The same result set serves all queries, so it must be initialised with the new query
        // before each search.
        result.init(std::span<const float>(query, size_t(d.queries.cols)));
        index.findNeighbors(result, query, budget);
        std::copy_n(result.getNeighbors(), K, out);
    });
    return {"vorin", std::is_same_v<T, float> ? "float" : "uint8",
            "degree " + std::to_string(degree) + " width " + std::to_string(width), build, mem,
            curve};
}

// Space, Dist and E have to agree: L2Space goes with float distances over float rows, L2SpaceI
// with int distances over bytes. hnswlib takes vectors as void pointers, so the compiler will not
// catch a mismatched E.
template <class Space, class Dist, class E>
Run runHnsw(const Data& d, int M, int efC, const std::vector<int>& budgets, const char* input) {
    std::vector<E> values(d.base.data.begin(), d.base.data.end());
    std::vector<E> queries(d.queries.data.begin(), d.queries.data.end());
    const size_t cols = size_t(d.base.cols);
    // The index keeps pointers obtained from the space, so the space must outlive it. Declaring it
    // first ensures that, since locals are destroyed in reverse order.
    Space space(cols);
    const double heap0 = bench::heapMiB();
    const double t0 = bench::seconds();
    // The capacity is fixed to the number of base rows. hnswlib stores its own copy of the
    // vectors, so its memory figure includes the rows.
    auto alg = std::make_unique<hnswlib::HierarchicalNSW<Dist>>(&space, size_t(d.base.rows), M, efC);
    // The label is the row number, which lets the ids returned by a search be compared with the
    // truth directly.
    for (int i = 0; i < d.base.rows; ++i) alg->addPoint(values.data() + i * cols, size_t(i));
    const double build = bench::seconds() - t0;
    const double mem = bench::heapMiB() - heap0;
    auto curve = sweep(d, budgets, [&](int q, int budget, int* out) {
        alg->setEf(size_t(std::max(budget, K)));
        auto top = alg->searchKnn(queries.data() + q * cols, K);
        // The queue gives up its farthest result first, so the slots are filled from the back.
        // Distances 5, 3, 1 go to out[2], out[1], out[0], leaving the nearest first.
        for (int j = int(top.size()) - 1; j >= 0; --j) {
            out[j] = int(top.top().second);
            top.pop();
        }
    });
    return {"hnswlib", input, "M " + std::to_string(M) + " efC " + std::to_string(efC), build,
            mem, curve};
}

void print(const Data& d, const Run& r) {
    std::printf("%s %s %s %s: build %.2f s, memory %.1f MiB\n", d.name.c_str(), r.lib.c_str(),
                r.input.c_str(), r.setting.c_str(), r.buildSeconds, r.memoryMiB);
    for (const Point& p : r.curve)
        std::printf("  budget %4d  recall %.4f  q/s %9.0f\n", p.budget, p.recall, p.qps);
    // Builds can take long, so each run's figures are pushed out at once even when the output goes
    // to a pipe or file.
    std::fflush(stdout);
}

void compare(const Data& d, bool quick) {
    std::printf("kernels: %s, queries %d, base %d x %d\n", vorin::rankKernels().name,
                d.queries.rows, d.base.rows, d.base.cols);
    std::vector<Run> runs;
    // Each pair is graph degree, then build width. Both branches name the vector type because a
    // bare braced list cannot be an operand of the conditional operator.
    const std::vector<std::pair<int, int>> graphSettings =
        quick ? std::vector<std::pair<int, int>>{{32, 100}}
              : std::vector<std::pair<int, int>>{{32, 100}, {32, 200}, {64, 200}};
    for (auto [degree, width] : graphSettings) {
        runs.push_back(runVorin<float>(d, degree, width, 1, kBudgets));
        print(d, runs.back());
        runs.push_back(runVorin<uint8_t>(d, degree, width, 1, kBudgets));
        print(d, runs.back());
    }
    for (int M : quick ? std::vector<int>{16} : std::vector<int>{16, 32}) {
        runs.push_back(runHnsw<hnswlib::L2Space, float, float>(d, M, 200, kBudgets, "float"));
        print(d, runs.back());
        if (!quick) {
            runs.push_back(runHnsw<hnswlib::L2SpaceI, int, uint8_t>(d, M, 200, kBudgets, "uint8"));
            print(d, runs.back());
        }
    }

    std::printf("\nbest q/s at recall@10 (same run, same core)\n");
    for (double target : {0.9, 0.95, 0.99, 0.999}) {
        // hnswlib's best is taken over all its settings and input types, so the float and uint8
        // lines of a target share one opponent. A target that no run reaches leaves 0 and an empty
        // name.
        double hnswBest = 0;
        std::string hnswWhich;
        for (const Run& r : runs)
            if (r.lib == "hnswlib" && bestAt(r, target) > hnswBest) {
                hnswBest = bestAt(r, target);
                hnswWhich = r.input + " " + r.setting;
            }
        for (const char* input : {"float", "uint8"}) {
            double best = 0;
            std::string which;
            for (const Run& r : runs)
                if (r.lib == "vorin" && r.input == input && bestAt(r, target) > best) {
                    best = bestAt(r, target);
                    which = r.setting;
                }
            // With 30,000 against 20,000 queries per second the ratio prints as 1.50. It prints
            // 0.00 when hnswlib has no point at this recall, which avoids dividing by zero.
            std::printf("  recall %.3f %s: vorin %9.0f (%s)  hnswlib best %9.0f (%s)  ratio %.2f\n",
                        target, input, best, which.c_str(), hnswBest, hnswWhich.c_str(),
                        hnswBest > 0 ? best / hnswBest : 0.0);
        }
    }
}

// Build time with one thread and with every core, and recall at each budget of both graphs.
void threads(const Data& d) {
    const int cores = int(std::thread::hardware_concurrency());
    const std::vector<int> budgets{10, 16, 24, 32, 48, 64, 96, 128};
    const Run one = runVorin<float>(d, 32, 100, 1, budgets);
    print(d, one);
    const Run all = runVorin<float>(d, 32, 100, 0, budgets);
    print(d, all);
    // The second figure is the speed-up per core: 80 s down to 10 s on 16 cores prints 8.00 and
    // 0.50.
    std::printf("build speed-up with %d threads: %.2f (%.2f x cores)\n", cores,
                one.buildSeconds / all.buildSeconds, one.buildSeconds / all.buildSeconds / cores);
    // Either sweep may have stopped early, so only the common prefix is compared. Both started
    // from the same budget list, so index i means the same budget in each curve.
    for (size_t i = 0; i < std::min(one.curve.size(), all.curve.size()); ++i)
        std::printf("  budget %4d  recall one thread %.4f  all cores %.4f  difference %+.4f\n",
                    one.curve[i].budget, one.curve[i].recall, all.curve[i].recall,
                    all.curve[i].recall - one.curve[i].recall);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s sift|fashion [--quick|--threads]\n", argv[0]);
        return 2;
    }
    const std::string which = argv[1];
    const std::string mode = argc > 2 ? argv[2] : "";
    const Data d = which == "sift" ? loadSift() : loadFashion();
    if (mode == "--threads")
        threads(d);
    else
        compare(d, mode == "--quick");
    return 0;
}
