// A hierarchical navigable small-world graph (Malkov and Yashunin, arXiv:1603.09320): points are
// inserted one at a time, each linked to neighbours chosen by the selection heuristic on every
// layer up to its random level; a search descends greedily through the upper layers and then keeps
// a beam of `checks` candidates on the bottom layer. Neighbour selection takes the slack factor of
// the robust pruning of Subramanya et al. (DiskANN, NeurIPS 2019); at 1 it is the plain heuristic.
//
// Each point's vector is copied beside its bottom-layer links, so a visit touches one record. A
// quantized graph keeps the point's code there instead, and its vectors apart, read only when the
// beam is re-ranked: the walk then touches records of a fraction of the size.
// Ranking uses the float32 / exact-integer kernels of rank_dist.h; the distances handed to the
// result set are the library's exact ones. Under ip and cosine (vorin/algo/Metric.h) the graph
// ranks by 1 - inner product (cosine: scaled by the inverse norms it keeps beside the vectors,
// which stay the caller's values); byte graphs rank by exact integer inner products.
//
// Beside this header: GraphIndex.cpp (settings, memory, working memory), Build.cpp (the build and
// adds: levels, insertion, neighbour selection, linking), Search.cpp, Sections.cpp (the file
// section) and Layers.h (the layer walk and the locks that insertion and search share).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "vorin/algo/Metric.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/rank_dist.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/CacheLine.h"
#include "vorin/util/Params.h"
#include "vorin/util/Progress.h"
#include "vorin/util/ScratchPool.h"

namespace vorin {

namespace graph {
class ScalarCodes;
}

template <class T>
class GraphIndex : public NNIndex {
  public:
    static constexpr const char* NAME = "graph";
    // Links per point on the bottom layer; the upper layers keep half as many.
    static constexpr int DEFAULT_DEGREE = 32;
    // Candidates kept while looking for the neighbours of a point being inserted.
    static constexpr int DEFAULT_BUILD_WIDTH = 100;
    // 1 builds the same graph for the same seed every time.
    static constexpr int DEFAULT_BUILD_THREADS = 1;
    static constexpr float DEFAULT_PRUNE_SLACK = 1.0f;
    static constexpr const char* DEFAULT_QUANTIZER = "none";
    // A search that may return less than this share of the points ranks each of them instead of
    // walking the graph: at recall@10 0.9 the ranked scan was 2.6, 1.4 and 0.7 times as fast as
    // the walk at 5%, 7% and 10% on 100,000 SIFT rows, 1.1 times at 7% on Fashion-MNIST
    // (bench/compare_filter.cpp, bench/RESULTS.md).
    static constexpr double SCAN_BELOW_SHARE = 0.07;
    // A quantized graph started empty sets its code grid from the points it holds again at each
    // add until the grid was set from this many: a grid drawn from the first point or few of an
    // empty start has no range (recall@10 0.02 at a beam of 40 on 3,000 normal rows filled one
    // point then the rest, against 0.98 for a first add of ten). A graph built over rows keeps the
    // grid of its build.
    static constexpr uint32_t GRID_POINTS = 1000;

    // Settings: "graph-degree" (at least 2), "build-width" (at least the degree), "build-threads"
    // (threads of the build and of addPoints; 0 takes every core, 1 — the default — gives the same
    // graph for the same seed every time), "prune-slack" (at least 1), "quantizer" (none, sq8
    // or sq4: the codes a search walks the graph on before it re-ranks on the full vectors; see
    // graph/Codes.h) and "metric" (l2, ip or cosine; the codes estimate the metric's ranking).
    GraphIndex(Dataset<T>& data, const Params& params);
    // A graph of no points yet, of rows of `dimension` values, filled by adds once built:
    // buildIndex() (which inserts nothing), then addPoints. Its settings are those above.
    GraphIndex(int dimension, const Params& params);
    ~GraphIndex() override;

    GraphIndex(const GraphIndex&) = delete;
    GraphIndex& operator=(const GraphIndex&) = delete;

    void buildIndex() override;

    // maxChecks is the width of the bottom-layer beam, raised to the number of neighbours asked
    // for; -1, or a beam at least as wide as the index, scans every point instead and answers
    // exactly as the linear scan does.
    void findNeighbors(ResultSet& result, const float* vec, int maxChecks) const override;

    // Inserts rows x veclen() values; the new points take the row numbers after the existing
    // ones. The values are copied. For byte data every value must be an integer 0..255.
    void addPoints(const float* points, int rows) override;
    void addRows(const T* points, int rows);

    // Drops the removed points and renumbers the others in their order (the map returned, old
    // row to new, -1 for a removed one). A live point that linked to removed ones is linked
    // again, on each layer, among its live links and those of its removed neighbours, by the
    // selection heuristic of the build; the entry point moves to a live point of the highest
    // level when it was removed. The room left is exactly the live points'. Once points other
    // than the last ones are dropped, the graph's rows are no longer a prefix of the dataset it
    // was built over: indexedData() is then the graph's own copy of its first points (see there).
    std::vector<int> compact() override;

    int size() const override;
    int veclen() const override { return dim; }
    Metric distanceMetric() const override { return metric; }
    int numTrees() const override { return 0; }
    int usedMemory() const override;

    const char* kind() const override { return NAME; }
    Params parameters() const override;
    // The rows the graph's first points are: the dataset it was built over, or, once a
    // compaction dropped rows of it, the graph's own copy of the points it kept (valid until the
    // next add or compaction).
    IndexedData indexedData() const override { return &ownRows(); }
    // One section, "GRAPH": the points, the room reserved for them, the entry point and top
    // layer, every point's level, then each point's links layer by layer (a count, then the
    // row numbers), then the vectors of the points added after the build (the others are the
    // dataset's rows). A quantized graph adds "GCODES": the code grid, from which the codes of
    // the points are made again on load.
    void saveSections(SectionWriter& out) const override;
    void loadSections(SectionReader& in) override;

    int degree() const { return degree0; }
    int buildWidth() const { return width; }
    int buildThreads() const { return threads; }
    // "none", "sq8" or "sq4".
    const char* quantizer() const;
    // The highest layer, or -1 while the graph is empty.
    int topLayer() const;
    // The links of point on layer (empty above the point's level); for inspection and tests.
    std::vector<uint32_t> links(int point, int layer) const;

    // The search's working memory, one per concurrent search, reused from a pool.
    struct Scratch;

  private:
    GraphIndex(Dataset<T>& data, int dimension, const Params& params);

    using BuildDist = std::conditional_t<std::is_same_v<T, uint8_t>, uint64_t, float>;

    // The highest level a point is given (levels are kept in a byte); a draw reaches it with
    // probability (degree / 2)^-31 or less.
    static constexpr int MAX_LEVEL = 31;
    // The room an add reserves when the graph is full: half as much again, which bounds the unused
    // room by a third of the total while keeping the copies over many adds linear in the points.
    static size_t grownRoom(size_t room) { return room + room / 2 + 1; }

    template <class D>
    struct Entry {
        D dist;
        uint32_t id;
    };

    // Whether other insertions may read and write links at the same time (a parallel build or
    // add) or the code has the graph to itself (searches, a one-thread build). A compile-time
    // choice: only the parallel insertions pay for the per-point locks.
    enum class Linking { Alone, Parallel };

    // Inserts points first..last-1; handedOut ends the points given to an insertion so far.
    void insertRange(uint32_t first, uint32_t last, ProgressStage& progress, uint32_t& handedOut);
    // Drops the points from `points` on (never linked to by the ones before them).
    void truncate(uint32_t points);
    template <Linking L>
    void insert(uint32_t q, Scratch& s);
    void reserve(size_t points);
    // Copies rows vectors (rowAt(i) points at the i-th) in after the existing points and inserts
    // them.
    template <class Row>
    void append(int rows, const Row& rowAt);

    // The links of point i on layer: in place, or copied under the point's lock when insertions
    // run in parallel.
    template <Linking L>
    std::span<const uint32_t> linksOf(uint32_t i, int layer, Scratch& s) const;
    template <Linking L, class D, class Dist>
    uint32_t descend(const Dist& dist, uint32_t entry, D& entryDist, int from, int to,
                     Scratch& s) const;
    // Which points a layer search may keep in its beam (all: insertions, unrestricted searches).
    struct EveryPoint {
        constexpr bool operator()(uint32_t) const { return true; }
    };
    template <Linking L, class D, class Dist, class Keep = EveryPoint>
    void searchLayer(const Dist& dist, std::vector<Entry<D>>& best, std::vector<Entry<D>>& cand,
                     int layer, size_t ef, Scratch& s, const Keep& keep = {}) const;
    template <class D, class Dist>
    void beamSearch(ResultSet& result, const Dist& dist, int ef, Scratch& s) const;
    template <class D, class Dist>
    void radiusLayer(const ResultSet& result, const Dist& dist, std::vector<Entry<D>>& best,
                     std::vector<Entry<D>>& cand, size_t ef, Scratch& s) const;
    template <class D, class Dist>
    void walkBeam(const ResultSet& result, const Dist& dist, int ef, Scratch& s) const;
    template <class E>
    void offerBeam(ResultSet& result, std::vector<E>& best) const;
    // The search on codes with the exact re-ranking of its beam (QuantizedSearch.cpp).
    void quantizedSearch(ResultSet& result, const float* q, int ef, Scratch& s) const;
    // Codes for points first..last-1, from their vectors; with train (the first points of a
    // graph) the grid is set from those points first.
    void encodePoints(uint32_t first, uint32_t last, bool train);
    void saveCodes(SectionWriter& out) const;
    void loadCodes(SectionReader& in);
    double allowedShare(const ResultSet& result) const;

    void select(const std::vector<Entry<BuildDist>>& candidates, int maxLinks,
                std::vector<Entry<BuildDist>>& kept, std::vector<Entry<BuildDist>>& pruned,
                std::vector<Entry<BuildDist>>& copies) const;
    template <Linking L>
    void connect(uint32_t q, int layer, const std::vector<Entry<BuildDist>>& chosen, Scratch& s);

    BuildDist between(uint32_t a, uint32_t b) const;
    BuildDist metricBetween(uint32_t a, uint32_t b) const;
    // Calls use(std::type_identity<D>{}, dist) with the ranking distance dist, of values D, from
    // query q to the points' full vectors under the graph's metric (graph/Layers.h).
    template <class Use>
    void withRanking(const float* q, Scratch& s, const Use& use) const;
    // Keeps the inverse norms of points first.. (cosine only).
    void noteNorms(uint32_t first);
    // Byte graphs rank under cosine by 1 - cosine in fixed point, 2^40 to the unit: far finer
    // than float32, and an integer like the other byte distances.
    static uint64_t cosineKey(double cosine) {
        return static_cast<uint64_t>(std::max(0.0, 1.0 - cosine) * 0x1p40);
    }

    const T* vec(uint32_t i) const {
        return reinterpret_cast<const T*>(vecData + size_t(i) * vecStride);
    }
    T* vec(uint32_t i) { return reinterpret_cast<T*>(vecData + size_t(i) * vecStride); }
    // The code of point i at the head of its bottom-layer record (a quantized graph only).
    uint8_t* codeOf(uint32_t i) {
        return reinterpret_cast<uint8_t*>(bottom.get() + size_t(i) * stride0);
    }
    // The link slots of point i on layer. A record holds a count before its slots; a quantized
    // graph's bottom-layer record holds none (it would take a cache line of its own beside a
    // code and the links that fill whole lines) and marks its unused slots NO_LINK instead.
    uint32_t* slots(uint32_t i, int layer) {
        if (layer == 0) return bottomSlots(bottom.get(), i);
        return upper.data() + (size_t(upperBase[i]) + size_t(layer - 1)) * upperStride + 1;
    }
    // The bottom-layer slots of point i in a buffer of records laid out as bottom is.
    uint32_t* bottomSlots(char* base, size_t i) const {
        return reinterpret_cast<uint32_t*>(base + i * stride0 + headBytes) + (codes ? 0 : 1);
    }
    const uint32_t* slots(uint32_t i, int layer) const {
        return const_cast<GraphIndex*>(this)->slots(i, layer);
    }
    bool marksLinks(int layer) const { return layer == 0 && codes; }
    // The links in slots, of a record of layer.
    uint32_t countIn(const uint32_t* at, int layer) const {
        if (!marksLinks(layer)) return at[-1];
        uint32_t n = 0;
        for (int j = 0; j < degree0; ++j) n += at[j] != NO_LINK;
        return n;
    }
    uint32_t linkCount(uint32_t i, int layer) const { return countIn(slots(i, layer), layer); }
    std::span<const uint32_t> linksAt(uint32_t i, int layer) const {
        const uint32_t* at = slots(i, layer);
        return {at, countIn(at, layer)};
    }
    // The first n slots at `at` (a record of layer) are its links.
    void setCountIn(uint32_t* at, int layer, uint32_t n) const {
        if (marksLinks(layer))
            std::fill(at + n, at + degree0, NO_LINK);
        else
            at[-1] = n;
    }
    void setLinkCount(uint32_t i, int layer, uint32_t n) { setCountIn(slots(i, layer), layer, n); }
    // Bottom-layer records first..first+n-1 of the buffer at base emptied: zeros, no links.
    void clearRecords(char* base, size_t first, size_t n) const;
    int maxLinks(int layer) const { return layer == 0 ? degree0 : degreeUp; }
    static constexpr uint32_t NO_LINK = 0xFFFFFFFFu;

    typename ScratchPool<Scratch>::Lease takeScratch() const;
    std::unique_ptr<Scratch> makeScratch() const;

    Dataset<T>& dataset;
    // After a compaction that dropped dataset rows: the points standing for the dataset (those
    // the compaction kept), a table over their vectors, remade whenever the vectors move.
    std::unique_ptr<Dataset<T>> keptRows;
    const Dataset<T>& ownRows() const { return keptRows ? *keptRows : dataset; }
    void pointKeptRows(uint32_t points);
    const RankKernels& kernels;
    Metric metric;
    std::vector<float> invNorms;  // cosine: 1 / |x| of every point, 0 for a zero vector
    uint64_t ipOffset = 0;        // bytes under ip: above every inner product, 255^2 * dim
    int dim;
    int degree0;
    int degreeUp;
    int width;
    int threads;
    double slack2;      // the squared slack factor
    double levelScale;  // 1 / ln(degreeUp)

    size_t vecBytes;   // a vector's bytes, rounded up to whole link slots
    size_t headBytes;  // what a bottom-layer record holds before its links: vector or code
    size_t stride0;    // bytes of one bottom-layer record: vector or code, count, links
    size_t vecStride;  // from one point's vector to the next
    size_t upperStride;
    AlignedBuffer<char> bottom;
    AlignedBuffer<char> vectors;  // a quantized graph's vectors; the others keep them in bottom
    char* vecData = nullptr;      // the first point's vector
    size_t capacity = 0;
    uint32_t count = 0;
    std::vector<uint8_t> levels;
    std::vector<uint32_t> upperBase;  // first upper record of each point
    std::vector<uint32_t> upper;      // every upper-layer record, a point's layers side by side
    std::unique_ptr<graph::ScalarCodes> codes;  // null without a quantizer
    uint32_t gridPoints = 0;  // the points the codes' grid was set from

    uint32_t entry = 0;
    int top = -1;
    bool built = false;

    // Per-point locks, held only while a parallel insertion reads or writes that point's links.
    mutable std::unique_ptr<std::atomic_flag[]> pointLocks;
    mutable std::mutex entryLock;
    // Searches share the graph; addPoints has it alone. The read-write lock alone would let a
    // steady stream of searches keep addPoints waiting for ever (glibc prefers readers), so a
    // writer holds the turnstile while it waits and searches starting meanwhile queue behind it.
    mutable std::shared_mutex graphLock;
    mutable std::mutex turnstile;
    std::shared_lock<std::shared_mutex> readLock() const;
    std::unique_lock<std::shared_mutex> writeLock() const;
    mutable ScratchPool<Scratch> pool;
};

extern template class GraphIndex<float>;
extern template class GraphIndex<uint8_t>;

}  // namespace vorin
