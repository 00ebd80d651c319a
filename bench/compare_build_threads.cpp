// vorin_compare_build_threads: the k-means tree over sift200k (branching 32, 5 iterations) built
// on one thread and on every core the process may use (its taskset mask), best of two each: the
// times, the cores obtained (CPU time over wall time), the speed-up and a hash of each tree (the
// two must agree).
#include "adapters.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/util/Parallel.h"

namespace {

using namespace bench;

// The k-means tree over sift200k (branching 32, 5 iterations) built on one thread and on every
// core: the times, their ratio, and whether the two trees are the same node for node.
std::string treeHash(const vorin::KMeansTree<float>& tree, int cols) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    std::vector<const vorin::KMeansNodeSt*> stack{tree.rootNode()};
    while (!stack.empty()) {
        const vorin::KMeansNodeSt* n = stack.back();
        stack.pop_back();
        mix(n->center, sizeof(float) * static_cast<size_t>(cols));
        mix(&n->radius, sizeof n->radius);
        mix(&n->size, sizeof n->size);
        mix(n->indices.data(), n->indices.size() * sizeof(int));
        for (const vorin::KMeansNodeSt* c : n->children) stack.push_back(c);
    }
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The tree is built on one thread and on every allowed core (taskset), best of two each; the
// CPU time over the wall time says how many cores the threads actually had on a shared machine.
void buildThreadsBench() {
    const Matrix base = readBytes(sift200kDir() + "/base.u8", 128);
    vorin::Dataset<float> data(const_cast<float*>(base.data.data()), base.rows, base.cols);
    const int cores = vorin::hardwareThreads();
    std::printf(
        "\n| k-means tree over sift200k, b=32 it=5 | threads | build s (best of 2) | cores "
        "obtained | tree hash |\n|---|--:|--:|--:|---|\n");
    double one = 0, many = 0;
    for (int threads : {1, cores}) {
        double best = 1e30, cpu = 0, wall = 0;
        std::string hash;
        for (int rep = 0; rep < 2; ++rep) {
            vorin::Params p;
            p["branching"] = 32;
            p["max-iterations"] = 5;
            p["centers-init"] = "random";
            p["build-threads"] = threads;
            vorin::seed_random(0);
            vorin::KMeansTree<float> tree(data, p);
            const double c0 = cpuSeconds(), t = seconds();
            tree.buildIndex();
            const double took = seconds() - t;
            cpu += cpuSeconds() - c0;
            wall += took;
            best = std::min(best, took);
            hash = treeHash(tree, base.cols);
        }
        if (threads == 1) one = best;
        many = best;
        std::printf("| | %d | %.3f | %.1f | %s |\n", threads, best, cpu / wall, hash.c_str());
        std::fflush(stdout);
    }
    std::printf("\nspeed-up on %d threads: %.2f (target >= %.1f)\n", cores, one / many,
                0.7 * cores);
}

}  // namespace

int main() {
    return runComparison("vorin_compare_build_threads", buildThreadsBench);
}
