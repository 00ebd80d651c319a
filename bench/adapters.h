// What the comparison programs (bench/compare_*.cpp) share: the workloads, one Adapter per index
// of every library, the table of measured points, and the measurements themselves.
//
// Every index is reached through an Adapter: it builds over the base and then answers whole
// batches of queries at each of its settings. Each measured point goes into a Table with the
// adapter's Role (library, family, input), and the summaries choose their rows by role, never by
// the text of a label. vorin's kinds come from the library's kinds table: a kind added there is
// measured here without an edit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_data.h"
#include "vorin.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KindTable.h"
#include "vorin/bindings/LibraryState.h"
#include "vorin/util/Random.h"

#ifdef VORIN_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFFlat.h>
#include <omp.h>
#endif
#ifdef VORIN_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace bench {

inline constexpr int K = 10;
inline constexpr int REPEATS = 3;

// ---- workloads --------------------------------------------------------------------------------

struct Workload {
    std::string name;
    Matrix base, queries;
    std::vector<std::vector<int>> truth;  // the K nearest base rows of each query
};

inline std::string sift200kDir() {
    const char* env = std::getenv("VORIN_SIFT200K");
    return env ? env : VORIN_SOURCE_DIR "/../shared/data/sift200k";
}

// sift200k: ../shared/data/sift200k (200,000 base rows, 2,000 queries, exact ground truth;
// VORIN_SIFT200K overrides the path). fashion: the 60,000 Fashion-MNIST training images indexed,
// the first 1,000 test images as queries. sift10k: the bundled sample, 9,000 rows indexed and
// the last 1,000 as queries; a smoke run only, as it fits in the caches.
inline Workload load(const std::string& which) {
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
    } else if (which.rfind("sift200k:", 0) == 0) {
        // A prefix of the sift200k rows, for scale curves; the same queries, exact truth anew.
        const int rows = std::stoi(which.substr(9));
        const std::string dir = sift200kDir();
        w.base = readBytes(dir + "/base.u8", 128, rows);
        w.queries = readBytes(dir + "/query.u8", 128);
        w.truth = exactNeighbours(w.base, w.queries, K);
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
        throw std::runtime_error("unknown dataset " + which +
                                 " (known: sift200k, sift200k:<rows>, fashion, sift10k)");
    }
    std::printf("# %s: %d x %d base, %d queries (loaded with ground truth in %.1f s)\n\n",
                which.c_str(), w.base.rows, w.base.cols, w.queries.rows, seconds() - t);
    return w;
}

// Fraction of the true K nearest among the K returned, over all queries.
inline double recall(const Workload& w, const std::vector<int>& found) {
    return precision(w.truth, found, K, w.queries.rows);
}

// ---- roles, points, tables ----------------------------------------------------------------------

// What a measured row stands for, apart from its label. As a pattern, an empty field matches
// every value.
struct Role {
    std::string library;  // "vorin", "faiss", "hnswlib"
    std::string family;   // a vorin kind ("kmeans"), or the peer's: "flat", "ivf", "hnsw"
    std::string input;    // what the index was built over: "float" or "uint8"

    bool matches(const Role& pattern) const {
        return (pattern.library.empty() || pattern.library == library) &&
               (pattern.family.empty() || pattern.family == family) &&
               (pattern.input.empty() || pattern.input == input);
    }
    std::string name() const { return library + " " + family + " " + input; }
};

// One measured point.
struct Point {
    Role role;
    std::string index, setting;  // labels, for the reader
    double buildSeconds = 0, heapMiB = 0, recall = 0, qps = 0, reportedMiB = -1;
};
using Table = std::vector<Point>;

// The fastest point of a role whose recall reaches atLeast, or null.
inline const Point* fastest(const Table& table, const Role& pattern, double atLeast) {
    const Point* best = nullptr;
    for (const Point& p : table) {
        if (!p.role.matches(pattern) || p.recall < atLeast) continue;
        if (best == nullptr || p.qps > best->qps) best = &p;
    }
    return best;
}

inline std::string cell(const Point* p) {
    if (p == nullptr) return "- | -";
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s %s (%.3f) | %.0f", p->index.c_str(), p->setting.c_str(),
                  p->recall, p->qps);
    return buf;
}

inline std::string ratio(const Point* a, const Point* b) {
    if (a == nullptr || b == nullptr) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", a->qps / b->qps);
    return buf;
}

// The table of builds (one thread): each index once, in the table's order. Returns the indexes'
// labels in that order.
inline std::vector<std::string> printBuilds(const Workload& w, const Table& table) {
    std::printf("\n## %s: builds (one thread)\n\n", w.name.c_str());
    std::printf(
        "| library | index | build s | heap MiB | usedMemory MiB |\n|---|---|--:|--:|--:|\n");
    // The rows of one index are adjacent: their label groups them.
    std::vector<std::string> indexes;
    for (const Point& p : table) {
        if (!indexes.empty() && indexes.back() == p.index) continue;
        indexes.push_back(p.index);
        std::printf("| %s | %s | %.2f | %.1f | %s |\n", p.role.library.c_str(), p.index.c_str(),
                    p.buildSeconds, p.heapMiB,
                    p.reportedMiB < 0 ? "-" : std::to_string(p.reportedMiB).substr(0, 6).c_str());
    }
    return indexes;
}

// For each index, the queries/s of its fastest setting reaching each recall@10 target.
inline void printFastestOfEach(const Workload& w, const Table& table,
                               const std::vector<std::string>& indexes,
                               std::span<const double> targets) {
    std::printf("\n## %s: fastest budget of each index reaching recall@10, queries/s\n\n| index |",
                w.name.c_str());
    for (double t : targets) std::printf(" %.3f |", t);
    std::printf("\n|---|");
    for (size_t i = 0; i < targets.size(); ++i) std::printf("--:|");
    std::printf("\n");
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
}

// ---- adapters ---------------------------------------------------------------------------------

// One library's index: built once, then searched with each of its settings in turn.
class Adapter {
  public:
    virtual ~Adapter() = default;
    virtual Role role() const = 0;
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
using Adapters = std::vector<std::unique_ptr<Adapter>>;

// A vorin index of any kind of the kinds table, built through the C interface from settings
// text, one thread, queries as one batch.
class VorinAdapter : public Adapter {
  public:
    VorinAdapter(std::string kind, std::string label, std::string settings,
                 std::vector<int> budgets)
        : kind_(std::move(kind)),
          label_(std::move(label)),
          settings_(std::move(settings)),
          budgets_(std::move(budgets)) {}
    ~VorinAdapter() override {
        if (id_ >= 0) vorin_free_index(id_, nullptr);
    }
    Role role() const override { return {"vorin", kind_, "float"}; }
    std::string index() const override { return label_; }
    void build(const Matrix& base) override {
        VORINParameters vp{LOG_WARN, nullptr, 0};
        id_ = vorin_build_index_settings(const_cast<float*>(base.data.data()), base.rows,
                                         base.cols, settings_.c_str(), &vp);
        if (id_ < 0) throw std::runtime_error("vorin build failed: " + settings_);
    }
    double reportedMiB() const override {
        return vorin::indexById(id_)->usedMemory() / double(1 << 20);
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
    std::string kind_, label_, settings_;
    std::vector<int> budgets_;
    int id_ = -1;
};

#ifdef VORIN_HAVE_FAISS
using FaissIdx = faiss::Index::idx_t;

// A FAISS index searched with the whole batch in one call, as its users call it. The setting is
// nprobe (IVF) or efSearch (HNSW); the flat index has the one setting 0. Under
// METRIC_INNER_PRODUCT the flat, IVF (its quantizer too) and HNSW indexes take that metric.
class FaissAdapter : public Adapter {
  public:
    enum class Kind { Flat, IVFFlat, HNSWFlat, HNSWSQ8 };
    explicit FaissAdapter(Kind kind, faiss::MetricType metric = faiss::METRIC_L2)
        : kind_(kind), metric_(metric) {}
    Role role() const override {
        const char* family = kind_ == Kind::Flat      ? "flat"
                             : kind_ == Kind::IVFFlat ? "ivf"
                             : kind_ == Kind::HNSWSQ8 ? "hnsw-sq8"
                                                      : "hnsw";
        return {"faiss", family, "float"};
    }
    std::string index() const override {
        const bool ip = metric_ == faiss::METRIC_INNER_PRODUCT;
        switch (kind_) {
            case Kind::Flat:
                return ip ? "IndexFlatIP" : "IndexFlatL2";
            case Kind::IVFFlat:
                return std::string("IndexIVFFlat ") + (ip ? "IP " : "") +
                       "nlist=" + std::to_string(nlist_);
            case Kind::HNSWFlat:
                return std::string("IndexHNSWFlat ") + (ip ? "IP " : "") + "M=16 efConstruction=200";
            case Kind::HNSWSQ8:
                return "IndexHNSWSQ QT_8bit M=16 efConstruction=200";
        }
        return "";
    }
    void build(const Matrix& base) override {
        const int d = base.cols;
        if (kind_ == Kind::Flat) {
            index_ = flat(d);
        } else if (kind_ == Kind::IVFFlat) {
            nlist_ = static_cast<int>(std::lround(4 * std::sqrt(double(base.rows))));
            quantizer_ = flat(d);
            auto ivf =
                std::make_unique<faiss::IndexIVFFlat>(quantizer_.get(), d, nlist_, metric_);
            ivf->train(base.rows, base.data.data());
            index_ = std::move(ivf);
        } else if (kind_ == Kind::HNSWSQ8) {
            auto hnsw =
                std::make_unique<faiss::IndexHNSWSQ>(d, faiss::ScalarQuantizer::QT_8bit, 16);
            hnsw->hnsw.efConstruction = 200;
            hnsw->train(base.rows, base.data.data());
            index_ = std::move(hnsw);
        } else {
            auto hnsw = std::make_unique<faiss::IndexHNSWFlat>(d, 16, metric_);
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
        if (kind_ == Kind::HNSWFlat || kind_ == Kind::HNSWSQ8)
            static_cast<faiss::IndexHNSW&>(*index_).hnsw.efSearch = s;
        dists_.resize(found.size());
        labels_.resize(found.size());
        index_->search(queries.rows, queries.data.data(), K, dists_.data(), labels_.data());
        for (size_t i = 0; i < found.size(); ++i) found[i] = static_cast<int>(labels_[i]);
    }

  private:
    std::unique_ptr<faiss::IndexFlat> flat(int d) const {
        if (metric_ == faiss::METRIC_INNER_PRODUCT) return std::make_unique<faiss::IndexFlatIP>(d);
        return std::make_unique<faiss::IndexFlatL2>(d);
    }

    Kind kind_;
    faiss::MetricType metric_;
    int nlist_ = 0;
    std::unique_ptr<faiss::IndexFlat> quantizer_;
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
    // quantizer: the graph's "quantizer" setting; a quantized graph's family is "graph-sq8" and
    // so on, so that the summaries tell it from the graph on full vectors.
    GraphAdapter(int degree, int width, std::vector<int> budgets, std::string quantizer = "none")
        : degree_(degree),
          width_(width),
          budgets_(std::move(budgets)),
          quantizer_(std::move(quantizer)) {}
    Role role() const override { return {"vorin", family(), input()}; }
    std::string family() const {
        std::string f = vorin::GraphIndex<T>::NAME;
        return quantizer_ == "none" ? f : f + "-" + quantizer_;
    }
    std::string index() const override {
        return family() + " " + input() + " degree=" + std::to_string(degree_) +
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
        if (quantizer_ != "none") p["quantizer"] = quantizer_;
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
    std::string quantizer_;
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
    Role role() const override {
        return {"hnswlib", "hnsw", std::is_same_v<E, float> ? "float" : "uint8"};
    }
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

// ---- vorin's kinds ------------------------------------------------------------------------------

// The search budgets of every approximate vorin kind in the sweeps.
inline const std::vector<int> kBudgets{16,  32,   64,   128,  256,  384,  512,
                                       768, 1024, 1536, 2048, 3072, 4096, 8192};

// The settings text of a kind at the table's defaults, with `given` in place of its own.
inline std::string kindSettings(const vorin::KindRecord& kind,
                                const std::map<std::string, std::string>& given = {}) {
    std::string text = "algorithm=" + std::string(kind.name);
    for (const vorin::SettingRecord& s : vorin::settingRecords()) {
        if (!vorin::readsSetting(kind, s)) continue;
        const std::string key(s.key);
        const auto it = given.find(key);
        text += " " + key + "=" +
                (it != given.end() ? it->second : vorin::defaultValue(s)->toStringImpl());
    }
    return text;
}

// Every kind of the kinds table, each at the settings this comparison sweeps (the k-means tree at
// branching 16 and 32 with 5 iterations, the kd-forest at 1, 4, 8 and 16 trees), any other kind
// at the table's defaults. An exact kind is searched once.
inline Adapters vorinAdapters() {
    const std::map<std::string, std::vector<std::pair<std::string, std::map<std::string, std::string>>>>
        sweeps{
            {"kmeans",
             {{"kmeans b=16 it=5", {{"branching", "16"}, {"max-iterations", "5"}}},
              {"kmeans b=32 it=5", {{"branching", "32"}, {"max-iterations", "5"}}}}},
            {"kdtree",
             {{"kdtree trees=1", {{"trees", "1"}}},
              {"kdtree trees=4", {{"trees", "4"}}},
              {"kdtree trees=8", {{"trees", "8"}}},
              {"kdtree trees=16", {{"trees", "16"}}}}},
        };
    Adapters all;
    for (const vorin::KindRecord& kind : vorin::indexKinds()) {
        const std::string name(kind.name);
        const std::vector<int> budgets = kind.exact ? std::vector<int>{-1} : kBudgets;
        const auto sweep = sweeps.find(name);
        if (sweep == sweeps.end()) {
            all.push_back(std::make_unique<VorinAdapter>(name, name, kindSettings(kind), budgets));
            continue;
        }
        for (const auto& [label, given] : sweep->second)
            all.push_back(
                std::make_unique<VorinAdapter>(name, label, kindSettings(kind, given), budgets));
    }
    return all;
}

// The kinds the summaries show a column for: every approximate one.
inline std::vector<std::string> approximateKinds() {
    std::vector<std::string> names;
    for (const vorin::KindRecord& kind : vorin::indexKinds())
        if (!kind.exact) names.emplace_back(kind.name);
    return names;
}

// VORIN_COMPARE_ONLY="kmeans,ivf,hnsw" keeps the adapters whose role's family is one of those
// named, to measure a few side by side in less time; a library's name keeps all of its adapters
// ("graph-sq8,hnswlib": the graph on 8-bit codes and hnswlib, without FAISS's HNSW), and
// "hnswlib/hnsw" names one library's family.
inline void keepOnlyAskedFor(Adapters& all) {
    const char* only = std::getenv("VORIN_COMPARE_ONLY");
    if (only == nullptr) return;
    std::vector<std::string> families;
    for (std::string rest = only; !rest.empty();) {
        const size_t comma = rest.find(',');
        families.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    std::erase_if(all, [&](const std::unique_ptr<Adapter>& a) {
        const Role role = a->role();
        const auto named = [&](const std::string& name) {
            return std::find(families.begin(), families.end(), name) != families.end();
        };
        return !named(role.family) && !named(role.library) &&
               !named(role.library + "/" + role.family) &&
               !named(role.family + ":" + role.input) && !named(role.library + ":" + role.input);
    });
}

// ---- measurements -------------------------------------------------------------------------------

// Queries per second of the fastest of REPEATS whole-batch passes, timed by the search thread's CPU
// time (passes of seconds are steady enough alone).
inline double bestQps(int queries, const std::function<void()>& pass) {
    double best = 1e30, spent = 0;
    for (int r = 0; r < REPEATS && spent < 2.0; ++r) {
        const double t = threadSeconds();
        pass();
        const double took = threadSeconds() - t;
        best = std::min(best, took);
        spent += took;
    }
    return queries / best;
}

inline void printRow(const Point& p) {
    std::printf("| %s | %s | %s | %.2f | %.1f | %.4f | %.0f |\n", p.role.library.c_str(),
                p.index.c_str(), p.setting.c_str(), p.buildSeconds, p.heapMiB, p.recall, p.qps);
}

inline const char* kRowHeader =
    "| library | index | setting | build s | heap MiB | recall@10 | queries/s |\n"
    "|---|---|---|--:|--:|--:|--:|\n";

// Builds the adapter's index and searches it at each of its settings, one after the other.
inline void measure(Adapter& a, const Workload& w, Table& table) {
    a.prepare(w.base);
    const double heap0 = heapMiB();
    const double t = seconds();
    a.build(w.base);
    const double build = seconds() - t;
    const double heap = heapMiB() - heap0;
    std::vector<int> found(static_cast<size_t>(w.queries.rows) * K, -1);
    for (int s : a.settings()) {
        const double qps = bestQps(w.queries.rows, [&] { a.search(w.queries, s, found); });
        Point p{a.role(), a.index(), a.settingName(s), build, heap, recall(w, found), qps,
                a.reportedMiB()};
        printRow(p);
        std::fflush(stdout);
        table.push_back(p);
        if (p.recall >= 0.999) break;  // larger settings only cost time
    }
}

// Every index is built first and then searched in turns: each round passes over the budgets,
// and at each budget every index answers the whole batch once. The best of the rounds counts,
// so a stretch of load on the shared machine slows all of them alike rather than one.
inline void measureInTurns(Adapters& adapters, const Workload& w, Table& table) {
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
        std::printf("# built %s %s in %.2f s, heap %.1f MiB\n", ad.role().library.c_str(),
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
                const double t = threadSeconds();
                adapters[a]->search(w.queries, b.settings[i], found);
                b.best[i] = std::min(b.best[i], threadSeconds() - t);
                b.recall[i] = recall(w, found);
                if (round == 0 && b.recall[i] >= 0.999) b.used = i + 1;
            }
    std::printf("\n%s", kRowHeader);
    for (size_t a = 0; a < adapters.size(); ++a) {
        const Built& b = built[a];
        for (size_t i = 0; i < b.used; ++i) {
            Point p{adapters[a]->role(),
                    adapters[a]->index(),
                    adapters[a]->settingName(b.settings[i]),
                    b.build,
                    b.heap,
                    b.recall[i],
                    w.queries.rows / b.best[i],
                    adapters[a]->reportedMiB()};
            printRow(p);
            table.push_back(p);
        }
    }
}

// ---- programs -----------------------------------------------------------------------------------

// Sets the library up for one thread and quiet logs, then runs body; an exception ends the
// program with its message and status 1.
inline int runComparison(const char* program, const std::function<void()>& body) {
    vorin_init();
    vorin_log_verbosity(LOG_WARN);
    vorin_set_num_threads(1);
#ifdef VORIN_HAVE_FAISS
    omp_set_num_threads(1);
#endif
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
    return 0;
}

// The workloads named by the first argument: one of sift200k, fashion, sift10k, or "all" (the
// default: sift200k then fashion, each where its files are on this machine; a user without the
// sift200k rows still gets the Fashion-MNIST run, which is a Debian package).
inline std::vector<std::string> workloadNames(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "all";
    if (which != "all") return {which};
    const auto present = [](const std::string& file) { return std::ifstream(file).good(); };
    std::vector<std::string> names;
    const std::string sift = sift200kDir() + "/base.u8";
    if (present(sift))
        names.push_back("sift200k");
    else
        std::printf("# sift200k skipped: no %s (VORIN_SIFT200K names its folder; bench/README.md)\n",
                    sift.c_str());
    if (present(fashionTrain()) && present(fashionTest()))
        names.push_back("fashion");
    else
        std::printf("# fashion skipped: no %s (Debian: apt-get install dataset-fashion-mnist)\n",
                    fashionTrain());
    if (names.empty())
        throw std::runtime_error("neither sift200k nor Fashion-MNIST is on this machine; "
                                 "name sift10k for a smoke run (bench/README.md)");
    return names;
}

}  // namespace bench
