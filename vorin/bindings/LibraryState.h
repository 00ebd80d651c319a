// The process-wide state behind the C interface: whether the library is initialised, the table of
// built indexes with the dataset wrappers they search, and the threads a search may use. Every
// function here may be called from any thread. The set-up they share, ensureSetUp, is public
// (vorin.hpp).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "vorin.hpp"
#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"

namespace vorin {

struct LibraryState {
    static constexpr int INITIAL_SLOTS = 64;

    // Guards every member but searchThreads.
    std::mutex mutex;
    bool initialized = false;
    // Slot id holds the index built for id and the wrapper over its caller's matrix; both are
    // emptied when the id is freed. The two share one owner, which a search holds while it runs,
    // so an index freed during a search dies when the search ends. The two tables always have
    // the same length.
    std::vector<std::shared_ptr<NNIndex>> nn_ids;
    std::vector<std::shared_ptr<Dataset<float>>> features;
    // The next id to hand out; it only grows, across vorin_term too.
    int nn_ids_count = 0;
    // Threads of a search call (0: every core).
    std::atomic<int> searchThreads{0};

    LibraryState() = default;
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;
    ~LibraryState();
};

LibraryState& libraryState();

// Set-up if needed, then a standard-error log output and fresh 64-slot tables. Does nothing on
// an initialised library.
void initialize();

// Releases every index still held (each before its dataset wrapper). Registries, logger and the
// id numbering stay.
void terminate();

// Doubles the tables (keeping every entry in its slot) when the next id would not fit.
void growTablesForNextId();

// Stores a built index under the next id and returns that id.
int registerIndex(std::unique_ptr<NNIndex> index, std::unique_ptr<Dataset<float>> data);

// The index held under id, kept alive for as long as the caller holds it; VORINException
// "Invalid index ID" when there is none.
std::shared_ptr<const NNIndex> indexById(int id);

// The same index for a call that changes it (adding points); the index itself keeps searches
// out while it changes.
std::shared_ptr<NNIndex> growableIndexById(int id);

// Destroys the index held under id and then its wrapper (once no search holds them); unknown or
// freed ids are ignored.
void releaseIndex(int id);

}  // namespace vorin
