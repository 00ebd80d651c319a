#include "vorin/bindings/Conversions.h"

#include <limits>
#include <string>

namespace vorin {

namespace {

template <class T>
T readOr(const Params& params, const char* key, T fallback) {
    try {
        return params.at(key).get<T>();
    } catch (...) {
        return fallback;
    }
}

// Position of the first name equal to the text held under key; 0 when none is.
template <size_t N>
int positionOf(const Variant& value, const std::array<const char*, N>& names) {
    for (size_t i = 0; i < N; ++i)
        if (value == names[i]) return static_cast<int>(i);
    return 0;
}

}  // namespace

Params parametersToParams(const IndexParameters& p) {
    Params params;
    params["checks"] = p.checks;
    params["trees"] = p.trees;
    params["max-iterations"] = p.iterations;
    params["branching"] = p.branching;
    params["target-precision"] = p.target_precision;
    const bool knownCenters = p.centers_init >= 0 && p.centers_init < int(centers_algos.size());
    params["centers-init"] = knownCenters ? centers_algos[p.centers_init] : centers_algos[0];
    if (p.algorithm >= 0 && p.algorithm < int(algos.size()))
        params["algorithm"] = algos[p.algorithm];
    return params;
}

IndexParameters paramsToParameters(const Params& params) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    IndexParameters p{0, 0, 0, 0, 0, 0, nan, nan, nan};
    p.checks = readOr<int>(params, "checks", -1);
    p.trees = readOr<int>(params, "trees", -1);
    p.iterations = readOr<int>(params, "max-iterations", -1);
    p.branching = readOr<int>(params, "branching", -1);
    p.target_precision = readOr<float>(params, "target-precision", -1.0f);
    try {
        p.centers_init = positionOf(params.at("centers-init"), centers_algos);
    } catch (...) {
        p.centers_init = 0;
    }
    p.algorithm = positionOf(params.at("algorithm"), algos);
    return p;
}

}  // namespace vorin
