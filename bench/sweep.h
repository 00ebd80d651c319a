// The search sweep that vorin_compare_search and vorin_compare_auto share: every vorin kind and
// every peer index over the workload, then the fastest of each at recall@10 0.9, 0.95 and 0.99.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "adapters.h"

namespace bench {

// vorin's kinds, then FAISS IndexFlatL2, IndexIVFFlat and IndexHNSWFlat and hnswlib M 16 when
// they are built in.
inline Adapters searchAdapters() {
    Adapters all = vorinAdapters();
#ifdef VORIN_HAVE_FAISS
    all.push_back(std::make_unique<FaissAdapter>(FaissAdapter::Kind::Flat));
    all.push_back(std::make_unique<FaissAdapter>(FaissAdapter::Kind::IVFFlat));
    all.push_back(std::make_unique<FaissAdapter>(FaissAdapter::Kind::HNSWFlat));
#endif
#ifdef VORIN_HAVE_HNSWLIB
    all.push_back(std::make_unique<HnswFloat>(
        16, std::vector<int>{10, 16, 24, 32, 48, 64, 96, 128, 256, 512}));
#endif
    keepOnlyAskedFor(all);
    return all;
}

inline void searchSummary(const Workload& w, const Table& table) {
    const std::vector<std::string> kinds = approximateKinds();
    const Role ivf{"faiss", "ivf", ""}, faissHnsw{"faiss", "hnsw", ""}, hnswlib{"hnswlib", "", ""};
    std::printf("\n## %s: fastest setting reaching each recall@10, queries/s\n\n| recall >= |",
                w.name.c_str());
    for (const std::string& k : kinds) std::printf(" vorin %s | q/s |", k.c_str());
    std::printf(" FAISS IVFFlat | q/s | FAISS HNSWFlat | q/s | hnswlib | q/s |");
    for (const std::string& k : kinds) std::printf(" %s / IVF | %s / hnswlib |", k.c_str(), k.c_str());
    std::printf("\n|--:|");
    for (size_t i = 0; i < kinds.size() + 3; ++i) std::printf("---|--:|");
    for (size_t i = 0; i < kinds.size(); ++i) std::printf("--:|--:|");
    std::printf("\n");
    for (double target : {0.9, 0.95, 0.99}) {
        std::printf("| %.2f |", target);
        std::vector<const Point*> ours;
        for (const std::string& k : kinds) {
            ours.push_back(fastest(table, {"vorin", k, ""}, target));
            std::printf(" %s |", cell(ours.back()).c_str());
        }
        const Point* i = fastest(table, ivf, target);
        const Point* h = fastest(table, hnswlib, target);
        std::printf(" %s | %s | %s |", cell(i).c_str(),
                    cell(fastest(table, faissHnsw, target)).c_str(), cell(h).c_str());
        for (const Point* p : ours) std::printf(" %s | %s |", ratio(p, i).c_str(), ratio(p, h).c_str());
        std::printf("\n");
    }
    const Point* linear = nullptr;
    for (const vorin::KindRecord& kind : vorin::indexKinds())
        if (kind.exact) linear = fastest(table, {"vorin", std::string(kind.name), ""}, 0.0);
    const Point* flat = fastest(table, {"faiss", "flat", ""}, 0.0);
    std::printf(
        "\nexact scan, whole batch: vorin %.0f q/s, FAISS IndexFlatL2 %.0f q/s, ratio %s\n\n",
        linear ? linear->qps : 0.0, flat ? flat->qps : 0.0, ratio(linear, flat).c_str());
}

// The sweep's table, the peak memory of the run, what each vorin index reports as its own
// memory, and the summary.
inline void searchSweep(const Workload& w, Table& table) {
    std::printf("%s", kRowHeader);
    for (auto& adapter : searchAdapters()) measure(*adapter, w, table);
    std::printf("\n# peak RSS of the whole run: %.1f MiB\n", peakRssMiB());
    std::string last;
    for (const Point& p : table)
        if (p.role.library == "vorin" && p.index != last) {
            last = p.index;
            std::printf("# %s: usedMemory %.1f MiB\n", p.index.c_str(), p.reportedMiB);
        }
    searchSummary(w, table);
}

}  // namespace bench
