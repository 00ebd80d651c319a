#include "vorin/algo/GraphIndex.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <thread>

#include "vorin/algo/ByteScan.h"
#include "vorin/util/BinaryStream.h"
#include "vorin/util/CacheLine.h"
#include "vorin/util/Parallel.h"
#include "vorin/util/Progress.h"
#include "vorin/util/Random.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

constexpr int MAX_DEGREE = 4096;
constexpr int MAX_BUILD_WIDTH = 1 << 20;
constexpr int MAX_LEVEL = 31;
// Leading cache lines of a vector fetched ahead of its distance; the hardware prefetcher follows
// the rest of a long vector.
constexpr size_t PREFETCH_LINES = 4;

size_t roundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// The room an add reserves when the graph is full: half as much again, which bounds the unused
// room by a third of the total while keeping the copies over many adds linear in the points.
size_t grownRoom(size_t room) {
    return room + room / 2 + 1;
}

int intSetting(const Params& params, const char* key, int fallback) {
    return params.contains(key) ? params.at(key).get<int>() : fallback;
}

float floatSetting(const Params& params, const char* key, float fallback) {
    return params.contains(key) ? params.at(key).get<float>() : fallback;
}

int checkedDegree(int degree) {
    if (degree < 2 || degree > MAX_DEGREE)
        throw VORINException("graph-degree must be between 2 and " + std::to_string(MAX_DEGREE) +
                             ", not " + std::to_string(degree));
    return degree;
}

int checkedWidth(int width, int degree) {
    if (width < degree || width > MAX_BUILD_WIDTH)
        throw VORINException("build-width must be at least graph-degree (" +
                             std::to_string(degree) + ") and at most " +
                             std::to_string(MAX_BUILD_WIDTH) + ", not " + std::to_string(width));
    return width;
}

int checkedThreads(int threads) {
    if (threads < 0)
        throw VORINException("build-threads must be 0 (every core) or a number of threads, not " +
                             std::to_string(threads));
    if (threads == 0) threads = hardwareThreads();
    return threads;
}

double checkedSlack(float slack) {
    if (!(slack >= 1.0f) || !std::isfinite(slack))
        throw VORINException("prune-slack must be a number of at least 1, not " +
                             std::to_string(slack));
    return double(slack) * double(slack);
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

}  // namespace

template <class T>
struct GraphIndex<T>::Scratch {
    std::vector<uint16_t> visited;
    uint16_t epoch = 0;
    std::vector<Entry<float>> bestF, candF;
    std::vector<Entry<uint64_t>> bestU, candU;
    std::vector<Entry<BuildDist>> kept, shrink, shrinkKept, pruned, copies;
    std::vector<uint32_t> linkCopy;
    std::vector<uint32_t> fresh;
    std::vector<uint8_t> queryBytes;

    // A new visit stamp; the array is cleared only when the stamps wrap around.
    void startVisit(size_t points) {
        if (visited.size() < points) visited.resize(points, 0);
        if (++epoch == 0) {
            std::fill(visited.begin(), visited.end(), uint16_t{0});
            epoch = 1;
        }
    }

    template <class D>
    std::vector<Entry<D>>& best() {
        if constexpr (std::is_same_v<D, float>)
            return bestF;
        else
            return bestU;
    }
    template <class D>
    std::vector<Entry<D>>& cand() {
        if constexpr (std::is_same_v<D, float>)
            return candF;
        else
            return candU;
    }

    size_t bytes() const {
        return visited.capacity() * sizeof(uint16_t) +
               (bestF.capacity() + candF.capacity()) * sizeof(Entry<float>) +
               (bestU.capacity() + candU.capacity()) * sizeof(Entry<uint64_t>) +
               (kept.capacity() + shrink.capacity() + shrinkKept.capacity() + pruned.capacity() +
                copies.capacity()) *
                   sizeof(Entry<BuildDist>) +
               (linkCopy.capacity() + fresh.capacity()) * sizeof(uint32_t) + queryBytes.capacity();
    }
};

template <class T>
GraphIndex<T>::GraphIndex(Dataset<T>& data, const Params& params)
    : dataset(data), kernels(rankKernels()) {
    if (data.rows() < 1 || data.cols() < 1)
        throw VORINException("A graph index needs a dataset with at least one row and column");
    dim = data.cols();
    degree0 = checkedDegree(intSetting(params, "graph-degree", DEFAULT_DEGREE));
    degreeUp = std::max(1, degree0 / 2);
    width = checkedWidth(intSetting(params, "build-width", DEFAULT_BUILD_WIDTH), degree0);
    threads = checkedThreads(intSetting(params, "build-threads", DEFAULT_BUILD_THREADS));
    slack2 = checkedSlack(floatSetting(params, "prune-slack", DEFAULT_PRUNE_SLACK));
    levelScale = 1.0 / std::log(double(std::max(2, degreeUp)));
    vecBytes = roundUp(size_t(dim) * sizeof(T), sizeof(uint32_t));
    stride0 = roundUp(vecBytes + sizeof(uint32_t) * (1 + size_t(degree0)), 16);
    upperStride = 1 + size_t(degreeUp);
}

template <class T>
GraphIndex<T>::~GraphIndex() = default;

template <class T>
std::shared_lock<std::shared_mutex> GraphIndex<T>::readLock() const {
    { std::lock_guard wait(turnstile); }
    return std::shared_lock(graphLock);
}

template <class T>
std::unique_lock<std::shared_mutex> GraphIndex<T>::writeLock() const {
    std::lock_guard wait(turnstile);
    return std::unique_lock(graphLock);
}

template <class T>
int GraphIndex<T>::size() const {
    auto lock = readLock();
    return static_cast<int>(count);
}

template <class T>
int GraphIndex<T>::topLayer() const {
    auto lock = readLock();
    return top;
}

template <class T>
std::vector<uint32_t> GraphIndex<T>::links(int point, int layer) const {
    auto lock = readLock();
    if (point < 0 || uint32_t(point) >= count || layer < 0 || layer > levels[point]) return {};
    const uint32_t* r = record(uint32_t(point), layer);
    return std::vector<uint32_t>(r + 1, r + 1 + r[0]);
}

template <class T>
int GraphIndex<T>::usedMemory() const {
    auto lock = readLock();
    // The graph itself; the searches' working memory comes and goes with them.
    const size_t bytes = capacity * stride0 + upper.size() * sizeof(uint32_t) + levels.size() +
                         upperBase.size() * sizeof(uint32_t);
    return static_cast<int>(std::min<size_t>(bytes, std::numeric_limits<int>::max()));
}

template <class T>
typename ScratchPool<typename GraphIndex<T>::Scratch>::Lease GraphIndex<T>::takeScratch() const {
    return pool.acquire([this] { return makeScratch(); });
}

template <class T>
std::unique_ptr<typename GraphIndex<T>::Scratch> GraphIndex<T>::makeScratch() const {
    // Room for the beams of a build-width search and its candidates, for both kinds of distance,
    // so that searches up to that width find everything in place from the first query on.
    const size_t beam = 2 * size_t(width) + size_t(degree0) + 1;
    auto s = std::make_unique<Scratch>();
    s->visited.assign(capacity, 0);
    for (auto* v : {&s->bestF, &s->candF}) v->reserve(beam);
    for (auto* v : {&s->bestU, &s->candU}) v->reserve(beam);
    for (auto* v : {&s->kept, &s->pruned, &s->copies}) v->reserve(size_t(width));
    for (auto* v : {&s->shrink, &s->shrinkKept}) v->reserve(size_t(degree0) + 1);
    s->linkCopy.reserve(size_t(degree0));
    s->fresh.reserve(size_t(degree0));
    s->queryBytes.resize(size_t(dim));
    return s;
}

template <class T>
void GraphIndex<T>::lockPoint(uint32_t i) const {
    std::atomic_flag& f = pointLocks[i];
    while (f.test_and_set(std::memory_order_acquire))
        while (f.test(std::memory_order_relaxed)) std::this_thread::yield();
}

template <class T>
void GraphIndex<T>::unlockPoint(uint32_t i) const {
    pointLocks[i].clear(std::memory_order_release);
}

template <class T>
typename GraphIndex<T>::BuildDist GraphIndex<T>::between(uint32_t a, uint32_t b) const {
    if constexpr (std::is_same_v<T, uint8_t>)
        return kernels.bytes(vec(a), vec(b), size_t(dim));
    else
        return kernels.floats(vec(a), vec(b), size_t(dim));
}

template <class T>
void GraphIndex<T>::reserve(size_t points) {
    if (points <= capacity) return;
    AlignedBuffer<char> grown = makeAlignedBuffer<char>(points * stride0);
    if (count > 0) std::memcpy(grown.get(), bottom.get(), size_t(count) * stride0);
    std::memset(grown.get() + size_t(count) * stride0, 0, (points - count) * stride0);
    bottom = std::move(grown);
    capacity = points;
}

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
        std::memset(bottom.get() + size_t(first) * stride0, 0, size_t(rows) * stride0);
        throw;
    }
    count = static_cast<uint32_t>(total);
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
    std::memset(bottom.get() + size_t(points) * stride0, 0, size_t(count - points) * stride0);
    upper.resize(size_t(upperBase[points]) * upperStride);
    levels.resize(points);
    upperBase.resize(points);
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
            insert(q, *s, false);
            progress.advance();
        }
        return;
    }

    pointLocks = std::make_unique<std::atomic_flag[]>(last);
    if (top < 0) {
        auto s = takeScratch();
        handedOut = first + 1;
        insert(first++, *s, false);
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
                        insert(q, *s, true);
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
template <class D, class Dist>
uint32_t GraphIndex<T>::descend(const Dist& dist, uint32_t at, D& atDist, int from, int to,
                                Scratch& s, bool locked) const {
    for (int layer = from; layer >= to; --layer) {
        for (bool moved = true; moved;) {
            moved = false;
            const uint32_t* r = record(at, layer);
            uint32_t n;
            const uint32_t* ids;
            if (locked) {
                lockPoint(at);
                s.linkCopy.assign(r + 1, r + 1 + r[0]);
                unlockPoint(at);
                n = uint32_t(s.linkCopy.size());
                ids = s.linkCopy.data();
            } else {
                n = r[0];
                ids = r + 1;
            }
            for (uint32_t j = 0; j < n; ++j) {
                const D d = dist(ids[j]);
                if (d < atDist) {
                    atDist = d;
                    at = ids[j];
                    moved = true;
                }
            }
        }
    }
    return at;
}

// best holds the starting points on entry and the ef nearest found, as a max-heap, on return.
template <class T>
template <class D, class Dist>
void GraphIndex<T>::searchLayer(const Dist& dist, std::vector<Entry<D>>& best,
                                std::vector<Entry<D>>& cand, int layer, size_t ef, Scratch& s,
                                bool locked) const {
    s.startVisit(count);
    uint16_t* visited = s.visited.data();
    const uint16_t stamp = s.epoch;
    cand.assign(best.begin(), best.end());
    for (const auto& e : best) visited[e.id] = stamp;
    std::make_heap(best.begin(), best.end(), Nearer{});
    std::make_heap(cand.begin(), cand.end(), Farther{});
    const size_t vbytes = size_t(dim) * sizeof(T);

    while (!cand.empty()) {
        const Entry<D> c = cand.front();
        if (best.size() >= ef && c.dist > best.front().dist) break;
        std::pop_heap(cand.begin(), cand.end(), Farther{});
        cand.pop_back();

        const uint32_t* r = record(c.id, layer);
        s.fresh.clear();
        if (locked) {
            lockPoint(c.id);
            s.linkCopy.assign(r + 1, r + 1 + r[0]);
            unlockPoint(c.id);
            for (uint32_t id : s.linkCopy)
                if (visited[id] != stamp) {
                    visited[id] = stamp;
                    s.fresh.push_back(id);
                }
        } else {
            const uint32_t n = r[0];
            for (uint32_t j = 0; j < n; ++j) {
                const uint32_t id = r[1 + j];
                if (visited[id] != stamp) {
                    visited[id] = stamp;
                    s.fresh.push_back(id);
                    prefetch(vec(id), std::min(vbytes, PREFETCH_LINES * kCacheLine));
                }
            }
        }
        for (uint32_t id : s.fresh) {
            const D d = dist(id);
            if (best.size() < ef || d < best.front().dist) {
                cand.push_back({d, id});
                std::push_heap(cand.begin(), cand.end(), Farther{});
                best.push_back({d, id});
                std::push_heap(best.begin(), best.end(), Nearer{});
                if (best.size() > ef) {
                    std::pop_heap(best.begin(), best.end(), Nearer{});
                    best.pop_back();
                }
            }
        }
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
void GraphIndex<T>::connect(uint32_t q, int layer, const std::vector<Entry<BuildDist>>& chosen,
                            Scratch& s, bool locked) {
    const uint32_t limit = uint32_t(maxLinks(layer));
    uint32_t* own = record(q, layer);
    if (locked) lockPoint(q);
    own[0] = uint32_t(chosen.size());
    for (size_t j = 0; j < chosen.size(); ++j) own[1 + j] = chosen[j].id;
    if (locked) unlockPoint(q);

    for (const auto& e : chosen) {
        if (locked) lockPoint(e.id);
        uint32_t* r = record(e.id, layer);
        if (r[0] < limit) {
            r[1 + r[0]] = q;
            ++r[0];
        } else {
            // Full: the point keeps what the heuristic picks among its links and the new point.
            s.shrink.clear();
            for (uint32_t j = 0; j < r[0]; ++j)
                s.shrink.push_back({between(e.id, r[1 + j]), r[1 + j]});
            s.shrink.push_back({e.dist, q});
            std::sort(s.shrink.begin(), s.shrink.end(), Nearer{});
            select(s.shrink, int(limit), s.shrinkKept, s.pruned, s.copies);
            r[0] = uint32_t(s.shrinkKept.size());
            for (size_t j = 0; j < s.shrinkKept.size(); ++j) r[1 + j] = s.shrinkKept[j].id;
        }
        if (locked) unlockPoint(e.id);
    }
}

template <class T>
void GraphIndex<T>::insert(uint32_t q, Scratch& s, bool locked) {
    const int level = levels[q];
    uint32_t at;
    int from;
    {
        std::unique_lock guard(entryLock, std::defer_lock);
        if (locked) guard.lock();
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
        if constexpr (std::is_same_v<T, uint8_t>)
            return kernels.bytes(point, vec(i), size_t(dim));
        else
            return kernels.floats(point, vec(i), size_t(dim));
    };
    BuildDist atDist = dist(at);
    at = descend(dist, at, atDist, from, level + 1, s, locked);

    auto& best = s.template best<BuildDist>();
    auto& cand = s.template cand<BuildDist>();
    best.assign(1, {atDist, at});
    for (int layer = std::min(from, level); layer >= 0; --layer) {
        searchLayer(dist, best, cand, layer, size_t(width), s, locked);
        std::sort(best.begin(), best.end(), Nearer{});
        // A parallel insertion may already have linked q; it is never its own neighbour.
        best.erase(
            std::remove_if(best.begin(), best.end(), [&](const auto& e) { return e.id == q; }),
            best.end());
        select(best, maxLinks(layer), s.kept, s.pruned, s.copies);
        connect(q, layer, s.kept, s, locked);
        if (best.empty()) best.assign(1, {atDist, at});
    }

    if (level > from) {
        std::unique_lock guard(entryLock, std::defer_lock);
        if (locked) guard.lock();
        if (level > top) {
            entry = q;
            top = level;
        }
    }
}

template <class T>
template <class D, class Dist>
void GraphIndex<T>::beamSearch(ResultSet& result, const Dist& dist, int ef, Scratch& s) const {
    D atDist = dist(entry);
    const uint32_t at = descend(dist, entry, atDist, top, 1, s, false);
    auto& best = s.template best<D>();
    auto& cand = s.template cand<D>();
    best.assign(1, {atDist, at});
    searchLayer(dist, best, cand, 0, size_t(ef), s, false);
    std::sort(best.begin(), best.end(), InRowOrder{});
    const size_t offer = std::min(best.size(), size_t(result.capacity()));
    for (size_t j = 0; j < offer; ++j) result.addPoint(vec(best[j].id), int(best[j].id));
}

template <class T>
void GraphIndex<T>::findNeighbors(ResultSet& result, const float* q, int maxChecks) const {
    auto lock = readLock();
    if (count == 0) return;
    const int ef = std::max(maxChecks, result.capacity());
    // A beam as wide as the index would visit every point anyway; scanning them is exact and
    // does not depend on every point being reachable.
    if (maxChecks == -1 || size_t(ef) >= count) {
        for (uint32_t i = 0; i < count; ++i) result.addPoint(vec(i), int(i));
        return;
    }
    auto s = takeScratch();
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

template <class T>
Params GraphIndex<T>::parameters() const {
    Params p;
    p["graph-degree"] = degree0;
    p["build-width"] = width;
    p["build-threads"] = threads;
    p["prune-slack"] = static_cast<float>(std::sqrt(slack2));
    return p;
}

template <class T>
void GraphIndex<T>::saveSections(SectionWriter& out) const {
    auto lock = readLock();
    if (!built) throw VORINException("The graph index has not been built");
    const uint32_t own = static_cast<uint32_t>(dataset.rows());
    ByteWriter w;
    w.reserve(16 + size_t(count) * (1 + 4 * (1 + size_t(degree0))) + upper.size() * 4 +
              size_t(count - own) * size_t(dim) * sizeof(T));
    w.put<uint32_t>(count);
    w.put<uint64_t>(capacity);
    w.put<uint32_t>(entry);
    w.put<int32_t>(top);
    w.putArray(std::span<const uint8_t>(levels.data(), count));
    for (uint32_t i = 0; i < count; ++i) {
        for (int layer = 0; layer <= levels[i]; ++layer) {
            const uint32_t* r = record(i, layer);
            w.putArray(std::span<const uint32_t>(r, 1 + size_t(r[0])));
        }
    }
    for (uint32_t i = own; i < count; ++i) w.putArray(std::span<const T>(vec(i), size_t(dim)));
    out.writeSection("GRAPH", std::move(w));
}

template <class T>
void GraphIndex<T>::loadSections(SectionReader& in) {
    auto lock = writeLock();
    if (built) throw VORINException("A graph index can be built only once");
    ByteReader r = in.readSection("GRAPH");
    const uint32_t own = static_cast<uint32_t>(dataset.rows());
    const uint32_t points = r.get<uint32_t>("the number of points");
    const uint64_t room = r.get<uint64_t>("the room for points");
    const uint32_t start = r.get<uint32_t>("the entry point");
    const int32_t layers = r.get<int32_t>("the top layer");
    if (points < own || points > uint32_t(std::numeric_limits<int>::max()))
        r.fail("holds " + std::to_string(points) + " points, the dataset " + std::to_string(own));
    // Every point takes at least a level byte and a link count, so the file bounds the count.
    r.getCount(points, 5, "the points' levels and links");
    if (room < points)
        r.fail("reserves room for " + std::to_string(room) + " points for " +
               std::to_string(points));
    if (start >= points || layers < 0 || layers > MAX_LEVEL)
        r.fail("has entry point " + std::to_string(start) + " on layer " + std::to_string(layers));

    std::vector<uint8_t> lv(points);
    r.getArray(std::span<uint8_t>(lv), "the points' levels");
    size_t upperRecords = 0;
    for (uint32_t i = 0; i < points; ++i) {
        if (lv[i] > layers)
            r.fail("puts point " + std::to_string(i) + " on layer " + std::to_string(lv[i]) +
                   " above the top layer " + std::to_string(layers));
        upperRecords += lv[i];
    }
    if (lv[start] != layers) r.fail("has an entry point that is not on the top layer");
    // Every layer of every point has a link count still to come: the upper records are not
    // sized before the file shows it holds them.
    r.getCount(uint64_t(upperRecords) + points, 4, "link counts");

    // The room is what the saved graph had reserved. A graph saved after a stopped add, or by a
    // version of the library that doubled the room on every add, may have reserved far more than
    // its points; the loaded graph keeps at most the room an add would give it.
    reserve(size_t(std::min<uint64_t>(room, grownRoom(points))));
    levels = std::move(lv);
    upperBase.resize(points);
    upper.assign(upperRecords * upperStride, 0);
    for (uint32_t i = 0, base = 0; i < points; ++i) {
        upperBase[i] = base;
        base += levels[i];
    }
    count = points;
    for (uint32_t i = 0; i < points; ++i) {
        for (int layer = 0; layer <= levels[i]; ++layer) {
            uint32_t* rec = record(i, layer);
            const uint32_t n = r.get<uint32_t>("a link count");
            if (n > uint32_t(maxLinks(layer)))
                r.fail("gives point " + std::to_string(i) + " " + std::to_string(n) +
                       " links on layer " + std::to_string(layer) + ", more than " +
                       std::to_string(maxLinks(layer)));
            r.getArray(std::span<uint32_t>(rec + 1, n), "links");
            for (uint32_t j = 0; j < n; ++j)
                if (rec[1 + j] >= points || levels[rec[1 + j]] < layer)
                    r.fail("links point " + std::to_string(i) + " on layer " +
                           std::to_string(layer) + " to " + std::to_string(rec[1 + j]) +
                           ", which is not on that layer");
            rec[0] = n;
        }
    }
    for (uint32_t i = 0; i < own; ++i) {
        if (static_cast<int>(dataset.vecs[i].size()) != dim)
            r.fail("belongs to rows of " + std::to_string(dim) + " values");
        std::memcpy(vec(i), dataset.vecs[i].data(), size_t(dim) * sizeof(T));
    }
    for (uint32_t i = own; i < points; ++i)
        r.getArray(std::span<T>(vec(i), size_t(dim)), "the added points");
    r.expectEnd();
    entry = start;
    top = layers;
    built = true;
}

template class GraphIndex<float>;
template class GraphIndex<uint8_t>;

}  // namespace vorin
