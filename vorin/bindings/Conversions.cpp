/*
 * Copies index settings field by field between the C record and the dictionary, swapping numbers
 * for names through the kinds and settings tables. On the way out, a number without a name is
 * dropped or replaced; on the way back, failed reads become defaults, so a round trip can change a
 * record. Both directions must spell the keys alike.
 */
#include "vorin/bindings/Conversions.h"

#include <limits>
#include <string>
#include <string_view>

#include "vorin/algo/KindTable.h"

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

// The number of the centre choice named by value; CENTERS_RANDOM when none is.
int centersNumber(const Variant& value) {
    for (const NamedChoice& c : findSetting("centers-init")->choices)
        if (value == c.name) return c.number;
    return CENTERS_RANDOM;
}

// The fallback calls itself, so the choices must contain CENTERS_RANDOM for the recursion to end.
std::string_view centersName(int number) {
    for (const NamedChoice& c : findSetting("centers-init")->choices)
        if (c.number == number) return c.name;
    return centersName(CENTERS_RANDOM);
}

// The number of the kind named by value; 0 when none is.
int kindNumber(const Variant& value) {
    for (const KindRecord& k : indexKinds())
        if (value == k.name) return k.number;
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
    params["centers-init"] = std::string(centersName(p.centers_init));
    if (const KindRecord* kind = kindByNumber(p.algorithm))
        params["algorithm"] = std::string(kind->name);
    return params;
}

IndexParameters paramsToParameters(const Params& params) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Filled by position, so the field order matters; the two weights are not assigned below and
    // keep the NaN.
    IndexParameters p{0, 0, 0, 0, 0, 0, nan, nan, nan};
    p.checks = readOr<int>(params, "checks", -1);
    p.trees = readOr<int>(params, "trees", -1);
    p.iterations = readOr<int>(params, "max-iterations", -1);
    p.branching = readOr<int>(params, "branching", -1);
    // The default is -1 and not NaN because buildForCaller takes a negative precision as a manual
    // build and NaN as an automatic one.
    p.target_precision = readOr<float>(params, "target-precision", -1.0f);
    try {
        p.centers_init = centersNumber(params.at("centers-init"));
    } catch (...) {
        p.centers_init = 0;
    }
    // Outside any try block, so a missing key raises; a name the table lacks gives 0 instead.
    p.algorithm = kindNumber(params.at("algorithm"));
    return p;
}

}  // namespace vorin
