/*
 * Finds an index factory by the name in the settings and runs the build for a C caller. The target
 * precision decides the path: a manual build translates the record into parameters, creates the
 * index and builds it, while an automatic one gets its parameters from the autotuner, builds with
 * them and then tunes the search on the built index. Both paths create the index through
 * createIndex.
 */
#include "vorin/bindings/IndexBuild.h"

#include <cstdint>
#include <string>

#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/KindTable.h"
#include "vorin/bindings/Conversions.h"
#include "vorin/bindings/LibraryState.h"
#include "vorin/nn/Autotune.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Profile.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

// A missing "algorithm" raises from at() and a name without a factory for T raises from the null
// check, both before an index is created.
template <class T>
std::unique_ptr<NNIndex> createByName(Dataset<T>& data, const Params& params) {
    const std::string name = params.at("algorithm").get<std::string>();
    const IndexFactory<T>* factory = findIndexFactory<T>(name);
    if (factory == nullptr) throw VORINException(unknownKindMessage(name));
    // The k-means build shares its assignments over the threads searches may use; the tree is
    // the same for any number, so the setting stays out of the logged and reported parameters.
    // Other kinds keep their own default.
    if (name != "kmeans" && name != "composite") return (*factory)(data, params);
    // Works on a copy, so the caller's dictionary never gains "build-threads". The count is read
    // once here; a later change of searchThreads does not alter the value passed on.
    Params withThreads = params;
    withThreads["build-threads"] = libraryState().searchThreads.load();
    return (*factory)(data, withThreads);
}

}  // namespace

std::unique_ptr<NNIndex> createIndex(Dataset<float>& data, const Params& params) {
    return createByName(data, params);
}

std::unique_ptr<NNIndex> createIndex(Dataset<uint8_t>& data, const Params& params) {
    return createByName(data, params);
}

std::unique_ptr<NNIndex> buildForCaller(Dataset<float>& data, IndexParameters& p, float* speedup,
                                        Caller caller) {
    const float tp = p.target_precision;
    // NaN fails this comparison and so goes on to the automatic build; testing for tp >= 0 instead
    // would send it to the manual one.
    if (tp < 0) {
        const Params params = parametersToParams(p);
        logger().info("Building index using params: {}", params);
        std::unique_ptr<NNIndex> index = createIndex(data, params);
        if (caller == Caller::BuildIndex) {
            const float seconds = profile([&] { index->buildIndex(); }, -1);
            logger().info("Building index took: {}", seconds);
        } else {
            index->buildIndex();
        }
        return index;
    }

    Params params = estimateBuildIndexParams(data, tp, p.build_weight, p.memory_weight, 0.1f);
    std::unique_ptr<NNIndex> index = createIndex(data, params);
    index->buildIndex();
    estimateSearchParams(*index, data, tp, params);
    // Saved before p is overwritten, because paramsToParameters returns NaN weights. Nothing is
    // assigned to p until tuning has succeeded; for FindNeighbors the NaN weights stay in it.
    const float buildWeight = p.build_weight;
    const float memoryWeight = p.memory_weight;
    p = paramsToParameters(params);
    if (caller == Caller::BuildIndex) {
        p.target_precision = tp;
        p.build_weight = buildWeight;
        p.memory_weight = memoryWeight;
        if (speedup != nullptr) *speedup = params.at("speedup").get<float>();
    }
    return index;
}

}  // namespace vorin
