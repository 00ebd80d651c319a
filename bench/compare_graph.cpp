// vorin_compare_graph [sift200k|fashion|sift10k|all] [16/100,32/100,...]: the graph index on
// float and on byte input at several graph-degree / build-width settings (32/100, 32/200 and
// 48/200 by default) against hnswlib M 16 and 32 on both inputs: build time, memory, the
// recall@10 curves and the speed ratios at recall@10 0.9, 0.95, 0.99 and 0.999. Every index is
// built first, then all are searched in turns so that load on a shared machine slows them alike.
#include <utility>

#include "adapters.h"
#include "vorin/algo/rank_dist.h"

namespace {

using namespace bench;

// The graph's search budgets and hnswlib's ef values: one list, so that equal beams sit side by
// side in the curves.
const std::vector<int> kGraphBudgets{10, 12,  16,  20,  24,  32,  40,  48,  64, 80,
                                     96, 128, 160, 200, 256, 320, 400, 512, 800};

using GraphSettings = std::vector<std::pair<int, int>>;  // degree, build width

// The float and the byte graph of one setting link alike (the same recall at every budget); they
// differ in speed. Degree 16 (twice the beam of degree 32 for the same recall on sift200k) only
// when asked for.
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

Adapters graphAdapters(const GraphSettings& sweep) {
    Adapters all;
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
    const std::vector<std::string> indexes = printBuilds(w, table);
    printFastestOfEach(w, table, indexes, targets);

    std::printf(
        "\n## %s: fastest of each, queries/s\n\n| recall >= | vorin graph float | q/s | vorin "
        "graph uint8 | q/s | hnswlib float | q/s | hnswlib uint8 | q/s | float / hnswlib float | "
        "uint8 / hnswlib uint8 | float / hnswlib best | uint8 / hnswlib best "
        "|\n|--:|---|--:|---|--:|---|--:|---|--:|--:|--:|--:|--:|\n",
        w.name.c_str());
    const std::string graph = vorin::GraphIndex<float>::NAME;
    for (double t : targets) {
        const Point* vf = fastest(table, {"vorin", graph, "float"}, t);
        const Point* vb = fastest(table, {"vorin", graph, "uint8"}, t);
        const Point* hf = fastest(table, {"hnswlib", "", "float"}, t);
        const Point* hb = fastest(table, {"hnswlib", "", "uint8"}, t);
        const Point* hl = fastest(table, {"hnswlib", "", ""}, t);
        std::printf("| %.3f | %s | %s | %s | %s | %s | %s | %s | %s |\n", t, cell(vf).c_str(),
                    cell(vb).c_str(), cell(hf).c_str(), cell(hb).c_str(), ratio(vf, hf).c_str(),
                    ratio(vb, hb).c_str(), ratio(vf, hl).c_str(), ratio(vb, hl).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    return runComparison("vorin_compare_graph", [&] {
        const GraphSettings sweep = argc > 2 ? parseGraphSettings(argv[2]) : kGraphSweep;
        for (const std::string& name : workloadNames(argc, argv)) {
            const Workload w = load(name);
            std::printf("# rank kernels: %s\n\n", vorin::rankKernels().name);
            Table table;
            Adapters adapters = graphAdapters(sweep);
            measureInTurns(adapters, w, table);
            adapters.clear();
            std::printf("\n# peak RSS of the whole run: %.1f MiB\n", peakRssMiB());
            graphSummary(w, table);
        }
    });
}
