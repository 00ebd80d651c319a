// The contract every index kind implements, through which the library builds, searches and
// measures an index without knowing its kind.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "vorin/algo/IndexSections.h"
#include "vorin/algo/Metric.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/algo/RowFilter.h"
#include "vorin/algo/RowIds.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/AccessLock.h"
#include "vorin/util/Params.h"
#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

// What an index keeps alive beyond itself for its rows (those of a file it was loaded from).
class IndexStorage {
  public:
    virtual ~IndexStorage() = default;
    // Throws when the rows no longer are the ones the index was loaded with.
    virtual void check() const {}
};

// The dataset an index searches, whichever its element type.
using IndexedData = std::variant<const Dataset<float>*, const Dataset<uint8_t>*>;

class VORIN_EXPORT NNIndex {
  public:
    virtual ~NNIndex() = default;

    // Called exactly once, after construction and before any search.
    virtual void buildIndex() = 0;

    // Searches the neighbours of vec (veclen() floats) into result, which the caller has sized
    // and init()-ed with vec. maxChecks is the kind's search budget; -1 asks for an exact search.
    // A search changes nothing the index shares: any number of threads may search a built index
    // at once, each into its own result set. Working memory comes from a pool the index keeps
    // (vorin/util/ScratchPool.h), so a warm index allocates nothing per query.
    virtual void findNeighbors(ResultSet& result, const float* vec, int maxChecks) const = 0;

    // Searches a block of queries, results.size() rows of veclen() floats one after another,
    // query i into results[i] (sized and init()-ed by the caller). The answers are exactly those
    // of findNeighbors query by query; a kind overrides this only to share work between the
    // queries of a block.
    virtual void findNeighborsBlock(std::span<ResultSet> results, const float* queries,
                                    int maxChecks) const {
        const size_t cols = static_cast<size_t>(veclen());
        for (size_t i = 0; i < results.size(); ++i)
            findNeighbors(results[i], queries + i * cols, maxChecks);
    }

    virtual std::vector<std::vector<int>> findCheckForPrecision(
        const std::vector<const float*>& /*vecs*/, const std::vector<const int*>& /*matches*/,
        const float* /*precisions*/) {
        throw VORINException("Not implemented");
    }

    // Inserts rows more points of veclen() values each, numbered after the existing rows. Only a
    // kind that can grow after its build overrides this.
    virtual void addPoints(const float* /*points*/, int /*rows*/) {
        throw VORINException("This index kind cannot add points; only a graph index can");
    }

    // Inserts rows points as addPoints does and returns the row each one got, in order. A kind
    // may give a new point the row of a removed one (the graph does when asked to reuse them);
    // otherwise the rows are those after the existing ones, as addPoints numbers them.
    virtual std::vector<int> addPointsAt(const float* points, int rows) {
        const int first = size();
        addPoints(points, rows);
        std::vector<int> at(static_cast<size_t>(std::max(rows, 0)));
        for (size_t i = 0; i < at.size(); ++i) at[i] = first + static_cast<int>(i);
        return at;
    }

    // Removal. A removed row is never returned again by any search of the index; the searches
    // go on past removed rows, so they still return k rows while k rows are live. Every row
    // must be one of the index's, live, and given once: otherwise nothing is removed and the
    // error names the first bad row. May overlap searches and other removals: a search running
    // meanwhile may or may not return the rows being removed, one starting after the call
    // returns never does.
    void removeRows(std::span<const int> rows);
    bool isRemoved(int row) const {
        const RemovedRows* marks = removalMarks();
        return marks != nullptr && marks->has(row);
    }
    int removedCount() const { return removedTotal.load(std::memory_order_acquire); }
    int liveCount() const { return size() - removedCount(); }
    // The marks as words, bit r % 64 of word r / 64 set when row r is removed, (size() + 63) / 64
    // of them: what a file keeps. restoreRemoved puts such words back on an index that has
    // removed nothing yet (a loaded one); bits past size() are refused.
    std::vector<uint64_t> removedWords() const;
    void restoreRemoved(std::span<const uint64_t> words);
    // The marks searches read, or nullptr while nothing is removed.
    const RemovedRows* removalMarks() const { return marks.load(std::memory_order_acquire); }

    // Drops the removed rows for good and renumbers the live ones, keeping their order: returns
    // the new row of every old one (-1 for a removed row), size() entries before the call. Only
    // the graph compacts; the other kinds refuse (build a new index over the live rows instead).
    virtual std::vector<int> compact() {
        throw VORINException(
            "This index kind cannot drop its removed rows in place; build a new index over the "
            "live rows (only a graph index compacts)");
    }

    virtual int size() const = 0;
    virtual int veclen() const = 0;
    // The metric its searches answer distances in (what a radius is measured by).
    virtual Metric distanceMetric() const { return Metric::L2; }
    virtual int numTrees() const = 0;
    virtual int usedMemory() const = 0;

    // Centres owned by the index; they live as long as it does.
    virtual std::vector<float*> getClusterCenters(int /*numClusters*/) {
        throw VORINException("Not implemented");
    }

    // Saving and loading (vorin/nn/IndexFile.h). A kind that supports it gives its registered
    // name, the settings it was constructed with and its dataset; its sections hold what the
    // build computed. Constructing the kind again from those settings over the same rows and
    // reading the sections, instead of building, gives an index that answers exactly as this one
    // and reports the same usedMemory. Working memory of searches is not saved.
    virtual const char* kind() const { throw VORINException("This index kind cannot be saved"); }
    virtual Params parameters() const { return {}; }
    virtual IndexedData indexedData() const {
        throw VORINException("This index kind cannot be saved");
    }
    virtual void saveSections(SectionWriter& /*out*/) const {
        throw VORINException("This index kind cannot be saved");
    }
    // Called once, on a constructed index that was not built, instead of buildIndex.
    virtual void loadSections(SectionReader& /*in*/) {
        throw VORINException("This index kind cannot be loaded");
    }

    // Keeps storage alive for as long as the index: the rows of an index loaded from a file
    // that holds them. Released after everything of the derived index is gone.
    void adoptStorage(std::shared_ptr<const IndexStorage> storage) {
        ownedStorage = std::move(storage);
    }
    // Throws when the rows the index searches can no longer be trusted: a file its rows are
    // mapped from changed since it was loaded. Batch searches and saves check first.
    void checkStorage() const {
        if (ownedStorage) ownedStorage->check();
    }

    // The caller's id of each row (vorin/algo/IdIndex.h works with them): the row numbers
    // until ids are given or rows removed. Kinds never read it.
    RowIds& rowIds() { return ids; }
    const RowIds& rowIds() const { return ids; }
    // Searches through searchBatch and the id-level calls of IdIndex.h share it; adds, removals
    // and loads of ids through IdIndex.h hold it alone, so those calls may overlap freely. A
    // direct call of findNeighbors or addPoints does not take it.
    const AccessLock& access() const { return accessLock; }

  protected:
    // While alive, a search into result skips the index's removed rows. Every kind's
    // findNeighbors holds one; an index that removed nothing leaves the set as it is (so an index
    // searched inside another one keeps the outer index's marks).
    class ExcludeRemoved {
      public:
        ExcludeRemoved(const NNIndex& index, ResultSet& result)
            : set(result), before(result.removedRows()) {
            if (const RemovedRows* own = index.removalMarks()) set.setRemovedRows(own);
        }
        ~ExcludeRemoved() { set.setRemovedRows(before); }
        ExcludeRemoved(const ExcludeRemoved&) = delete;
        ExcludeRemoved& operator=(const ExcludeRemoved&) = delete;

      private:
        ResultSet& set;
        const RemovedRows* before;
    };

    // Holds removals off (removeRows waits) for the scope: a compaction takes it before its own
    // index's lock, and so does every removal (removeRows asks size() under it).
    [[nodiscard]] std::unique_lock<std::mutex> holdRemovals() {
        return std::unique_lock(removalLock);
    }
    // Forgets every removal (a compaction that dropped the removed rows), with removals held
    // off and no search running (the caller holds its index's lock too).
    void clearRemoved(const std::unique_lock<std::mutex>& held);

  private:
    std::shared_ptr<const IndexStorage> ownedStorage;
    // The marks searches read. A removal past their rows replaces them with a larger copy; the
    // old ones stay alive in retired, since a search may still be reading them.
    std::atomic<const RemovedRows*> marks{nullptr};
    std::vector<std::unique_ptr<RemovedRows>> retired;
    std::atomic<int> removedTotal{0};
    std::mutex removalLock;
    RowIds ids;
    AccessLock accessLock;
};

}  // namespace vorin
