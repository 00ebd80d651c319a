// Side-by-side comparison of vorin with peer libraries on real data, one thread, one pinned core.
//
//   vorin_compare search  [sift200k|fashion|sift10k]  build time, memory, queries/s and recall@10
//                                                    of every library, and the speed ratios at
//                                                    recall@10 0.9, 0.95 and 0.99
//   vorin_compare auto    [sift200k|fashion|sift10k]  the same, then automatic builds for target
//                                                    precisions 0.9 and 0.95
//   vorin_compare cluster                            cluster centres against FAISS k-means
//   vorin_compare build-threads                      the k-means tree over sift200k built on one
//                                                    thread and on every core the process may use
//                                                    (taskset)
//   vorin_compare scaling                            k-means tree build time against data size
//   vorin_compare graph   [sift200k|fashion|sift10k] [16/100,32/100,...]
//                                                    the graph index on float and on byte input
//                                                    at several graph-degree / build-width
//                                                    settings against hnswlib M 16 and 32 (float
//                                                    and byte input): build time, memory, the
//                                                    recall@10 curves and the speed ratios at
//                                                    recall@10 0.9, 0.95, 0.99 and 0.999
//   vorin_compare graph-build [sift200k|fashion]     the default graph's single-thread build
//                                                    against hnswlib M 16, both inputs, in turns
//   vorin_compare graph-threads [sift200k|fashion]   the graph built on one thread and on every
//                                                    core the process may run on, and the recall
//                                                    of both at each budget
//
// sift200k: ../shared/data/sift200k (200,000 base rows, 2,000 queries, exact ground truth; the
// path can be overridden with VORIN_SIFT200K). fashion: Debian's dataset-fashion-mnist, the
// 60,000 training images indexed, the first 1,000 test images as queries. sift10k: the bundled
// sample, 9,000 rows indexed and the last 1,000 as queries; a smoke run only, as it fits in the
// caches. Run it pinned, e.g. `OPENBLAS_NUM_THREADS=1 taskset -c 3 vorin_compare search`.
//
// Every library is reached through one Adapter: it builds over the base and then answers whole
// batches of queries at each of its settings. Each measured point goes into a Table that the
// summaries read; adding an index kind is one more adapter in makeAdapters().
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_data.h"
#include "vorin.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/rank_dist.h"
#include "vorin/bindings/LibraryState.h"
#include "vorin/util/Parallel.h"
#include "vorin/util/Random.h"

#ifdef VORIN_HAVE_FAISS
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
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
    std::vector<std::vector<int>> truth;  // the K nearest base rows of each query
};

std::string sift200kDir() {
    const char* env = std::getenv("VORIN_SIFT200K");
    return env ? env : VORIN_SOURCE_DIR "/../shared/data/sift200k";
}

Workload load(const std::string& which) {
    Workload w;
    w.name = which;
    const double t = seconds();
    if (which == "sift200k") {
        const std::string dir = sift200kDir();
        w.base = readBytes(dir + "/base.u8", 128);
        w.queries = readBytes(dir + "/query.u8", 128);
        std::ifstream in(dir + "/groundtruth.i32", std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + dir + "/groundtruth.i32");
        std::vector<int32_t> all(static_cast<size_t>(w.queries.rows) * 100);
        in.read(reinterpret_cast<char*>(all.data()), std::streamsize(all.size() * 4));
        for (int q = 0; q < w.queries.rows; ++q)
            w.truth.emplace_back(all.begin() + q * 100, all.begin() + q * 100 + K);
    } else if (which == "fashion") {
        w.base = readIdxImages(fashionTrain());
        w.queries = readIdxImages(fashionTest(), 1000);
        w.truth = exactNeighbours(w.base, w.queries, K);
    } else if (which == "sift10k") {
        Matrix all = readText(VORIN_SOURCE_DIR "/data/sift10K.dat", 128);
        w.base = slice(all, 0, 9000);
        w.queries = slice(all, 9000, 1000);
        w.truth = exactNeighbours(w.base, w.queries, K);
    } else {
        throw std::runtime_error("unknown dataset " + which);
    }
    std::printf("# %s: %d x %d base, %d queries (loaded with ground truth in %.1f s)\n\n",
                which.c_str(), w.base.rows, w.base.cols, w.queries.rows, seconds() - t);
    return w;
}

// Fraction of the true K nearest among the K returned, over all queries.
double recall(const Workload& w, const std::vector<int>& found) {
    return precision(w.truth, found, K, w.queries.rows);
}

// One library's index: built once, then searched with each of its settings in turn.
class Adapter {
  public:
    virtual ~Adapter() = default;
    // "vorin", "faiss", "hnswlib": the library, for the summary's columns.
    virtual std::string library() const = 0;
    // The index and its build settings, e.g. "kmeans b=32 it=5".
    virtual std::string index() const = 0;
    // Input conversions the library's users would have done before building (bytes from the
    // float matrix): outside the timed and measured build.
    virtual void prepare(const Matrix& /*base*/) {}
    virtual void build(const Matrix& base) = 0;
    // The memory the index reports for itself, in MiB, or -1 when it reports none.
    virtual double reportedMiB() const { return -1; }
    // The search settings to sweep, mildest first; searching stops early once recall is ~1.
    virtual std::vector<int> settings() const = 0;
    virtual std::string settingName(int setting) const = 0;
    // The K neighbours of every query, row after row, at one setting.
    virtual void search(const Matrix& queries, int setting, std::vector<int>& found) = 0;
};

// One measured point.
struct Point {
    std::string library, index, setting;
    double buildSeconds = 0, heapMiB = 0, recall = 0, qps = 0, reportedMiB = -1;
};
using Table = std::vector<Point>;

// Queries per second of the fastest of REPEATS whole-batch passes (passes of seconds are steady
// enough alone).
double bestQps(int queries, const std::function<void()>& pass) {
    double best = 1e30, spent = 0;
    for (int r = 0; r < REPEATS && spent < 2.0; ++r) {
        const double t = seconds();
        pass();
        const double took = seconds() - t;
        best = std::min(best, took);
        spent += took;
    }
    return queries / best;
}

void measure(Adapter& a, const Workload& w, Table& table) {
    a.prepare(w.base);
    const double heap0 = heapMiB();
    const double t = seconds();
    a.build(w.base);
    const double build = seconds() - t;
    const double heap = heapMiB() - heap0;
    std::vector<int> found(static_cast<size_t>(w.queries.rows) * K, -1);
    for (int s : a.settings()) {
        const double qps = bestQps(w.queries.rows, [&] { a.search(w.queries, s, found); });
        Point p{a.library(),      a.index(), a.settingName(s), build, heap,
                recall(w, found), qps,       a.reportedMiB()};
        std::printf("| %s | %s | %s | %.2f | %.1f | %.4f | %.0f |\n", p.library.c_str(),
                    p.index.c_str(), p.setting.c_str(), p.buildSeconds, p.heapMiB, p.recall, p.qps);
        std::fflush(stdout);
        table.push_back(p);
        if (p.recall >= 0.999) break;  // larger settings only cost time
    }
}

// What each vorin index reports as its own memory, printed after the table.
std::vector<std::string>& memoryNotes() {
    static std::vector<std::string> notes;
    return notes;
}

// vorin through its C interface, one thread, queries as one batch.
class VorinAdapter : public Adapter {
  public:
    VorinAdapter(std::string label, IndexParameters p, std::vector<int> budgets)
        : label_(std::move(label)), params_(p), budgets_(std::move(budgets)) {}
    ~VorinAdapter() override {
        if (id_ >= 0) vorin_free_index(id_, nullptr);
    }
    std::string library() const override { return "vorin"; }
    std::string index() const override { return label_; }
    void build(const Matrix& base) override {
        VORINParameters vp{LOG_WARN, nullptr, 0};
        id_ = vorin_build_index(const_cast<float*>(base.data.data()), base.rows, base.cols, nullptr,
                                &params_, &vp);
        if (id_ < 0) throw std::runtime_error("vorin build failed: " + label_);
        char line[200];
        std::snprintf(line, sizeof line, "%s: usedMemory %.1f MiB", label_.c_str(),
                      vorin::indexById(id_)->usedMemory() / 1048576.0);
        memoryNotes().push_back(line);
    }
    std::vector<int> settings() const override { return budgets_; }
    std::string settingName(int s) const override {
        return s == -1 ? "exact" : "checks=" + std::to_string(s);
    }
    void search(const Matrix& queries, int s, std::vector<int>& found) override {
        if (vorin_find_nearest_neighbors_index(id_, const_cast<float*>(queries.data.data()),
                                               queries.rows, found.data(), K, s, nullptr) != 0)
            throw std::runtime_error("vorin search failed: " + label_);
    }

  private:
    std::string label_;
    IndexParameters params_;
    std::vector<int> budgets_;
    int id_ = -1;
};

#ifdef VORIN_HAVE_FAISS
using FaissIdx = faiss::Index::idx_t;

// A FAISS index searched with the whole batch in one call, as its users call it. The setting is
// nprobe (IVF) or efSearch (HNSW); the flat index has the one setting 0.
class FaissAdapter : public Adapter {
  public:
    enum class Kind { Flat, IVFFlat, HNSWFlat };
    explicit FaissAdapter(Kind kind) : kind_(kind) {}
    std::string library() const override { return "faiss"; }
    std::string index() const override {
        switch (kind_) {
            case Kind::Flat:
                return "IndexFlatL2";
            case Kind::IVFFlat:
                return "IndexIVFFlat nlist=" + std::to_string(nlist_);
            case Kind::HNSWFlat:
                return "IndexHNSWFlat M=16 efConstruction=200";
        }
        return "";
    }
    void build(const Matrix& base) override {
        const int d = base.cols;
        if (kind_ == Kind::Flat) {
            index_ = std::make_unique<faiss::IndexFlatL2>(d);
        } else if (kind_ == Kind::IVFFlat) {
            nlist_ = static_cast<int>(std::lround(4 * std::sqrt(double(base.rows))));
            quantizer_ = std::make_unique<faiss::IndexFlatL2>(d);
            auto ivf = std::make_unique<faiss::IndexIVFFlat>(quantizer_.get(), d, nlist_);
            ivf->train(base.rows, base.data.data());
            index_ = std::move(ivf);
        } else {
            auto hnsw = std::make_unique<faiss::IndexHNSWFlat>(d, 16);
            hnsw->hnsw.efConstruction = 200;
            index_ = std::move(hnsw);
        }
        index_->add(base.rows, base.data.data());
    }
    std::vector<int> settings() const override {
        if (kind_ == Kind::Flat) return {0};
        if (kind_ == Kind::IVFFlat) return {1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 256};
        return {10, 16, 24, 32, 48, 64, 96, 128, 256, 512};
    }
    std::string settingName(int s) const override {
        if (kind_ == Kind::Flat) return "batched";
        return (kind_ == Kind::IVFFlat ? "nprobe=" : "efSearch=") + std::to_string(s);
    }
    void search(const Matrix& queries, int s, std::vector<int>& found) override {
        if (kind_ == Kind::IVFFlat) static_cast<faiss::IndexIVFFlat&>(*index_).nprobe = s;
        if (kind_ == Kind::HNSWFlat) static_cast<faiss::IndexHNSWFlat&>(*index_).hnsw.efSearch = s;
        dists_.resize(found.size());
        labels_.resize(found.size());
        index_->search(queries.rows, queries.data.data(), K, dists_.data(), labels_.data());
        for (size_t i = 0; i < found.size(); ++i) found[i] = static_cast<int>(labels_[i]);
    }

  private:
    Kind kind_;
    int nlist_ = 0;
    std::unique_ptr<faiss::IndexFlatL2> quantizer_;
    std::unique_ptr<faiss::Index> index_;
    std::vector<float> dists_;
    std::vector<FaissIdx> labels_;
};
#endif

// The graph index through its C++ class, one thread, queries as one batch (searchBatch, what the
// C interface runs). T is the input: the float rows as they are, or the same rows as bytes.
template <class T>
class GraphAdapter : public Adapter {
  public:
    GraphAdapter(int degree, int width, std::vector<int> budgets)
        : degree_(degree), width_(width), budgets_(std::move(budgets)) {}
    std::string library() const override { return "vorin"; }
    std::string index() const override {
        return std::string("graph ") + input() + " degree=" + std::to_string(degree_) +
               " width=" + std::to_string(width_);
    }
    static const char* input() { return std::is_same_v<T, float> ? "float" : "uint8"; }
    void prepare(const Matrix& base) override {
        if constexpr (!std::is_same_v<T, float>) rows_.assign(base.data.begin(), base.data.end());
    }
    void build(const Matrix& base) override {
        T* rows = nullptr;
        if constexpr (std::is_same_v<T, float>)
            rows = const_cast<float*>(base.data.data());
        else
            rows = rows_.data();
        index_.reset();
        data_ = std::make_unique<vorin::Dataset<T>>(rows, base.rows, base.cols);
        vorin::Params p;
        p["graph-degree"] = degree_;
        p["build-width"] = width_;
        p["build-threads"] = 1;
        vorin::seed_random(1);
        index_ = std::make_unique<vorin::GraphIndex<T>>(*data_, p);
        index_->buildIndex();
    }
    double reportedMiB() const override { return index_->usedMemory() / double(1 << 20); }
    std::vector<int> settings() const override { return budgets_; }
    std::string settingName(int s) const override { return "checks=" + std::to_string(s); }
    void search(const Matrix& queries, int s, std::vector<int>& found) override {
        vorin::searchBatch(*index_, queries.data.data(), queries.rows, K, s, found.data(), nullptr,
                           1);
    }

  private:
    int degree_, width_;
    std::vector<int> budgets_;
    std::vector<T> rows_;
    std::unique_ptr<vorin::Dataset<T>> data_;
    std::unique_ptr<vorin::GraphIndex<T>> index_;
};

#ifdef VORIN_HAVE_HNSWLIB
// hnswlib at M and efConstruction 200; the setting is ef (at least K). It has no batch call: one
// query at a time. Space/E is its float space over float rows or its integer space over bytes
// (then the queries are bytes too, converted once before the first timed pass).
template <class Space, class Dist, class E>
class HnswlibAdapter : public Adapter {
  public:
    explicit HnswlibAdapter(int M, std::vector<int> efs) : M_(M), efs_(std::move(efs)) {}
    std::string library() const override { return "hnswlib"; }
    std::string index() const override {
        return std::string("HierarchicalNSW ") + (std::is_same_v<E, float> ? "float" : "uint8") +
               " M=" + std::to_string(M_) + " efConstruction=200";
    }
    void prepare(const Matrix& base) override {
        if constexpr (!std::is_same_v<E, float>) rows_.assign(base.data.begin(), base.data.end());
    }
    void build(const Matrix& base) override {
        index_.reset();
        space_ = std::make_unique<Space>(base.cols);
        index_ =
            std::make_unique<hnswlib::HierarchicalNSW<Dist>>(space_.get(), base.rows, M_, 200, 0);
        for (int i = 0; i < base.rows; ++i) index_->addPoint(row(base, rows_, i), i);
    }
    std::vector<int> settings() const override { return efs_; }
    std::string settingName(int s) const override { return "ef=" + std::to_string(s); }
    void search(const Matrix& queries, int s, std::vector<int>& found) override {
        if constexpr (!std::is_same_v<E, float>)
            if (queryRows_.empty()) queryRows_.assign(queries.data.begin(), queries.data.end());
        index_->setEf(std::max(s, K));
        for (int q = 0; q < queries.rows; ++q) {
            auto res = index_->searchKnn(row(queries, queryRows_, q), K);
            for (int j = K - 1; j >= 0; --j) {
                found[static_cast<size_t>(q) * K + j] = res.empty() ? -1 : int(res.top().second);
                if (!res.empty()) res.pop();
            }
        }
    }

  private:
    static const void* row(const Matrix& m, const std::vector<E>& converted, int i) {
        if constexpr (std::is_same_v<E, float>)
            return m.row(i);
        else
            return converted.data() + static_cast<size_t>(i) * m.cols;
    }
    int M_;
    std::vector<int> efs_;
    std::vector<E> rows_, queryRows_;
    std::unique_ptr<Space> space_;
    std::unique_ptr<hnswlib::HierarchicalNSW<Dist>> index_;
};
using HnswFloat = HnswlibAdapter<hnswlib::L2Space, float, float>;
using HnswBytes = HnswlibAdapter<hnswlib::L2SpaceI, int, uint8_t>;
#endif

IndexParameters vorinParams(int algorithm, int trees, int branching, int iterations) {
    IndexParameters p{};
    p.algorithm = algorithm;
    p.checks = 32;
    p.trees = trees;
    p.branching = branching;
    p.iterations = iterations;
    p.centers_init = CENTERS_RANDOM;
    p.target_precision = -1.0f;
    return p;
}

// Every index compared, in the order they run. A new index kind is one more entry here.
std::vector<std::unique_ptr<Adapter>> makeAdapters(const Workload& w) {
    const std::vector<int> budgets{16,  32,   64,   128,  256,  384,  512,
                                   768, 1024, 1536, 2048, 3072, 4096, 8192};
    std::vector<std::unique_ptr<Adapter>> all;
    all.push_back(std::make_unique<VorinAdapter>("linear", vorinParams(LINEAR, 1, 2, 1),
                                                 std::vector<int>{-1}));
    for (int b : {16, 32})
        all.push_back(std::make_unique<VorinAdapter>("kmeans b=" + std::to_string(b) + " it=5",
                                                     vorinParams(KMEANS, 1, b, 5), budgets));
    for (int t : {1, 4, 8, 16})
        all.push_back(std::make_unique<VorinAdapter>("kdtree trees=" + std::to_string(t),
                                                     vorinParams(KDTREE, t, 32, 5), budgets));
#ifdef VORIN_HAVE_FAISS
    all.push_back(std::make_unique<FaissAdapter>(FaissAdapter::Kind::Flat));
    all.push_back(std::make_unique<FaissAdapter>(FaissAdapter::Kind::IVFFlat));
    all.push_back(std::make_unique<FaissAdapter>(FaissAdapter::Kind::HNSWFlat));
#endif
#ifdef VORIN_HAVE_HNSWLIB
    all.push_back(std::make_unique<HnswFloat>(
        16, std::vector<int>{10, 16, 24, 32, 48, 64, 96, 128, 256, 512}));
#endif
    (void)w;
    // VORIN_COMPARE_ONLY="kmeans,IndexIVFFlat,HierarchicalNSW" keeps the indexes whose label
    // starts with one of the given prefixes, to measure a few side by side in less time.
    if (const char* only = std::getenv("VORIN_COMPARE_ONLY")) {
        std::vector<std::string> prefixes;
        for (std::string rest = only; !rest.empty();) {
            const size_t comma = rest.find(',');
            prefixes.push_back(rest.substr(0, comma));
            rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        }
        std::erase_if(all, [&](const std::unique_ptr<Adapter>& a) {
            const std::string label = a->index();
            return std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
                return !p.empty() && label.rfind(p, 0) == 0;
            });
        });
    }
    return all;
}

// The fastest point whose index label starts with `prefix` and whose recall reaches atLeast.
const Point* fastest(const Table& table, const std::string& library, const std::string& prefix,
                     double atLeast) {
    const Point* best = nullptr;
    for (const Point& p : table) {
        if (p.library != library || p.index.rfind(prefix, 0) != 0 || p.recall < atLeast) continue;
        if (best == nullptr || p.qps > best->qps) best = &p;
    }
    return best;
}

std::string cell(const Point* p) {
    if (p == nullptr) return "- | -";
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s %s (%.3f) | %.0f", p->index.c_str(), p->setting.c_str(),
                  p->recall, p->qps);
    return buf;
}

std::string ratio(const Point* a, const Point* b) {
    if (a == nullptr || b == nullptr) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", a->qps / b->qps);
    return buf;
}

void summary(const Workload& w, const Table& table) {
    std::printf("\n## %s: fastest setting reaching each recall@10, queries/s\n\n", w.name.c_str());
    std::printf(
        "| recall >= | vorin kmeans | q/s | vorin kdtree | q/s | FAISS IVFFlat | q/s | FAISS "
        "HNSWFlat | q/s | hnswlib | q/s | kmeans / IVF | kdtree / IVF | kmeans / hnswlib |\n"
        "|--:|---|--:|---|--:|---|--:|---|--:|---|--:|--:|--:|--:|\n");
    for (double target : {0.9, 0.95, 0.99}) {
        const Point* km = fastest(table, "vorin", "kmeans", target);
        const Point* kd = fastest(table, "vorin", "kdtree", target);
        const Point* ivf = fastest(table, "faiss", "IndexIVFFlat", target);
        const Point* fh = fastest(table, "faiss", "IndexHNSWFlat", target);
        const Point* hl = fastest(table, "hnswlib", "", target);
        std::printf("| %.2f | %s | %s | %s | %s | %s | %s | %s | %s |\n", target, cell(km).c_str(),
                    cell(kd).c_str(), cell(ivf).c_str(), cell(fh).c_str(), cell(hl).c_str(),
                    ratio(km, ivf).c_str(), ratio(kd, ivf).c_str(), ratio(km, hl).c_str());
    }
    const Point* linear = fastest(table, "vorin", "linear", 0.0);
    const Point* flat = fastest(table, "faiss", "IndexFlatL2", 0.0);
    std::printf(
        "\nexact scan, whole batch: vorin linear %.0f q/s, FAISS IndexFlatL2 %.0f q/s, ratio "
        "%s\n\n",
        linear ? linear->qps : 0.0, flat ? flat->qps : 0.0, ratio(linear, flat).c_str());
}

void searchBench(const Workload& w, Table& table) {
    std::printf(
        "| library | index | setting | build s | heap MiB | recall@10 | queries/s |\n"
        "|---|---|---|--:|--:|--:|--:|\n");
    for (auto& adapter : makeAdapters(w)) measure(*adapter, w, table);
    std::printf("\n# peak RSS of the whole run: %.1f MiB\n", peakRssMiB());
    for (const std::string& note : memoryNotes()) std::printf("# %s\n", note.c_str());
    memoryNotes().clear();
    summary(w, table);
}

// Automatic builds for target precisions, set beside the fastest manual vorin point.
void autoBench(const Workload& w, const Table& table) {
    std::printf(
        "| target | build s | chosen | recall@10 | q/s | fastest manual vorin | q/s |\n"
        "|--:|--:|---|--:|--:|---|--:|\n");
    for (float target : {0.9f, 0.95f}) {
        IndexParameters p{};
        p.algorithm = KMEANS;
        p.target_precision = target;
        p.build_weight = 0.01f;
        VORINParameters vp{LOG_WARN, nullptr, 0};
        const double t = seconds();
        const int id = vorin_build_index(const_cast<float*>(w.base.data.data()), w.base.rows,
                                         w.base.cols, nullptr, &p, &vp);
        const double build = seconds() - t;
        if (id < 0) {
            std::printf("| %.2f | automatic build failed | | | | | |\n", target);
            continue;
        }
        std::vector<int> found(static_cast<size_t>(w.queries.rows) * K);
        const double qps = bestQps(w.queries.rows, [&] {
            vorin_find_nearest_neighbors_index(id, const_cast<float*>(w.queries.data.data()),
                                               w.queries.rows, found.data(), K, p.checks, nullptr);
        });
        static const char* kinds[] = {"linear", "kdtree", "kmeans", "composite"};
        char chosen[160];
        std::snprintf(chosen, sizeof chosen, "%s trees=%d b=%d it=%d checks=%d",
                      p.algorithm >= 0 && p.algorithm < 4 ? kinds[p.algorithm] : "?", p.trees,
                      p.branching, p.iterations, p.checks);
        const double r = recall(w, found);
        const Point* manual = fastest(table, "vorin", "k", r);
        std::printf("| %.2f | %.1f | %s | %.4f | %.0f | %s |\n", target, build, chosen, r, qps,
                    cell(manual).c_str());
        vorin_free_index(id, &vp);
    }
    std::printf("\n");
}

// The graph's search budgets and hnswlib's ef values: one list, so that equal beams sit side by
// side in the curves.
const std::vector<int> kGraphBudgets{10, 12,  16,  20,  24,  32,  40,  48,  64, 80,
                                     96, 128, 160, 200, 256, 320, 400, 512, 800};

// The graph settings swept (the defaults are chosen from this sweep) and the peers.
using GraphSettings = std::vector<std::pair<int, int>>;  // degree, build width

// The float and the byte graph of one setting link alike (the same recall at every budget); they
// differ in speed. By default three settings; degree 16 (twice the beam of degree 32 for the
// same recall on sift200k) only when asked for.
const GraphSettings kGraphSweep{{32, 100}, {32, 200}, {48, 200}};

// "16/100,32/100" -> {{16, 100}, {32, 100}}.
GraphSettings parseGraphSettings(const std::string& text) {
    GraphSettings out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string one = text.substr(at, end - at);
        const size_t slash = one.find('/');
        if (slash == std::string::npos)
            throw std::runtime_error("graph setting " + one + " is not degree/width");
        out.emplace_back(std::stoi(one.substr(0, slash)), std::stoi(one.substr(slash + 1)));
        at = end + 1;
    }
    return out;
}

std::vector<std::unique_ptr<Adapter>> makeGraphAdapters(const GraphSettings& sweep) {
    std::vector<std::unique_ptr<Adapter>> all;
    for (auto [degree, width] : sweep) {
        all.push_back(std::make_unique<GraphAdapter<float>>(degree, width, kGraphBudgets));
        all.push_back(std::make_unique<GraphAdapter<uint8_t>>(degree, width, kGraphBudgets));
    }
#ifdef VORIN_HAVE_HNSWLIB
    for (int M : {16, 32}) {
        all.push_back(std::make_unique<HnswFloat>(M, kGraphBudgets));
        all.push_back(std::make_unique<HnswBytes>(M, kGraphBudgets));
    }
#endif
    return all;
}

void graphSummary(const Workload& w, const Table& table) {
    const double targets[] = {0.9, 0.95, 0.99, 0.999};
    std::printf("\n## %s: builds (one thread)\n\n", w.name.c_str());
    std::printf(
        "| library | index | build s | heap MiB | usedMemory MiB |\n|---|---|--:|--:|--:|\n");
    std::vector<std::string> indexes;
    for (const Point& p : table) {
        if (!indexes.empty() && indexes.back() == p.index) continue;
        indexes.push_back(p.index);
        std::printf("| %s | %s | %.2f | %.1f | %s |\n", p.library.c_str(), p.index.c_str(),
                    p.buildSeconds, p.heapMiB,
                    p.reportedMiB < 0 ? "-" : std::to_string(p.reportedMiB).substr(0, 6).c_str());
    }

    std::printf("\n## %s: fastest budget of each index reaching recall@10, queries/s\n\n| index |",
                w.name.c_str());
    for (double t : targets) std::printf(" %.3f |", t);
    std::printf("\n|---|--:|--:|--:|--:|\n");
    for (const std::string& index : indexes) {
        std::printf("| %s |", index.c_str());
        for (double t : targets) {
            const Point* best = nullptr;
            for (const Point& p : table)
                if (p.index == index && p.recall >= t && (!best || p.qps > best->qps)) best = &p;
            if (best)
                std::printf(" %.0f (%s) |", best->qps, best->setting.c_str());
            else
                std::printf(" - |");
        }
        std::printf("\n");
    }

    std::printf(
        "\n## %s: fastest of each, queries/s\n\n| recall >= | vorin graph float | q/s | vorin "
        "graph uint8 | q/s | hnswlib float | q/s | hnswlib uint8 | q/s | float / hnswlib float | "
        "uint8 / hnswlib uint8 | float / hnswlib best | uint8 / hnswlib best "
        "|\n|--:|---|--:|---|--:|---|--:|---|--:|--:|--:|--:|--:|\n",
        w.name.c_str());
    for (double t : targets) {
        const Point* vf = fastest(table, "vorin", "graph float", t);
        const Point* vb = fastest(table, "vorin", "graph uint8", t);
        const Point* hf = fastest(table, "hnswlib", "HierarchicalNSW float", t);
        const Point* hb = fastest(table, "hnswlib", "HierarchicalNSW uint8", t);
        const Point* hl = fastest(table, "hnswlib", "", t);
        std::printf("| %.3f | %s | %s | %s | %s | %s | %s | %s | %s |\n", t, cell(vf).c_str(),
                    cell(vb).c_str(), cell(hf).c_str(), cell(hb).c_str(), ratio(vf, hf).c_str(),
                    ratio(vb, hb).c_str(), ratio(vf, hl).c_str(), ratio(vb, hl).c_str());
    }
}

// Every index is built first and then searched in turns: each round passes over the budgets,
// and at each budget every index answers the whole batch once. The best of the rounds counts,
// so a stretch of load on the shared machine slows all of them alike rather than one.
void measureInTurns(std::vector<std::unique_ptr<Adapter>>& adapters, const Workload& w,
                    Table& table) {
    struct Built {
        double build = 0, heap = 0;
        std::vector<int> settings;
        std::vector<double> best, recall;
        size_t used = 0;  // settings searched: up to the first reaching recall 0.999
    };
    std::vector<Built> built(adapters.size());
    for (size_t a = 0; a < adapters.size(); ++a) {
        Adapter& ad = *adapters[a];
        ad.prepare(w.base);
        const double heap0 = heapMiB();
        const double t = seconds();
        ad.build(w.base);
        built[a].build = seconds() - t;
        built[a].heap = heapMiB() - heap0;
        built[a].settings = ad.settings();
        built[a].best.assign(built[a].settings.size(), 1e30);
        built[a].recall.assign(built[a].settings.size(), 0);
        built[a].used = built[a].settings.size();
        std::printf("# built %s %s in %.2f s, heap %.1f MiB\n", ad.library().c_str(),
                    ad.index().c_str(), built[a].build, built[a].heap);
        std::fflush(stdout);
    }
    std::vector<int> found(static_cast<size_t>(w.queries.rows) * K, -1);
    size_t longest = 0;
    for (const Built& b : built) longest = std::max(longest, b.settings.size());
    for (int round = 0; round < REPEATS; ++round)
        for (size_t i = 0; i < longest; ++i)
            for (size_t a = 0; a < adapters.size(); ++a) {
                Built& b = built[a];
                if (i >= b.used) continue;
                const double t = seconds();
                adapters[a]->search(w.queries, b.settings[i], found);
                b.best[i] = std::min(b.best[i], seconds() - t);
                b.recall[i] = recall(w, found);
                if (round == 0 && b.recall[i] >= 0.999) b.used = i + 1;
            }
    std::printf(
        "\n| library | index | setting | build s | heap MiB | recall@10 | queries/s |\n"
        "|---|---|---|--:|--:|--:|--:|\n");
    for (size_t a = 0; a < adapters.size(); ++a) {
        const Built& b = built[a];
        for (size_t i = 0; i < b.used; ++i) {
            Point p{adapters[a]->library(),
                    adapters[a]->index(),
                    adapters[a]->settingName(b.settings[i]),
                    b.build,
                    b.heap,
                    b.recall[i],
                    w.queries.rows / b.best[i],
                    adapters[a]->reportedMiB()};
            std::printf("| %s | %s | %s | %.2f | %.1f | %.4f | %.0f |\n", p.library.c_str(),
                        p.index.c_str(), p.setting.c_str(), p.buildSeconds, p.heapMiB, p.recall,
                        p.qps);
            table.push_back(p);
        }
    }
}

void graphBench(const Workload& w, const GraphSettings& sweep) {
    std::printf("# rank kernels: %s\n\n", vorin::rankKernels().name);
    Table table;
    auto adapters = makeGraphAdapters(sweep);
    measureInTurns(adapters, w, table);
    adapters.clear();
    std::printf("\n# peak RSS of the whole run: %.1f MiB\n", peakRssMiB());
    graphSummary(w, table);
}

// Single-thread build times of the default graph against hnswlib at the same degree (M 16), on
// each input, built in turns (rounds x each index) so that load falls on both alike; the fastest
// round counts.
void graphBuildBench(const Workload& w) {
    std::vector<std::unique_ptr<Adapter>> all;
    const int degree = vorin::GraphIndex<float>::DEFAULT_DEGREE;
    const int width = vorin::GraphIndex<float>::DEFAULT_BUILD_WIDTH;
    all.push_back(std::make_unique<GraphAdapter<float>>(degree, width, kGraphBudgets));
    all.push_back(std::make_unique<GraphAdapter<uint8_t>>(degree, width, kGraphBudgets));
#ifdef VORIN_HAVE_HNSWLIB
    all.push_back(std::make_unique<HnswFloat>(degree / 2, kGraphBudgets));
    all.push_back(std::make_unique<HnswBytes>(degree / 2, kGraphBudgets));
#endif
    std::vector<double> best(all.size(), 1e30);
    for (int round = 0; round < 2; ++round)
        for (size_t a = 0; a < all.size(); ++a) {
            all[a]->prepare(w.base);
            const double t = seconds();
            all[a]->build(w.base);
            best[a] = std::min(best[a], seconds() - t);
            std::printf("# round %d: %s %s %.2f s\n", round, all[a]->library().c_str(),
                        all[a]->index().c_str(), seconds() - t);
            std::fflush(stdout);
        }
    std::printf("\n| index | build s (best of 2) |\n|---|--:|\n");
    for (size_t a = 0; a < all.size(); ++a)
        std::printf("| %s %s | %.2f |\n", all[a]->library().c_str(), all[a]->index().c_str(),
                    best[a]);
    if (all.size() == 4)
        std::printf("\nvorin / hnswlib build time: float %.2f, uint8 %.2f\n", best[0] / best[2],
                    best[1] / best[3]);
}

// The default graph built over float rows on one thread and on every allowed core: the build
// times, the speed-up, and the recall of both graphs at each budget (a parallel build may link
// differently in detail).
void graphThreadsBench(const Workload& w) {
    const int cores = vorin::hardwareThreads();
    const std::vector<int> budgets{10, 16, 24, 32, 48, 64, 96, 128, 256};
    double seconds1 = 0;
    std::vector<double> recall1;
    std::printf("| threads | build s | recall@10 at checks %s |\n|--:|--:|---|\n",
                "10, 16, 24, 32, 48, 64, 96, 128, 256");
    for (int threads : {1, cores}) {
        vorin::Dataset<float> data(const_cast<float*>(w.base.data.data()), w.base.rows,
                                   w.base.cols);
        vorin::Params p;
        p["build-threads"] = threads;
        vorin::seed_random(1);
        vorin::GraphIndex<float> index(data, p);
        const double t = seconds();
        index.buildIndex();
        const double took = seconds() - t;
        std::vector<int> found(static_cast<size_t>(w.queries.rows) * K);
        std::string recalls;
        std::vector<double> r;
        for (int b : budgets) {
            vorin::searchBatch(index, w.queries.data.data(), w.queries.rows, K, b, found.data(),
                               nullptr, 1);
            r.push_back(recall(w, found));
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%.4f", recalls.empty() ? "" : ", ", r.back());
            recalls += buf;
        }
        std::printf("| %d | %.2f | %s |\n", threads, took, recalls.c_str());
        std::fflush(stdout);
        if (threads == 1) {
            seconds1 = took;
            recall1 = r;
        } else {
            double worst = 0;
            for (size_t i = 0; i < r.size(); ++i)
                worst = std::max(worst, std::fabs(r[i] - recall1[i]));
            std::printf(
                "\nspeed-up on %d cores: %.2f = %.2f x cores (target >= 0.7); largest recall "
                "difference %.4f (allowed 0.005)\n",
                cores, seconds1 / took, seconds1 / took / cores, worst);
        }
    }
}

// The k-means tree over sift200k (branching 32, 5 iterations) built on one thread and on every
// core: the times, their ratio, and whether the two trees are the same node for node.
std::string treeHash(const vorin::KMeansTree<float>& tree, int cols) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    std::vector<const vorin::KMeansNodeSt*> stack{tree.rootNode()};
    while (!stack.empty()) {
        const vorin::KMeansNodeSt* n = stack.back();
        stack.pop_back();
        mix(n->center, sizeof(float) * static_cast<size_t>(cols));
        mix(&n->radius, sizeof n->radius);
        mix(&n->size, sizeof n->size);
        mix(n->indices.data(), n->indices.size() * sizeof(int));
        for (const vorin::KMeansNodeSt* c : n->children) stack.push_back(c);
    }
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The tree is built on one thread and on every allowed core (taskset), best of two each; the
// CPU time over the wall time says how many cores the threads actually had on a shared machine.
void buildThreadsBench() {
    const Matrix base = readBytes(sift200kDir() + "/base.u8", 128);
    vorin::Dataset<float> data(const_cast<float*>(base.data.data()), base.rows, base.cols);
    const int cores = vorin::hardwareThreads();
    std::printf(
        "\n| k-means tree over sift200k, b=32 it=5 | threads | build s (best of 2) | cores "
        "obtained | tree hash |\n|---|--:|--:|--:|---|\n");
    double one = 0, many = 0;
    for (int threads : {1, cores}) {
        double best = 1e30, cpu = 0, wall = 0;
        std::string hash;
        for (int rep = 0; rep < 2; ++rep) {
            vorin::Params p;
            p["branching"] = 32;
            p["max-iterations"] = 5;
            p["centers-init"] = "random";
            p["build-threads"] = threads;
            vorin::seed_random(0);
            vorin::KMeansTree<float> tree(data, p);
            const double c0 = cpuSeconds(), t = seconds();
            tree.buildIndex();
            const double took = seconds() - t;
            cpu += cpuSeconds() - c0;
            wall += took;
            best = std::min(best, took);
            hash = treeHash(tree, base.cols);
        }
        if (threads == 1) one = best;
        many = best;
        std::printf("| | %d | %.3f | %.1f | %s |\n", threads, best, cpu / wall, hash.c_str());
        std::fflush(stdout);
    }
    std::printf("\nspeed-up on %d threads: %.2f (target >= %.1f)\n", cores, one / many,
                0.7 * cores);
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

// The two libraries take turns, REPS runs each, so that both meet the same moments of a shared
// machine's load; the fastest run of each counts.
void clusterBench() {
    constexpr int REPS = 15;
    Matrix sift = readText(VORIN_SOURCE_DIR "/data/sift10K.dat", 128);
    std::vector<float> centres;
    int count = 0;
    double best = 1e9;
#ifdef VORIN_HAVE_FAISS
    omp_set_num_threads(1);
    std::vector<float> fc(static_cast<size_t>(100) * 128);
    double fbest = 1e9;
#endif
    for (int rep = 0; rep < REPS; ++rep) {
        best = std::min(best, clusterOnce(sift, 32, 7, centres, count));
#ifdef VORIN_HAVE_FAISS
        faiss::ClusteringParameters cp;
        cp.niter = 7;
        cp.seed = 1234 + rep;
        faiss::Clustering clus(128, 100, cp);
        faiss::IndexFlatL2 index(128);
        const double t = seconds();
        clus.train(sift.rows, sift.data.data(), index);
        fbest = std::min(fbest, seconds() - t);
        std::copy(clus.centroids.begin(), clus.centroids.end(), fc.begin());
#endif
    }
    std::printf(
        "| library | call | centres | best of %d s | mean squared distance to nearest "
        "centre |\n|---|---|--:|--:|--:|\n",
        REPS);
    std::printf(
        "| vorin | vorin_compute_cluster_centers, 100 clusters, branching 32, 7 "
        "iterations, random centres | %d | %.4f | %.1f |\n",
        count, best, quantisationError(sift, centres.data(), count));
#ifdef VORIN_HAVE_FAISS
    std::printf(
        "| FAISS | faiss::Clustering, 100 centres, 7 iterations, 1 thread | 100 | %.4f "
        "| %.1f |\n",
        fbest, quantisationError(sift, fc.data(), 100));
    std::printf("\nratio vorin / FAISS: %.2f (target <= 1)\n", best / fbest);
#endif
}

void scalingBench() {
    Matrix sift = readText(VORIN_SOURCE_DIR "/data/sift10K.dat", 128);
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
    if (mode != "search" && mode != "auto" && mode != "cluster" && mode != "build-threads" &&
        mode != "scaling" && mode != "graph" && mode != "graph-threads" && mode != "graph-build") {
        std::fprintf(stderr,
                     "usage: %s search|auto|cluster|build-threads|scaling|graph|graph-threads|"
                     "graph-build "
                     "[sift200k|fashion|sift10k]\n",
                     argv[0]);
        return 2;
    }
    vorin_init();
    vorin_log_verbosity(LOG_WARN);
    vorin_set_num_threads(1);
#ifdef VORIN_HAVE_FAISS
    omp_set_num_threads(1);
#endif
    try {
        if (mode == "cluster") {
            clusterBench();
            return 0;
        }
        if (mode == "build-threads") {
            buildThreadsBench();
            return 0;
        }
        if (mode == "scaling") {
            scalingBench();
            return 0;
        }
        for (const std::string name : {"sift200k", "fashion", "sift10k"}) {
            if (which != name && !(which == "all" && name != "sift10k")) continue;
            const Workload w = load(name);
            if (mode == "graph") {
                graphBench(w, argc > 3 ? parseGraphSettings(argv[3]) : kGraphSweep);
                continue;
            }
            if (mode == "graph-build") {
                graphBuildBench(w);
                continue;
            }
            if (mode == "graph-threads") {
                graphThreadsBench(w);
                continue;
            }
            Table table;
            searchBench(w, table);
            if (mode == "auto") autoBench(w, table);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorin_compare: %s\n", e.what());
        return 1;
    }
    return 0;
}
