#include "vorin/bindings/LibraryState.h"

#include <climits>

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
bool setUpDone = false;

void releaseSlot(LibraryState& s, size_t slot) {
    s.nn_ids[slot].reset();
    s.features[slot].reset();
}

void releaseAll(LibraryState& s) {
    for (size_t slot = 0; slot < s.nn_ids.size(); ++slot) releaseSlot(s, slot);
    s.nn_ids.clear();
    s.features.clear();
}

}  // namespace

LibraryState::~LibraryState() {
    releaseAll(*this);
}

LibraryState& libraryState() {
    static LibraryState state;
    return state;
}

void ensureSetUp() {
    if (setUpDone) return;
    logger();
    registerIndexes();
    registerCenterChoosers();
    registerFormats();
    registerReporters();
    seed_random_from_time();
    libraryState();
    setUpDone = true;
}

void initialize() {
    ensureSetUp();
    LibraryState& s = libraryState();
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
    if (!s.initialized) return;
    releaseAll(s);
    s.initialized = false;
}

void growTablesForNextId() {
    LibraryState& s = libraryState();
    if (static_cast<size_t>(s.nn_ids_count) < s.nn_ids.size()) return;
    if (s.nn_ids_count > INT_MAX / 2) throw VORINException("No index ids left to hand out");
    const size_t slots = 2 * static_cast<size_t>(s.nn_ids_count);
    s.nn_ids.resize(slots);
    s.features.resize(slots);
}

int registerIndex(std::unique_ptr<NNIndex> index, std::unique_ptr<Dataset<float>> data) {
    LibraryState& s = libraryState();
    growTablesForNextId();
    const int id = s.nn_ids_count;
    s.nn_ids[id] = std::move(index);
    s.features[id] = std::move(data);
    ++s.nn_ids_count;
    return id;
}

NNIndex& indexById(int id) {
    LibraryState& s = libraryState();
    if (id < 0 || id >= s.nn_ids_count || static_cast<size_t>(id) >= s.nn_ids.size() ||
        !s.nn_ids[id])
        throw VORINException("Invalid index ID");
    return *s.nn_ids[id];
}

void releaseIndex(int id) {
    LibraryState& s = libraryState();
    if (id < 0 || id >= s.nn_ids_count || static_cast<size_t>(id) >= s.nn_ids.size()) return;
    releaseSlot(s, static_cast<size_t>(id));
}

}  // namespace vorin
