// vorin_compare_radius [sift200k|fashion|sift10k|all] [rounds]: every row within a squared
// distance r of each query. The linear scan (exact) against FAISS IndexFlatL2::range_search, and
// the graph within its budgets, whose recall is the share of the rows truly within r that it
// returns. r is the median over the queries of the 20th nearest distance, so that half the
// queries have 20 rows or more within it; sift200k is its first 100,000 rows. One thread,
// thread CPU time, in turns, the best of the rounds.
#include <cstdio>

#include "rows_bench.h"

#ifdef VORIN_HAVE_FAISS
#include <faiss/impl/AuxIndexStructures.h>
#endif

namespace {

using namespace bench;

const std::vector<int> kBeams{16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024};
constexpr int kCap = 100000;

struct Timed {
    std::string index, setting;
    double recall = 0, qps = 0, meanRows = 0;
    long truncated = 0;
};

}  // namespace

int main(int argc, char** argv) {
    return runComparison("vorin_compare_radius", [&] {
        const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
        for (const std::string& name : workloadNames(argc, argv)) {
            ByteWorkload w = loadBytes(name, 100000, 1000);
            const int nq = w.queries.rows;
            vorin::LinearSearch<uint8_t> linear(*w.data, vorin::Params());
            linear.buildIndex();
            // The radius: the median 20th nearest squared distance.
            std::vector<float> twentieth(size_t(nq) * 20);
            std::vector<int> rows20(twentieth.size());
            vorin::searchBatch(linear, w.queries.data.data(), nq, 20, -1, rows20.data(),
                               twentieth.data(), 0);
            std::vector<float> kth;
            for (int q = 0; q < nq; ++q) kth.push_back(twentieth[size_t(q) * 20 + 19]);
            std::nth_element(kth.begin(), kth.begin() + nq / 2, kth.end());
            const float r = kth[size_t(nq) / 2];
            double t = threadSeconds();
            auto graph = buildGraph(*w.data);
            std::printf("# built vorin graph uint8 degree=32 width=100 in %.1f s\n",
                        threadSeconds() - t);
            const vorin::RadiusAnswers exact =
                vorin::searchRadiusBatch(linear, w.queries.data.data(), nq, r, kCap, -1, 1);
            const size_t within = exact.rows.size();
            std::printf("# radius %.0f (squared): %zu rows within it over %d queries, %.1f each\n",
                        double(r), within, nq, double(within) / nq);
#ifdef VORIN_HAVE_FAISS
            faiss::IndexFlatL2 flat(w.base.cols);
            flat.add(w.base.rows, w.base.data.data());
            // FAISS takes rows strictly nearer than its radius; the distances are whole numbers,
            // so r + 0.5 takes exactly those at most r.
            {
                faiss::RangeSearchResult res(nq);
                flat.range_search(nq, w.queries.data.data(), r + 0.5f, &res);
                std::printf("# FAISS range_search finds %zu rows (vorin's exact scan %zu)\n",
                            size_t(res.lims[nq]), within);
            }
#endif
            std::vector<Timed> table;
            std::vector<double> best;
            struct Run {
                std::string index, setting;
                std::function<void(Timed&)> pass;
            };
            std::vector<Run> runs;
            runs.push_back({"linear (exact)", "checks=-1", [&](Timed& m) {
                                const auto a = vorin::searchRadiusBatch(
                                    linear, w.queries.data.data(), nq, r, kCap, -1, 1);
                                m.recall = double(a.rows.size()) / double(within);
                                m.meanRows = double(a.rows.size()) / nq;
                            }});
#ifdef VORIN_HAVE_FAISS
            runs.push_back({"FAISS IndexFlatL2 range_search", "exact", [&](Timed& m) {
                                faiss::RangeSearchResult res(nq);
                                flat.range_search(nq, w.queries.data.data(), r + 0.5f, &res);
                                m.recall = double(res.lims[nq]) / double(within);
                                m.meanRows = double(res.lims[nq]) / nq;
                            }});
#endif
            for (const int b : kBeams)
                runs.push_back({"graph uint8", "checks=" + std::to_string(b), [&, b](Timed& m) {
                                    const auto a = vorin::searchRadiusBatch(
                                        *graph, w.queries.data.data(), nq, r, kCap, b, 1);
                                    m.recall = double(a.rows.size()) / double(within);
                                    m.meanRows = double(a.rows.size()) / nq;
                                }});
            table.resize(runs.size());
            best.assign(runs.size(), 1e30);
            for (int round = 0; round < rounds; ++round)
                for (size_t i = 0; i < runs.size(); ++i) {
                    Timed m{runs[i].index, runs[i].setting};
                    const double a = threadSeconds();
                    runs[i].pass(m);
                    best[i] = std::min(best[i], threadSeconds() - a);
                    m.qps = nq / best[i];
                    table[i] = m;
                }
            std::printf("\n## %s: radius search, r = %.0f (squared), %.1f rows within r per "
                        "query\n\n| index | setting | share of the rows within r found | rows per "
                        "query | queries/s |\n|---|---|--:|--:|--:|\n",
                        name.c_str(), double(r), double(within) / nq);
            for (const Timed& m : table)
                std::printf("| %s | %s | %.4f | %.1f | %.0f |\n", m.index.c_str(),
                            m.setting.c_str(), m.recall, m.meanRows, m.qps);
#ifdef VORIN_HAVE_FAISS
            std::printf("\nexact: vorin linear / FAISS range_search = %.2f\n",
                        table[0].qps / table[1].qps);
#endif
            std::printf("\n# peak RSS of the whole run: %.1f MiB\n\n", peakRssMiB());
        }
    });
}
