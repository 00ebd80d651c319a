// What the graph's insertion and its search share: the working memory of one search, the orders
// of candidates, the link locks of a parallel insertion and the walk over one layer. Included
// only by the graph's own sources.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "vorin/algo/ByteScan.h"
#include "vorin/algo/graph/GraphIndex.h"
#include "vorin/util/CacheLine.h"

namespace vorin {

namespace graph {

// The walk's small steps, inlined whatever the compiler makes of the walk's size: as calls they
// cost a fifth of a search on codes.
#if defined(__GNUC__)
#define VORIN_WALK_INLINE [[gnu::always_inline]] inline
#else
#define VORIN_WALK_INLINE inline
#endif

// Leading cache lines of a vector fetched ahead of its distance; the hardware prefetcher follows
// the rest of a long vector.
constexpr size_t PREFETCH_LINES = 4;

// Fetches what dist will read of point id: the leading lines of its vector, or what a distance
// of its own says (a search on codes fetches the code instead).
template <class Dist>
inline void fetchAhead(const Dist& dist, uint32_t id, const void* vector, size_t vectorBytes) {
    if constexpr (requires { dist.prefetch(id); })
        dist.prefetch(id);
    else
        prefetch(vector, std::min(vectorBytes, PREFETCH_LINES * kCacheLine));
}

// What dist will read of a point's links once it is taken from the candidates, when it says
// (a search on codes: the lines of the record after the code, which the estimate did not fetch).
template <class Dist>
inline void fetchLinksAhead(const Dist& dist, uint32_t id) {
    if constexpr (requires { dist.prefetchLinks(id); }) dist.prefetchLinks(id);
}

// dist's value for point id where it is below bound; where it is not, any value at or above
// bound, when dist says so (a search on codes may stop an estimate there), else the value itself.
template <class Dist, class D>
VORIN_WALK_INLINE D distBelow(const Dist& dist, uint32_t id, D bound) {
    if constexpr (requires { dist.below(id, bound); })
        return dist.below(id, bound);
    else
        return dist(id);
}

// The points one search has visited: a bit each, so that the set of a graph of 200,000 points
// (25 KB) stays in the first-level cache beside the records it guards. The next search clears
// only the words this one set.
class VisitSet {
  public:
    void start(size_t points) {
        for (size_t j = 0; j < used; ++j) words[touched[j]] = 0;
        used = 0;
        if (words.size() * 64 < points) words.resize((points + 63) / 64, 0);
    }
    // Whether id was not yet visited; it is from now on.
    VORIN_WALK_INLINE bool firstVisit(uint32_t id) {
        uint64_t& w = words[id >> 6];
        const uint64_t bit = uint64_t(1) << (id & 63);
        if (w & bit) return false;
        if (w == 0) {
            if (used == touched.size()) [[unlikely]]
                grow();
            touched[used++] = id >> 6;
        }
        w |= bit;
        return true;
    }
    size_t bytes() const {
        return words.capacity() * sizeof(uint64_t) + touched.capacity() * sizeof(uint32_t);
    }

  private:
    [[gnu::noinline]] void grow() { touched.resize(2 * used + 64); }

    std::vector<uint64_t> words;
    std::vector<uint32_t> touched;  // the words set since the last start, used of them
    size_t used = 0;
};

// The binary heaps of the walk, written out so that they inline into it (the library's own do
// not, and their calls cost a tenth of a search on codes). less orders them as the standard
// heaps do: front() is the greatest. Every order used is total over distinct points, so the
// points a heap holds, and the one it gives up, do not depend on how it arranges them.
template <class E, class Less>
VORIN_WALK_INLINE void pushHeap(std::vector<E>& h, const E& e, const Less& less) {
    size_t at = h.size();
    h.push_back(e);
    E* a = h.data();
    while (at > 0) {
        const size_t up = (at - 1) / 2;
        if (!less(a[up], e)) break;
        a[at] = a[up];
        at = up;
    }
    a[at] = e;
}

// Puts e in place of the greatest, then restores the order.
template <class E, class Less>
VORIN_WALK_INLINE void replaceTop(std::vector<E>& h, const E& e, const Less& less) {
    E* a = h.data();
    const size_t n = h.size();
    size_t at = 0;
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= n) break;
        if (child + 1 < n && less(a[child], a[child + 1])) ++child;
        if (!less(e, a[child])) break;
        a[at] = a[child];
        at = child;
    }
    a[at] = e;
}

template <class E, class Less>
VORIN_WALK_INLINE void popHeap(std::vector<E>& h, const Less& less) {
    const E last = h.back();
    h.pop_back();
    if (!h.empty()) replaceTop(h, last, less);
}

// Point i's link lock, held for the scope while insertions run in parallel. Alone, it is
// nothing at all.
template <bool Parallel>
class PointLock {
  public:
    PointLock(std::atomic_flag* locks, uint32_t i) {
        if constexpr (Parallel) {
            flag = &locks[i];
            while (flag->test_and_set(std::memory_order_acquire))
                while (flag->test(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    ~PointLock() {
        if constexpr (Parallel) flag->clear(std::memory_order_release);
    }
    PointLock(const PointLock&) = delete;
    PointLock& operator=(const PointLock&) = delete;

  private:
    std::atomic_flag* flag = nullptr;
};

// The graph-wide lock (entry point and top layer) for the scope while insertions run in
// parallel; an empty lock otherwise.
template <bool Parallel>
std::unique_lock<std::mutex> lockIf(std::mutex& m) {
    if constexpr (Parallel)
        return std::unique_lock(m);
    else
        return {};
}

// Among equally far points the earlier one counts as nearer, so that a full list keeps the links
// it has rather than trading them for a newcomer's copy of one of them. Among copies of the point
// itself (distance 0) the later one counts as nearer: each copy then keeps a link to the copy
// inserted after it, and a run of copies stays one chain that a search can walk. Function objects
// rather than functions: the heaps and sorts call them inline.
struct Nearer {
    template <class E>
    bool operator()(const E& a, const E& b) const {
        if (a.dist != b.dist) return a.dist < b.dist;
        return a.dist == decltype(a.dist){0} ? a.id > b.id : a.id < b.id;
    }
};

struct Farther {
    template <class E>
    bool operator()(const E& a, const E& b) const {
        return Nearer{}(b, a);
    }
};

// The order results are offered in: equally far rows by row number, as the linear scan has them.
struct InRowOrder {
    template <class E>
    bool operator()(const E& a, const E& b) const {
        return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
    }
};

}  // namespace graph

template <class T>
struct GraphIndex<T>::Scratch {
    graph::VisitSet visits;
    std::vector<Entry<float>> bestF, candF;
    std::vector<Entry<uint64_t>> bestU, candU;
    std::vector<Entry<float>> insideF;  // a radius search's points within the radius
    std::vector<Entry<uint64_t>> insideU;
    std::vector<Entry<BuildDist>> kept, shrink, shrinkKept, pruned, copies;
    std::vector<uint32_t> linkCopy;
    std::vector<uint32_t> fresh;  // room for a full list of links
    std::vector<uint8_t> queryBytes;
    std::vector<float> queryCode;  // the query in the codes' frame
    std::vector<int16_t> queryWhole;  // and as integers, for whole codes

    template <class D>
    std::vector<Entry<D>>& best() {
        if constexpr (std::is_same_v<D, float>)
            return bestF;
        else
            return bestU;
    }
    template <class D>
    std::vector<Entry<D>>& inside() {
        if constexpr (std::is_same_v<D, float>)
            return insideF;
        else
            return insideU;
    }
    template <class D>
    std::vector<Entry<D>>& cand() {
        if constexpr (std::is_same_v<D, float>)
            return candF;
        else
            return candU;
    }

    size_t bytes() const {
        return visits.bytes() + (bestF.capacity() + candF.capacity()) * sizeof(Entry<float>) +
               (bestU.capacity() + candU.capacity() + insideU.capacity()) *
                   sizeof(Entry<uint64_t>) +
               insideF.capacity() * sizeof(Entry<float>) +
               (kept.capacity() + shrink.capacity() + shrinkKept.capacity() + pruned.capacity() +
                copies.capacity()) *
                   sizeof(Entry<BuildDist>) +
               (linkCopy.capacity() + fresh.capacity()) * sizeof(uint32_t) + queryBytes.capacity() +
               queryCode.capacity() * sizeof(float) + queryWhole.capacity() * sizeof(int16_t);
    }
};

template <class T>
template <typename GraphIndex<T>::Linking L>
std::span<const uint32_t> GraphIndex<T>::linksOf(uint32_t i, int layer, Scratch& s) const {
    if constexpr (L == Linking::Parallel) {
        graph::PointLock<true> hold(pointLocks.get(), i);
        const std::span<const uint32_t> links = linksAt(i, layer);
        s.linkCopy.assign(links.begin(), links.end());
        return s.linkCopy;
    } else {
        return linksAt(i, layer);
    }
}

template <class T>
template <typename GraphIndex<T>::Linking L, class D, class Dist>
uint32_t GraphIndex<T>::descend(const Dist& dist, uint32_t at, D& atDist, int from, int to,
                                Scratch& s) const {
    for (int layer = from; layer >= to; --layer) {
        for (bool moved = true; moved;) {
            moved = false;
            for (const uint32_t id : linksOf<L>(at, layer, s)) {
                const D d = dist(id);
                if (d < atDist) {
                    atDist = d;
                    at = id;
                    moved = true;
                }
            }
        }
    }
    return at;
}

// best holds the starting points on entry and the ef nearest found, as a max-heap, on return.
// Only points keep(id) accepts enter best: the others are walked through, never kept, and the
// search ends once the nearest candidate left is farther than the ef-th point kept.
template <class T>
template <typename GraphIndex<T>::Linking L, class D, class Dist, class Keep>
void GraphIndex<T>::searchLayer(const Dist& dist, std::vector<Entry<D>>& best,
                                std::vector<Entry<D>>& cand, int layer, size_t ef, Scratch& s,
                                const Keep& keep) const {
    graph::VisitSet& visits = s.visits;
    visits.start(count);
    cand.assign(best.begin(), best.end());
    for (const auto& e : best) visits.firstVisit(e.id);
    if constexpr (!std::is_same_v<Keep, EveryPoint>)
        std::erase_if(best, [&](const Entry<D>& e) { return !keep(e.id); });
    std::make_heap(best.begin(), best.end(), graph::Nearer{});
    std::make_heap(cand.begin(), cand.end(), graph::Farther{});
    const size_t vbytes = size_t(dim) * sizeof(T);
    uint32_t* const fresh = s.fresh.data();

    while (!cand.empty()) {
        const Entry<D> c = cand.front();
        if (best.size() >= ef && c.dist > best.front().dist) break;
        graph::popHeap(cand, graph::Farther{});

        size_t fresh_count = 0;
        for (const uint32_t id : linksOf<L>(c.id, layer, s)) {
            if (visits.firstVisit(id)) {
                fresh[fresh_count++] = id;
                graph::fetchAhead(dist, id, vec(id), vbytes);
            }
        }
        for (size_t j = 0; j < fresh_count; ++j) {
            const uint32_t id = fresh[j];
            // A point is taken only if nearer than the farthest of a full beam, so past that
            // bound its value does not matter.
            const D d = best.size() < ef ? dist(id) : graph::distBelow(dist, id, best.front().dist);
            if (best.size() < ef || d < best.front().dist) {
                graph::pushHeap(cand, Entry<D>{d, id}, graph::Farther{});
                graph::fetchLinksAhead(dist, id);
                if (!keep(id)) continue;
                // A full beam gives up its farthest point for this nearer one.
                if (best.size() < ef)
                    graph::pushHeap(best, Entry<D>{d, id}, graph::Nearer{});
                else
                    graph::replaceTop(best, Entry<D>{d, id}, graph::Nearer{});
            }
        }
    }
}

// The graph's ranking distance from query q to the full vectors, handed to use with the type of
// its values: float32 kernels for float rows; for byte rows, exact integers when q is whole bytes
// 0..255 and float32 against the bytes otherwise. Under ip and cosine it is 1 - the inner product
// (cosine: scaled by the inverse norms); bytes under ip rank by ipOffset less the integer sum.
template <class T>
template <class Use>
void GraphIndex<T>::withRanking(const float* q, Scratch& s, const Use& use) const {
    const size_t n = size_t(dim);
    const float* inv = invNorms.data();
    auto inverseNorm = [](double n2) {
        return n2 == 0.0 ? 0.0f : static_cast<float>(1.0 / std::sqrt(n2));
    };
    const std::type_identity<float> inFloat;
    if constexpr (std::is_same_v<T, float>) {
        if (metric == Metric::L2) {
            use(inFloat, [&](uint32_t i) { return kernels.floats(q, vec(i), n); });
        } else if (metric == Metric::InnerProduct) {
            use(inFloat, [&](uint32_t i) { return 1.0f - kernels.floatsDot(q, vec(i), n); });
        } else {
            const float iq = inverseNorm(squaredDist(q, n));
            use(inFloat, [&](uint32_t i) {
                return 1.0f - kernels.floatsDot(q, vec(i), n) * (iq * inv[i]);
            });
        }
    } else {
        bool whole = true;
        for (size_t j = 0; j < n && whole; ++j) {
            const float v = q[j];
            whole = bytescan::isWholeByte(v);
            s.queryBytes[j] = whole ? static_cast<uint8_t>(v) : 0;
        }
        const float iq = metric == Metric::Cosine ? inverseNorm(squaredDist(q, n)) : 0.0f;
        const std::type_identity<uint64_t> inIntegers;
        const uint8_t* qb = s.queryBytes.data();
        if (metric == Metric::L2) {
            if (whole)
                use(inIntegers, [&](uint32_t i) { return kernels.bytes(qb, vec(i), n); });
            else
                use(inFloat, [&](uint32_t i) { return kernels.floatBytes(q, vec(i), n); });
        } else if (whole) {
            if (metric == Metric::InnerProduct)
                use(inIntegers,
                    [&](uint32_t i) { return ipOffset - kernels.bytesDot(qb, vec(i), n); });
            else
                use(inIntegers, [&](uint32_t i) {
                    return cosineKey(double(kernels.bytesDot(qb, vec(i), n)) * double(iq) *
                                     double(inv[i]));
                });
        } else if (metric == Metric::InnerProduct) {
            use(inFloat, [&](uint32_t i) { return 1.0f - kernels.floatBytesDot(q, vec(i), n); });
        } else {
            use(inFloat, [&](uint32_t i) {
                return 1.0f - kernels.floatBytesDot(q, vec(i), n) * (iq * inv[i]);
            });
        }
    }
}

}  // namespace vorin
