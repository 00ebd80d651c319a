// Building the graph and adding to it: the rows' copy and levels, the insertion of each point
// (alone or by several threads at once), the neighbour selection and the linking.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <thread>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/graph/GraphIndex.h"
#include "vorin/algo/graph/Layers.h"
#include "vorin/util/Progress.h"
#include "vorin/util/Random.h"
#include "vorin/util/defines.h"

namespace vorin {

template <class T>
template <class Row>
void GraphIndex<T>::append(int rows, const Row& rowAt) {
    const uint32_t first = count;
    const size_t total = size_t(first) + size_t(rows);
    if (total > size_t(std::numeric_limits<int>::max()))
        throw VORINException("A graph index holds at most " +
                             std::to_string(std::numeric_limits<int>::max()) + " points");
    // A build takes exactly the room it needs. Adds grow it by half when it runs out, so that many
    // small batches neither copy the graph each time nor reserve more than half again its size.
    if (first == 0) {
        reserve(total);
        levels.reserve(total);
        upperBase.reserve(total);
    } else if (total > capacity) {
        reserve(std::max(total, grownRoom(capacity)));
    }
    const size_t upperBefore = upper.size();
    try {
        for (int i = 0; i < rows; ++i) {
            const uint32_t id = first + uint32_t(i);
            std::memcpy(vec(id), rowAt(i), size_t(dim) * sizeof(T));
            // Levels are drawn in row order from the library's generator before any insertion, so
            // a parallel build gives every point the level a sequential one would.
            double u = next_random();
            if (u <= 0.0) u = std::numeric_limits<double>::min();
            const int level = std::min(MAX_LEVEL, static_cast<int>(-std::log(u) * levelScale));
            levels.push_back(static_cast<uint8_t>(level));
            upperBase.push_back(static_cast<uint32_t>(upper.size() / upperStride));
            upper.resize(upper.size() + size_t(level) * upperStride, 0);
        }
    } catch (...) {
        levels.resize(first);
        upperBase.resize(first);
        upper.resize(upperBefore);
        clearRecords(bottom.get(), first, size_t(rows));
        throw;
    }
    count = static_cast<uint32_t>(total);
    noteNorms(first);
    // The build itself ranks on the full vectors; the codes serve the searches after it.
    if (codes) {
        // A graph over no dataset rows started empty (one built over rows and compacted past them
        // keeps them in keptRows, and its build's grid): its grid follows its points for a while.
        const bool regrid =
            first > 0 && dataset.rows() == 0 && !keptRows && gridPoints < GRID_POINTS;
        if (first == 0 || regrid) {
            encodePoints(0, count, true);
            gridPoints = count;
        } else {
            encodePoints(first, count, false);
        }
    }
    // One unit per point inserted. A stop asked for by the callback, or any failure, while adding
    // to a built graph keeps the points handed to an insertion until then: they are a prefix of
    // the new rows, and every link names one of them or an older point (one that failed half-way
    // stays, linked as far as it got). The rest are dropped as if never added. A build that stops
    // leaves the graph empty, to be built again.
    ProgressStage progress(built ? "graph insertion" : "graph build", rows);
    uint32_t handedOut = first;
    try {
        insertRange(first, count, progress, handedOut);
    } catch (...) {
        truncate(built ? handedOut : first);
        throw;
    }
}

template <class T>
void GraphIndex<T>::truncate(uint32_t points) {
    if (points >= count) return;
    // A record reused by a later point must start without links.
    clearRecords(bottom.get(), points, count - points);
    upper.resize(size_t(upperBase[points]) * upperStride);
    levels.resize(points);
    upperBase.resize(points);
    if (invNorms.size() > points) invNorms.resize(points);
    count = points;
    if (count == 0) {
        entry = 0;
        top = -1;
    }
}

template <class T>
void GraphIndex<T>::buildIndex() {
    auto lock = writeLock();
    if (built) throw VORINException("A graph index can be built only once");
    append(dataset.rows(), [&](int i) {
        if (static_cast<int>(dataset.vecs[i].size()) != dim)
            throw VORINException(
                "A graph index needs rows of equal length; row " + std::to_string(i) + " has " +
                std::to_string(dataset.vecs[i].size()) + " values, not " + std::to_string(dim));
        return dataset.vecs[i].data();
    });
    built = true;
}

template <class T>
void GraphIndex<T>::addRows(const T* points, int rows) {
    if (rows < 0) throw VORINException("Cannot add a negative number of points");
    if (rows == 0) return;
    if (points == nullptr) throw VORINException("No points to add");
    auto lock = writeLock();
    if (!built) throw VORINException("A graph index takes added points only after its build");
    append(rows, [&](int i) { return points + size_t(i) * size_t(dim); });
}

template <class T>
void GraphIndex<T>::addPoints(const float* points, int rows) {
    if constexpr (std::is_same_v<T, float>) {
        addRows(points, rows);
    } else {
        if (rows < 0) throw VORINException("Cannot add a negative number of points");
        if (rows > 0 && points == nullptr) throw VORINException("No points to add");
        std::vector<T> converted(size_t(std::max(rows, 0)) * size_t(dim));
        for (size_t i = 0; i < converted.size(); ++i) {
            const float v = points[i];
            if (!bytescan::isWholeByte(v))
                throw VORINException("A byte index takes only integers 0..255; row " +
                                     std::to_string(i / size_t(dim)) + " column " +
                                     std::to_string(i % size_t(dim)) + " holds " +
                                     std::to_string(v));
            converted[i] = static_cast<T>(v);
        }
        addRows(converted.data(), rows);
    }
}

template <class T>
void GraphIndex<T>::insertRange(uint32_t first, uint32_t last, ProgressStage& progress,
                                uint32_t& handedOut) {
    if (first >= last) return;
    const int workers = static_cast<int>(std::min<size_t>(size_t(threads), last - first));
    if (workers <= 1) {
        auto s = takeScratch();
        for (uint32_t q = first; q < last; ++q) {
            handedOut = q + 1;
            insert<Linking::Alone>(q, *s);
            progress.advance();
        }
        return;
    }

    pointLocks = std::make_unique<std::atomic_flag[]>(last);
    if (top < 0) {
        auto s = takeScratch();
        handedOut = first + 1;
        insert<Linking::Alone>(first++, *s);
        progress.advance();
    }
    // Points are handed out in row order. The first failure takes the rest away and learns where
    // the points handed out end; a worker finishes the point it holds before it stops.
    std::atomic<uint32_t> next{first};
    std::atomic<uint32_t> stoppedAt{last};
    std::vector<std::exception_ptr> failures(static_cast<size_t>(workers));
    {
        std::vector<std::jthread> team;
        team.reserve(size_t(workers));
        for (int w = 0; w < workers; ++w) {
            team.emplace_back([&, w] {
                try {
                    auto s = takeScratch();
                    for (uint32_t q = next++; q < last; q = next++) {
                        insert<Linking::Parallel>(q, *s);
                        progress.advance();
                    }
                } catch (...) {
                    failures[size_t(w)] = std::current_exception();
                    const uint32_t end = std::min(next.exchange(last), last);
                    for (uint32_t seen = stoppedAt.load();
                         end < seen && !stoppedAt.compare_exchange_weak(seen, end);) {
                    }
                }
            });
        }
    }
    pointLocks.reset();
    handedOut = stoppedAt.load();
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
}

template <class T>
typename GraphIndex<T>::BuildDist GraphIndex<T>::between(uint32_t a, uint32_t b) const {
    if (metric != Metric::L2) [[unlikely]]
        return metricBetween(a, b);
    if constexpr (std::is_same_v<T, uint8_t>)
        return kernels.bytes(vec(a), vec(b), size_t(dim));
    else
        return kernels.floats(vec(a), vec(b), size_t(dim));
}

// The ranking distances of ip and cosine, 1 - inner product (cosine: of the unit vectors); for
// bytes the exact inner product below an offset, or cosine in fixed point.
template <class T>
typename GraphIndex<T>::BuildDist GraphIndex<T>::metricBetween(uint32_t a, uint32_t b) const {
    const size_t n = size_t(dim);
    if constexpr (std::is_same_v<T, uint8_t>) {
        const uint64_t dot = kernels.bytesDot(vec(a), vec(b), n);
        if (metric == Metric::InnerProduct) return ipOffset - dot;
        return cosineKey(double(dot) * double(invNorms[a]) * double(invNorms[b]));
    } else {
        const float dot = kernels.floatsDot(vec(a), vec(b), n);
        if (metric == Metric::InnerProduct) return 1.0f - dot;
        return 1.0f - dot * (invNorms[a] * invNorms[b]);
    }
}

// The neighbour-selection heuristic: a candidate (nearest first) is linked unless a point already
// linked is nearer to it, by the slack factor, than the point being linked is. Slots the
// heuristic leaves free are filled rather than left empty (the paper's "keep pruned
// connections"), which keeps points reachable when many candidates are equally far.
template <class T>
void GraphIndex<T>::select(const std::vector<Entry<BuildDist>>& candidates, int maxLinks,
                           std::vector<Entry<BuildDist>>& kept,
                           std::vector<Entry<BuildDist>>& pruned,
                           std::vector<Entry<BuildDist>>& copies) const {
    kept.clear();
    pruned.clear();
    copies.clear();
    for (const auto& e : candidates) {
        if (int(kept.size()) == maxLinks) break;
        bool keep = true;
        bool copy = false;
        for (const auto& r : kept) {
            const BuildDist apart = between(e.id, r.id);
            if (!(double(e.dist) < slack2 * double(apart))) {
                keep = false;
                copy = apart == BuildDist{0};
                break;
            }
        }
        if (keep)
            kept.push_back(e);
        else
            (copy ? copies : pruned).push_back(e);
    }
    // Free slots take the pruned candidates, nearest first, and only then copies of points
    // already linked: many copies of one point would otherwise crowd out every other link.
    for (const auto* list : {&pruned, &copies})
        for (size_t j = 0; j < list->size() && int(kept.size()) < maxLinks; ++j)
            kept.push_back((*list)[j]);
}

template <class T>
template <typename GraphIndex<T>::Linking L>
void GraphIndex<T>::connect(uint32_t q, int layer, const std::vector<Entry<BuildDist>>& chosen,
                            Scratch& s) {
    constexpr bool parallel = L == Linking::Parallel;
    const uint32_t limit = uint32_t(maxLinks(layer));
    {
        graph::PointLock<parallel> hold(pointLocks.get(), q);
        uint32_t* own = slots(q, layer);
        for (size_t j = 0; j < chosen.size(); ++j) own[j] = chosen[j].id;
        setCountIn(own, layer, uint32_t(chosen.size()));
    }

    for (const auto& e : chosen) {
        graph::PointLock<parallel> hold(pointLocks.get(), e.id);
        uint32_t* r = slots(e.id, layer);
        const uint32_t n = countIn(r, layer);
        if (n < limit) {
            r[n] = q;
            setCountIn(r, layer, n + 1);
        } else {
            // Full: the point keeps what the heuristic picks among its links and the new point.
            s.shrink.clear();
            for (uint32_t j = 0; j < n; ++j) s.shrink.push_back({between(e.id, r[j]), r[j]});
            s.shrink.push_back({e.dist, q});
            std::sort(s.shrink.begin(), s.shrink.end(), graph::Nearer{});
            select(s.shrink, int(limit), s.shrinkKept, s.pruned, s.copies);
            for (size_t j = 0; j < s.shrinkKept.size(); ++j) r[j] = s.shrinkKept[j].id;
            setCountIn(r, layer, uint32_t(s.shrinkKept.size()));
        }
    }
}

template <class T>
template <typename GraphIndex<T>::Linking L>
void GraphIndex<T>::insert(uint32_t q, Scratch& s) {
    constexpr bool parallel = L == Linking::Parallel;
    const int level = levels[q];
    uint32_t at;
    int from;
    {
        auto guard = graph::lockIf<parallel>(entryLock);
        if (top < 0) {
            entry = q;
            top = level;
            return;
        }
        at = entry;
        from = top;
    }

    const T* point = vec(q);
    auto dist = [&](uint32_t i) -> BuildDist {
        if (metric != Metric::L2) [[unlikely]]
            return metricBetween(q, i);
        if constexpr (std::is_same_v<T, uint8_t>)
            return kernels.bytes(point, vec(i), size_t(dim));
        else
            return kernels.floats(point, vec(i), size_t(dim));
    };
    BuildDist atDist = dist(at);
    at = descend<L>(dist, at, atDist, from, level + 1, s);

    auto& best = s.template best<BuildDist>();
    auto& cand = s.template cand<BuildDist>();
    best.assign(1, {atDist, at});
    for (int layer = std::min(from, level); layer >= 0; --layer) {
        searchLayer<L>(dist, best, cand, layer, size_t(width), s);
        std::sort(best.begin(), best.end(), graph::Nearer{});
        // A parallel insertion may already have linked q; it is never its own neighbour.
        best.erase(
            std::remove_if(best.begin(), best.end(), [&](const auto& e) { return e.id == q; }),
            best.end());
        select(best, maxLinks(layer), s.kept, s.pruned, s.copies);
        connect<L>(q, layer, s.kept, s);
        if (best.empty()) best.assign(1, {atDist, at});
    }

    if (level > from) {
        auto guard = graph::lockIf<parallel>(entryLock);
        if (level > top) {
            entry = q;
            top = level;
        }
    }
}

template void GraphIndex<float>::buildIndex();
template void GraphIndex<float>::addRows(const float*, int);
template void GraphIndex<float>::addPoints(const float*, int);
template void GraphIndex<float>::insertRange(uint32_t, uint32_t, ProgressStage&, uint32_t&);
template void GraphIndex<float>::truncate(uint32_t);
template void GraphIndex<float>::select(const std::vector<Entry<BuildDist>>&, int,
                                        std::vector<Entry<BuildDist>>&,
                                        std::vector<Entry<BuildDist>>&,
                                        std::vector<Entry<BuildDist>>&) const;
template GraphIndex<float>::BuildDist GraphIndex<float>::between(uint32_t, uint32_t) const;
template GraphIndex<float>::BuildDist GraphIndex<float>::metricBetween(uint32_t, uint32_t) const;
template void GraphIndex<uint8_t>::buildIndex();
template void GraphIndex<uint8_t>::addRows(const uint8_t*, int);
template void GraphIndex<uint8_t>::addPoints(const float*, int);
template void GraphIndex<uint8_t>::insertRange(uint32_t, uint32_t, ProgressStage&, uint32_t&);
template void GraphIndex<uint8_t>::truncate(uint32_t);
template void GraphIndex<uint8_t>::select(const std::vector<Entry<BuildDist>>&, int,
                                          std::vector<Entry<BuildDist>>&,
                                          std::vector<Entry<BuildDist>>&,
                                          std::vector<Entry<BuildDist>>&) const;
template GraphIndex<uint8_t>::BuildDist GraphIndex<uint8_t>::between(uint32_t, uint32_t) const;
template GraphIndex<uint8_t>::BuildDist GraphIndex<uint8_t>::metricBetween(uint32_t,
                                                                           uint32_t) const;

}  // namespace vorin
