// vorin_compare_metric [sift200k|fashion|sift10k|all] [cosine|ip|both]: the metrics of
// embeddings. Under cosine the rows and queries are first scaled to unit length (hnswlib's
// "cosine" space does the same; FAISS users normalise and take METRIC_INNER_PRODUCT); under ip
// they are searched as they are. Measured in the same run, on one core, in turns: vorin's graph
// at degree 32 and 48 (float rows, and byte rows under ip), on full vectors and walked on 8-bit
// codes (family "graph-sq8") and at degree 32 on 4-bit codes ("graph-sq4"), against hnswlib's inner-product space at M 16
// and 32 and FAISS's IndexHNSWFlat, vorin's IVF-like k-means tree against IndexIVFFlat, and vorin's
// exact scan against IndexFlatIP, all under the metric, recall@10 against the metric's exact
// answer.
#include <cmath>
#include <tuple>
#include <utility>

#include "adapters.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/Metric.h"
#include "vorin/algo/rank_dist.h"

namespace {

using namespace bench;

const std::vector<int> kGraphBudgets{10, 12,  16,  20,  24,  32,  40,  48,  64, 80,
                                     96, 128, 160, 200, 256, 320, 400, 512, 800};

// A vorin index of any kind under the metric, through the C++ classes, one thread, the queries
// as one batch (searchBatch, what the C interface runs). T is the input: the float rows, or the
// same rows as bytes.
template <class T>
class MetricAdapter : public Adapter {
  public:
    MetricAdapter(std::string kind, std::string label, vorin::Params params, std::string metric,
                  std::vector<int> budgets)
        : kind_(std::move(kind)),
          label_(std::move(label)),
          params_(std::move(params)),
          metric_(std::move(metric)),
          budgets_(std::move(budgets)) {
        params_["metric"] = metric_;
    }
    // A quantized graph's family names its codes, so that the summary tells it from the graph on
    // full vectors.
    Role role() const override {
        const bool coded = params_.contains("quantizer");
        return {"vorin", coded ? kind_ + "-" + params_.at("quantizer").get<std::string>() : kind_,
                input()};
    }
    std::string index() const override { return label_ + " " + input(); }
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
        vorin::seed_random(1);
        index_ = vorin::findKind(kind_)->template factory<T>()(*data_, params_);
        index_->buildIndex();
    }
    double reportedMiB() const override { return index_->usedMemory() / double(1 << 20); }
    std::vector<int> settings() const override { return budgets_; }
    std::string settingName(int s) const override {
        return s == -1 ? "exact" : "checks=" + std::to_string(s);
    }
    void search(const Matrix& queries, int s, std::vector<int>& found) override {
        vorin::searchBatch(*index_, queries.data.data(), queries.rows, K, s, found.data(), nullptr,
                           1);
    }

  private:
    std::string kind_, label_;
    vorin::Params params_;
    std::string metric_;
    std::vector<int> budgets_;
    std::vector<T> rows_;
    std::unique_ptr<vorin::Dataset<T>> data_;
    std::unique_ptr<vorin::NNIndex> index_;
};

vorin::Params graphParams(int degree, int width, const std::string& quantizer = "none") {
    vorin::Params p;
    p["graph-degree"] = degree;
    p["build-width"] = width;
    p["build-threads"] = 1;
    if (quantizer != "none") p["quantizer"] = quantizer;
    return p;
}

#ifdef VORIN_HAVE_HNSWLIB
// hnswlib's inner-product space (its "ip"; its "cosine" is the same over unit rows and queries).
using HnswIp = HnswlibAdapter<hnswlib::InnerProductSpace, float, float>;
#endif

// The rows scaled to unit length (a zero row stays zero).
Matrix unitRows(const Matrix& m) {
    Matrix out = m;
    for (int i = 0; i < m.rows; ++i) {
        float* r = out.data.data() + size_t(i) * m.cols;
        double n2 = 0;
        for (int j = 0; j < m.cols; ++j) n2 += double(r[j]) * r[j];
        if (n2 == 0) continue;
        const double s = 1.0 / std::sqrt(n2);
        for (int j = 0; j < m.cols; ++j) r[j] = float(r[j] * s);
    }
    return out;
}

// The workload under the metric: its rows (unit under cosine) and the metric's exact answer, from
// the exact scan (bit for bit brute force under the metric; see tests/algo/metric_test.cpp).
Workload underMetric(const Workload& w, const std::string& metric) {
    Workload out;
    out.name = w.name + " " + metric;
    out.base = metric == "cosine" ? unitRows(w.base) : w.base;
    out.queries = metric == "cosine" ? unitRows(w.queries) : w.queries;
    const double t = seconds();
    vorin::Dataset<float> rows(out.base.data.data(), out.base.rows, out.base.cols);
    vorin::Params p;
    p["metric"] = metric;
    vorin::LinearSearch<float> exact(rows, p);
    exact.buildIndex();
    std::vector<int> found(size_t(out.queries.rows) * K);
    vorin::searchBatch(exact, out.queries.data.data(), out.queries.rows, K, -1, found.data(),
                       nullptr, 1);
    for (int q = 0; q < out.queries.rows; ++q)
        out.truth.emplace_back(found.begin() + size_t(q) * K, found.begin() + size_t(q + 1) * K);
    std::printf("# %s: ground truth under %s in %.1f s\n\n", out.name.c_str(), metric.c_str(),
                seconds() - t);
    return out;
}

Adapters metricAdapters(const std::string& metric) {
    Adapters all;
    all.push_back(std::make_unique<MetricAdapter<float>>(
        "graph", "graph degree=32 width=100", graphParams(32, 100), metric, kGraphBudgets));
    // The L2 comparison's best graph at recall 0.95 is the wider one; the summary takes the
    // fastest of the two at each recall, as it takes hnswlib's best of M 16 and 32.
    all.push_back(std::make_unique<MetricAdapter<float>>(
        "graph", "graph degree=48 width=200", graphParams(48, 200), metric, kGraphBudgets));
    if (metric == "ip")
        all.push_back(std::make_unique<MetricAdapter<uint8_t>>(
            "graph", "graph degree=32 width=100", graphParams(32, 100), metric, kGraphBudgets));
    // The graph walked on codes: sq8 at both degrees, sq4 at the default one (under l2 sq4 was
    // slower than sq8 at every recall, bench/RESULTS.md "The graph on codes", and each degree-48
    // build costs minutes).
    for (const auto& [q, degree, width] :
         {std::tuple{"sq8", 32, 100}, std::tuple{"sq8", 48, 200}, std::tuple{"sq4", 32, 100}})
        all.push_back(std::make_unique<MetricAdapter<float>>(
            "graph",
            std::string("graph-") + q + " degree=" + std::to_string(degree) +
                " width=" + std::to_string(width),
            graphParams(degree, width, q), metric, kGraphBudgets));
    vorin::Params kmeans;
    kmeans["branching"] = 32;
    kmeans["max-iterations"] = 5;
    kmeans["centers-init"] = std::string("random");
    all.push_back(std::make_unique<MetricAdapter<float>>("kmeans", "kmeans b=32 it=5", kmeans,
                                                         metric, kBudgets));
    all.push_back(std::make_unique<MetricAdapter<float>>("linear", "linear", vorin::Params(),
                                                         metric, std::vector<int>{-1}));
#ifdef VORIN_HAVE_HNSWLIB
    for (int M : {16, 32}) all.push_back(std::make_unique<HnswIp>(M, kGraphBudgets));
#endif
#ifdef VORIN_HAVE_FAISS
    for (auto kind :
         {FaissAdapter::Kind::Flat, FaissAdapter::Kind::IVFFlat, FaissAdapter::Kind::HNSWFlat})
        all.push_back(std::make_unique<FaissAdapter>(kind, faiss::METRIC_INNER_PRODUCT));
#endif
    return all;
}

void metricSummary(const Workload& w, const Table& table) {
    std::printf("\n## %s: fastest of each at recall@10, queries/s\n\n", w.name.c_str());
    std::printf(
        "| recall >= | vorin graph float | q/s | vorin graph uint8 | q/s | vorin graph-sq8 | q/s | "
        "vorin graph-sq4 | q/s | hnswlib | q/s | FAISS HNSWFlat | q/s | graph float / hnswlib | "
        "graph uint8 / hnswlib | sq8 / hnswlib | sq4 / hnswlib | vorin kmeans | q/s | "
        "FAISS IVFFlat | q/s | kmeans / IVF |\n"
        "|--:|---|--:|---|--:|---|--:|---|--:|---|--:|---|--:|--:|--:|--:|--:|---|--:|---|--:|--:|"
        "\n");
    for (double t : {0.9, 0.95, 0.99}) {
        const Point* vf = fastest(table, {"vorin", "graph", "float"}, t);
        const Point* vb = fastest(table, {"vorin", "graph", "uint8"}, t);
        const Point* s8 = fastest(table, {"vorin", "graph-sq8", ""}, t);
        const Point* s4 = fastest(table, {"vorin", "graph-sq4", ""}, t);
        const Point* h = fastest(table, {"hnswlib", "", ""}, t);
        const Point* fh = fastest(table, {"faiss", "hnsw", ""}, t);
        const Point* km = fastest(table, {"vorin", "kmeans", ""}, t);
        const Point* ivf = fastest(table, {"faiss", "ivf", ""}, t);
        std::printf("| %.2f | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    t, cell(vf).c_str(), cell(vb).c_str(), cell(s8).c_str(), cell(s4).c_str(),
                    cell(h).c_str(), cell(fh).c_str(), ratio(vf, h).c_str(), ratio(vb, h).c_str(),
                    ratio(s8, h).c_str(), ratio(s4, h).c_str(), cell(km).c_str(),
                    cell(ivf).c_str(), ratio(km, ivf).c_str());
    }
    const Point* scan = fastest(table, {"vorin", "linear", ""}, 0);
    const Point* flat = fastest(table, {"faiss", "flat", ""}, 0);
    std::printf("\nexact scan, whole batch: vorin linear %s, FAISS IndexFlatIP %s, ratio %s\n",
                scan ? std::to_string(int(scan->qps)).c_str() : "-",
                flat ? std::to_string(int(flat->qps)).c_str() : "-", ratio(scan, flat).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    return runComparison("vorin_compare_metric", [&] {
        const std::string which = argc > 2 ? argv[2] : "both";
        std::vector<std::string> metrics;
        if (which == "cosine" || which == "both") metrics.push_back("cosine");
        if (which == "ip" || which == "both") metrics.push_back("ip");
        if (metrics.empty()) throw std::runtime_error("unknown metric " + which);
        std::printf("# rank kernels: %s\n\n", vorin::rankKernels().name);
        for (const std::string& name : workloadNames(argc, argv)) {
            const Workload plain = load(name);
            for (const std::string& metric : metrics) {
                const Workload w = underMetric(plain, metric);
                Table table;
                Adapters adapters = metricAdapters(metric);
                keepOnlyAskedFor(adapters);
                measureInTurns(adapters, w, table);
                adapters.clear();
                metricSummary(w, table);
            }
        }
    });
}
