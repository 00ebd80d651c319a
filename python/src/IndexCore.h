// One built index as the Python package holds it: the caller's array (kept alive, never
// copied), the library's view of it, and the index over that view.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "Arrays.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/nn/Autotune.h"
#include "vorin/util/Params.h"

namespace vorin::python {

class IndexCore {
  public:
    // Builds the kind `algorithm` with the library's settings (keys as the index kinds read
    // them). A seed re-seeds the library's generator first.
    static std::unique_ptr<IndexCore> build(const pybind11::array& data,
                                            const std::string& algorithm, const Params& settings,
                                            std::optional<long long> seed);

    // An index of the kind `algorithm` with no rows yet, for rows of dim values kept as `type`,
    // to be filled by addPoints (vorin::createEmptyIndex: a kind that cannot start empty is
    // refused as a bad argument, naming it).
    static std::unique_ptr<IndexCore> empty(int dim, const std::string& algorithm,
                                            ElementType type, const Params& settings);

    // The wider automatic choice (vorin::chooseIndex): kind, settings and search budget for
    // recall at k on held-out rows of data, or on `queries` when given, every candidate under
    // the metric. The chosen index is built over the rows as given (bytes stay bytes).
    static std::unique_ptr<IndexCore> autotune(const pybind11::array& data, float target, int k,
                                               const pybind11::object& queries,
                                               std::optional<float> timeBudget,
                                               float buildWeight, float memoryWeight,
                                               float sampleFraction,
                                               const std::vector<std::string>& kinds,
                                               std::optional<long long> seed,
                                               const std::string& metric);

    // Loads an index file over `data`, the rows it was built on, or, when data is None, over the
    // rows the file holds (mapped from it, owned by the index).
    // mapped: the file's rows are mapped rather than read (see vorin::DataLoading::Map).
    static std::unique_ptr<IndexCore> load(const std::string& path, const pybind11::object& data,
                                           bool mapped);

    // Writes the index file; withData stores the rows in it too, so that it loads on its own.
    void save(const std::string& path, bool withData) const;

    ~IndexCore();
    IndexCore(const IndexCore&) = delete;
    IndexCore& operator=(const IndexCore&) = delete;

    // (ids int64, squared distances float32), each n x k; -1 and +inf where fewer than k rows
    // were found. queries: float32, C-contiguous, n x dim() (n may be 0). The batch is split over
    // `threads` threads (0: every core); any number of threads may search at once.
    // mask (a bool array, one per row) and allowed (int64 ids) restrict the rows returned when
    // not None.
    pybind11::tuple search(const pybind11::array& queries, int k, int checks, int threads,
                           const pybind11::object& mask, const pybind11::object& allowed);
    // Every row within the squared distance radius of each query, at most cap: (offsets int64 of
    // n + 1, ids int64, distances float32, truncated bool of n), query i's answers at
    // offsets[i]:offsets[i + 1].
    pybind11::tuple radiusSearch(const pybind11::array& queries, float radius, int cap, int checks,
                                 int threads, const pybind11::object& mask,
                                 const pybind11::object& allowed);
    // Removes the rows of the ids (all or nothing).
    void remove(const pybind11::array& ids);
    // Drops the removed rows (a graph).
    void compact();
    int liveCount() const { return index_->liveCount(); }

    // Inserts rows after the existing ones (a graph index; other kinds refuse with the library's
    // message). The values are copied. ids: None (the ids after the largest the index held) or
    // an int64 array of one id per point.
    void addPoints(const pybind11::array& points, const pybind11::object& ids);

    // Gives the rows of the built index their ids: an int64 array of one id per row.
    void setIds(const pybind11::array& ids);
    // Each row's id (-1 for a removed row), int64.
    pybind11::array_t<int64_t> ids() const;
    // The row of each id, -1 where the index holds no such id.
    pybind11::array_t<int64_t> rowsOf(const pybind11::array& ids) const;

    int size() const { return index_->size(); }
    int dim() const { return index_->veclen(); }
    const char* dtype() const { return dtypeName(type_); }
    // A kind read from a file is the file's text, as params' keys and texts are.
    pybind11::str algorithm() const;
    // The kind's memory and that of the id table.
    long long memoryBytes() const;
    // The fingerprint of the rows the index searches, as an index file of it records them: a
    // sharded index checks with it that a shard file still holds the shard's rows.
    uint64_t fingerprint() const;
    // The settings the index was built with (and, for an autotuned one, the checks and speed-up
    // found), under the library's keys.
    pybind11::dict params() const;
    // Every candidate the automatic choice measured, as dicts (kind, settings under the
    // library's keys, label, checks, precision, queries_per_second, search_seconds,
    // build_seconds, memory_bytes, memory_cost, cost, chosen); empty for an index not tuned.
    pybind11::list candidates() const;
    // Why the automatic choice missed its target, and what it took instead; empty otherwise.
    const std::string& choiceMessage() const { return message_; }
    // The rows the index searches. Rows that came from an index file are a read-only view that
    // keeps `self`, the Python object of this index, alive.
    pybind11::array data(const pybind11::object& self) const;

  private:
    IndexCore(const pybind11::array& data, const MatrixView& view);
    IndexCore() = default;

    // Declared in the order they are needed: the index is destroyed first, then the view, then
    // the reference to the caller's array.
    pybind11::array array_;
    ElementType type_ = ElementType::Float32;
    std::unique_ptr<Dataset<float>> floats_;
    std::unique_ptr<Dataset<uint8_t>> bytes_;
    std::unique_ptr<NNIndex> index_;
    std::string algorithm_;
    Params params_;
    std::vector<TunedCandidate> candidates_;
    std::string message_;  // the automatic choice's, when it missed its target
    // Rows an index file held, owned by index_ (when array_ is empty).
    const Dataset<float>* fileFloats_ = nullptr;
    const Dataset<uint8_t>* fileBytes_ = nullptr;
};

// Cluster centres of data (float32 or uint8) by a k-means tree: float32, at most n x cols.
pybind11::array_t<float> clusterCenters(const pybind11::array& data, int n, const Params& settings,
                                        std::optional<long long> seed);

}  // namespace vorin::python
