// The process-wide state behind the C interface: whether the library is initialised, and the
// table of built indexes with the dataset wrappers they search.
#pragma once

#include <memory>
#include <vector>

#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"

namespace vorin {

struct LibraryState {
    static constexpr int INITIAL_SLOTS = 64;

    bool initialized = false;
    // Slot id holds the index built for id and the wrapper over its caller's matrix; both are
    // emptied when the id is freed. The two tables always have the same length.
    std::vector<std::unique_ptr<NNIndex>> nn_ids;
    std::vector<std::unique_ptr<Dataset<float>>> features;
    // The next id to hand out; it only grows, across vorin_term too.
    int nn_ids_count = 0;

    LibraryState() = default;
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;
    ~LibraryState();
};

LibraryState& libraryState();

// Registrations and the start-up seed, done once per process however often the library is
// initialised and terminated.
void ensureSetUp();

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

// The index held under id; VORINException "Invalid index ID" when there is none.
NNIndex& indexById(int id);

// Destroys the index held under id and then its wrapper; unknown or freed ids are ignored.
void releaseIndex(int id);

}  // namespace vorin
