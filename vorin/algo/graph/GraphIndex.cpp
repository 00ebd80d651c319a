/*
 * Turns settings into a validated configuration and a byte layout, then owns the buffers laid out
 * that way. Both public constructors funnel into the private one, which derives the record sizes
 * that reserve, clearRecords and the vector and link accessors rely on. Growing the room leaves
 * the count of points alone, so a caller reserves first, fills records next and notes norms once
 * the count includes them. The public queries that read changing graph state take a read lock;
 * reserve, pointKeptRows and noteNorms take none and leave exclusion to their caller.
 */
#include "vorin/algo/graph/GraphIndex.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "vorin/algo/graph/Codes.h"
#include "vorin/algo/graph/Layers.h"
#include "vorin/util/Parallel.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

constexpr int MAX_DEGREE = 4096;
constexpr int MAX_BUILD_WIDTH = 1 << 20;

// Integer division drops the remainder, so a multiple stays as it is: 130 to 4 gives 133 / 4 * 4 =
// 132, and 132 gives 132. The unit must not be 0.
size_t roundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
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

// The degree must have been checked already, as it is the lower bound here. The default width is
// held to it too: a degree of 128 with no build-width set is refused, because 100 < 128.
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
    // The comparison is negated so that NaN, which compares false with everything, is refused as
    // well; infinity passes it and is caught by isfinite.
    if (!(slack >= 1.0f) || !std::isfinite(slack))
        throw VORINException("prune-slack must be a number of at least 1, not " +
                             std::to_string(slack));
    return double(slack) * double(slack);
}

graph::Quantizer checkedQuantizer(const Params& params) {
    if (!params.contains("quantizer")) return graph::Quantizer::none;
    const Variant& v = params.at("quantizer");
    // A value that is not text becomes an empty optional without being read as a string, so it
    // ends in the same message as an unknown name.
    const std::optional<graph::Quantizer> q = v.kind() == Variant::Kind::Text
                                                  ? graph::quantizerNamed(v.get<std::string>())
                                                  : std::nullopt;
    if (!q)
        throw VORINException("quantizer must be one of " + std::string(graph::quantizerNames()) +
                             ", not " + v.toStringImpl());
    return *q;
}

// The dataset of an empty graph: no rows, never written to.
template <class T>
Dataset<T>& noRows() {
    // One object per T, shared by the empty graphs of that type. It must be static because the
    // graph keeps a reference to it after the constructor returns.
    static Dataset<T> none;
    return none;
}

// Hands the column count back so that the check can sit in a delegating constructor's arguments
// and throw before any member is set up.
int checkedShape(int rows, int cols) {
    if (rows < 1 || cols < 1)
        throw VORINException("A graph index needs a dataset with at least one row and column");
    return cols;
}

int checkedDimension(int dimension) {
    if (dimension < 1)
        throw VORINException("An empty graph index needs a dimension of at least 1, not " +
                             std::to_string(dimension));
    return dimension;
}

}  // namespace

template <class T>
GraphIndex<T>::GraphIndex(Dataset<T>& data, const Params& params)
    : GraphIndex(data, checkedShape(data.rows(), data.cols()), params) {}

template <class T>
GraphIndex<T>::GraphIndex(int dimension, const Params& params)
    : GraphIndex(noRows<T>(), checkedDimension(dimension), params) {}

template <class T>
GraphIndex<T>::GraphIndex(Dataset<T>& data, int dimension, const Params& params)
    : dataset(data), kernels(rankKernels()), metric(metricSetting(params, NAME)) {
    dim = dimension;
    // Widened before multiplying: 65,025 * dim no longer fits a 32-bit int from 33,026 dimensions
    // on.
    ipOffset = uint64_t(255) * 255 * uint64_t(dim);
    degree0 = checkedDegree(intSetting(params, "graph-degree", DEFAULT_DEGREE));
    degreeUp = std::max(1, degree0 / 2);
    width = checkedWidth(intSetting(params, "build-width", DEFAULT_BUILD_WIDTH), degree0);
    threads = checkedThreads(intSetting(params, "build-threads", DEFAULT_BUILD_THREADS));
    slack2 = checkedSlack(floatSetting(params, "prune-slack", DEFAULT_PRUNE_SLACK));
    // Degrees 2 and 3 give a degreeUp of 1, whose logarithm is 0; the floor of 2 keeps the
    // division finite. At the default degree of 32 this is 1 / ln 16, about 0.36.
    levelScale = 1.0 / std::log(double(std::max(2, degreeUp)));
    upperStride = 1 + size_t(degreeUp);
    // The codes have to exist before the sizes below, which depend on whether there are any and on
    // how many bytes each takes.
    if (const graph::Quantizer q = checkedQuantizer(params); q != graph::Quantizer::none) {
        codes = std::make_unique<graph::ScalarCodes>(q, dim, metric);
    }
    // Rounded so that the link slots that follow are aligned: 130 byte values take 132 bytes. For
    // 128 floats at degree 32 without codes, the head is 512 bytes, the count and links add 132,
    // and the record rounds up from 644 to 656.
    vecBytes = roundUp(size_t(dim) * sizeof(T), sizeof(uint32_t));
    headBytes = codes ? roundUp(codes->codeBytes(), sizeof(uint32_t)) : vecBytes;
    // A quantized record starts on a cache line, so that a code takes the fewest lines a read can.
    stride0 = codes ? roundUp(headBytes + sizeof(uint32_t) * size_t(degree0), kCacheLine)
                    : roundUp(headBytes + sizeof(uint32_t) * (1 + size_t(degree0)), 16);
    // Without codes the vectors sit at the heads of the bottom records, so stepping between
    // vectors means stepping a whole record.
    vecStride = codes ? vecBytes : stride0;
}

template <class T>
GraphIndex<T>::~GraphIndex() = default;

// The turnstile is released before graphLock is requested. A thread already holding a read lock
// must not call this again: a waiting writer would keep the turnstile until that first lock goes,
// and neither could move on.
template <class T>
std::shared_lock<std::shared_mutex> GraphIndex<T>::readLock() const {
    { std::lock_guard wait(turnstile); }
    return std::shared_lock(graphLock);
}

template <class T>
std::unique_lock<std::shared_mutex> GraphIndex<T>::writeLock() const {
    // Destroyed only after the returned lock has been acquired, so the turnstile is held for the
    // wait but not for the write itself.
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
    // The order matters: the sign is tested before the cast to unsigned, and levels is indexed
    // only once the point is known to exist.
    if (point < 0 || uint32_t(point) >= count || layer < 0 || layer > levels[point]) return {};
    const std::span<const uint32_t> r = linksAt(uint32_t(point), layer);
    // Copied, since the span points into buffers that an add may replace as soon as the lock is
    // released.
    return std::vector<uint32_t>(r.begin(), r.end());
}

template <class T>
const char* GraphIndex<T>::quantizer() const {
    return codes ? graph::quantizerName(codes->kind()) : DEFAULT_QUANTIZER;
}

template <class T>
int GraphIndex<T>::usedMemory() const {
    auto lock = readLock();
    // The graph itself, with its codes; the searches' working memory comes and goes with them.
    const size_t bytes = capacity * stride0 + upper.size() * sizeof(uint32_t) + levels.size() +
                         upperBase.size() * sizeof(uint32_t) +
                         (codes ? capacity * vecBytes + codes->gridBytes() : 0) +
                         invNorms.size() * sizeof(float);
    // Reserved room counts as used, and a total beyond the range of int is reported as the largest
    // int.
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
    // Sized for the reserved room rather than the present count, so points added within it need no
    // larger set.
    s->visits.start(capacity);
    for (auto* v : {&s->bestF, &s->candF}) v->reserve(beam);
    for (auto* v : {&s->bestU, &s->candU}) v->reserve(beam);
    for (auto* v : {&s->kept, &s->pruned, &s->copies}) v->reserve(size_t(width));
    for (auto* v : {&s->shrink, &s->shrinkKept}) v->reserve(size_t(degree0) + 1);
    s->linkCopy.reserve(size_t(degree0));
    // Resized, not just reserved: searchLayer writes to it by index through its data pointer.
    s->fresh.resize(size_t(degree0));
    s->queryBytes.resize(size_t(dim));
    // Sized by the codes, not by their grid: a scratch may outlive a grid set after it.
    if (codes) s->queryCode.resize(codes->preparedSize());
    if (codes) s->queryWhole.resize(codes->paddedDim());
    return s;
}

template <class T>
void GraphIndex<T>::reserve(size_t points) {
    // Room is never given back here. Past this line points exceeds capacity, and so count, which
    // keeps the subtraction below from wrapping.
    if (points <= capacity) return;
    AlignedBuffer<char> grown = makeAlignedBuffer<char>(points * stride0);
    adviseHugePages(grown.get(), points * stride0);
    AlignedBuffer<char> more;
    if (codes) {
        // Both buffers are obtained before any member changes, so an allocation that throws leaves
        // the graph on its old ones.
        more = makeAlignedBuffer<char>(points * vecBytes);
        adviseHugePages(more.get(), points * vecBytes);
    }
    if (count > 0) std::memcpy(grown.get(), bottom.get(), size_t(count) * stride0);
    clearRecords(grown.get(), count, points - count);
    bottom = std::move(grown);
    if (codes) {
        if (count > 0) std::memcpy(more.get(), vectors.get(), size_t(count) * vecBytes);
        vectors = std::move(more);
    }
    // The old buffer is gone by now, so this must be reset before pointKeptRows takes addresses
    // through vec().
    vecData = codes ? vectors.get() : bottom.get();
    capacity = points;
    if (keptRows) pointKeptRows(uint32_t(keptRows->rows()));
}

template <class T>
void GraphIndex<T>::clearRecords(char* base, size_t first, size_t n) const {
    // Zeros mean a count of 0 in a plain record. In a quantized one, which has no count, they
    // would read as links to point 0, hence the NO_LINK fill.
    std::memset(base + first * stride0, 0, n * stride0);
    if (codes)
        for (size_t i = first; i < first + n; ++i) {
            uint32_t* at = bottomSlots(base, i);
            std::fill(at, at + degree0, NO_LINK);
        }
}

template <class T>
void GraphIndex<T>::pointKeptRows(uint32_t points) {
    // Only the table is the dataset's own; its rows are the points' vectors.
    auto rows = std::make_unique<Dataset<T>>(int(points), -1);
    // Each span aliases the graph's storage, so the table goes stale when the vectors move;
    // reserve remakes it for that reason.
    for (uint32_t i = 0; i < points; ++i) rows->vecs[i] = std::span<T>(vec(i), size_t(dim));
    keptRows = std::move(rows);
}

template <class T>
Params GraphIndex<T>::parameters() const {
    Params p;
    p["graph-degree"] = degree0;
    p["build-width"] = width;
    // A setting of 0 comes out as the number of threads it was resolved to.
    p["build-threads"] = threads;
    // Undoes the squaring exactly: the square of a float fits a double without rounding.
    p["prune-slack"] = static_cast<float>(std::sqrt(slack2));
    // Absent under l2, so that files of l2 graphs stay as they were.
    if (metric != Metric::L2) p["metric"] = std::string(metricName(metric));
    // Left out when there are no codes, so that the files of unquantized graphs stay as they were.
    if (codes) p["quantizer"] = std::string(quantizer());
    return p;
}

// The vectors from first on must be in place and included in count; earlier entries are kept as
// they are.
template <class T>
void GraphIndex<T>::noteNorms(uint32_t first) {
    if (metric != Metric::Cosine) return;
    invNorms.resize(count);
    for (uint32_t i = first; i < count; ++i) {
        const double n2 = squaredDist(vec(i), size_t(dim));
        // The vector (3, 4) has a squared length of 25 and keeps 0.2. A zero vector keeps 0, which
        // makes its scaled product 0 and its distance 1 instead of dividing by zero.
        invNorms[i] = n2 == 0.0 ? 0.0f : static_cast<float>(1.0 / std::sqrt(n2));
    }
}

// Emits the members defined above for both row types; the header's extern template declarations
// stop its includers from instantiating them implicitly.
template class GraphIndex<float>;
template class GraphIndex<uint8_t>;

}  // namespace vorin
