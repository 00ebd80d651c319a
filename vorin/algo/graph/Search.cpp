// Searching the graph: the descent through the upper layers, the beam on the bottom one, and the
// exact scan a beam as wide as the graph turns into.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/graph/GraphIndex.h"
#include "vorin/algo/graph/Layers.h"

namespace vorin {

namespace {

// The order results are offered in: equally far rows by row number, as the linear scan has them.
struct InRowOrder {
    template <class E>
    bool operator()(const E& a, const E& b) const {
        return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
    }
};

}  // namespace

template <class T>
template <class D, class Dist>
void GraphIndex<T>::beamSearch(ResultSet& result, const Dist& dist, int ef, Scratch& s) const {
    D atDist = dist(entry);
    // A search holds the graph's read lock, so no insertion runs beside it.
    const uint32_t at = descend<Linking::Alone>(dist, entry, atDist, top, 1, s);
    auto& best = s.template best<D>();
    auto& cand = s.template cand<D>();
    best.assign(1, {atDist, at});
    searchLayer<Linking::Alone>(dist, best, cand, 0, size_t(ef), s);
    std::sort(best.begin(), best.end(), InRowOrder{});
    const size_t offer = std::min(best.size(), size_t(result.capacity()));
    if (metric == Metric::L2) {
        for (size_t j = 0; j < offer; ++j) result.addPoint(vec(best[j].id), int(best[j].id));
        return;
    }
    const MetricQuery<T> exact(metric, result.target.data(), size_t(dim));
    for (size_t j = 0; j < offer; ++j)
        result.addDistance(exact.distance(vec(best[j].id)), int(best[j].id));
}

template <class T>
void GraphIndex<T>::searchMetric(ResultSet& result, const float* q, int ef, Scratch& s) const {
    const size_t n = size_t(dim);
    const float* inv = invNorms.data();
    const bool ip = metric == Metric::InnerProduct;
    auto inverseNorm = [](double n2) {
        return n2 == 0.0 ? 0.0f : static_cast<float>(1.0 / std::sqrt(n2));
    };
    if constexpr (std::is_same_v<T, float>) {
        if (ip) {
            beamSearch<float>(
                result, [&](uint32_t i) { return 1.0f - kernels.floatsDot(q, vec(i), n); }, ef, s);
        } else {
            const float iq = inverseNorm(squaredDist(q, n));
            beamSearch<float>(
                result,
                [&](uint32_t i) { return 1.0f - kernels.floatsDot(q, vec(i), n) * (iq * inv[i]); },
                ef, s);
        }
    } else {
        bool whole = true;
        for (size_t j = 0; j < n && whole; ++j) {
            const float v = q[j];
            whole = bytescan::isWholeByte(v);
            s.queryBytes[j] = whole ? static_cast<uint8_t>(v) : 0;
        }
        const float iq = ip ? 0.0f : inverseNorm(squaredDist(q, n));
        if (whole) {
            const uint8_t* qb = s.queryBytes.data();
            if (ip)
                beamSearch<uint64_t>(
                    result, [&](uint32_t i) { return ipOffset - kernels.bytesDot(qb, vec(i), n); },
                    ef, s);
            else
                beamSearch<uint64_t>(
                    result,
                    [&](uint32_t i) {
                        return cosineKey(double(kernels.bytesDot(qb, vec(i), n)) * double(iq) *
                                         double(inv[i]));
                    },
                    ef, s);
        } else if (ip) {
            beamSearch<float>(
                result, [&](uint32_t i) { return 1.0f - kernels.floatBytesDot(q, vec(i), n); }, ef,
                s);
        } else {
            beamSearch<float>(
                result,
                [&](uint32_t i) {
                    return 1.0f - kernels.floatBytesDot(q, vec(i), n) * (iq * inv[i]);
                },
                ef, s);
        }
    }
}

template <class T>
void GraphIndex<T>::findNeighbors(ResultSet& result, const float* q, int maxChecks) const {
    auto lock = readLock();
    if (count == 0) return;
    const int ef = std::max(maxChecks, result.capacity());
    // A beam as wide as the index would visit every point anyway; scanning them is exact and
    // does not depend on every point being reachable.
    if (maxChecks == -1 || size_t(ef) >= count) {
        if (metric == Metric::L2) {
            for (uint32_t i = 0; i < count; ++i) result.addPoint(vec(i), int(i));
        } else {
            const MetricQuery<T> exact(metric, q, size_t(dim));
            for (uint32_t i = 0; i < count; ++i) result.addDistance(exact.distance(vec(i)), int(i));
        }
        return;
    }
    auto s = takeScratch();
    if (metric != Metric::L2) {
        searchMetric(result, q, ef, *s);
        return;
    }
    const size_t n = size_t(dim);
    if constexpr (std::is_same_v<T, float>) {
        beamSearch<float>(
            result, [&](uint32_t i) { return kernels.floats(q, vec(i), n); }, ef, *s);
    } else {
        // A query of whole numbers 0..255 is ranked with the exact integer kernel; any other
        // query in float32 against the bytes.
        bool whole = true;
        for (size_t j = 0; j < n && whole; ++j) {
            const float v = q[j];
            whole = bytescan::isWholeByte(v);
            s->queryBytes[j] = whole ? static_cast<uint8_t>(v) : 0;
        }
        if (whole) {
            const uint8_t* qb = s->queryBytes.data();
            beamSearch<uint64_t>(
                result, [&](uint32_t i) { return kernels.bytes(qb, vec(i), n); }, ef, *s);
        } else {
            beamSearch<float>(
                result, [&](uint32_t i) { return kernels.floatBytes(q, vec(i), n); }, ef, *s);
        }
    }
}

template void GraphIndex<float>::searchMetric(ResultSet&, const float*, int, Scratch&) const;
template void GraphIndex<uint8_t>::searchMetric(ResultSet&, const float*, int, Scratch&) const;
template void GraphIndex<float>::findNeighbors(ResultSet&, const float*, int) const;
template void GraphIndex<uint8_t>::findNeighbors(ResultSet&, const float*, int) const;

}  // namespace vorin
