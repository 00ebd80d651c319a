// vorin_compare_search [sift200k|fashion|sift10k|all]: build time, memory, queries/s and
// recall@10 of every vorin kind and every peer library over a sweep of their search settings,
// one thread, and the speed ratios at recall@10 0.9, 0.95 and 0.99. Run it pinned, e.g.
// `OPENBLAS_NUM_THREADS=1 taskset -c 3 vorin_compare_search sift200k`.
#include "sweep.h"

int main(int argc, char** argv) {
    return bench::runComparison("vorin_compare_search", [&] {
        for (const std::string& name : bench::workloadNames(argc, argv)) {
            const bench::Workload w = bench::load(name);
            bench::Table table;
            bench::searchSweep(w, table);
        }
    });
}
