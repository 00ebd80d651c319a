// vorin_compare_filter [sift200k|fashion|sift10k|all] [rounds]: searches restricted to a random
// 50%, 10% and 1% of the rows (and unrestricted), the graph against FAISS's IndexHNSWFlat with
// SearchParametersHNSW and an IDSelectorBitmap (FAISS 1.7.3 reads efSearch from the index, so
// index.hnsw.efSearch is set) and its IndexIVFFlat with SearchParametersIVF and the same
// selector; unrestricted, hnswlib too (Debian's hnswlib 0.6.2 has no filter functor). sift200k
// is its first 100,000 rows. Recall@10 against the exact nearest allowed rows, one thread, every
// setting of every index once per round, the best round's thread CPU time. Then where the
// graph's ranked scan of the allowed points overtakes its walk, share by share.
#include <cmath>
#include <cstdio>

#include "rows_bench.h"

namespace {

using namespace bench;

// One list feeds the graph's checks, FAISS's efSearch and hnswlib's ef, so rows with the same
// number in the tables can be read side by side.
const std::vector<int> kBeams{10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768};
const std::vector<int> kProbes{1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 128, 256};

// The same rows as a bitset, claiming a share of its choosing: it sends the graph down the path
// that share selects whatever the true one is.
struct ClaimedShare : vorin::RowFilter {
    // Keeps a reference to the bitset, not a copy, so the RowBitset must outlive this object and
    // every contender that points at it.
    ClaimedShare(const vorin::RowBitset& b, double s) : bits(b), share(s) {}
    bool allows(int row) const override { return bits.allows(row); }
    // The row-count argument is ignored: the answer is the claimed share, while allows() and
    // words() still hand out the real bits. The set of permitted rows is thus unchanged and only
    // the choice of path is affected.
    double allowedFraction(int) const override { return share; }
    const uint64_t* words() const override { return bits.words(); }
    size_t bitRows() const override { return bits.bitRows(); }
    const vorin::RowBitset& bits;
    double share;
};

// The search closure holds g and q by reference and filter as a raw pointer, so all three must
// live until inTurns has returned. A null filter means an unrestricted search.
Contender graphContender(const std::string& label, const vorin::NNIndex& g, const Matrix& q,
                         const vorin::RowFilter* filter) {
    return {"vorin", label, kBeams, [](int s) { return "checks=" + std::to_string(s); },
            [&g, &q, filter](int s, std::vector<int>& found) {
                // Writes straight into found, which the caller must already have sized to q.rows *
                // K. No distances are asked for and one thread is used, in keeping with timing by
                // thread CPU time.
                vorin::searchBatch(g, q.data.data(), q.rows, K, s, found.data(), nullptr, 1,
                                   filter);
            }};
}

struct Peers {
#ifdef VORIN_HAVE_FAISS
    std::unique_ptr<faiss::IndexHNSWFlat> hnsw;
    // Declared before ivf on purpose: the IVF index keeps a raw pointer to its quantizer, and
    // members are destroyed in reverse order, so the quantizer goes last.
    std::unique_ptr<faiss::IndexFlatL2> quantizer;
    std::unique_ptr<faiss::IndexIVFFlat> ivf;
    // Scratch output shared by both FAISS contenders. Their searches must therefore run one after
    // another, and labels has to be copied out before the next search overwrites it.
    std::vector<float> dists;
    std::vector<FaissIdx> labels;
#endif
#ifdef VORIN_HAVE_HNSWLIB
    std::unique_ptr<HnswFloat> hnswlib;
#endif
};

// Builds each peer once per workload. The filters apply at search time, so the same indexes serve
// all the shares.
void buildPeers(Peers& p, const Matrix& base) {
#ifdef VORIN_HAVE_FAISS
    double t = threadSeconds();
    p.hnsw = std::make_unique<faiss::IndexHNSWFlat>(base.cols, 16);
    // Has to be set before add(), which is where the links are made; a later change would not
    // touch the graph already built.
    p.hnsw->hnsw.efConstruction = 200;
    p.hnsw->add(base.rows, base.data.data());
    std::printf("# built FAISS IndexHNSWFlat M=16 efConstruction=200 in %.1f s\n",
                threadSeconds() - t);
    t = threadSeconds();
    // Four times the square root of the row count: 100,000 rows give 4 * 316.23 = 1264.9, rounded
    // to 1265 lists, and 10,000 rows give 400.
    const int nlist = static_cast<int>(std::lround(4 * std::sqrt(double(base.rows))));
    p.quantizer = std::make_unique<faiss::IndexFlatL2>(base.cols);
    p.ivf = std::make_unique<faiss::IndexIVFFlat>(p.quantizer.get(), base.cols, nlist);
    // Training must come first, because add() files each row under its nearest trained centroid.
    p.ivf->train(base.rows, base.data.data());
    p.ivf->add(base.rows, base.data.data());
    std::printf("# built FAISS IndexIVFFlat nlist=%d in %.1f s\n", nlist, threadSeconds() - t);
#endif
#ifdef VORIN_HAVE_HNSWLIB
    const double h = threadSeconds();
    p.hnswlib = std::make_unique<HnswFloat>(16, kBeams);
    p.hnswlib->build(base);
    std::printf("# built hnswlib M=16 efConstruction=200 in %.1f s\n", threadSeconds() - h);
#endif
    std::fflush(stdout);
}

#ifdef VORIN_HAVE_FAISS
using Selector = faiss::IDSelector;
#else
// Without FAISS this gives peerContenders' signature and main's unique_ptr a complete type to
// compile against.
struct Selector {};
#endif

// The peers' contenders; sel (FAISS's selector over the filter's rows) null when unrestricted.
std::vector<Contender> peerContenders(Peers& p, const Matrix& q, Selector* sel) {
    std::vector<Contender> out;
#ifdef VORIN_HAVE_FAISS
    // Narrows FAISS's wider labels to the int row numbers used for recall. FAISS pads a short
    // result with -1, which stays -1. The closure refers to p, so Peers must outlive the
    // contenders.
    const auto copy = [&p](std::vector<int>& found) {
        for (size_t i = 0; i < found.size(); ++i) found[i] = int(p.labels[i]);
    };
    out.push_back({"faiss", "IndexHNSWFlat M=16", kBeams,
                   [](int s) { return "efSearch=" + std::to_string(s); },
                   [&p, &q, sel, copy](int s, std::vector<int>& found) {
                       // Both buffers follow found, one entry per query and neighbour. Once they
                       // have that size, further resizes cost next to nothing inside the timed
                       // search.
                       p.dists.resize(found.size());
                       p.labels.resize(found.size());
                       p.hnsw->hnsw.efSearch = s;
                       faiss::SearchParametersHNSW params;
                       params.efSearch = s;
                       params.sel = sel;
                       p.hnsw->search(q.rows, q.data.data(), K, p.dists.data(), p.labels.data(),
                                      &params);
                       copy(found);
                   }});
    out.push_back({"faiss", "IndexIVFFlat", kProbes,
                   [](int s) { return "nprobe=" + std::to_string(s); },
                   [&p, &q, sel, copy](int s, std::vector<int>& found) {
                       p.dists.resize(found.size());
                       p.labels.resize(found.size());
                       p.ivf->nprobe = size_t(s);
                       faiss::SearchParametersIVF params;
                       params.nprobe = size_t(s);
                       params.sel = sel;
                       p.ivf->search(q.rows, q.data.data(), K, p.dists.data(), p.labels.data(),
                                     &params);
                       copy(found);
                   }});
#endif
#ifdef VORIN_HAVE_HNSWLIB
    if (!sel)
        out.push_back({"hnswlib", "HierarchicalNSW M=16", kBeams,
                       [](int s) { return "ef=" + std::to_string(s); },
                       [&p, &q](int s, std::vector<int>& found) { p.hnswlib->search(q, s, found); }});
#endif
    (void)p;
    (void)q;
    (void)sel;
    return out;
}

// Fills two table columns at once, speed and setting, which is why the string contains a bar. For
// example 12345.6 queries/s at checks=64 with recall 0.9312 gives "12346 | checks=64 (0.931)". A
// null pointer still yields two cells, so the columns stay aligned.
std::string qpsCell(const Measured* m) {
    if (m == nullptr) return "- | -";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.0f | %s (%.3f)", m->qps, m->setting.c_str(), m->recall);
    return buf;
}

// Speed of a over speed of b, so above 1 means a is faster: 3000 against 2000 gives "1.50". If
// either is null there is nothing to divide and a dash is printed.
std::string ratioCell(const Measured* a, const Measured* b) {
    if (a == nullptr || b == nullptr) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", a->qps / b->qps);
    return buf;
}

}  // namespace

// For each workload the graph and the peers are built once, then searched under every filter. The
// first loop compares libraries and keeps its tables for the summary; the last one pits the
// graph's two paths against each other.
int main(int argc, char** argv) {
    return runComparison("vorin_compare_filter", [&] {
        const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
        for (const std::string& name : workloadNames(argc, argv)) {
            ByteWorkload w = loadBytes(name, 100000, 1000);
            double t = threadSeconds();
            auto graph = buildGraph(*w.data);
            std::printf("# built vorin graph uint8 degree=32 width=100 in %.1f s\n",
                        threadSeconds() - t);
            Peers peers;
            buildPeers(peers, w.base);

            std::vector<std::vector<Measured>> tables;
            std::vector<double> shares{1.0, 0.5, 0.1, 0.01};
            tables.reserve(shares.size());
            for (size_t i = 0; i < shares.size(); ++i) {
                const double share = shares[i];
                // The seed depends only on the position in shares, so repeated runs draw with the
                // same seeds. The filter is declared ahead of sel and all because both refer to it
                // and must be destroyed first.
                const vorin::RowBitset filter = randomRows(w.base.rows, share, 100 + uint32_t(i));
                // At share 1.0 the pointer is null instead of naming a filter that admits
                // everything, so the unrestricted case pays for no filter checks.
                const vorin::RowBitset* f = share < 1.0 ? &filter : nullptr;
                const auto truth = exactAllowed(w, f);
                std::unique_ptr<Selector> sel;
#ifdef VORIN_HAVE_FAISS
                if (f) sel = std::make_unique<faiss::IDSelectorBitmap>(faissSelector(*f));
#endif
                std::vector<Contender> all{graphContender("graph uint8", *graph, w.queries, f)};
                for (Contender& c : peerContenders(peers, w.queries, sel.get()))
                    all.push_back(std::move(c));
                tables.push_back(inTurns(all, truth, w.queries.rows, rounds));
                std::printf("\n## %s, %.0f%% of the rows allowed (%d rows)\n\n", name.c_str(),
                            share * 100, f ? f->allowedCount() : w.base.rows);
                printMeasured(tables.back());
                std::fflush(stdout);
            }

            std::printf(
                "\n## %s: fastest setting reaching recall@10 0.9, queries/s (thread CPU time)\n\n"
                "| allowed | vorin graph | setting | FAISS HNSWFlat | setting | FAISS IVFFlat | "
                "setting | hnswlib | setting | graph / HNSWFlat | graph / IVFFlat | graph / "
                "hnswlib |\n|--:|--:|---|--:|---|--:|---|--:|---|--:|--:|--:|\n",
                name.c_str());
            for (size_t i = 0; i < shares.size(); ++i) {
                const auto& tb = tables[i];
                // The lookup goes by label, so these strings must match the ones given to
                // graphContender and peerContenders exactly.
                const Measured* g = fastestAt(tb, "graph uint8", 0.9);
                const Measured* h = fastestAt(tb, "IndexHNSWFlat M=16", 0.9);
                const Measured* v = fastestAt(tb, "IndexIVFFlat", 0.9);
                const Measured* l = fastestAt(tb, "HierarchicalNSW M=16", 0.9);
                std::printf("| %.0f%% | %s | %s | %s | %s | %s | %s | %s |\n", shares[i] * 100,
                            qpsCell(g).c_str(), qpsCell(h).c_str(), qpsCell(v).c_str(),
                            qpsCell(l).c_str(), ratioCell(g, h).c_str(), ratioCell(g, v).c_str(),
                            ratioCell(g, l).c_str());
            }

            // Where the ranked scan of the allowed points overtakes the walk through the graph.
            std::printf(
                "\n## %s: the graph's two paths by share of allowed rows, fastest at recall@10 "
                "0.9 and 0.99, queries/s\n\n| allowed | walk 0.9 | scan 0.9 | walk 0.99 | scan "
                "0.99 | scan / walk at 0.9 |\n|--:|--:|--:|--:|--:|--:|\n",
                name.c_str());
            for (const double share : {0.005, 0.01, 0.02, 0.03, 0.05, 0.07, 0.1, 0.15, 0.2}) {
                const vorin::RowBitset filter = randomRows(w.base.rows, share, 7);
                const auto truth = exactAllowed(w, &filter);
                // Claiming 1.0 forces the walk and claiming 0.0 forces the scan. Both wrap the
                // same bits, so one exact answer serves for the two.
                const ClaimedShare walk(filter, 1.0), scan(filter, 0.0);
                std::vector<Contender> all{graphContender("walk", *graph, w.queries, &walk),
                                           graphContender("scan", *graph, w.queries, &scan)};
                const auto tb = inTurns(all, truth, w.queries.rows, rounds);
                const Measured* w9 = fastestAt(tb, "walk", 0.9);
                const Measured* s9 = fastestAt(tb, "scan", 0.9);
                const Measured* w99 = fastestAt(tb, "walk", 0.99);
                const Measured* s99 = fastestAt(tb, "scan", 0.99);
                // The cast drops the fraction, so 1999.9 prints as 1999, whereas qpsCell rounds.
                const auto q = [](const Measured* m) {
                    return m ? std::to_string(long(m->qps)) : std::string("-");
                };
                // The last column is scan over walk: the scan wins where it exceeds 1, and the
                // crossover lies between the neighbouring shares where it passes 1.
                std::printf("| %.1f%% | %s | %s | %s | %s | %s |\n", share * 100, q(w9).c_str(),
                            q(s9).c_str(), q(w99).c_str(), q(s99).c_str(),
                            ratioCell(s9, w9).c_str());
                std::fflush(stdout);
            }
            // A high-water mark of the process, so with several workloads a later figure can still
            // reflect an earlier, larger one.
            std::printf("\n# peak RSS of the whole run: %.1f MiB\n\n", peakRssMiB());
        }
    });
}
