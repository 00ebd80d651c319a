// Searching the graph: the descent through the upper layers, the beam on the bottom one, and the
// exact scan a beam as wide as the graph turns into.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/graph/Codes.h"
#include "vorin/algo/graph/GraphIndex.h"
#include "vorin/algo/graph/Layers.h"

namespace vorin {

namespace {

// The ranking distance at which a point may lie within a radius of the metric's distance. Float
// keys are that distance in float32 sums and get a margin (outwards, also for the negative radii
// of ip), as the set itself takes only rows whose exact distance is within. Byte keys are
// integers: the squared distance under l2, ipOffset - <x, q> (the distance plus ipOffset - 1)
// under ip, and the distance in units of 2^-40 under cosine (cosineKey); the last two get a margin
// for the rounding of the distances the set compares.
template <class D>
D rankLimit(float radius, Metric metric, uint64_t ipOffset) {
    const double r = double(radius);
    if constexpr (std::is_same_v<D, float>) {
        return static_cast<D>(r * (r >= 0 ? 1 + 1e-4 : 1 - 1e-4) + 1e-30);
    } else {
        double key = r;
        if (metric == Metric::InnerProduct)
            key = r - 1.0 + double(ipOffset) + (std::fabs(r) + 1.0) * 1e-6;
        else if (metric == Metric::Cosine)
            key = (r * (1 + 1e-4) + 1e-6) * 0x1p40;
        return static_cast<D>(
            std::clamp(std::floor(key), 0.0, double(std::numeric_limits<D>::max())));
    }
}

}  // namespace

// The beam of a search, walked by dist: on return best holds the ef nearest points found that
// the result may take.
template <class T>
template <class D, class Dist>
void GraphIndex<T>::walkBeam(const ResultSet& result, const Dist& dist, int ef, Scratch& s) const {
    auto& best = s.template best<D>();
    auto& cand = s.template cand<D>();
    if (result.restricted() && allowedShare(result) < SCAN_BELOW_SHARE) {
        // So few points may be returned that ranking each of them costs less than a walk
        // through the others: the beam is the ef nearest allowed points, ranked as a walk
        // ranks them; for a radius search, every allowed point within the radius.
        best.clear();
        if (result.radiusMode()) {
            const D limit = rankLimit<D>(result.radius(), metric, ipOffset);
            result.forEachAllowed(int(count), [&](int i) {
                const D d = dist(uint32_t(i));
                if (d <= limit) best.push_back({d, uint32_t(i)});
            });
            return;
        }
        result.forEachAllowed(int(count), [&](int i) {
            const D d = dist(uint32_t(i));
            if (best.size() < size_t(ef)) {
                best.push_back({d, uint32_t(i)});
                std::push_heap(best.begin(), best.end(), graph::Nearer{});
            } else if (d < best.front().dist) {
                std::pop_heap(best.begin(), best.end(), graph::Nearer{});
                best.back() = {d, uint32_t(i)};
                std::push_heap(best.begin(), best.end(), graph::Nearer{});
            }
        });
    } else {
        D atDist = dist(entry);
        // A search holds the graph's read lock, so no insertion runs beside it.
        const uint32_t at = descend<Linking::Alone>(dist, entry, atDist, top, 1, s);
        best.assign(1, {atDist, at});
        if (result.radiusMode())
            radiusLayer(result, dist, best, cand, size_t(ef), s);
        else if (result.restricted())
            // Every point routes, but only allowed ones enter the beam: refused points are
            // walked through, never returned, and a beam of refused points alone never stops
            // the search.
            searchLayer<Linking::Alone>(dist, best, cand, 0, size_t(ef), s,
                                        [&](uint32_t id) { return result.allows(int(id)); });
        else
            searchLayer<Linking::Alone>(dist, best, cand, 0, size_t(ef), s);
    }
}

// The beam offered to the result, nearest first.
template <class T>
template <class E>
void GraphIndex<T>::offerBeam(ResultSet& result, std::vector<E>& best) const {
    std::sort(best.begin(), best.end(), graph::InRowOrder{});
    // A radius set takes every point of the beam within its radius. Under ip and cosine the
    // points get the metric's exact distances.
    const MetricQuery<T> exact(metric, result.target.data(), size_t(dim));
    auto take = [&](uint32_t id) {
        if (metric == Metric::L2)
            result.addPoint(vec(id), int(id));
        else
            result.addDistance(exact.distance(vec(id)), int(id));
    };
    const size_t offer =
        result.radiusMode() ? best.size() : std::min(best.size(), size_t(result.capacity()));
    for (size_t j = 0; j < offer; ++j) take(best[j].id);
    // Fewer allowed points than asked for were reachable from the entry: the rest come from a
    // scan of the allowed ones (which refuses those already held).
    if (result.restricted() && !result.canStop())
        result.forEachAllowed(int(count), [&](int i) { take(uint32_t(i)); });
}

template <class T>
template <class D, class Dist>
void GraphIndex<T>::beamSearch(ResultSet& result, const Dist& dist, int ef, Scratch& s) const {
    walkBeam<D>(result, dist, ef, s);
    offerBeam(result, s.template best<D>());
}

// The bottom layer of a radius search: the beam of a restricted search, and besides it every
// point reached within the radius, whose links are all followed whatever the beam holds — the
// walk covers the part of the ball connected to where it entered. It stops growing the ball once
// it holds more points than the set's cap (the set is then truncated anyway). best returns the
// beam and the ball together.
template <class T>
template <class D, class Dist>
void GraphIndex<T>::radiusLayer(const ResultSet& result, const Dist& dist,
                                std::vector<Entry<D>>& best, std::vector<Entry<D>>& cand, size_t ef,
                                Scratch& s) const {
    const D limit = rankLimit<D>(result.radius(), metric, ipOffset);
    const size_t room = size_t(result.capacity()) + 1;
    auto& inside = s.template inside<D>();
    inside.clear();
    graph::VisitSet& visits = s.visits;
    visits.start(count);
    cand.assign(best.begin(), best.end());
    for (const auto& e : best) {
        visits.firstVisit(e.id);
        if (e.dist <= limit && result.allows(int(e.id))) inside.push_back(e);
    }
    std::erase_if(best, [&](const Entry<D>& e) { return !result.allows(int(e.id)); });
    std::make_heap(best.begin(), best.end(), graph::Nearer{});
    std::make_heap(cand.begin(), cand.end(), graph::Farther{});

    while (!cand.empty()) {
        const Entry<D> c = cand.front();
        const bool inBall = c.dist <= limit && inside.size() < room;
        if (!inBall && best.size() >= ef && c.dist > best.front().dist) break;
        std::pop_heap(cand.begin(), cand.end(), graph::Farther{});
        cand.pop_back();

        size_t fresh_count = 0;
        for (const uint32_t id : linksAt(c.id, 0)) {
            if (visits.firstVisit(id)) {
                s.fresh[fresh_count++] = id;
                graph::fetchAhead(dist, id, vec(id), size_t(dim) * sizeof(T));
            }
        }
        for (size_t j = 0; j < fresh_count; ++j) {
            const uint32_t id = s.fresh[j];
            const D d = dist(id);
            const bool near = d <= limit && inside.size() < room;
            if (!near && best.size() >= ef && !(d < best.front().dist)) continue;
            cand.push_back({d, id});
            std::push_heap(cand.begin(), cand.end(), graph::Farther{});
            if (!result.allows(int(id))) continue;
            if (near) inside.push_back({d, id});
            if (best.size() < ef || d < best.front().dist) {
                best.push_back({d, id});
                std::push_heap(best.begin(), best.end(), graph::Nearer{});
                if (best.size() > ef) {
                    std::pop_heap(best.begin(), best.end(), graph::Nearer{});
                    best.pop_back();
                }
            }
        }
    }
    // The ball's points not already in the beam join it.
    visits.start(count);
    for (const auto& e : best) visits.firstVisit(e.id);
    for (const auto& e : inside)
        if (visits.firstVisit(e.id)) best.push_back(e);
}

// The share of the points a restricted search may return, estimated: the filter's own share
// times the share of points not removed.
template <class T>
double GraphIndex<T>::allowedShare(const ResultSet& result) const {
    double share = 1.0;
    if (const RowFilter* f = result.rowFilter()) share = f->allowedFraction(int(count));
    if (result.removedRows() != nullptr)
        share *= double(int64_t(count) - removedCount()) / double(count);
    return share;
}

template <class T>
void GraphIndex<T>::findNeighbors(ResultSet& result, const float* q, int maxChecks) const {
    auto lock = readLock();
    const ExcludeRemoved exclude(*this, result);
    if (count == 0) return;
    // The beam of a k-nearest search is at least k wide; a radius search's is its budget.
    const int ef =
        result.radiusMode() ? std::max(maxChecks, 1) : std::max(maxChecks, result.capacity());
    // A beam as wide as the index would visit every point anyway; scanning them is exact and
    // does not depend on every point being reachable.
    if (maxChecks == -1 || size_t(ef) >= count) {
        if (metric != Metric::L2) {
            const MetricQuery<T> exact(metric, q, size_t(dim));
            auto take = [&](int i) { result.addDistance(exact.distance(vec(uint32_t(i))), i); };
            if (result.restricted())
                result.forEachAllowed(int(count), take);
            else
                for (uint32_t i = 0; i < count; ++i) take(int(i));
        } else if (result.restricted()) {
            result.forEachAllowed(int(count), [&](int i) { result.addPoint(vec(uint32_t(i)), i); });
        } else {
            for (uint32_t i = 0; i < count; ++i) result.addPoint(vec(i), int(i));
        }
        return;
    }
    auto s = takeScratch();
    if (codes) {
        quantizedSearch(result, q, ef, *s);
        return;
    }
    withRanking(q, *s, [&](auto in, const auto& dist) {
        beamSearch<typename decltype(in)::type>(result, dist, ef, *s);
    });
}

// The walk and the offer of the search on codes (QuantizedSearch.cpp).
template void GraphIndex<float>::walkBeam<float>(const ResultSet&, const graph::CodeDistance&, int,
                                                 Scratch&) const;
template void GraphIndex<uint8_t>::walkBeam<float>(const ResultSet&, const graph::CodeDistance&,
                                                   int, Scratch&) const;
template void GraphIndex<float>::walkBeam<float>(const ResultSet&,
                                                 const graph::WholeCodeDistance&, int,
                                                 Scratch&) const;
template void GraphIndex<uint8_t>::walkBeam<float>(const ResultSet&,
                                                   const graph::WholeCodeDistance&, int,
                                                   Scratch&) const;
template void GraphIndex<float>::offerBeam(ResultSet&, std::vector<Entry<float>>&) const;
template void GraphIndex<uint8_t>::offerBeam(ResultSet&, std::vector<Entry<float>>&) const;
template void GraphIndex<uint8_t>::offerBeam(ResultSet&, std::vector<Entry<uint64_t>>&) const;
template double GraphIndex<float>::allowedShare(const ResultSet&) const;
template double GraphIndex<uint8_t>::allowedShare(const ResultSet&) const;
template void GraphIndex<float>::findNeighbors(ResultSet&, const float*, int) const;
template void GraphIndex<uint8_t>::findNeighbors(ResultSet&, const float*, int) const;

}  // namespace vorin
