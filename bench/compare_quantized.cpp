// vorin_compare_quantized [sift200k|fashion|sift10k|all] [none,sq8,sq4] [degree/width]: the graph
// on full vectors and on each quantizer's codes (degree 32, build width 200 by default), on float
// and on byte input, against hnswlib M 16 and 32 on both inputs and FAISS IndexHNSWFlat and
// IndexHNSWSQ (8 bits): builds, memory, the recall@10 curves and the speed ratios at recall@10
// 0.9, 0.95, 0.99 and 0.999. Every index is built first, then all are searched in turns.
// "sift200k:50000" takes a prefix of the rows (scale curves); VORIN_COMPARE_ONLY="graph-sq8"
// keeps the indexes of the families named.
#include <string>
#include <vector>

#include "adapters.h"
#include "vorin/algo/rank_dist.h"

namespace {

using namespace bench;

const std::vector<int> kBeams{10, 12,  16,  20,  24,  32,  40,  48,  64, 80,
                              96, 128, 160, 200, 256, 320, 400, 512, 800};

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(',', at), text.size());
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

Adapters quantizedAdapters(const std::vector<std::string>& quantizers, int degree, int width) {
    Adapters all;
    for (const std::string& q : quantizers) {
        all.push_back(std::make_unique<GraphAdapter<float>>(degree, width, kBeams, q));
        all.push_back(std::make_unique<GraphAdapter<uint8_t>>(degree, width, kBeams, q));
    }
#ifdef VORIN_HAVE_HNSWLIB
    for (int M : {16, 32}) {
        all.push_back(std::make_unique<HnswFloat>(M, kBeams));
        all.push_back(std::make_unique<HnswBytes>(M, kBeams));
    }
#endif
#ifdef VORIN_HAVE_FAISS
    all.push_back(std::make_unique<FaissAdapter>(FaissAdapter::Kind::HNSWFlat));
    all.push_back(std::make_unique<FaissAdapter>(FaissAdapter::Kind::HNSWSQ8));
#endif
    keepOnlyAskedFor(all);
    return all;
}

void summary(const Workload& w, const Table& table, const std::vector<std::string>& quantizers) {
    const double targets[] = {0.9, 0.95, 0.99, 0.999};
    const std::vector<std::string> indexes = printBuilds(w, table);
    printFastestOfEach(w, table, indexes, targets);

    // Each vorin family against hnswlib's best (M 16 or 32) on the same input.
    std::printf("\n## %s: ratios to hnswlib's fastest on the same input (M 16 or 32)\n\n",
                w.name.c_str());
    std::printf("| recall >= |");
    for (const std::string& q : quantizers)
        for (const char* in : {"float", "uint8"}) std::printf(" %s %s |", q.c_str(), in);
    std::printf(" FAISS HNSWFlat | FAISS HNSWSQ8 |\n|--:|");
    for (size_t i = 0; i < 2 * quantizers.size() + 2; ++i) std::printf("--:|");
    std::printf("\n");
    for (double t : targets) {
        std::printf("| %.3f |", t);
        const Point* hf = fastest(table, {"hnswlib", "", "float"}, t);
        const Point* hb = fastest(table, {"hnswlib", "", "uint8"}, t);
        for (const std::string& q : quantizers) {
            const std::string family = q == "none" ? std::string(vorin::GraphIndex<float>::NAME)
                                                   : std::string("graph-") + q;
            std::printf(" %s |", ratio(fastest(table, {"vorin", family, "float"}, t), hf).c_str());
            std::printf(" %s |", ratio(fastest(table, {"vorin", family, "uint8"}, t), hb).c_str());
        }
        std::printf(" %s | %s |\n", ratio(fastest(table, {"faiss", "hnsw", ""}, t), hf).c_str(),
                    ratio(fastest(table, {"faiss", "hnsw-sq8", ""}, t), hf).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    return runComparison("vorin_compare_quantized", [&] {
        const std::vector<std::string> quantizers = splitList(argc > 2 ? argv[2] : "none,sq8,sq4");
        int degree = 32, width = 200;
        if (argc > 3) {
            const std::string s = argv[3];
            const size_t slash = s.find('/');
            if (slash == std::string::npos)
                throw std::runtime_error("graph setting " + s + " is not degree/width");
            degree = std::stoi(s.substr(0, slash));
            width = std::stoi(s.substr(slash + 1));
        }
        for (const std::string& name : workloadNames(argc, argv)) {
            const Workload w = load(name);
            std::printf("# rank kernels: %s\n\n", vorin::rankKernels().name);
            Table table;
            Adapters adapters = quantizedAdapters(quantizers, degree, width);
            measureInTurns(adapters, w, table);
            adapters.clear();
            std::printf("\n# peak RSS of the whole run: %.1f MiB\n", peakRssMiB());
            summary(w, table, quantizers);
        }
    });
}
