// vorin_compare_graph_build [sift200k|fashion|sift10k|all]: the default graph's single-thread
// build against hnswlib at the same degree (M 16), on float and on byte input, built in turns
// (two rounds of each index) so that load falls on both alike; the fastest round counts.
#include "adapters.h"

namespace {

using namespace bench;

void graphBuilds(const Workload& w) {
    const vorin::SettingRecord& degreeSetting = *vorin::findSetting("graph-degree");
    const int degree = vorin::defaultValue(degreeSetting)->get<int>();
    const int width = vorin::defaultValue(*vorin::findSetting("build-width"))->get<int>();
    const std::vector<int> noSearch;
    Adapters all;
    all.push_back(std::make_unique<GraphAdapter<float>>(degree, width, noSearch));
    all.push_back(std::make_unique<GraphAdapter<uint8_t>>(degree, width, noSearch));
#ifdef VORIN_HAVE_HNSWLIB
    all.push_back(std::make_unique<HnswFloat>(degree / 2, noSearch));
    all.push_back(std::make_unique<HnswBytes>(degree / 2, noSearch));
#endif
    std::vector<double> best(all.size(), 1e30);
    for (int round = 0; round < 2; ++round)
        for (size_t a = 0; a < all.size(); ++a) {
            all[a]->prepare(w.base);
            const double t = seconds();
            all[a]->build(w.base);
            best[a] = std::min(best[a], seconds() - t);
            std::printf("# round %d: %s %s %.2f s\n", round, all[a]->role().library.c_str(),
                        all[a]->index().c_str(), seconds() - t);
            std::fflush(stdout);
        }
    std::printf("\n| index | build s (best of 2) |\n|---|--:|\n");
    for (size_t a = 0; a < all.size(); ++a)
        std::printf("| %s %s | %.2f |\n", all[a]->role().library.c_str(), all[a]->index().c_str(),
                    best[a]);
    // The ratio of each input's vorin build to hnswlib's on the same input.
    for (const char* input : {"float", "uint8"}) {
        double ours = 0, theirs = 0;
        for (size_t a = 0; a < all.size(); ++a) {
            const Role r = all[a]->role();
            if (r.input != input) continue;
            (r.library == "vorin" ? ours : theirs) = best[a];
        }
        if (ours > 0 && theirs > 0)
            std::printf("\nvorin / hnswlib build time, %s: %.2f\n", input, ours / theirs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return runComparison("vorin_compare_graph_build", [&] {
        for (const std::string& name : workloadNames(argc, argv)) graphBuilds(load(name));
    });
}
