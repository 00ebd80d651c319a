/*
 * Keeps the table that maps the ids given to C callers to built indexes, and sets up the library
 * once per process. Registering stores an index and its dataset wrapper under the next id, lookups
 * hand out shared references, and releasing empties a slot without reusing its id. The table is
 * read and changed under one mutex, while released indexes are collected in a local list that
 * outlives the lock.
 */
#include "vorin/bindings/LibraryState.h"

#include <climits>
#include <utility>

#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/console/report/Reporter.h"
#include "vorin/dataset/FormatHandler.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Random.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Kept outside LibraryState so the logger is created before the state and outlives it at exit.
std::once_flag setUpOnce;

// An index and the wrapper it searches, destroyed in that order.
struct Entry {
    // Declared before index because members are destroyed in reverse order: the index goes first,
    // while the wrapper it searches still exists.
    std::unique_ptr<Dataset<float>> data;
    std::unique_ptr<NNIndex> index;
};

// What a slot held, to be destroyed once the state's lock is released: the index destructors
// then never hold up other threads, and a search still running keeps its own reference.
using Released = std::vector<std::shared_ptr<NNIndex>>;

// The reference moved into out keeps the shared Entry alive, so resetting the features slot cannot
// destroy it under the lock. An empty slot merely adds a null pointer.
void releaseSlot(LibraryState& s, size_t slot, Released& out) {
    out.push_back(std::move(s.nn_ids[slot]));
    s.nn_ids[slot].reset();
    s.features[slot].reset();
}

void releaseAll(LibraryState& s, Released& out) {
    for (size_t slot = 0; slot < s.nn_ids.size(); ++slot) releaseSlot(s, slot, out);
    s.nn_ids.clear();
    s.features.clear();
}

// The caller must hold the mutex. The size comes from the id count, not the table length: with 100
// ids handed out and a fresh 64-slot table, id 100 does not fit and the table grows to 200.
void growLocked(LibraryState& s) {
    if (static_cast<size_t>(s.nn_ids_count) < s.nn_ids.size()) return;
    if (s.nn_ids_count > INT_MAX / 2) throw VORINException("No index ids left to hand out");
    const size_t slots = 2 * static_cast<size_t>(s.nn_ids_count);
    s.nn_ids.resize(slots);
    s.features.resize(slots);
}

}  // namespace

LibraryState::~LibraryState() {
    Released released;
    releaseAll(*this, released);
}

LibraryState& libraryState() {
    static LibraryState state;
    return state;
}

void ensureSetUp() {
    std::call_once(setUpOnce, [] {
        logger();
        registerIndexes();
        registerCenterChoosers();
        registerFormats();
        registerReporters();
        seed_random_from_time();
        // Created last, since function-local statics are destroyed in reverse order of
        // construction. If a step throws, call_once leaves the flag unset and the next call runs
        // the set-up again.
        libraryState();
    });
}

void initialize() {
    ensureSetUp();
    LibraryState& s = libraryState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initialized) return;
    logger().addOutput(std::make_unique<StderrOutput>());
    s.nn_ids.clear();
    s.nn_ids.resize(LibraryState::INITIAL_SLOTS);
    s.features.clear();
    s.features.resize(LibraryState::INITIAL_SLOTS);
    s.initialized = true;
}

void terminate() {
    LibraryState& s = libraryState();
    // Declared before the lock so that it is destroyed after the unlock; swapping the two lines
    // would run the index destructors with the mutex held.
    Released released;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialized) return;
    releaseAll(s, released);
    s.initialized = false;
}

void growTablesForNextId() {
    LibraryState& s = libraryState();
    std::lock_guard<std::mutex> lock(s.mutex);
    growLocked(s);
}

int registerIndex(std::unique_ptr<NNIndex> index, std::unique_ptr<Dataset<float>> data) {
    auto entry = std::make_shared<Entry>(Entry{std::move(data), std::move(index)});
    LibraryState& s = libraryState();
    std::lock_guard<std::mutex> lock(s.mutex);
    growLocked(s);
    const int id = s.nn_ids_count;
    // Both slots point into the same Entry and share its reference count, so holding the index
    // alone also keeps its dataset wrapper alive.
    s.nn_ids[id] = std::shared_ptr<NNIndex>(entry, entry->index.get());
    s.features[id] = std::shared_ptr<Dataset<float>>(entry, entry->data.get());
    ++s.nn_ids_count;
    return id;
}

std::shared_ptr<const NNIndex> indexById(int id) {
    return growableIndexById(id);
}

std::shared_ptr<NNIndex> growableIndexById(int id) {
    LibraryState& s = libraryState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The table length is checked besides the count because ids survive terminate while the tables
    // do not: after a restart, id 80 can be below the count yet beyond the 64 slots.
    if (id < 0 || id >= s.nn_ids_count || static_cast<size_t>(id) >= s.nn_ids.size() ||
        !s.nn_ids[id])
        throw VORINException("Invalid index ID");
    return s.nn_ids[id];
}

void releaseIndex(int id) {
    LibraryState& s = libraryState();
    Released released;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (id < 0 || id >= s.nn_ids_count || static_cast<size_t>(id) >= s.nn_ids.size()) return;
    releaseSlot(s, static_cast<size_t>(id), released);
}

}  // namespace vorin
