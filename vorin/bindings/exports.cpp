// The C interface. Each entry point is a thin shell: its whole body, initialisation included,
// runs inside the trap, so every failure becomes a logged "Caught exception: " line and -1.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vorin.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/bindings/Arguments.h"
#include "vorin/bindings/Conversions.h"
#include "vorin/bindings/IndexBuild.h"
#include "vorin/bindings/LibraryState.h"
#include "vorin/bindings/LogControl.h"
#include "vorin/bindings/SettingsText.h"
#include "vorin/bindings/Trap.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Logger.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

void requireMatrix(const float* dataset, int rows, int cols) {
    requireNonNull(dataset, "dataset");
    requireAtLeast(rows, 1, "number of rows");
    requireAtLeast(cols, 1, "number of columns");
    requireProductFits(rows, cols, "dataset size");
    requireFinite(dataset, rows, cols, "dataset");
}

void requireQueries(const float* testset, int tcount, int veclen, const int* result, int nn) {
    requireAtLeast(tcount, 0, "number of queries");
    requireAtLeast(nn, 1, "number of neighbours");
    requireProductFits(tcount, nn, "result size");
    requireProductFits(tcount, veclen, "query matrix size");
    if (tcount == 0) return;
    requireNonNull(testset, "testset");
    requireNonNull(result, "result");
    requireFinite(testset, tcount, veclen, "testset");
}

void requireIndexParams(const IndexParameters* p) {
    if (p == nullptr) throw VORINException("The index_params agument must be non-null");
}

}  // namespace
}  // namespace vorin

using namespace vorin;

extern "C" {

void vorin_init(void) {
    trappedVoid([] { initialize(); });
}

void vorin_term(void) {
    trappedVoid([] { terminate(); });
}

void vorin_log_verbosity(int level) {
    trappedVoid([&] {
        initialize();
        setLogLevel(level);
    });
}

void vorin_log_destination(char* path) {
    trappedVoid([&] {
        initialize();
        setLogDestination(path);
    });
}

void init_vorin_parameters(VORINParameters* vorin_params) {
    trappedVoid([&] { applyParameters(vorin_params); });
}

int vorin_compute_cluster_centers(float* dataset, int rows, int cols, int clusters, float* result,
                                  IndexParameters* index_params, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        requireMatrix(dataset, rows, cols);
        if (clusters > 0) {
            requireNonNull(result, "result");
            requireProductFits(clusters, cols, "result size");
        }
        Dataset<float> data(dataset, rows, cols);
        requireIndexParams(index_params);
        const Params params = parametersToParams(*index_params);
        const std::string name = params.at("algorithm").get<std::string>();
        logger().info("Algorithm={}", name);
        std::unique_ptr<NNIndex> index = createIndex(data, params);
        index->buildIndex();
        const std::vector<float*> centres = index->getClusterCenters(clusters);
        if (centres.size() > static_cast<size_t>(std::max(clusters, 0)))
            throw VORINException("The index returned more cluster centres than were asked for");
        for (size_t i = 0; i < centres.size(); ++i)
            std::copy_n(centres[i], cols, result + i * static_cast<size_t>(cols));
        return static_cast<int>(centres.size());
    });
}

int vorin_build_index(float* dataset, int rows, int cols, float* speedup,
                      IndexParameters* index_params, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        growTablesForNextId();
        requireMatrix(dataset, rows, cols);
        auto data = std::make_unique<Dataset<float>>(dataset, rows, cols);
        requireIndexParams(index_params);
        std::unique_ptr<NNIndex> index =
            buildForCaller(*data, *index_params, speedup, Caller::BuildIndex);
        return registerIndex(std::move(index), std::move(data));
    });
}

int vorin_build_index_settings(float* dataset, int rows, int cols, const char* settings,
                               VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        growTablesForNextId();
        requireMatrix(dataset, rows, cols);
        requireNonNull(settings, "settings");
        const Params params = parseSettings(settings);
        auto data = std::make_unique<Dataset<float>>(dataset, rows, cols);
        logger().info("Building index using params: {}", params);
        std::unique_ptr<NNIndex> index = createIndex(*data, params);
        index->buildIndex();
        return registerIndex(std::move(index), std::move(data));
    });
}

int vorin_add_points(int index_id, float* points, int rows, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        NNIndex& index = indexById(index_id);
        const int veclen = index.veclen();
        requireNonNull(points, "points");
        requireAtLeast(rows, 1, "number of rows");
        requireProductFits(rows, veclen, "point matrix size");
        requireFinite(points, rows, veclen, "points");
        index.addPoints(points, rows);
        return 0;
    });
}

int vorin_find_nearest_neighbors_index(int index_id, float* testset, int tcount, int* result,
                                       int nn, int checks, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        NNIndex& index = indexById(index_id);
        const int veclen = index.veclen();
        requireQueries(testset, tcount, veclen, result, nn);
        searchAll(index, testset, tcount, veclen, result, nn, checks);
        return 0;
    });
}

int vorin_find_nearest_neighbors(float* dataset, int rows, int cols, float* testset, int tcount,
                                 int* result, int nn, IndexParameters* index_params,
                                 VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        requireMatrix(dataset, rows, cols);
        requireQueries(testset, tcount, cols, result, nn);
        Dataset<float> data(dataset, rows, cols);
        requireIndexParams(index_params);
        std::unique_ptr<NNIndex> index =
            buildForCaller(data, *index_params, nullptr, Caller::FindNeighbors);
        logger().info("Index created.");
        logger().info("Searching for nearest neighbors.");
        searchAll(*index, testset, tcount, cols, result, nn, index_params->checks);
        return 0;
    });
}

void vorin_free_index(int index_id, VORINParameters* vorin_params) {
    trappedVoid([&] {
        initialize();
        applyParameters(vorin_params);
        releaseIndex(index_id);
    });
}

}  // extern "C"
