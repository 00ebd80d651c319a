/*
 * vorin: approximate nearest-neighbour search over fixed-length float vectors.
 *
 * Conventions of this interface:
 *  - Matrices are row-major arrays of float (results: int) owned by the caller. The library never
 *    copies or frees them. A dataset passed to vorin_build_index must stay valid and unchanged
 *    until its index id is freed (vorin_free_index or vorin_term).
 *  - Functions returning int give -1 on failure. The reason is logged at error level as
 *    "Caught exception: <text>" on the library's log outputs (standard error by default).
 *    No error ever escapes as a crash or a C++ exception.
 *  - Every VORINParameters* argument may be NULL: the library-wide settings (log level, log
 *    destination, random seed) then stay as they are. IndexParameters* arguments must not be NULL.
 *  - Every value of a dataset or query matrix must be finite: a NaN or an infinity anywhere in
 *    it fails the call (-1) before anything is built, searched or written.
 *  - Counts are checked before any matrix is read: NULL matrices, rows, cols or nn below 1, a
 *    negative tcount, or sizes beyond INT_MAX elements fail the call. An id never handed out,
 *    negative or freed fails a search with "Invalid index ID".
 *  - Distances are squared Euclidean (the sum of squared differences) unless an index is built
 *    with another metric (the setting "metric" of vorin_build_index_settings). Every metric is a
 *    distance where smaller is nearer: "l2" squared Euclidean, "ip" 1 - <x, q>, "cosine"
 *    1 - <x, q> / (|x| |q|), a zero vector's cosine similarity with anything being taken as 0
 *    (distance 1), so that no result is ever NaN. Searches return row numbers only, nearest
 *    first; results carry no distances. The functions under "Own ids" answer the caller's 64-bit
 *    ids of the rows with their distances instead.
 *  - Indexes are named by integer ids 0, 1, 2, ... in build order; ids are never reused.
 *  - Threads: every function may be called from any number of threads at once. Searches of
 *    one index run side by side, and building, searching and freeing different indexes may
 *    overlap. Searches, adds, removals, compactions and saves of one index may overlap too: a
 *    change (add, removal, compaction) waits for the searches and saves under way, and those
 *    starting meanwhile wait for it, so each sees the index wholly before or wholly after it; a
 *    waiting change is not starved by a stream of searches. An index freed (or released by vorin_term) while another thread searches it stays
 *    alive until that search returns; calls that start later fail with "Invalid index ID".
 *    A search call spreads its queries over the threads vorin_set_num_threads allows (all cores
 *    by default), with answers identical to a search on one thread. A k-means build (KMEANS,
 *    COMPOSITE, cluster centres) shares its assignment of rows to centres over the same threads
 *    and builds the same tree for any number; the rest of a build runs on the calling thread.
 *  - The settings of a VORINParameters record are library-wide and each call that passes one
 *    applies it whole, under a lock: the log level and destination last applied hold for every
 *    thread's log lines. A build (vorin_build_index, vorin_find_nearest_neighbors,
 *    vorin_compute_cluster_centers) passed a record draws its random choices from its own
 *    generator seeded with random_seed, so it builds exactly what it would build alone, whatever
 *    other threads do. A build passed NULL continues the library-wide sequence from where the
 *    last seed or build left it; with builds running at once, which state that is depends on
 *    their timing. A single thread sees the sequence of a single-threaded program.
 *  - Any entry point initialises the library on first use; vorin_init may be called explicitly.
 */
#ifndef VORIN_H
#define VORIN_H

#include <stdint.h>

#include "vorin_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Index kinds (IndexParameters.algorithm). */
#define LINEAR 0    /* brute-force scan; exact */
#define KDTREE 1    /* forest of randomized kd-trees */
#define KMEANS 2    /* hierarchical k-means tree */
#define COMPOSITE 3 /* k-means tree and kd-forest searched together */
#define GRAPH 4     /* navigable small-world graph; takes added points */

/* Initial centre choice of the k-means tree (IndexParameters.centers_init). */
#define CENTERS_RANDOM 0   /* random distinct rows */
#define CENTERS_GONZALES 1 /* farthest-first */
#define CENTERS_KMEANSPP 2 /* k-means++ seeding */

/* Log levels (VORINParameters.log_level, vorin_log_verbosity). */
#define LOG_NONE 0
#define LOG_FATAL 1
#define LOG_ERROR 2
#define LOG_WARN 3
#define LOG_INFO 4

/* Settings of one index. Each field says which values are valid and, in quotes, the text of
 * the "Caught exception: " line a bad value gives (the call then returns -1). Fields a kind does
 * not use are not read. A zeroed record (README's `= {0}`) is valid for LINEAR; KDTREE and
 * COMPOSITE need trees >= 1, KMEANS and COMPOSITE branching >= 2; every other zero is valid, but
 * note that target_precision 0 asks for the automatic choice (set it to -1 to use the record). */
typedef struct IndexParameters {
    int algorithm;          /* LINEAR, KDTREE, KMEANS, COMPOSITE or GRAPH; any other value:
                               "Cannot find param index:algorithm" */
    int checks;             /* search budget: how many branches a search may take from its
                               queue (GRAPH: the width of its beam, raised to nn); -1 asks
                               for an exact search, any other negative value acts as 0 (stop
                               as soon as nn neighbours are held); every value is valid */
    int trees;              /* number of kd-trees (KDTREE, COMPOSITE), at least 1; 0: "A kd-tree
                               index needs at least one tree (trees = 0)"; negative, e.g. -3:
                               "Could not convert `-3` of type int to type uint." */
    int branching;          /* branching factor of the k-means tree (KMEANS, COMPOSITE and
                               vorin_compute_cluster_centers), at least 2; 0 or 1: "Branching
                               factor must be at least 2"; negative, e.g. -1: "Could not
                               convert `-1` of type int to type uint." */
    int iterations;         /* k-means iterations per node; 0: none (each row joins its nearest
                               initial centre); negative: until convergence; every value is
                               valid */
    int centers_init;       /* CENTERS_RANDOM, CENTERS_GONZALES or CENTERS_KMEANSPP; other
                               values mean CENTERS_RANDOM (never an error) */
    float target_precision; /* negative: use the settings above; otherwise (0 included, up to 1,
                               or NaN) the library chooses kind and settings for this
                               precision, see vorin_build_index for what that promises */
    float build_weight;     /* weight of build time in the automatic choice (0: not counted) */
    float memory_weight;    /* weight of memory use in the automatic choice (0: not counted; NaN
                               makes every cost unmeasurable and the choice LINEAR, with a
                               warning). An index's memory includes the copy of the rows a
                               tree keeps (see "copy-rows" below). */
} IndexParameters;

/* Library-wide settings, applied by every call that receives them. */
typedef struct VORINParameters {
    int log_level;         /* LOG_NONE .. LOG_INFO; until a caller sets one, from C or C++,
                              every message is logged (info and the finer trace lines);
                              other values keep the level and log the
                              warning "Ignoring log level <value>: it must be LOG_NONE ..
                              LOG_INFO (0 .. 4)" */
    char* log_destination; /* path of a log file (appended to), or NULL for standard error; a
                              file that cannot be opened fails the call with "<path> ::
                              <reason>" on standard error, see vorin_log_destination */
    long random_seed;      /* seed of the library's random generator; every value is valid */
} VORINParameters;

/* Initialises the library (done implicitly by the first call of any entry point). */
VORIN_EXPORT void vorin_init(void);

/* Releases every index still held. Ids handed out later continue the numbering. */
VORIN_EXPORT void vorin_term(void);

/* Sets the log level (LOG_NONE .. LOG_INFO); other values leave the level unchanged. */
VORIN_EXPORT void vorin_log_verbosity(int level);

/* Logs to the file at path (appended, flushed per line), or to standard error when NULL. A file
 * that cannot be opened leaves the library without log output; that is reported once on
 * standard error with the path and the reason. */
VORIN_EXPORT void vorin_log_destination(char* path);

/* Receives the progress of long work: the stage's name ("k-means tree build", "kd-tree build",
 * "graph build", "graph insertion" (vorin_add_points), "tuning candidates", "precision probes",
 * "ground truth"), the units done and the units in all (0 when not known in advance), and the
 * user_data given with it; the graph's units are points inserted. It is called when a stage
 * starts, about every thousandth of its total and when the stage ends. Returning 0 lets the
 * work go on; any other value stops it: the call that started the work releases everything it
 * had built, logs "Caught exception: Cancelled by the progress callback in stage \"<stage>\""
 * and returns -1. A stopped vorin_add_points keeps the index and the points inserted until then
 * (the first of the rows given, in order) and drops the rest.
 * Stages nested in another (the builds of the tuning candidates) repeat the outer stage's last
 * report instead of reporting their own. */
typedef int (*vorin_progress_callback)(const char* stage, long long done, long long total,
                                       void* user_data);

/* Sets the progress callback of the calling thread (NULL: none, the default). Work started on
 * this thread reports to it, including work the library spreads over other threads, in which
 * case the callback runs on those threads, one call at a time. Other threads keep their own. */
VORIN_EXPORT void vorin_set_progress_callback(vorin_progress_callback callback, void* user_data);

/* Applies log level, log destination and random seed. NULL does nothing. */
VORIN_EXPORT void init_vorin_parameters(VORINParameters* vorin_params);

/* Sets how many threads each later search call spreads its queries over, and a k-means build its
 * assignments: 0 (the default) uses every core, 1 works on the calling thread alone. The answers
 * and trees are the same for any number.
 * Returns 0, or -1 (and changes nothing) for a negative num_threads. */
VORIN_EXPORT int vorin_set_num_threads(int num_threads);

/* Computes up to `clusters` cluster centres of a rows x cols matrix with the index described by
 * index_params (normally KMEANS) and writes them row after row into result, which has room for
 * clusters x cols floats. Returns the number of centres written, or -1. */
VORIN_EXPORT int vorin_compute_cluster_centers(float* dataset, int rows, int cols, int clusters,
                                               float* result, IndexParameters* index_params,
                                               VORINParameters* vorin_params);

/* Builds an index over a rows x cols matrix and returns its id, or -1. With a non-negative (or
 * NaN) target_precision the settings are chosen automatically and written back into
 * *index_params (target precision and weights are kept); *speedup, when not NULL, receives the
 * measured speed-up over a linear scan.
 * What the automatic choice promises: the returned checks reach target_precision for the
 * nearest neighbour alone (precision at 1) on queries drawn from the indexed rows themselves.
 * Queries from elsewhere and more neighbours come out lower: for target 0.9 on held-out SIFT
 * and Fashion-MNIST queries, precision at 1 came out at 0.88 and precision at 10 at 0.75-0.83.
 * Ask for a higher target, or raise checks, when those matter. The choice is among the trees
 * (KMEANS, KDTREE; LINEAR for data too small to tune on), never GRAPH; the library's C++ and
 * Python interfaces offer a wider choice that includes the graph. */
VORIN_EXPORT int vorin_build_index(float* dataset, int rows, int cols, float* speedup,
                                   IndexParameters* index_params, VORINParameters* vorin_params);

/* Builds an index over a rows x cols matrix with settings written as text and returns its id, or
 * -1; the random choices are drawn as vorin_build_index draws them. The text holds "key=value" pairs separated by spaces, tabs, newlines, commas or semicolons,
 * in the library's parameter names:
 *   algorithm       linear, kdtree, kmeans, composite, graph or auto (required)
 *   trees           kd-trees of kdtree and composite (required by them)
 *   branching, max-iterations, centers-init (random, gonzales, kmeanspp)
 *                   the k-means tree of kmeans and composite (required by them)
 *   graph-degree    links per point on the graph's bottom layer, at least 2 (default 32; the
 *                   upper layers keep half as many)
 *   build-width     candidates kept while a point is inserted, at least graph-degree (default 100)
 *   copy-rows       1 (default): a tree index (kmeans, kdtree, composite) keeps its own copy
 *                   of the rows in leaf order, as bytes when every value is a whole number
 *                   0..255, and searches it (a composite's two parts share one copy); the copy
 *                   counts in the index's memory and is made again when the index is loaded.
 *                   0: it searches the caller's matrix alone. The answers are the same either
 *                   way.
 *   build-threads   threads of the graph's build and of vorin_add_points; 0 takes every core
 *                   the process may run on (its affinity mask).
 *                   The default 1 gives the same graph for the same seed every time; more
 *                   threads give a graph that differs in detail but not in recall.
 *   prune-slack     slack of the graph's neighbour selection, at least 1 (default 1); larger
 *                   values keep longer links
 *   metric          l2 (default), ip or cosine, for every kind (see the distances above): the
 *                   linear scan and the graph rank by it directly; the trees are built over a
 *                   copy of the rows on which squared Euclidean distance orders as the metric
 *                   does (cosine: rows scaled to unit length; ip: one coordinate added), which
 *                   counts in the index's memory. Saved with the index; files without it are l2.
 *   checks          accepted and ignored here (the budget is an argument of every search)
 * e.g. "algorithm=graph graph-degree=32 build-width=100". An unknown key, a key given twice, a
 * pair without '=' or a value of the wrong kind fails the call.
 * algorithm=auto runs the wider automatic choice instead (that of the C++ and Python interfaces,
 * not vorin_build_index's): every kind weighed, for recall at k on rows held out of the
 * candidates, and the index built with the settings chosen. Its own keys:
 *   target-precision  recall at k to reach, in (0, 1] (default 0.9)
 *   k                 neighbours the recall counts (default 10)
 *   time-budget       seconds the choice may take (default: two and a half times the predicted build
 *                     of the best candidate so far, at least 3)
 *   build-weight, memory-weight   seconds of build worth one of searching 1000 queries, and
 *                     the weight of memory against time (default 0 and 0: search time alone)
 *   sample-fraction   share of the rows the larger sample takes, in (0, 1] (default 0.1)
 *   kinds             the kinds weighed, joined by '+' (default: every kind), e.g. kmeans+graph
 * Any other key above is a setting every candidate takes (e.g. metric=cosine); checks is
 * ignored. The budget found and what was chosen come back from vorin_build_index_chosen. */
VORIN_EXPORT int vorin_build_index_settings(float* dataset, int rows, int cols,
                                            const char* settings, VORINParameters* vorin_params);

/* Room vorin_build_index_chosen needs for the chosen settings, terminating zero included. */
#define VORIN_CHOSEN_SETTINGS_SIZE 512

/* The automatic choice of settings text "algorithm=auto ..." (see vorin_build_index_settings;
 * any other algorithm fails the call): builds the chosen index over the rows x cols matrix and
 * returns its id, or -1. queries, when tcount > 0, are tcount rows of cols values (none of them
 * indexed rows) the recall is measured on instead of held-out rows. chosen (NULL: not wanted;
 * otherwise chosen_size at least VORIN_CHOSEN_SETTINGS_SIZE, checked before any work) receives
 * the chosen settings as settings text, "algorithm=graph graph-degree=16 build-width=100
 * build-threads=1 quantizer=sq8 checks=11": with the same VORINParameters seed,
 * vorin_build_index_settings given that text builds the same index. *checks (NULL: not wanted)
 * receives the budget found, *recall the recall at k it reached on the queries measured on.
 * When no candidate reaches the target (e.g. 1.0 with a small time-budget) the call still
 * builds the best found, logs a warning saying so, and *recall is below the target. */
VORIN_EXPORT int vorin_build_index_chosen(float* dataset, int rows, int cols, const char* settings,
                                          const float* queries, int tcount, char* chosen,
                                          int chosen_size, int* checks, float* recall,
                                          VORINParameters* vorin_params);

/* Element types an index keeps its rows in (vorin_create_index_settings). */
#define ELEMENT_FLOAT32 0
#define ELEMENT_UINT8 1 /* whole numbers 0..255 */

/* Creates an index of no rows yet, for rows of cols values, and returns its id, or -1. settings
 * is written as for vorin_build_index_settings; its algorithm must take added points, which only
 * graph does (any other kind fails the call: "A kmeans index cannot start empty: it takes no
 * added points; only a graph index does"). element_type is ELEMENT_FLOAT32 or ELEMENT_UINT8 (the
 * graph then keeps bytes, and every value added must be a whole number 0..255); any other value
 * fails ("The element type must be ELEMENT_FLOAT32 (0) or ELEMENT_UINT8 (1), not 2"), and so does
 * cols below 1. A quantized one ("quantizer=sq8") sets its code grid from all the points it holds
 * at each add until the grid was set from 1000 points, so a first add of a few points costs it
 * nothing. Fill it with vorin_add_points or vorin_add_points_ids; until then every search
 * finds nothing (-1 in every place, +infinity as the distance). It removes, compacts and saves as a
 * built index does; its file holds every point it was given, so vorin_load_index loads it with
 * dataset NULL, whether it was saved with vorin_save_index or vorin_save_index_with_data. */
VORIN_EXPORT int vorin_create_index_settings(const char* settings, int cols, int element_type,
                                             VORINParameters* vorin_params);

/* Inserts rows more rows (of the index's number of columns) into the index index_id; they take
 * the row numbers after the existing ones, and searches find them at once. The rows are copied:
 * the caller may free them afterwards. Only a GRAPH index takes added points; any other kind
 * fails the call with a message saying so. rows below 1 fails. Searches of the same index from
 * other threads wait while the points go in. The new points' random levels are drawn as a
 * build's are (from vorin_params' seed when given). Returns 0, or -1. */
VORIN_EXPORT int vorin_add_points(int index_id, float* points, int rows,
                                  VORINParameters* vorin_params);

/* Searches the nn nearest neighbours of each of the tcount query rows of testset in the index
 * index_id with the given budget of checks (-1: exact). Row i of result (nn ints) receives the
 * row numbers found, nearest first; -1 fills the places for which no neighbour was found (nn
 * larger than the indexed rows is allowed). tcount 0 reads and writes nothing. Returns 0, or -1. */
VORIN_EXPORT int vorin_find_nearest_neighbors_index(int index_id, float* testset, int tcount,
                                                    int* result, int nn, int checks,
                                                    VORINParameters* vorin_params);

/* Builds an index, searches it as vorin_find_nearest_neighbors_index does with
 * index_params->checks, and releases it. Returns 0, or -1. */
VORIN_EXPORT int vorin_find_nearest_neighbors(float* dataset, int rows, int cols, float* testset,
                                              int tcount, int* result, int nn,
                                              IndexParameters* index_params,
                                              VORINParameters* vorin_params);

/* Saves the index index_id to the file at path (format: docs/formats.md). The file records the
 * dataset's shape and a fingerprint of its values, not the values: loading it needs the same
 * matrix again. The file is written beside path under a temporary name and renamed once it is
 * complete and on disk, so path never holds a partial index; on failure path is left as it was.
 * A symbolic link is written through: the file it leads to is replaced, the link stays. A path
 * that exists and is not a regular file (a device such as /dev/null, a pipe, a folder) fails the
 * call before anything is written ("<path> is not a regular file"). Returns 0, or -1. */
VORIN_EXPORT int vorin_save_index(int index_id, const char* path, VORINParameters* vorin_params);

/* The same, with the dataset's values stored in the file too: the file then loads on its own. */
VORIN_EXPORT int vorin_save_index_with_data(int index_id, const char* path,
                                            VORINParameters* vorin_params);

/* Loads an index saved by vorin_save_index or vorin_save_index_with_data and returns its new id,
 * or -1. With a dataset, it must be the rows x cols matrix the index was built on (otherwise
 * "The dataset does not match the one the index was built on (...)"), and it must stay valid as
 * for vorin_build_index. With dataset NULL (rows and cols are then not read) the file must hold
 * its values (a graph over no rows, started by vorin_create_index_settings or compacted past every
 * row it was built on, has none to hold: its points are in the file); they are read into memory
 * the index owns, so the file may be changed, replaced or removed afterwards. A damaged or foreign file fails with a message naming the path and the
 * fault. The loaded index answers every search exactly as the saved one did. */
VORIN_EXPORT int vorin_load_index(const char* path, float* dataset, int rows, int cols,
                                  VORINParameters* vorin_params);

/* As vorin_load_index with dataset NULL, but the values are mapped from the file rather than read:
 * the load reads only what searches touch, and processes mapping one file share its pages. Each
 * search and save first checks the file: one shortened, grown or rewritten in place since the
 * load fails the call ("<path> :: the file changed after its rows were mapped ...; load it
 * again"), while a file renamed over path is no change (the mapped one lives on). What the check
 * cannot prevent: a file shortened while a call is under way ends the process with SIGBUS, and
 * a change that keeps the file's size and modification time goes unseen. Returns the id, or -1. */
VORIN_EXPORT int vorin_load_index_mapped(const char* path, VORINParameters* vorin_params);

/* ---- Own ids ----
 * Every index may name its rows by the caller's 64-bit ids (int64_t, non-negative: -1 is kept
 * for "no neighbour"), given at build and add time. Without them a row's id is its row number,
 * so the functions below answer exactly as the row-number functions above. Ids are checked
 * before anything is built or added: an array holding a negative id, an id twice ("The id 7 is
 * given twice, at position 2 and position 5") or an id the index already holds ("The id 7 (at
 * position 0) is already in the index, at row 3") fails the call and leaves the index as it
 * was. Arrays of ids are owned by the caller and read during the call only. */

/* As vorin_build_index, with ids[i] the id of row i (rows ids); ids NULL: the row numbers. */
VORIN_EXPORT int vorin_build_index_ids(float* dataset, int rows, int cols, const int64_t* ids,
                                       float* speedup, IndexParameters* index_params,
                                       VORINParameters* vorin_params);

/* As vorin_build_index_settings, with ids as for vorin_build_index_ids. */
VORIN_EXPORT int vorin_build_index_settings_ids(float* dataset, int rows, int cols,
                                                const int64_t* ids, const char* settings,
                                                VORINParameters* vorin_params);

/* As vorin_add_points, with ids[i] the id of the i-th point (rows ids). ids NULL: the points
 * take the ids after the largest the index ever held (the row numbers after the existing rows
 * while the index has no ids of its own). A stopped add keeps the points inserted until then
 * with their ids. */
VORIN_EXPORT int vorin_add_points_ids(int index_id, float* points, int rows, const int64_t* ids,
                                      VORINParameters* vorin_params);

/* As vorin_find_nearest_neighbors_index, answering ids: row i of ids (nn int64_t) receives the
 * ids found for query i, nearest first, and row i of distances (nn floats, not NULL) their
 * distances under the index's metric; -1 and +infinity fill the places for which no neighbour was found. The
 * rows found are those vorin_find_nearest_neighbors_index finds. Returns 0, or -1. */
VORIN_EXPORT int vorin_search_ids(int index_id, const float* testset, int tcount, int64_t* ids,
                                  float* distances, int nn, int checks,
                                  VORINParameters* vorin_params);

/* Which rows a search may return (vorin_search_ids_filtered, vorin_radius_search_ids): those
 * every part given allows. */
typedef struct VORINFilter {
    /* Asked with the id of each row the search weighs and context; nonzero allows it. NULL: every
     * id. It may be called from several threads at once (a search spreads its queries over
     * threads) and must answer the same for an id throughout the call; it must not call the
     * library about the same index (a removal or add waiting meanwhile would wait for ever). */
    int (*allow)(int64_t id, void* context);
    void* context;
    /* A bitset over the rows, bit r % 8 of byte r / 8 allowing row r (row numbers as
     * vorin_rows_of_ids gives them), or NULL for every row. */
    const unsigned char* row_bits;
    /* The rows row_bits covers: it must be vorin_index_rows(index), otherwise "The row bitset
     * covers 5 rows, the index has 6". */
    long long row_bit_count;
} VORINFilter;

/* As vorin_search_ids, answering for each query the nn nearest rows the filter allows (filter
 * NULL: every row); with checks -1 exactly those of a brute-force search over the allowed rows.
 * Fewer allowed rows than nn leave -1 and +infinity in the places beyond them. Removed rows are
 * never returned. Returns 0, or -1. */
VORIN_EXPORT int vorin_search_ids_filtered(int index_id, const float* testset, int tcount,
                                           int64_t* ids, float* distances, int nn, int checks,
                                           const VORINFilter* filter,
                                           VORINParameters* vorin_params);

/* Every row within distance radius (at most; the index's metric) of each of the tcount queries, nearest first,
 * at most max_results per query, restricted by filter (NULL: every row). Row i of ids and of
 * distances (max_results entries each) receives query i's answers and counts[i] their number;
 * -1 and +infinity fill the rest. Exact for LINEAR and checks -1; otherwise as far as the budget
 * reaches (GRAPH: the rows within the radius among the beam of checks candidates). A query with
 * more rows within the radius than max_results keeps the max_results nearest found: the call
 * returns how many queries were cut so (0 when none was), and logs nothing for it; -1 on failure.
 * Under l2 and cosine radius must be at least 0 ("A radius search needs a radius of at least 0,
 * not -1"; NaN too). Under ip, whose distances 1 - <x, q> go below 0, any radius is one to search
 * (-0.5 asks for the rows of inner product at least 1.5) but NaN and -infinity ("A radius search
 * under the ip metric needs a number or inf as its radius, not nan"). +infinity bounds nothing:
 * every row, up to max_results. max_results must be at least 1. */
VORIN_EXPORT int vorin_radius_search_ids(int index_id, const float* testset, int tcount,
                                         float radius, int max_results, int checks,
                                         const VORINFilter* filter, int64_t* ids,
                                         float* distances, int* counts,
                                         VORINParameters* vorin_params);

/* Removes the count rows holding ids from the index index_id: no search returns them again, and a
 * search still finds nn rows while nn rows are live. All or nothing: an id the index does not
 * hold ("The index has no row with id 7 (at position 2)") or one given twice fails the call and
 * removes nothing. A removed row keeps its row number (and a GRAPH keeps routing through it) until
 * vorin_compact_index; its id is free again, so remove then add under the same id updates a
 * point. Searches of the index from other threads may run meanwhile. Returns 0, or -1. */
VORIN_EXPORT int vorin_remove_ids(int index_id, const int64_t* ids, int count,
                                  VORINParameters* vorin_params);

/* Drops the removed rows of a GRAPH index and their memory; the live rows are renumbered in
 * order and keep their ids. Other kinds fail the call with a message saying so (build a new
 * index over the live rows instead). Once rows of the matrix it was built on are dropped, the
 * index no longer searches that matrix: save it with vorin_save_index_with_data to load it again
 * (a file without its rows asks for rows that match no matrix of the caller's). Returns 0, or -1. */
VORIN_EXPORT int vorin_compact_index(int index_id, VORINParameters* vorin_params);

/* The rows of the index index_id, added and removed ones included: the length of a bitset over
 * its rows. Returns it, or -1. */
VORIN_EXPORT int vorin_index_rows(int index_id, VORINParameters* vorin_params);

/* Writes into rows[i] the row holding ids[i], or -1 when the index holds no such id (count
 * entries). Returns 0, or -1. */
VORIN_EXPORT int vorin_rows_of_ids(int index_id, const int64_t* ids, int count, int* rows,
                                   VORINParameters* vorin_params);

/* Releases the index index_id. Unknown or already freed ids are ignored. Like every call, it
 * applies vorin_params first: a log file that cannot be opened stops it before the release. */
VORIN_EXPORT void vorin_free_index(int index_id, VORINParameters* vorin_params);

#ifdef __cplusplus
}
#endif

#endif /* VORIN_H */
