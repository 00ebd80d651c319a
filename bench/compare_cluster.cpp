// vorin_compare_cluster: vorin_compute_cluster_centers on data/sift10K.dat (100 clusters,
// branching 32, 7 iterations, random centres) against faiss::Clustering (100 centres, 7
// iterations, one thread), the two taking turns, best of 15 each, with the mean squared distance
// to the nearest centre of both.
#include "adapters.h"

#ifdef VORIN_HAVE_FAISS
#include <faiss/Clustering.h>
#endif

namespace {

using namespace bench;

// Mean squared distance of every row to its nearest centre.
double quantisationError(const Matrix& m, const float* centres, int count) {
    double sum = 0;
    for (int i = 0; i < m.rows; ++i) {
        double best = INFINITY;
        for (int c = 0; c < count; ++c) {
            double s = 0;
            for (int j = 0; j < m.cols; ++j) {
                const double t = double(m.row(i)[j]) - centres[static_cast<size_t>(c) * m.cols + j];
                s += t * t;
            }
            best = std::min(best, s);
        }
        sum += best;
    }
    return sum / m.rows;
}

double clusterOnce(const Matrix& m, int branching, int iterations, std::vector<float>& centres,
                   int& count) {
    IndexParameters p{};
    p.algorithm = KMEANS;
    p.branching = branching;
    p.iterations = iterations;
    p.centers_init = CENTERS_RANDOM;
    p.target_precision = -1;
    VORINParameters fp{LOG_WARN, nullptr, 0};
    centres.assign(static_cast<size_t>(100) * m.cols, 0.f);
    const double t = seconds();
    count = vorin_compute_cluster_centers(const_cast<float*>(m.data.data()), m.rows, m.cols, 100,
                                          centres.data(), &p, &fp);
    return seconds() - t;
}

// The two libraries take turns, REPS runs each, so that both meet the same moments of a shared
// machine's load; the fastest run of each counts.
void clusterBench() {
    constexpr int REPS = 15;
    Matrix sift = readText(VORIN_SOURCE_DIR "/data/sift10K.dat", 128);
    std::vector<float> centres;
    int count = 0;
    double best = 1e9;
#ifdef VORIN_HAVE_FAISS
    omp_set_num_threads(1);
    std::vector<float> fc(static_cast<size_t>(100) * 128);
    double fbest = 1e9;
#endif
    for (int rep = 0; rep < REPS; ++rep) {
        best = std::min(best, clusterOnce(sift, 32, 7, centres, count));
#ifdef VORIN_HAVE_FAISS
        faiss::ClusteringParameters cp;
        cp.niter = 7;
        cp.seed = 1234 + rep;
        faiss::Clustering clus(128, 100, cp);
        faiss::IndexFlatL2 index(128);
        const double t = seconds();
        clus.train(sift.rows, sift.data.data(), index);
        fbest = std::min(fbest, seconds() - t);
        std::copy(clus.centroids.begin(), clus.centroids.end(), fc.begin());
#endif
    }
    std::printf(
        "| library | call | centres | best of %d s | mean squared distance to nearest "
        "centre |\n|---|---|--:|--:|--:|\n",
        REPS);
    std::printf(
        "| vorin | vorin_compute_cluster_centers, 100 clusters, branching 32, 7 "
        "iterations, random centres | %d | %.4f | %.1f |\n",
        count, best, quantisationError(sift, centres.data(), count));
#ifdef VORIN_HAVE_FAISS
    std::printf(
        "| FAISS | faiss::Clustering, 100 centres, 7 iterations, 1 thread | 100 | %.4f "
        "| %.1f |\n",
        fbest, quantisationError(sift, fc.data(), 100));
    std::printf("\nratio vorin / FAISS: %.2f (target <= 1)\n", best / fbest);
#endif
}

}  // namespace

int main() {
    return runComparison("vorin_compare_cluster", clusterBench);
}
