// Side-by-side comparison of vorin with peer libraries on real data, single thread.
//
//   vorin_compare search  [sift|fashion]   build time, memory, queries/s against precision@10
//   vorin_compare auto    [sift|fashion]   the search sweep, then automatic builds for target
//                                          precisions 0.9 and 0.95 measured against it
//   vorin_compare cluster                  cluster centres against FAISS k-means, and scaling
//
// SIFT: data/sift10K.dat, 9000 rows indexed, the last 1000 held out as queries.
// Fashion-MNIST (Debian's dataset-fashion-mnist): the 60000 training images indexed, the first
// 1000 test images as queries.
//
// The machine is shared: every query pass runs several times and the fastest counts. Results are
// deterministic, so every repetition finds the same neighbours.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_data.h"
#include "vorin.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/util/Random.h"

#ifdef VORIN_HAVE_FAISS
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <omp.h>
#endif
#ifdef VORIN_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

using namespace bench;

namespace {

constexpr int K = 10;
constexpr int REPEATS = 3;

struct Workload {
    std::string name;
    Matrix base, queries;
    std::vector<std::vector<int>> gt;
    // Exhaustive scans over the 188 MB Fashion-MNIST base take long; they answer this many
    // queries (their precision is 1 whatever the count).
    int scanQueries = 0;
};

Workload load(const std::string& which) {
    Workload w;
    w.name = which;
    if (which == "sift") {
        Matrix all = readText(VORIN_SOURCE_DIR "/data/sift10K.dat", 128);
        w.base = slice(all, 0, 9000);
        w.queries = slice(all, 9000, 1000);
        w.scanQueries = 1000;
    } else {
        w.base = readIdxImages(fashionTrain());
        w.queries = readIdxImages(fashionTest(), 1000);
        w.scanQueries = 200;
    }
    double t = seconds();
    w.gt = exactNeighbours(w.base, w.queries, K);
    std::printf("# %s: %d x %d base, %d queries (ground truth %.1f s)\n\n", which.c_str(),
                w.base.rows, w.base.cols, w.queries.rows, seconds() - t);
    return w;
}

// One measured configuration.
struct Point {
    std::string family;  // "vorin", "faiss flat", "faiss ivfflat", "hnswlib"
    std::string what, setting;
    double build, mem, rss, prec, qps;
    double prec1 = 0;  // first returned neighbour is the true nearest
};

std::vector<Point> points;
bool printRows = true;

void header() {
    if (!printRows) return;
    std::printf(
        "| index | setting | build s | usedMemory MiB | heap growth MiB | P@10 | P@1 | queries/s "
        "|\n");
    std::printf("|---|---|--:|--:|--:|--:|--:|--:|\n");
}

// Records a point; found holds the k neighbours returned for each of the first count queries.
void record(Point p, const Workload& w, const std::vector<int>& found, int count) {
    p.prec = precision(w.gt, found, K, count);
    p.prec1 = precisionAt1(w.gt, found, K, count);
    points.push_back(p);
    if (!printRows) return;
    std::printf("| %s | %s | %.3f | %s | %.1f | %.3f | %.3f | %.0f |\n", p.what.c_str(),
                p.setting.c_str(), p.build,
                p.mem < 0 ? "-" : std::to_string(p.mem).substr(0, 6).c_str(), p.rss, p.prec,
                p.prec1, p.qps);
    std::fflush(stdout);
}

// Runs `pass` REPEATS times; returns queries per second of the fastest run.
double bestQps(int queries, const std::function<void()>& pass) {
    double best = 1e30, spent = 0;
    // Passes of seconds are steady enough without the repeats, which would only cost time.
    for (int r = 0; r < REPEATS && spent < 2.0; ++r) {
        const double t = seconds();
        pass();
        best = std::min(best, seconds() - t);
        spent += seconds() - t;
    }
    return queries / best;
}

// Searches the first `count` queries with the given budget; returns (precision, queries/s).
std::pair<std::vector<int>, double> searchAll(vorin::NNIndex& index, const Workload& w, int checks,
                                              int count) {
    vorin::ResultSet rs(K);
    std::vector<int> found(static_cast<size_t>(count) * K);
    const double qps = bestQps(count, [&] {
        for (int q = 0; q < count; ++q) {
            const float* v = w.queries.row(q);
            rs.init(std::span<const float>(v, w.queries.cols));
            index.findNeighbors(rs, v, checks);
            std::copy(rs.getNeighbors(), rs.getNeighbors() + K, found.begin() + q * K);
        }
    });
    return {found, qps};
}

template <class T>
void ours(const Workload& w, const std::string& kind, vorin::Params params,
          const std::vector<int>& sweep, const std::string& setting, const std::string& label) {
    std::vector<T> bytes;
    std::unique_ptr<vorin::Dataset<T>> data;
    if constexpr (std::is_same_v<T, float>) {
        data = std::make_unique<vorin::Dataset<float>>(const_cast<float*>(w.base.data.data()),
                                                       w.base.rows, w.base.cols);
    } else {
        bytes.assign(w.base.data.begin(), w.base.data.end());
        data = std::make_unique<vorin::Dataset<T>>(bytes.data(), w.base.rows, w.base.cols);
    }
    params["algorithm"] = kind;
    vorin::seed_random(0);
    const double heap0 = heapMiB();
    auto index = (*vorin::findIndexFactory<T>(kind))(*data, params);
    const double t = seconds();
    index->buildIndex();
    const double build = seconds() - t;
    const double mem = index->usedMemory() / double(1 << 20);
    const double rss = heapMiB() - heap0;
    const int count = kind == "linear" ? w.scanQueries : w.queries.rows;
    for (int checks : sweep) {
        auto [found, qps] = searchAll(*index, w, checks, count);
        record({"vorin", label,
                setting + (kind == "linear" ? "" : " checks=" + std::to_string(checks)), build, mem,
                rss, 0, qps},
               w, found, count);
        if (points.back().prec >= 0.999) break;  // larger budgets only cost time
    }
}

void searchBench(const Workload& w) {
    header();
    std::vector<int> sweep{1, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
    if (w.base.rows > 20000) sweep.push_back(4096);
    ours<float>(w, "linear", {}, {-1}, "float rows", "linear");
    ours<uint8_t>(w, "linear", {}, {-1}, "8-bit rows", "linear");
    for (int br : {16, 32, 64})
        for (int it : {5, 7}) {
            vorin::Params p;
            p["branching"] = br;
            p["max-iterations"] = it;
            p["centers-init"] = "random";
            ours<float>(w, "kmeans", p, sweep,
                        "b=" + std::to_string(br) + " it=" + std::to_string(it), "kmeans");
        }
    for (int trees : {4, 8, 16}) {
        vorin::Params p;
        p["trees"] = trees;
        ours<float>(w, "kdtree", p, sweep, "trees=" + std::to_string(trees), "kdtree");
    }
#ifdef VORIN_HAVE_FAISS
    omp_set_num_threads(1);
    using FaissIdx = faiss::Index::idx_t;
    {
        const double heap0 = heapMiB();
        faiss::IndexFlatL2 flat(w.base.cols);
        double t = seconds();
        flat.add(w.base.rows, w.base.data.data());
        const double build = seconds() - t;
        std::vector<float> d(K);
        std::vector<FaissIdx> l(K);
        const int count = w.scanQueries;
        std::vector<int> found(static_cast<size_t>(count) * K);
        const double qps = bestQps(count, [&] {
            for (int q = 0; q < count; ++q) {
                flat.search(1, w.queries.row(q), K, d.data(), l.data());
                for (int j = 0; j < K; ++j) found[q * K + j] = static_cast<int>(l[j]);
            }
        });
        record({"faiss flat", "faiss IndexFlatL2", "one query at a time", build, -1,
                heapMiB() - heap0, 0, qps},
               w, found, count);
    }
    {
        const int nlist = w.base.rows >= 50000 ? 256 : 96;
        const double heap0 = heapMiB();
        faiss::IndexFlatL2 quantizer(w.base.cols);
        faiss::IndexIVFFlat ivf(&quantizer, w.base.cols, nlist);
        double t = seconds();
        ivf.train(w.base.rows, w.base.data.data());
        ivf.add(w.base.rows, w.base.data.data());
        const double build = seconds() - t;
        const double rss = heapMiB() - heap0;
        std::vector<float> d(K);
        std::vector<FaissIdx> l(K);
        std::vector<int> found(static_cast<size_t>(w.queries.rows) * K);
        for (int nprobe : {1, 2, 4, 8, 16, 32, 64, 128}) {
            ivf.nprobe = nprobe;
            const double qps = bestQps(w.queries.rows, [&] {
                for (int q = 0; q < w.queries.rows; ++q) {
                    ivf.search(1, w.queries.row(q), K, d.data(), l.data());
                    for (int j = 0; j < K; ++j) found[q * K + j] = static_cast<int>(l[j]);
                }
            });
            record({"faiss ivfflat", "faiss IndexIVFFlat",
                    "nlist=" + std::to_string(nlist) + " nprobe=" + std::to_string(nprobe), build,
                    -1, rss, 0, qps},
                   w, found, w.queries.rows);
            if (points.back().prec >= 0.999) break;
        }
    }
#endif
#ifdef VORIN_HAVE_HNSWLIB
    {
        const double heap0 = heapMiB();
        hnswlib::L2Space space(w.base.cols);
        hnswlib::HierarchicalNSW<float> hnsw(&space, w.base.rows, 16, 200, 0);
        double t = seconds();
        for (int i = 0; i < w.base.rows; ++i) hnsw.addPoint(w.base.row(i), i);
        const double build = seconds() - t;
        const double rss = heapMiB() - heap0;
        std::vector<int> found(static_cast<size_t>(w.queries.rows) * K, -1);
        for (int ef : {10, 16, 32, 64, 128, 256, 512}) {
            hnsw.setEf(ef);
            const double qps = bestQps(w.queries.rows, [&] {
                for (int q = 0; q < w.queries.rows; ++q) {
                    auto res = hnsw.searchKnn(w.queries.row(q), K);
                    for (int j = K - 1; j >= 0 && !res.empty(); --j) {
                        found[q * K + j] = static_cast<int>(res.top().second);
                        res.pop();
                    }
                }
            });
            record({"hnswlib", "hnswlib", "M=16 efc=200 ef=" + std::to_string(ef), build, -1, rss,
                    0, qps},
                   w, found, w.queries.rows);
            if (points.back().prec >= 0.999) break;
        }
    }
#endif
    if (printRows) std::printf("\n# peak RSS of the whole run: %.1f MiB\n\n", peakRssMiB());
}

// The fastest point of a family whose precision reaches `atLeast`; nullptr when none does.
const Point* fastest(const std::string& family, double atLeast, bool atOne = false) {
    const Point* best = nullptr;
    for (const Point& p : points) {
        if (p.family != family || (atOne ? p.prec1 : p.prec) < atLeast) continue;
        if (p.what == "linear") continue;  // exhaustive: not an index setting worth comparing
        if (best == nullptr || p.qps > best->qps) best = &p;
    }
    return best;
}

std::string describe(const Point* p) {
    if (p == nullptr) return "- | - | -";
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s %s | %.3f | %.0f", p->what.c_str(), p->setting.c_str(),
                  p->prec, p->qps);
    return buf;
}

void summary(const Workload& w) {
    std::printf("## %s: summary\n\n", w.name.c_str());
    double linear = 0, linear8 = 0, flat = 0;
    for (const Point& p : points) {
        if (p.what == "linear" && p.setting == "float rows") linear = p.qps;
        if (p.what == "linear" && p.setting == "8-bit rows") linear8 = p.qps;
        if (p.family == "faiss flat") flat = p.qps;
    }
    if (flat > 0) {
        std::printf(
            "linear scan (float rows) %.1f q/s, FAISS IndexFlatL2 one query at a time "
            "%.1f q/s: ratio %.2f (target >= 4); 8-bit rows %.1f q/s (ratio %.2f)\n\n",
            linear, flat, linear / flat, linear8, linear8 / flat);
    }
    std::printf(
        "| precision >= | best of ours | P@10 | q/s | FAISS IndexIVFFlat | P@10 | q/s | "
        "hnswlib | P@10 | q/s | ours / IVF |\n|---|---|--:|--:|---|--:|--:|---|--:|--:|--:|\n");
    for (double target : {0.8, 0.9, 0.95}) {
        const Point* a = fastest("vorin", target);
        const Point* b = fastest("faiss ivfflat", target);
        const Point* c = fastest("hnswlib", target);
        std::printf("| %.2f | %s | %s | %s | %s |\n", target, describe(a).c_str(),
                    describe(b).c_str(), describe(c).c_str(),
                    a && b ? std::to_string(a->qps / b->qps).substr(0, 4).c_str() : "-");
    }
    std::printf("\n");
}

void autoBench(const Workload& w) {
    std::printf(
        "| dataset | target | whole build s | chosen | speedup | held-out P@10 | P@1 | queries/s "
        "| fastest manual with P@10 >= target | q/s | auto / manual | fastest manual with P@1 >= "
        "target | q/s | auto / manual | IVF at same P@10 | q/s | hnswlib at same P@10 | q/s "
        "|\n");
    std::printf("|---|--:|--:|---|--:|--:|--:|--:|---|--:|--:|---|--:|--:|---|--:|---|--:|\n");
    for (float target : {0.9f, 0.95f}) {
        IndexParameters p{};
        p.algorithm = KMEANS;
        p.target_precision = target;
        p.build_weight = 0.01f;
        p.memory_weight = 0.f;
        VORINParameters fp{LOG_WARN, nullptr, 0};
        float speedup = 0;
        const double t = seconds();
        const int id = vorin_build_index(const_cast<float*>(w.base.data.data()), w.base.rows,
                                         w.base.cols, &speedup, &p, &fp);
        const double total = seconds() - t;
        if (id < 0) {
            std::printf("automatic build failed for target %.2f\n", target);
            continue;
        }
        std::vector<int> found(static_cast<size_t>(w.queries.rows) * K);
        const double qps = bestQps(w.queries.rows, [&] {
            vorin_find_nearest_neighbors_index(id, const_cast<float*>(w.queries.data.data()),
                                               w.queries.rows, found.data(), K, p.checks, &fp);
        });
        const double prec = precision(w.gt, found, K, w.queries.rows);
        const double prec1 = precisionAt1(w.gt, found, K, w.queries.rows);
        static const char* kinds[] = {"linear", "kdtree", "kmeans", "composite"};
        char chosen[200];
        const char* kind = p.algorithm >= 0 && p.algorithm < 4 ? kinds[p.algorithm] : "?";
        if (p.algorithm == KMEANS)
            std::snprintf(chosen, sizeof chosen, "%s b=%d it=%d checks=%d", kind, p.branching,
                          p.iterations, p.checks);
        else if (p.algorithm == KDTREE)
            std::snprintf(chosen, sizeof chosen, "%s trees=%d checks=%d", kind, p.trees, p.checks);
        else
            std::snprintf(chosen, sizeof chosen, "%s", kind);
        const Point* manual = fastest("vorin", target);
        const Point* manual1 = fastest("vorin", target, true);
        const Point* ivf = fastest("faiss ivfflat", prec);
        const Point* hnsw = fastest("hnswlib", prec);
        auto name = [](const Point* q) {
            return q ? q->what + " " + q->setting : std::string("-");
        };
        auto speed = [](const Point* q) { return q ? q->qps : 0.0; };
        auto ratio = [&](const Point* q) { return q ? qps / q->qps : 0.0; };
        std::printf(
            "| %s | %.2f | %.1f | %s | %.1f | %.3f | %.3f | %.0f | %s | %.0f | %.2f | %s | "
            "%.0f | %.2f | %s | %.0f | %s | %.0f |\n",
            w.name.c_str(), target, total, chosen, speedup, prec, prec1, qps, name(manual).c_str(),
            speed(manual), ratio(manual), name(manual1).c_str(), speed(manual1), ratio(manual1),
            name(ivf).c_str(), speed(ivf), name(hnsw).c_str(), speed(hnsw));
        std::fflush(stdout);
        vorin_free_index(id, &fp);
    }
    std::printf("\n");
}

// Mean squared distance of every row to its nearest centre.
double quantisationError(const Matrix& m, const float* centres, int count) {
    double sum = 0;
    for (int i = 0; i < m.rows; ++i) {
        double best = INFINITY;
        for (int c = 0; c < count; ++c) {
            double s = 0;
            for (int j = 0; j < m.cols; ++j) {
                const double t = double(m.row(i)[j]) - centres[static_cast<size_t>(c) * m.cols + j];
                s += t * t;
            }
            best = std::min(best, s);
        }
        sum += best;
    }
    return sum / m.rows;
}

double clusterOnce(const Matrix& m, int branching, int iterations, std::vector<float>& centres,
                   int& count) {
    IndexParameters p{};
    p.algorithm = KMEANS;
    p.branching = branching;
    p.iterations = iterations;
    p.centers_init = CENTERS_RANDOM;
    p.target_precision = -1;
    VORINParameters fp{LOG_WARN, nullptr, 0};
    centres.assign(static_cast<size_t>(100) * m.cols, 0.f);
    const double t = seconds();
    count = vorin_compute_cluster_centers(const_cast<float*>(m.data.data()), m.rows, m.cols, 100,
                                          centres.data(), &p, &fp);
    return seconds() - t;
}

void clusterBench() {
    Matrix sift = readText(VORIN_SOURCE_DIR "/data/sift10K.dat", 128);
    std::vector<float> centres;
    int count = 0;
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep)
        best = std::min(best, clusterOnce(sift, 32, 7, centres, count));
    std::printf(
        "| library | call | centres | best of 5 s | mean squared distance to nearest "
        "centre |\n|---|---|--:|--:|--:|\n");
    std::printf(
        "| vorin | vorin_compute_cluster_centers, 100 clusters, branching 32, 7 "
        "iterations, random centres | %d | %.4f | %.1f |\n",
        count, best, quantisationError(sift, centres.data(), count));
#ifdef VORIN_HAVE_FAISS
    omp_set_num_threads(1);
    {
        std::vector<float> fc(static_cast<size_t>(100) * 128);
        double fbest = 1e9;
        for (int rep = 0; rep < 5; ++rep) {
            faiss::ClusteringParameters cp;
            cp.niter = 7;
            cp.seed = 1234 + rep;
            faiss::Clustering clus(128, 100, cp);
            faiss::IndexFlatL2 index(128);
            const double t = seconds();
            clus.train(sift.rows, sift.data.data(), index);
            fbest = std::min(fbest, seconds() - t);
            std::copy(clus.centroids.begin(), clus.centroids.end(), fc.begin());
        }
        std::printf(
            "| FAISS | faiss::Clustering, 100 centres, 7 iterations, 1 thread | 100 | %.4f "
            "| %.1f |\n",
            fbest, quantisationError(sift, fc.data(), 100));
        std::printf("\nratio vorin / FAISS: %.2f (target <= 2)\n", best / fbest);
    }
#endif
    // Scaling of the k-means tree build. Each tree level runs k-means over all the rows below
    // it, so the work is rows x branching x iterations per level; the last column divides by the
    // rows summed over the inner nodes (rows x levels) instead of the rows.
    std::printf(
        "\n| data | rows | branching | iterations | build s (best of 2) | inner levels | ns per "
        "row x branching x iteration | ns per row-level x branching x iteration |\n"
        "|---|--:|--:|--:|--:|--:|--:|--:|\n");
    auto scale = [](const char* what, const Matrix& m) {
        for (int br : {16, 32, 64})
            for (int it : {3, 7}) {
                double best = 1e9, rowLevels = 0;
                for (int rep = 0; rep < 2; ++rep) {
                    vorin::Dataset<float> data(const_cast<float*>(m.data.data()), m.rows, m.cols);
                    vorin::Params p;
                    p["branching"] = br;
                    p["max-iterations"] = it;
                    p["centers-init"] = "random";
                    vorin::seed_random(0);
                    vorin::KMeansTree<float> tree(data, p);
                    const double t = seconds();
                    tree.buildIndex();
                    best = std::min(best, seconds() - t);
                    rowLevels = 0;
                    std::vector<const vorin::KMeansNodeSt*> stack{tree.rootNode()};
                    while (!stack.empty()) {
                        const vorin::KMeansNodeSt* n = stack.back();
                        stack.pop_back();
                        if (n->children.empty()) continue;
                        rowLevels += n->size;
                        for (const vorin::KMeansNodeSt* c : n->children) stack.push_back(c);
                    }
                }
                const double work = double(br) * it;
                std::printf("| %s | %d | %d | %d | %.3f | %.2f | %.1f | %.1f |\n", what, m.rows, br,
                            it, best, rowLevels / m.rows, best * 1e9 / (m.rows * work),
                            best * 1e9 / (rowLevels * work));
                std::fflush(stdout);
            }
    };
    // The SIFT sample repeated with noise below 1 to 10k, 40k and 160k rows; each repetition is a
    // tight group of near copies, which deepens the tree.
    for (int rows : {10000, 40000, 160000}) {
        Matrix m;
        m.cols = 128;
        m.rows = rows;
        m.data.resize(static_cast<size_t>(rows) * 128);
        uint32_t s = 7;
        for (size_t i = 0; i < m.data.size(); ++i) {
            s = s * 1664525u + 1013904223u;
            m.data[i] = sift.data[i % sift.data.size()] + float(s >> 24) / 256.f;
        }
        scale("SIFT + noise", m);
    }
    // Real rows: Fashion-MNIST training images, 10k, 40k and all 60k.
    const Matrix fashion = readIdxImages(fashionTrain());
    for (int rows : {10000, 40000, 60000}) scale("Fashion-MNIST", slice(fashion, 0, rows));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "search";
    const std::string which = argc > 2 ? argv[2] : "all";
    if (mode != "search" && mode != "auto" && mode != "cluster") {
        std::fprintf(stderr, "usage: %s search|auto|cluster [sift|fashion]\n", argv[0]);
        return 2;
    }
    vorin_init();
    vorin_log_verbosity(LOG_WARN);
    if (mode == "cluster") {
        clusterBench();
        return 0;
    }
    for (const std::string name : {"sift", "fashion"}) {
        if (which != "all" && which != name) continue;
        Workload w = load(name);
        points.clear();
        searchBench(w);
        summary(w);
        if (mode == "auto") autoBench(w);
    }
    return 0;
}
