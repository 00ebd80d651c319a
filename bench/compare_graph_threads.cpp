// vorin_compare_graph_threads [sift200k|fashion|sift10k|all] [quantizer]: the default graph over
// float rows (or the graph on the quantizer's codes: none, sq8, sq4) built on one thread and on
// every core the process may run on (its taskset mask): the build times, the speed-up, and the
// recall of both graphs at each budget (a parallel build may link differently in detail; it must
// stay within 0.005).
#include "adapters.h"
#include "vorin/util/Parallel.h"

namespace {

using namespace bench;

void graphThreads(const Workload& w, const std::string& quantizer) {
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
        if (quantizer != "none") p["quantizer"] = quantizer;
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

}  // namespace

int main(int argc, char** argv) {
    return runComparison("vorin_compare_graph_threads", [&] {
        const std::string quantizer = argc > 2 ? argv[2] : "none";
        for (const std::string& name : workloadNames(argc, argv))
            graphThreads(load(name), quantizer);
    });
}
