// vorin_compare_auto [sift200k|fashion|sift10k|all]: the search sweep of vorin_compare_search,
// then vorin_build_index's automatic choice for target precisions 0.9 and 0.95 (build weight
// 0.01): build time, the settings chosen, recall@10 and queries/s beside the fastest manual
// setting of the kinds that choice chooses among, at the same recall.
#include "sweep.h"

namespace {

using namespace bench;

void automaticBuilds(const Workload& w, const Table& table) {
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
        const vorin::KindRecord* kind = vorin::kindByNumber(p.algorithm);
        char chosen[160];
        std::snprintf(chosen, sizeof chosen, "%s trees=%d b=%d it=%d checks=%d",
                      kind ? std::string(kind->name).c_str() : "?", p.trees, p.branching,
                      p.iterations, p.checks);
        const double r = recall(w, found);
        // The fastest point of the kinds the C interface's choice measures.
        const Point* manual = nullptr;
        for (const vorin::KindRecord& k : vorin::indexKinds()) {
            if (!k.grid || k.grid->tunedIn != vorin::TunedIn::CInterface) continue;
            const Point* p = fastest(table, {"vorin", std::string(k.name), ""}, r);
            if (p && (!manual || p->qps > manual->qps)) manual = p;
        }
        std::printf("| %.2f | %.1f | %s | %.4f | %.0f | %s |\n", target, build, chosen, r, qps,
                    cell(manual).c_str());
        vorin_free_index(id, &vp);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    return runComparison("vorin_compare_auto", [&] {
        for (const std::string& name : workloadNames(argc, argv)) {
            const Workload w = load(name);
            Table table;
            searchSweep(w, table);
            automaticBuilds(w, table);
        }
    });
}
