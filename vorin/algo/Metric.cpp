/*
 * Maps metrics to their setting names and back through one table, and reads an index's metric from
 * its parameters, throwing when the value is not text or not a known name.
 */
#include "vorin/algo/Metric.h"

#include <string>

#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Each name sits at its enum value, so "cosine" at position 2 is Metric::Cosine; reordering one
// without the other would silently swap metrics.
constexpr std::string_view NAMES[] = {"l2", "ip", "cosine"};

}  // namespace

const char* metricName(Metric metric) {
    // Usable as a C string only because every entry views a whole, null-terminated literal.
    return NAMES[static_cast<size_t>(metric)].data();
}

std::optional<Metric> metricByName(std::string_view name) {
    // The match is exact and case-sensitive: "L2" finds nothing.
    for (size_t i = 0; i < std::size(NAMES); ++i)
        if (NAMES[i] == name) return static_cast<Metric>(i);
    return std::nullopt;
}

Metric metricSetting(const Params& params, std::string_view kind) {
    if (!params.contains("metric")) return Metric::L2;
    const Variant& value = params.at("metric");
    if (value.kind() != Variant::Kind::Text)
        throw VORINException("A " + std::string(kind) +
                             " index takes its metric by name: l2, ip or cosine");
    const std::string name = value.get<std::string>();
    const std::optional<Metric> metric = metricByName(name);
    if (!metric)
        throw VORINException("A " + std::string(kind) + " index has no metric '" + name +
                             "' (known: l2, ip, cosine)");
    return *metric;
}

}  // namespace vorin
