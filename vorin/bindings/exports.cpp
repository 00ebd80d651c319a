// The C interface. Each entry point is a thin shell: its whole body, initialisation included,
// runs inside the trap, so every failure becomes a logged "Caught exception: " line and -1.
// Above the entry points: the checks of what a C caller can get wrong, and the library-wide
// settings a VORINParameters record carries.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorin.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/algo/IdIndex.h"
#include "vorin/algo/KindTable.h"
#include "vorin/algo/RowIds.h"
#include "vorin/algo/NNIndex.h"
#include "vorin/util/ArgumentChecks.h"
#include "vorin/bindings/Conversions.h"
#include "vorin/bindings/IndexBuild.h"
#include "vorin/bindings/LibraryState.h"
#include "vorin/bindings/SettingsText.h"
#include "vorin/bindings/Trap.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/nn/IndexFile.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Progress.h"
#include "vorin/util/Random.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

// The pointer and both counts are checked before the finiteness scan, because that scan reads rows
// * cols floats from the caller's memory.
void requireMatrix(const float* dataset, int rows, int cols) {
    requireNonNull(dataset, "dataset");
    requireAtLeast(rows, 1, "number of rows");
    requireAtLeast(cols, 1, "number of columns");
    requireProductFits(rows, cols, "dataset size");
    requireFinite(dataset, rows, cols, "dataset");
}

// Checks a query matrix of tcount rows and the result array of tcount * nn entries. The pointers
// are looked at only when there are queries, so a caller with tcount 0 may pass NULL for both; the
// counts and products are checked even then. veclen is taken as given: callers pass the index's
// own length or a cols that requireMatrix has accepted.
void requireQueries(const float* testset, int tcount, int veclen, const void* result, int nn) {
    requireAtLeast(tcount, 0, "number of queries");
    requireAtLeast(nn, 1, "number of neighbours");
    requireProductFits(tcount, nn, "result size");
    requireProductFits(tcount, veclen, "query matrix size");
    if (tcount == 0) return;
    requireNonNull(testset, "testset");
    requireNonNull(result, "result");
    requireFinite(testset, tcount, veclen, "testset");
}

// Callers run this before they dereference the record, since parametersToParams and buildForCaller
// take it by reference.
void requireIndexParams(const IndexParameters* p) {
    if (p == nullptr) throw VORINException("The index_params agument must be non-null");
}

// ---- library-wide settings: log level, log destination, random seed -------------------------

// Calls from several threads apply their records one whole record at a time.
std::mutex settingsMutex;

// Maps LOG_NONE .. LOG_INFO onto the logger. Any other value keeps the current level and logs a
// warning saying so.
void setLogLevel(int level) {
    // Indexed by the C constant itself, so the order must follow LOG_NONE .. LOG_INFO as 0 .. 4:
    // level 2 picks LogLevel::Error. A new level needs its entry here and a new upper bound in the
    // test below.
    static constexpr LogLevel levels[] = {LogLevel::None, LogLevel::Fatal, LogLevel::Error,
                                          LogLevel::Warn, LogLevel::Info};
    if (level < LOG_NONE || level > LOG_INFO) {
        logger().warn("Ignoring log level {}: it must be LOG_NONE .. LOG_INFO (0 .. 4)", level);
        return;
    }
    logger().setLevel(levels[level]);
}

// Replaces every log output by standard error (path NULL) or by the file at path, appended to.
// A file that cannot be opened leaves the logger without outputs, is reported on standard error
// (path and reason), and the error is raised.
void setLogDestination(const char* path) {
    Logger& log = logger();
    if (path == nullptr) {
        log.replaceOutputs(std::make_unique<StderrOutput>());
        return;
    }
    try {
        // The FileOutput is constructed before replaceOutputs is entered. When opening fails, the
        // earlier outputs are therefore still in place, and the handler has to remove them itself.
        log.replaceOutputs(std::make_unique<FileOutput>(path));
    } catch (const std::exception& e) {
        log.removeOutputs();
        // The logger has no outputs left, so this is the only place the caller can learn of it.
        // The error's text is "<path> :: <reason>".
        std::fprintf(stderr, "vorin: cannot open the log file %s\n", e.what());
        // Rethrown so that the caller's trap still turns it into -1, and so that applyParameters
        // stops before it seeds.
        throw;
    }
}

// The level goes first, so a warning about a bad level is written to the outputs in place before
// this record's destination takes over. Callers hold settingsMutex, which keeps level and
// destination from one record together.
void applyLogSettings(const VORINParameters& p) {
    setLogLevel(p.log_level);
    setLogDestination(p.log_destination);
}

// Applies level, destination and seed of p; a NULL p changes nothing and initialises nothing.
// Raises what setLogDestination raises, before the seed is applied.
void applyParameters(const VORINParameters* p) {
    if (p == nullptr) return;
    initialize();
    std::lock_guard<std::mutex> lock(settingsMutex);
    applyLogSettings(*p);
    // The cast wraps modulo 2^32, so a negative seed is accepted: -1 seeds with 4294967295.
    seed_random(static_cast<uint32_t>(p->random_seed));
}

// A call that builds applies p as applyParameters does, but seeds the generator of its own
// scope, opened into draws: its draws come from p's seed (or, for a NULL p, from where the
// library-wide sequence stood), whatever other threads draw meanwhile.
void applyParametersForBuild(const VORINParameters* p, std::optional<RandomScope>& draws) {
    // The NULL branch returns without initialising, so entry points call initialize themselves
    // before they come here. The scope lives in the caller's optional because it must outlast this
    // function and cover the whole build.
    if (p == nullptr) {
        draws.emplace();
        return;
    }
    initialize();
    std::lock_guard<std::mutex> lock(settingsMutex);
    applyLogSettings(*p);
    draws.emplace(static_cast<uint32_t>(p->random_seed));
}

// What a build over a caller's matrix does first, in this order (the first failure is the one
// reported): the set-up, p applied with the build's own draws opened into draws, room in the
// tables for the index to come, and the matrix checked.
void beginBuild(const float* dataset, int rows, int cols, const VORINParameters* p,
                std::optional<RandomScope>& draws) {
    initialize();
    applyParametersForBuild(p, draws);
    // Comes before the costly work, so a failure to make room is reported without a finished index
    // being thrown away.
    growTablesForNextId();
    requireMatrix(dataset, rows, cols);
}

// A C caller's ids: count of them, or none when ids is NULL (the row numbers then).
std::span<const int64_t> idsOf(const int64_t* ids, int count) {
    if (ids == nullptr) return {};
    return {ids, static_cast<size_t>(count)};
}

// A C caller's filter in the id layer's terms.
IdFilter filterOf(const VORINFilter& f) {
    // Leaves a condition unset when its field is NULL; with both fields NULL the result is a
    // default IdFilter. The bitset is borrowed, not copied, so the caller's bits must stay valid
    // until the search returns.
    IdFilter out;
    if (f.allow != nullptr) {
        // The function and its context are copied into locals so that the lambda holds them by
        // value and does not depend on the lifetime of f.
        int (*allow)(int64_t, void*) = f.allow;
        void* context = f.context;
        out.allowsId = [allow, context](int64_t id) { return allow(id, context) != 0; };
    }
    if (f.row_bits != nullptr) {
        // Must come before the cast to size_t, which would turn a count of -1 into the largest
        // size there is and let reads run far past the bitset. The count is ignored when row_bits
        // is NULL.
        if (f.row_bit_count < 0)
            throw VORINException("The row bitset covers " + std::to_string(f.row_bit_count) +
                                 " rows");
        out.rowBits = f.row_bits;
        out.rowBitCount = static_cast<size_t>(f.row_bit_count);
    }
    return out;
}

// The shared body of the two save entry points, which differ only in withData. It does not trap
// errors itself, so it must be called from inside trapped.
int saveForCaller(int index_id, const char* path, bool withData, VORINParameters* vorin_params) {
    initialize();
    applyParameters(vorin_params);
    requireNonNull(path, "path");
    saveIndex(*indexById(index_id), std::string(path), withData);
    return 0;
}

// A file that holds its rows brings them along, whichever their element type; the caller's
// matrix is float.
std::unique_ptr<NNIndex> loadWithoutData(const std::string& path, DataLoading loading) {
    // The element type is a template argument of loadIndex, so it has to be known before loading:
    // the file's information is read first and picks the instance. Types other than UInt8 take the
    // float one.
    const IndexFileInfo info = readIndexInfo(path);
    if (info.elementType == ElementType::UInt8)
        return loadIndex<uint8_t>(path, nullptr, loading).index;
    return loadIndex<float>(path, nullptr, loading).index;
}

}  // namespace
}  // namespace vorin

using namespace vorin;

extern "C" {

// Initialises ahead of time. The other entry points also initialise before their work, except
// init_vorin_parameters with a NULL record, which does nothing.
void vorin_init(void) {
    trappedVoid([] { initialize(); });
}

// Returns nothing, so an error in the shutdown shows only in the log.
void vorin_term(void) {
    trappedVoid([] { terminate(); });
}

// Changes the level alone; an out-of-range value is no error and leaves the current level
// standing, with a warning.
void vorin_log_verbosity(int level) {
    trappedVoid([&] {
        initialize();
        setLogLevel(level);
    });
}

// NULL selects standard error. There is no return value, so a file that cannot be opened is
// reported on standard error by setLogDestination.
void vorin_log_destination(char* path) {
    trappedVoid([&] {
        initialize();
        setLogDestination(path);
    });
}

// Installs the callback for the whole library, or removes it when callback is NULL. user_data is
// kept as a bare pointer and handed back on every report, so it must stay valid for as long as the
// callback is installed.
void vorin_set_progress_callback(vorin_progress_callback callback, void* user_data) {
    trappedVoid([&] {
        initialize();
        if (callback == nullptr) {
            setProgressCallback(nullptr);
            return;
        }
        // Captured by value, because the lambda is called long after this function's parameters
        // are gone.
        setProgressCallback(
            [callback, user_data](std::string_view stage, long long done, long long total) {
                // A string_view need not end in a zero byte, which a C callback relies on, so the
                // stage is copied into a string. The pointer the callback receives is good only
                // during that call.
                const std::string name(stage);
                // The C convention is turned round here: 0 from the callback becomes true, any
                // other value false.
                return callback(name.c_str(), done, total, user_data) == 0;
            });
    });
}

// A NULL record returns at once, without initialising. Otherwise level, destination and the
// library-wide seed are all set, in that order.
void init_vorin_parameters(VORINParameters* vorin_params) {
    trappedVoid([&] { applyParameters(vorin_params); });
}

// Zero is accepted and stored like any other count; a negative one is refused and the old setting
// stays. The searching entry points read the value on each call, so a change affects the next
// search.
int vorin_set_num_threads(int num_threads) {
    return trapped([&] {
        initialize();
        requireAtLeast(num_threads, 0, "number of threads");
        libraryState().searchThreads = num_threads;
        return 0;
    });
}

// Builds a throw-away index over the rows, copies its cluster centres to result and returns how
// many there are, which may be fewer than clusters. Centre i fills cols floats from result + i *
// cols: with cols 128, centre 3 starts at float 384. The index and its data are gone when the call
// returns.
int vorin_compute_cluster_centers(float* dataset, int rows, int cols, int clusters, float* result,
                                  IndexParameters* index_params, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        std::optional<RandomScope> draws;
        applyParametersForBuild(vorin_params, draws);
        requireMatrix(dataset, rows, cols);
        // With clusters zero or negative result may be NULL: the size check below then allows no
        // centres at all, so nothing is written.
        if (clusters > 0) {
            requireNonNull(result, "result");
            requireProductFits(clusters, cols, "result size");
        }
        Dataset<float> data(dataset, rows, cols);
        requireIndexParams(index_params);
        // A modified copy of the caller's settings, so changing copy-rows below leaves
        // index_params as it was.
        Params params = parametersToParams(*index_params);
        // The tree is built for its centres and never searched: it needs no copy of the rows.
        params["copy-rows"] = 0;
        const std::string name = params.at("algorithm").get<std::string>();
        logger().info("Algorithm={}", name);
        std::unique_ptr<NNIndex> index = createIndex(data, params);
        index->buildIndex();
        const std::vector<float*> centres = index->getClusterCenters(clusters);
        // result has room for exactly clusters centres, so this must hold before the first copy.
        // The max keeps a negative clusters from becoming a huge unsigned limit.
        if (centres.size() > static_cast<size_t>(std::max(clusters, 0)))
            throw VORINException("The index returned more cluster centres than were asked for");
        // The centres are copied while index is still alive, since the vector holds only pointers.
        // The size_t factor keeps the offset from being computed in int.
        for (size_t i = 0; i < centres.size(); ++i)
            std::copy_n(centres[i], cols, result + i * static_cast<size_t>(cols));
        return static_cast<int>(centres.size());
    });
}

// The case without ids: the NULL passed on makes the rows go by their row numbers. The called
// entry point has its own trap, so none is needed here.
int vorin_build_index(float* dataset, int rows, int cols, float* speedup,
                      IndexParameters* index_params, VORINParameters* vorin_params) {
    return vorin_build_index_ids(dataset, rows, cols, nullptr, speedup, index_params,
                                 vorin_params);
}

// Builds an index over the caller's rows and returns the id it is registered under. Ids, when
// given, must hold one entry per row. They are attached after the build and before registration,
// so no other call can find the index by its id while it is unfinished.
int vorin_build_index_ids(float* dataset, int rows, int cols, const int64_t* ids, float* speedup,
                          IndexParameters* index_params, VORINParameters* vorin_params) {
    return trapped([&] {
        std::optional<RandomScope> draws;
        // Opens draws in this scope, where it stays until the lambda returns, so the build's
        // random numbers all come from it.
        beginBuild(dataset, rows, cols, vorin_params, draws);
        // Ids are checked before the build, so bad ones cost no build.
        if (ids != nullptr) RowIds().checkNew(idsOf(ids, rows));
        // On the heap because the index is built over this object: handing the unique_ptr to
        // registerIndex moves ownership but not the Dataset, so its address stays the same.
        auto data = std::make_unique<Dataset<float>>(dataset, rows, cols);
        requireIndexParams(index_params);
        std::unique_ptr<NNIndex> index =
            buildForCaller(*data, *index_params, speedup, Caller::BuildIndex);
        if (ids != nullptr) setIds(*index, idsOf(ids, rows));
        return registerIndex(std::move(index), std::move(data));
    });
}

namespace {

// The automatic choice asked for by settings text: the index built with the chosen settings over
// the caller's rows, and what was chosen (settings, "checks" the budget; recall at k on the
// queries measured on). The caller's seed, when given, seeds the final build as it seeds
// vorin_build_index_settings, so the chosen settings given there build the same index.
struct Chosen {
    std::unique_ptr<NNIndex> index;
    Params params;
    float recall;
};

// Runs the automatic choice and repacks its result. It writes the seed and the queries into
// automatic.request, which is why that is not const. queries may be NULL, and when given it must
// live until this returns, as only its address is stored.
Chosen buildChosen(Dataset<float>& data, AutoSettings& automatic,
                   const VORINParameters* vorin_params, const Dataset<float>* queries = nullptr) {
    ChoiceRequest& request = automatic.request;
    // Without a record the request keeps the seed it already has.
    if (vorin_params != nullptr) request.seed = static_cast<uint32_t>(vorin_params->random_seed);
    request.queries = queries;
    // The choice calls back here to make an index: it supplies the settings, the lambda builds
    // over the same data. The lambda holds data by reference and is used only during this call.
    IndexChoice choice = chooseIndex(data, request, [&](const Params& p) {
        std::unique_ptr<NNIndex> index = createIndex(data, p);
        index->buildIndex();
        return index;
    });
    // params starts empty and is filled below in the order of the choice's own list.
    Chosen out{std::move(choice.index), {}, choice.recall};
    // "recall" and "speedup" are measurements, not settings, so they must not reach the settings
    // text. The recall is already carried in its own field.
    for (const auto& [key, value] : choice.params)
        if (key != "recall" && key != "speedup") out.params.set(key, value);
    return out;
}

}  // namespace

// The same build without ids; trapping is left to the function it calls.
int vorin_build_index_settings(float* dataset, int rows, int cols, const char* settings,
                               VORINParameters* vorin_params) {
    return vorin_build_index_settings_ids(dataset, rows, cols, nullptr, settings, vorin_params);
}

// As vorin_build_index_ids, with the settings given as text, which may also say algorithm=auto.
// The text and the ids are both checked before the build, so a mistake in either is reported
// early.
int vorin_build_index_settings_ids(float* dataset, int rows, int cols, const int64_t* ids,
                                   const char* settings, VORINParameters* vorin_params) {
    return trapped([&] {
        std::optional<RandomScope> draws;
        beginBuild(dataset, rows, cols, vorin_params, draws);
        requireNonNull(settings, "settings");
        AutoSettings automatic;
        // Empty when the text asks for algorithm=auto; the request is then in automatic, and
        // params must not be used to build.
        const Params params = parseSettings(settings, &automatic);
        if (ids != nullptr) RowIds().checkNew(idsOf(ids, rows));
        auto data = std::make_unique<Dataset<float>>(dataset, rows, cols);
        std::unique_ptr<NNIndex> index;
        if (automatic.automatic) {
            // Taking the member of a temporary moves the unique_ptr out; the chosen settings and
            // the recall are dropped here.
            index = buildChosen(*data, automatic, vorin_params).index;
        } else {
            logger().info("Building index using params: {}", params);
            index = createIndex(*data, params);
            index->buildIndex();
        }
        if (ids != nullptr) setIds(*index, idsOf(ids, rows));
        return registerIndex(std::move(index), std::move(data));
    });
}

// Chooses the settings, builds and registers the index, then reports what was chosen. chosen,
// checks and recall may each be NULL when not wanted. They are written only after registration, so
// a failure up to that point leaves them untouched.
int vorin_build_index_chosen(float* dataset, int rows, int cols, const char* settings,
                             const float* queries, int tcount, char* chosen, int chosen_size,
                             int* checks, float* recall, VORINParameters* vorin_params) {
    return trapped([&] {
        std::optional<RandomScope> draws;
        beginBuild(dataset, rows, cols, vorin_params, draws);
        requireNonNull(settings, "settings");
        // Zero queries means the caller has none to offer: the pointer is then not looked at, and
        // the choice gets NULL instead of a query set.
        requireAtLeast(tcount, 0, "number of queries");
        if (tcount > 0) {
            requireNonNull(queries, "queries");
            requireProductFits(tcount, cols, "query matrix size");
            requireFinite(queries, tcount, cols, "queries");
        }
        // Asked of the buffer before the long build rather than after it. The demand is the fixed
        // size, not the length of the text, which is not known yet.
        if (chosen != nullptr && chosen_size < VORIN_CHOSEN_SETTINGS_SIZE)
            throw VORINException("The buffer for the chosen settings holds " +
                                 std::to_string(chosen_size) + " bytes; it needs " +
                                 std::to_string(VORIN_CHOSEN_SETTINGS_SIZE));
        AutoSettings automatic;
        // The returned Params can be ignored: they are empty for algorithm=auto, and a text
        // without it is refused by the next test.
        parseSettings(settings, &automatic);
        if (!automatic.automatic)
            throw VORINException("vorin_build_index_chosen chooses the settings: its settings "
                                 "text needs algorithm=auto");
        auto data = std::make_unique<Dataset<float>>(dataset, rows, cols);
        std::optional<Dataset<float>> given;
        // Dataset takes a non-const pointer, hence the cast. given is declared outside the
        // condition because buildChosen passes its address on.
        if (tcount > 0) given.emplace(const_cast<float*>(queries), tcount, cols);
        Chosen made = buildChosen(*data, automatic, vorin_params, given ? &*given : nullptr);
        const std::string text = settingsText(made.params);
        // Equality fails too, because the closing zero byte needs a place: with a size of N the
        // text may have at most N - 1 characters. Tested before registration, so a failure leaves
        // no index behind in the tables.
        if (text.size() >= static_cast<size_t>(VORIN_CHOSEN_SETTINGS_SIZE))
            throw VORINException("The chosen settings take " + std::to_string(text.size()) +
                                 " bytes, more than VORIN_CHOSEN_SETTINGS_SIZE");
        const int id = registerIndex(std::move(made.index), std::move(data));
        // The extra 1 copies the closing zero byte that c_str supplies.
        if (chosen != nullptr) std::copy_n(text.c_str(), text.size() + 1, chosen);
        if (checks != nullptr) *checks = made.params.at("checks").get<int>();
        if (recall != nullptr) *recall = made.recall;
        return id;
    });
}

// Registers an index without rows, to be filled by vorin_add_points. The settings go through the
// one-argument parseSettings, which does not take algorithm=auto. The seed of a given record is
// applied library-wide here, as there is no build to open a scope for.
int vorin_create_index_settings(const char* settings, int cols, int element_type,
                                VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        growTablesForNextId();
        requireNonNull(settings, "settings");
        requireAtLeast(cols, 1, "number of columns");
        if (element_type != ELEMENT_FLOAT32 && element_type != ELEMENT_UINT8)
            throw VORINException(
                "The element type must be ELEMENT_FLOAT32 (0) or ELEMENT_UINT8 (1), not " +
                std::to_string(element_type));
        const Params params = parseSettings(settings);
        logger().info("Creating an empty index using params: {}", params);
        // The element type is fixed at creation because it is a template argument; the test above
        // leaves only these two values.
        std::unique_ptr<NNIndex> index = element_type == ELEMENT_UINT8
                                             ? createEmptyIndex<uint8_t>(cols, params)
                                             : createEmptyIndex<float>(cols, params);
        // No Dataset goes with it, since there is no caller's matrix behind an empty index.
        return registerIndex(std::move(index), nullptr);
    });
}

// Adds rows without caller's ids, by passing NULL to the variant that traps.
int vorin_add_points(int index_id, float* points, int rows, VORINParameters* vorin_params) {
    return vorin_add_points_ids(index_id, points, rows, nullptr, vorin_params);
}

// Adds at least one row to an existing index. Adding draws random numbers as a build does, so a
// record's seed applies to this call's own scope and leaves the library-wide sequence alone.
int vorin_add_points_ids(int index_id, float* points, int rows, const int64_t* ids,
                         VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        std::optional<RandomScope> draws;
        applyParametersForBuild(vorin_params, draws);
        // Looked up before the points are checked, because the row length comes from the index:
        // the caller passes no column count, and points must hold rows * veclen floats.
        const std::shared_ptr<NNIndex> index = growableIndexById(index_id);
        const int veclen = index->veclen();
        requireNonNull(points, "points");
        requireAtLeast(rows, 1, "number of rows");
        requireProductFits(rows, veclen, "point matrix size");
        requireFinite(points, rows, veclen, "points");
        addPoints(*index, points, rows, idsOf(ids, rows));
        return 0;
    });
}

// Searches by row number; the NULL handed to searchBatch is the place for distances, which this
// entry point does not offer. result needs room for tcount * nn ints.
int vorin_find_nearest_neighbors_index(int index_id, float* testset, int tcount, int* result,
                                       int nn, int checks, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        const std::shared_ptr<const NNIndex> index = indexById(index_id);
        requireQueries(testset, tcount, index->veclen(), result, nn);
        searchBatch(*index, testset, tcount, nn, checks, result, nullptr,
                    libraryState().searchThreads);
        return 0;
    });
}

// The search without a filter.
int vorin_search_ids(int index_id, const float* testset, int tcount, int64_t* ids,
                     float* distances, int nn, int checks, VORINParameters* vorin_params) {
    return vorin_search_ids_filtered(index_id, testset, tcount, ids, distances, nn, checks,
                                     nullptr, vorin_params);
}

// Answers with ids and distances, both arrays of tcount * nn entries. requireQueries covers ids,
// so distances needs its own check, again skipped when there are no queries.
int vorin_search_ids_filtered(int index_id, const float* testset, int tcount, int64_t* ids,
                              float* distances, int nn, int checks, const VORINFilter* filter,
                              VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        const std::shared_ptr<const NNIndex> index = indexById(index_id);
        requireQueries(testset, tcount, index->veclen(), ids, nn);
        if (tcount > 0) requireNonNull(distances, "distances");
        std::optional<IdFilter> allowed;
        // A NULL filter leaves allowed empty and the search gets NULL; a filter with no conditions
        // set is still passed on. allowed is a local of this scope so that the pointer stays valid
        // throughout the search.
        if (filter != nullptr) allowed = filterOf(*filter);
        searchIds(*index, testset, tcount, nn, checks, ids, distances,
                  libraryState().searchThreads, allowed ? &*allowed : nullptr);
        return 0;
    });
}

// Finds the neighbours within radius and lays them out in fixed rows of max_results entries per
// query, with counts[q] telling how many are real. Returns the sum of the truncation flags, so 0
// means that no query's answer was cut short.
int vorin_radius_search_ids(int index_id, const float* testset, int tcount, float radius,
                            int max_results, int checks, const VORINFilter* filter, int64_t* ids,
                            float* distances, int* counts, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        const std::shared_ptr<const NNIndex> index = indexById(index_id);
        requireQueries(testset, tcount, index->veclen(), ids, max_results);
        if (tcount > 0) {
            requireNonNull(distances, "distances");
            requireNonNull(counts, "counts");
        }
        std::optional<IdFilter> allowed;
        if (filter != nullptr) allowed = filterOf(*filter);
        const IdRadiusAnswers found =
            radiusSearchIds(*index, testset, tcount, radius, max_results, checks,
                            libraryState().searchThreads, allowed ? &*allowed : nullptr);
        const size_t width = static_cast<size_t>(max_results);
        int cut = 0;
        for (size_t q = 0; q < static_cast<size_t>(tcount); ++q) {
            // Answers come packed, with query q at offsets[q] up to offsets[q + 1]. For offsets 0,
            // 2, 2 and a width of 3, query 0 copies two entries and pads slot 2, and query 1 has n
            // = 0 and pads slots 3 to 5. n must not exceed the width, or a row would run into the
            // next.
            const size_t begin = found.offsets[q], n = found.offsets[q + 1] - begin;
            std::copy_n(found.ids.begin() + static_cast<ptrdiff_t>(begin), n, ids + q * width);
            std::fill(ids + q * width + n, ids + (q + 1) * width, RowIds::NONE);
            std::copy_n(found.dists.begin() + static_cast<ptrdiff_t>(begin), n,
                        distances + q * width);
            // Infinity pads the distances where NONE pads the ids, so an unused slot compares as
            // farther than any real answer.
            std::fill(distances + q * width + n, distances + (q + 1) * width,
                      std::numeric_limits<float>::infinity());
            counts[q] = static_cast<int>(n);
            cut += found.truncated[q];
        }
        return cut;
    });
}

// Needs at least one id: unlike vorin_rows_of_ids, a count of 0 is an error here.
int vorin_remove_ids(int index_id, const int64_t* ids, int count, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        const std::shared_ptr<NNIndex> index = growableIndexById(index_id);
        requireAtLeast(count, 1, "number of ids");
        requireNonNull(ids, "ids");
        removeIds(*index, idsOf(ids, count));
        return 0;
    });
}

// Takes the index through growableIndexById, as adding and removing do, because it changes the
// index.
int vorin_compact_index(int index_id, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        compactIds(*growableIndexById(index_id));
        return 0;
    });
}

// Looks up the row of each id into rows, which needs count entries. A count of 0 succeeds without
// looking at either pointer.
int vorin_rows_of_ids(int index_id, const int64_t* ids, int count, int* rows,
                      VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        const std::shared_ptr<const NNIndex> index = indexById(index_id);
        requireAtLeast(count, 0, "number of ids");
        if (count == 0) return 0;
        requireNonNull(ids, "ids");
        requireNonNull(rows, "rows");
        // Written one at a time, so if a lookup raises, the entries before it have already been
        // filled in.
        for (int i = 0; i < count; ++i) rows[i] = static_cast<int>(rowOfId(*index, ids[i]));
        return 0;
    });
}

// Returns the index's size() directly, so a result of -1 means an error.
int vorin_index_rows(int index_id, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        return indexById(index_id)->size();
    });
}

// Builds, searches and discards an index in one call; nothing is registered. The queries are
// checked against cols before the build, so bad ones cost no build.
int vorin_find_nearest_neighbors(float* dataset, int rows, int cols, float* testset, int tcount,
                                 int* result, int nn, IndexParameters* index_params,
                                 VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        std::optional<RandomScope> draws;
        applyParametersForBuild(vorin_params, draws);
        requireMatrix(dataset, rows, cols);
        requireQueries(testset, tcount, cols, result, nn);
        // Declared before index and so destroyed after it, which keeps the rows' Dataset alive for
        // as long as the index built over it.
        Dataset<float> data(dataset, rows, cols);
        requireIndexParams(index_params);
        std::unique_ptr<NNIndex> index =
            buildForCaller(data, *index_params, nullptr, Caller::FindNeighbors);
        logger().info("Index created.");
        logger().info("Searching for nearest neighbors.");
        // The effort comes from the same record that set up the build, as this call has no checks
        // argument of its own.
        searchBatch(*index, testset, tcount, nn, index_params->checks, result, nullptr,
                    libraryState().searchThreads);
        return 0;
    });
}

// Saves the index without its rows.
int vorin_save_index(int index_id, const char* path, VORINParameters* vorin_params) {
    return trapped([&] { return saveForCaller(index_id, path, false, vorin_params); });
}

// Saves the rows in the file as well, so that it can be loaded without a matrix.
int vorin_save_index_with_data(int index_id, const char* path, VORINParameters* vorin_params) {
    return trapped([&] { return saveForCaller(index_id, path, true, vorin_params); });
}

// With a NULL dataset, rows and cols are ignored and the file must supply the rows. With a matrix,
// the index is loaded over it as float, and the Dataset is registered along with the index.
int vorin_load_index(const char* path, float* dataset, int rows, int cols,
                     VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        growTablesForNextId();
        requireNonNull(path, "path");
        if (dataset == nullptr)
            return registerIndex(loadWithoutData(path, DataLoading::Read), nullptr);
        requireMatrix(dataset, rows, cols);
        auto data = std::make_unique<Dataset<float>>(dataset, rows, cols);
        // data.get() lends the Dataset to the index here; ownership moves only in the next
        // statement.
        std::unique_ptr<NNIndex> index = loadIndex<float>(path, data.get()).index;
        return registerIndex(std::move(index), std::move(data));
    });
}

// As vorin_load_index with a NULL dataset, but asks for the file's rows to be mapped instead of
// read.
int vorin_load_index_mapped(const char* path, VORINParameters* vorin_params) {
    return trapped([&] {
        initialize();
        applyParameters(vorin_params);
        growTablesForNextId();
        requireNonNull(path, "path");
        return registerIndex(loadWithoutData(path, DataLoading::Map), nullptr);
    });
}

// Has no return value, so a failure is visible only in the log.
void vorin_free_index(int index_id, VORINParameters* vorin_params) {
    trappedVoid([&] {
        initialize();
        applyParameters(vorin_params);
        releaseIndex(index_id);
    });
}

}  // extern "C"
