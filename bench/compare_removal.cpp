// vorin_compare_removal [sift200k|fashion|sift10k|all] [rounds]: the graph as a changing
// catalogue. Recall@10 of the live rows at each budget after removing a random 10% and 50% of the
// rows, before and after compaction, against the graph before any removal (sift200k: its first
// 100,000 rows); then 100,000 single-row adds into an empty graph (sift200k: the next rows after
// those), time per add and memory against one build of the same rows. One thread, thread CPU
// time, the best of the rounds.
#include <cstdio>

#include "rows_bench.h"

namespace {

using namespace bench;

// For each data set, main collects a labelled list of recall curves: the intact graph first, then,
// for each removed share, the graph after removeRows and again after compact. sweep measures one
// curve against a truth that must be in the row numbers the graph uses at that moment, and
// recallAt and budgetFor read the curves back for the two tables. Removal and compaction change
// the graph in place, so each sweep has to run before the next change. The single-row adds come
// last, on an index of their own.
const std::vector<int> kBeams{10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512};

// Recall at each budget of the graph, in the rows truth is in.
std::vector<Measured> sweep(const vorin::NNIndex& g, const Matrix& q,
                            const std::vector<std::vector<int>>& truth, const std::string& label,
                            int rounds) {
    // The search function holds g and q by reference, so the contender must not outlive this call.
    // Only row numbers are requested, since recall is scored on them alone.
    std::vector<Contender> one{{"vorin", label, kBeams,
                                [](int s) { return "checks=" + std::to_string(s); },
                                [&](int s, std::vector<int>& found) {
                                    vorin::searchBatch(g, q.data.data(), q.rows, K, s,
                                                       found.data(), nullptr, 1);
                                }}};
    return inTurns(one, truth, q.rows, rounds);
}

// Finds the budget by the exact text that sweep's setting function writes, so 64 is looked up as
// "checks=64". If one format changed without the other, each lookup would miss and the table would
// show 1.0000 throughout.
double recallAt(const std::vector<Measured>& t, int budget) {
    for (const Measured& m : t)
        if (m.setting == "checks=" + std::to_string(budget)) return m.recall;
    return 1.0;  // dropped past the first budget reaching 0.999
}

// Returns the first entry that reaches the target, which is the least budget as long as the
// entries keep the ascending order of kBeams. substr(7) cuts off "checks=", so "checks=48" prints
// as 48; a curve that stays below the target gives a dash.
std::string budgetFor(const std::vector<Measured>& t, double target) {
    for (const Measured& m : t)
        if (m.recall >= target) return m.setting.substr(7) + " (" + std::to_string(long(m.qps)) + " q/s)";
    return "-";
}

}  // namespace

int main(int argc, char** argv) {
    return runComparison("vorin_compare_removal", [&] {
        const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
        for (const std::string& name : workloadNames(argc, argv)) {
            ByteWorkload w = loadBytes(name, 100000, 1000);
            const int n = w.base.rows;
            std::vector<std::pair<std::string, std::vector<Measured>>> states;
            double t = threadSeconds();
            auto graph = buildGraph(*w.data);
            const double buildSeconds = threadSeconds() - t;
            const int builtMemory = graph->usedMemory();
            std::printf("# built vorin graph uint8 degree=32 width=100 in %.1f s, usedMemory %.1f MiB\n",
                        buildSeconds, builtMemory / 1048576.0);
            states.emplace_back("no removal", sweep(*graph, w.queries, exactAllowed(w, nullptr),
                                                    "intact", rounds));
            for (const double share : {0.1, 0.5}) {
                // The 10% pass uses the graph just swept intact. By the 50% pass that graph has
                // lost rows and been renumbered, so a full one is built again. The comparison is
                // exact because both sides are the same literal.
                if (share != 0.1) graph = buildGraph(*w.data);
                // In gone a set bit means the row is to be removed, while in live it means the row
                // stays. The loop below makes the two complementary and lists the removed rows for
                // removeRows.
                const vorin::RowBitset gone = randomRows(n, share, 55);
                std::vector<int> rows;
                vorin::RowBitset live(n, true);
                for (int i = 0; i < n; ++i)
                    if (gone.allows(i)) {
                        rows.push_back(i);
                        live.refuse(i);
                    }
                graph->removeRows(rows);
                // The truth is found among the live rows only, in the original row numbers. It
                // suits the sweep before compaction and has to be translated for the one after.
                const auto truth = exactAllowed(w, &live);
                char label[64];
                std::snprintf(label, sizeof label, "%.0f%% removed", share * 100);
                states.emplace_back(label, sweep(*graph, w.queries, truth, label, rounds));
                const int memoryBefore = graph->usedMemory();
                t = threadSeconds();
                const std::vector<int> renumbered = graph->compact();
                const double compactSeconds = threadSeconds() - t;
                std::printf("# %s: compaction %.1f s, usedMemory %.1f -> %.1f MiB\n", label,
                            compactSeconds, memoryBefore / 1048576.0,
                            graph->usedMemory() / 1048576.0);
                // Entry r of renumbered is the new number of old row r. Translating the truth
                // saves a second exact search; negative entries stay -1, because they must not be
                // used as an index.
                auto moved = truth;
                for (auto& q : moved)
                    for (int& r : q) r = r >= 0 ? renumbered[size_t(r)] : -1;
                // The buffer can be reused because emplace_back has already copied the earlier
                // label into a std::string.
                std::snprintf(label, sizeof label, "%.0f%% removed, compacted", share * 100);
                states.emplace_back(label, sweep(*graph, w.queries, moved, label, rounds));
            }

            std::printf("\n## %s: recall@10 of the live rows at each budget\n\n| checks |",
                        name.c_str());
            for (const auto& s : states) std::printf(" %s |", s.first.c_str());
            std::printf("\n|--:|");
            for (size_t i = 0; i < states.size(); ++i) std::printf("--:|");
            std::printf("\n");
            for (const int b : kBeams) {
                std::printf("| %d |", b);
                for (const auto& s : states) std::printf(" %.4f |", recallAt(s.second, b));
                std::printf("\n");
            }
            std::printf("\n## %s: least budget reaching recall@10 (queries/s there)\n\n| state | "
                        "0.9 | 0.95 | 0.99 |\n|---|--:|--:|--:|\n",
                        name.c_str());
            for (const auto& s : states)
                std::printf("| %s | %s | %s | %s |\n", s.first.c_str(),
                            budgetFor(s.second, 0.9).c_str(), budgetFor(s.second, 0.95).c_str(),
                            budgetFor(s.second, 0.99).c_str());

            // 100,000 single-row adds into an empty graph: sift200k's rows after the first
            // 100,000; the other sets add their own rows again.
            ByteWorkload more = name == "sift200k" ? loadBytes(name, 200000, 1000)
                                                   : loadBytes(name, n, 1000);
            const int first = name == "sift200k" ? 100000 : 0;
            // With 200,000 rows loaded and first at 100,000 this gives 100,000 adds; a set of
            // 10,000 rows gives 10,000. The lines below divide by adds and index into each, so
            // they need at least one add.
            const int adds = std::min(100000, more.base.rows - first);
            vorin::Params p;
            // threadSeconds counts the CPU time of the calling thread only, so work handed to
            // other build threads would be absent from the times.
            p["build-threads"] = 1;
            vorin::seed_random(1);
            vorin::GraphIndex<uint8_t> grown(more.base.cols, p);
            grown.buildIndex();
            std::vector<double> each;
            // Reserving up front keeps reallocation of this vector out of addSeconds, which spans
            // the whole loop and so also includes the clock calls around each add.
            each.reserve(size_t(adds));
            t = threadSeconds();
            for (int i = 0; i < adds; ++i) {
                const double a = threadSeconds();
                // Row first + i starts at (first + i) * cols bytes: with 128 columns and first at
                // 100,000, the first add reads from byte 12,800,000. more is declared before grown
                // and therefore outlives it.
                grown.addRows(more.bytes.data() + size_t(first + i) * size_t(more.base.cols), 1);
                each.push_back(threadSeconds() - a);
            }
            const double addSeconds = threadSeconds() - t;
            // The percentiles printed below are read by position and need ascending order. With
            // 100,000 adds the median is entry 50,000, p99 is entry 99,000 and the maximum is the
            // last.
            std::sort(each.begin(), each.end());
            // The same rows built at once, for the memory and the build time.
            vorin::Dataset<uint8_t> same(more.bytes.data() + size_t(first) * size_t(more.base.cols),
                                         adds, more.base.cols);
            t = threadSeconds();
            auto once = buildGraph(same);
            const double onceSeconds = threadSeconds() - t;
            std::printf("\n## %s: %d single-row adds into an empty graph\n\n", name.c_str(), adds);
            std::printf("| | adds one by one | one build |\n|---|--:|--:|\n");
            std::printf("| total s | %.1f | %.1f |\n", addSeconds, onceSeconds);
            std::printf("| per row, mean us | %.1f | %.1f |\n", 1e6 * addSeconds / adds,
                        1e6 * onceSeconds / adds);
            std::printf("| per add, median / p99 / max us | %.1f / %.1f / %.1f | |\n",
                        1e6 * each[each.size() / 2], 1e6 * each[each.size() * 99 / 100],
                        1e6 * each.back());
            std::printf("| usedMemory MiB | %.1f | %.1f |\n", grown.usedMemory() / 1048576.0,
                        once->usedMemory() / 1048576.0);
            std::printf("| usedMemory ratio | %.3f | 1 |\n",
                        double(grown.usedMemory()) / once->usedMemory());
            std::printf("\n# peak RSS of the whole run: %.1f MiB\n\n", peakRssMiB());
        }
    });
}
