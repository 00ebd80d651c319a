// vorin_compare_scaling: the k-means tree build on the SIFT sample repeated with small noise to
// 10000, 40000 and 160000 rows and on Fashion-MNIST, branching 16/32/64, 3 and 7 iterations, with
// the time per row x branching x iteration.
#include "adapters.h"
#include "vorin/algo/KMeansTree.h"

namespace {

using namespace bench;

void scalingBench() {
    Matrix sift = readText(VORIN_SOURCE_DIR "/data/sift10K.dat", 128);
    // Scaling of the k-means tree build. Each tree level runs k-means over all the rows below
    // it, so the work is rows x branching x iterations per level; the last column divides by the
    // rows summed over the inner nodes (rows x levels) instead of the rows.
    std::printf(
        "\n| data | rows | branching | iterations | build s (best of 2) | inner levels | ns per "
        "row x branching x iteration | ns per row-level x branching x iteration |\n"
        "|---|--:|--:|--:|--:|--:|--:|--:|\n");
    auto scale = [](const char* what, const Matrix& m) {
        for (int br : {16, 32, 64})
            for (int it : {3, 7}) {
                double best = 1e9, rowLevels = 0;
                for (int rep = 0; rep < 2; ++rep) {
                    vorin::Dataset<float> data(const_cast<float*>(m.data.data()), m.rows, m.cols);
                    vorin::Params p;
                    p["branching"] = br;
                    p["max-iterations"] = it;
                    p["centers-init"] = "random";
                    vorin::seed_random(0);
                    vorin::KMeansTree<float> tree(data, p);
                    const double t = seconds();
                    tree.buildIndex();
                    best = std::min(best, seconds() - t);
                    rowLevels = 0;
                    std::vector<const vorin::KMeansNodeSt*> stack{tree.rootNode()};
                    while (!stack.empty()) {
                        const vorin::KMeansNodeSt* n = stack.back();
                        stack.pop_back();
                        if (n->children.empty()) continue;
                        rowLevels += n->size;
                        for (const vorin::KMeansNodeSt* c : n->children) stack.push_back(c);
                    }
                }
                const double work = double(br) * it;
                std::printf("| %s | %d | %d | %d | %.3f | %.2f | %.1f | %.1f |\n", what, m.rows, br,
                            it, best, rowLevels / m.rows, best * 1e9 / (m.rows * work),
                            best * 1e9 / (rowLevels * work));
                std::fflush(stdout);
            }
    };
    // The SIFT sample repeated with noise below 1 to 10k, 40k and 160k rows; each repetition is a
    // tight group of near copies, which deepens the tree.
    for (int rows : {10000, 40000, 160000}) {
        Matrix m;
        m.cols = 128;
        m.rows = rows;
        m.data.resize(static_cast<size_t>(rows) * 128);
        uint32_t s = 7;
        for (size_t i = 0; i < m.data.size(); ++i) {
            s = s * 1664525u + 1013904223u;
            m.data[i] = sift.data[i % sift.data.size()] + float(s >> 24) / 256.f;
        }
        scale("SIFT + noise", m);
    }
    // Real rows: Fashion-MNIST training images, 10k, 40k and all 60k.
    const Matrix fashion = readIdxImages(fashionTrain());
    for (int rows : {10000, 40000, 60000}) scale("Fashion-MNIST", slice(fashion, 0, rows));
}

}  // namespace

int main() {
    return runComparison("vorin_compare_scaling", scalingBench);
}
