// Every C entry point under hostile arguments: each call fails cleanly (or is answered as
// vorin.h documents), and the indexes built before it keep answering exactly as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bindings/bindings_support.h"
#include "vorin.h"
#include "vorin/bindings/LibraryState.h"
#include "vorin/util/Logger.h"

namespace vorin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vorin::testing::readFile;
using vorin::testing::TempFolder;
using vorin::testing::writeFile;

// Drives the C API with bad arguments through a table of named calls and checks the return value,
// the logged reason and the output buffers. The fixture builds a k-means and a kd-tree index first
// and records their answers, and after each table row both are searched again and must answer
// identically. The logger and the id table are global to the library, so each row starts by
// resetting the log and noting the id count. A second test zeroes index settings and expects
// either a named refusal or answers equal to a linear search.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// 60 rows are more than the 4 neighbours asked for, so an ordinary search can fill each place with
// a real row number. The expected messages in the table quote these sizes, for example row 59,
// column 3 for the last value and "x 4" in the overflow texts, so changing them means changing
// those strings.
constexpr int kRows = 60;
constexpr int kCols = 4;
constexpr int kQueries = 3;
constexpr int kNN = 4;

// Rows on a coarse grid with a small row-dependent offset, so no two distances tie.
std::vector<float> gridRows(int rows, int cols) {
    // The cast comes before the multiplication, so the element count is computed in size_t and not
    // in int.
    std::vector<float> m(static_cast<size_t>(rows) * cols);
    // 7 and 23 share no factor, so the whole-number pattern repeats only after 23 rows: rows 0 and
    // 23 both start from 0, 13, 3, 16. The offset in column 0 then separates them, by 23/128. At
    // most it is 59/128, below one grid step. Because the formula depends only on the position, a
    // smaller matrix equals the first rows of a larger one, so the fixture's three queries are
    // data rows 0 to 2.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            m[static_cast<size_t>(i) * cols + j] =
                float((i * 7 + j * 13) % 23) + (j == 0 ? float(i) / 128.0f : 0.0f);
    return m;
}

// The fields are filled by position, so this list has to follow the declaration order of
// IndexParameters in vorin.h. The algorithm number is passed on unchecked, which lets the table
// ask for kinds that do not exist. Callers get a copy and change single fields on it.
IndexParameters paramsFor(int algorithm) {
    return {algorithm, 16, 2, 3, 5, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};
}

// What one case expects back: -1, 0 or any id (>= 0); void calls are wrapped to give 0.
enum class Outcome { Fails, Zero, AnId };

// The rows are brace-initialised by position, so a row that needs otherLine has to spell out
// onStderr first, even when it is false. New fields belong at the end, with a default, or the
// existing rows shift.
struct Case {
    const char* name;
    // Runs only when the loop reaches the row, not when the table is built, so it sees the buffers
    // and the logger as the loop has just reset them.
    std::function<int()> call;
    Outcome outcome;
    // The text after "Caught exception: " in the log; empty: no such line may appear. For the
    // log-file cases the logger has no output left, so the text is looked for on stderr.
    std::string caught;
    bool onStderr = false;
    std::string otherLine = "";              // a further line the log must hold
    std::function<void()> verify = nullptr;  // checks of a documented answer
};

// Member order matters here: the folder comes first, the two paths are made from it, and the two
// parameter records point into the paths.
class BadInputTest : public ::testing::Test {
  protected:
    TempFolder dir{"bad-input"};
    std::string logPath = (dir.path() / "vorin.log").string();
    // The folder in the middle is not created, so opening this log file fails with the system's
    // "No such file or directory".
    std::string missingLog = (dir.path() / "no-such-folder" / "vorin.log").string();
    // Holds a raw pointer into logPath, so that string must not be reassigned or resized while the
    // record is in use. The same goes for the record below and missingLog.
    VORINParameters vp{LOG_INFO, logPath.data(), 5};
    VORINParameters unopenable{LOG_INFO, missingLog.data(), 5};

    std::vector<float> data = gridRows(kRows, kCols);
    std::vector<float> queries = gridRows(kQueries, kCols);
    // 555 is neither a row number (0 to 59) nor the -1 of an empty place, so a single write by a
    // call that should have failed shows up.
    std::vector<int> result = std::vector<int>(kQueries * kNN, 555);

    // Built before the table and searched after every case.
    int kmeansId = -1, kdtreeId = -1, freedId = -1;
    std::vector<int> kmeansAnswer, kdtreeAnswer;

    // The logger is pointed at the fixture's file before the first build, so messages from the
    // builds land there too. The reference answers are taken last, once the third index has been
    // released, so they already reflect the state the cases start from.
    void SetUp() override {
        init_vorin_parameters(&vp);
        IndexParameters km = paramsFor(KMEANS), kd = paramsFor(KDTREE), lin = paramsFor(LINEAR);
        kmeansId = vorin_build_index(data.data(), kRows, kCols, nullptr, &km, &vp);
        kdtreeId = vorin_build_index(data.data(), kRows, kCols, nullptr, &kd, &vp);
        // This index exists only to be released, which gives the table an id that was once valid,
        // as opposed to one that was never handed out.
        freedId = vorin_build_index(data.data(), kRows, kCols, nullptr, &lin, &vp);
        ASSERT_GE(kmeansId, 0);
        ASSERT_GE(kdtreeId, 0);
        ASSERT_GE(freedId, 0);
        vorin_free_index(freedId, &vp);
        kmeansAnswer = answer(kmeansId);
        kdtreeAnswer = answer(kdtreeId);
    }

    // The log destination is global and would outlive the test, so it is changed here, before the
    // path strings and the temporary folder are destroyed. If SetUp stopped early, an id can still
    // be -1; the table has a row that expects releasing -1 to raise no error.
    void TearDown() override {
        vorin_free_index(kmeansId, nullptr);
        vorin_free_index(kdtreeId, nullptr);
        vorin_log_destination(nullptr);
        vorin_log_verbosity(LOG_WARN);
    }

    // Approximate and exact answers of one index to the fixed queries.
    std::vector<int> answer(int id) {
        // Room for 2 x 3 x 4 = 24 numbers: the first 12 take the search with a budget of 8 checks,
        // the last 12 the exact search (-1). The -9 filling is no possible answer, so places left
        // unwritten would differ from real results. Comparing two of these vectors checks both
        // search paths at once.
        std::vector<int> out(2 * kQueries * kNN, -9);
        EXPECT_EQ(vorin_find_nearest_neighbors_index(id, queries.data(), kQueries, out.data(), kNN,
                                                     8, &vp),
                  0);
        EXPECT_EQ(vorin_find_nearest_neighbors_index(id, queries.data(), kQueries,
                                                     out.data() + kQueries * kNN, kNN, -1, &vp),
                  0);
        return out;
    }

    // Leaving out the record means the fixture's own vp; only the case with the unopenable log
    // passes another. The pointers go through untouched, so null can be given for the queries or
    // the result.
    int search(int id, float* q, int tcount, int* out, int nn, int checks,
               VORINParameters* p = nullptr) {
        return vorin_find_nearest_neighbors_index(id, q, tcount, out, nn, checks, p ? p : &vp);
    }

    // A copy of the dataset or the queries with one value replaced.
    static std::vector<float> with(std::vector<float> m, size_t at, float value) {
        // The vector was taken by value, so the caller's dataset or queries stay clean for the
        // other cases.
        m[at] = value;
        return m;
    }
};

TEST_F(BadInputTest, EveryEntryPointRefusesBadArgumentsAndKeepsEarlierIndexes) {
    // The positions fix the row and column the messages must name: 7 x 4 + 2 = 30 is row 7, column
    // 2, and 60 x 4 - 1 = 239 is the last value, row 59, column 3. In the queries, 4 + 1 = 5 is
    // row 1, column 1. A check that stopped short of the last element would miss the second one.
    std::vector<float> nanData = with(data, 7 * kCols + 2, kNaN);
    std::vector<float> infData = with(data, kRows * kCols - 1, -kInf);
    std::vector<float> nanQuery = with(queries, kCols + 1, kNaN);
    std::vector<float> infQuery = with(queries, 0, kInf);
    // Holds 8 centres of 4 columns, the most a successful case asks for. The cases with more
    // clusters must be refused before anything is written here.
    std::vector<float> centres(8 * kCols, 123.0f);
    std::vector<int> wide(2 * (kRows + 5), 555);  // two queries, nn past the rows
    float speedup = -5.0f;
    // No case builds successfully, so this id stays unissued throughout.
    const int next = libraryState().nn_ids_count;

    // The parameters arrive by value, so the library gets the address of a copy and the shared
    // records below cannot be changed by a call. It also means this helper cannot pass null
    // parameters; that case calls the C function directly.
    auto build = [&](float* d, int rows, int cols, IndexParameters p, VORINParameters* v = nullptr,
                     float* s = nullptr) {
        return vorin_build_index(d, rows, cols, s, &p, v ? v : &vp);
    };
    auto centresOf = [&](float* d, int rows, int cols, int clusters, IndexParameters p,
                         VORINParameters* v = nullptr) {
        return vorin_compute_cluster_centers(d, rows, cols, clusters, centres.data(), &p,
                                             v ? v : &vp);
    };
    auto oneCall = [&](float* d, int rows, float* q, int tcount, int* out, int nn,
                       IndexParameters p) {
        return vorin_find_nearest_neighbors(d, rows, kCols, q, tcount, out, nn, &p, &vp);
    };
    // Gives a void entry point the int result the table needs. It returns 0 whatever happens, so
    // for these rows the return value proves nothing and the log or stderr text is the real check.
    // The function is captured by value because the parameter is gone by the time the loop calls
    // the wrapper.
    auto voidCall = [](std::function<void()> f) {
        return [f] {
            f();
            return 0;
        };
    };
    // These pointers stay good for the whole test because the vectors are refilled in place and
    // never resized.
    float* D = data.data();
    float* Q = queries.data();
    int* R = result.data();
    const IndexParameters km = paramsFor(KMEANS), kd = paramsFor(KDTREE), lin = paramsFor(LINEAR);
    // Works on its own copy of the parameters, so km, kd and lin keep their values from row to
    // row.
    auto change = [](IndexParameters p, std::function<void(IndexParameters&)> f) {
        f(p);
        return p;
    };
    auto kmeansBranching = [&](int b) { return change(km, [b](auto& p) { p.branching = b; }); };
    auto algorithm = [&](int a) { return change(km, [a](auto& p) { p.algorithm = a; }); };

    // Each failing row aims at one check, with the other arguments kept valid. For the query
    // matrix overflow, INT_MAX / 2 queries with one neighbour give a result size of 1073741823,
    // which still fits; only the product with the 4 columns goes over. The lambdas hold references
    // to the locals above, so those must outlive the loop below.
    const Case cases[] = {
        // ---- library-wide settings (no return value) ----
        {"log level -1", voidCall([] { vorin_log_verbosity(-1); }), Outcome::Zero, "", false,
         "Warn  log - Ignoring log level -1: it must be LOG_NONE .. LOG_INFO (0 .. 4)",
         [] { EXPECT_EQ(logger().level(), LogLevel::Info); }},
        {"log level INT_MIN", voidCall([] { vorin_log_verbosity(INT_MIN); }), Outcome::Zero, "",
         false, "Warn  log - Ignoring log level -2147483648",
         [] { EXPECT_EQ(logger().level(), LogLevel::Info); }},
        {"log file in a missing folder",
         voidCall([&] { vorin_log_destination(missingLog.data()); }), Outcome::Zero,
         missingLog + " :: No such file or directory", true},
        {"null settings record", voidCall([] { init_vorin_parameters(nullptr); }), Outcome::Zero,
         ""},
        {"settings with level 99 and a missing folder", voidCall([&] {
             // Two bad values in one record, of which the path is the one expected to be reported.
             // The loop applies vp again straight after the call, so this level and destination do
             // not reach the next row.
             VORINParameters p{99, missingLog.data(), 1};
             init_vorin_parameters(&p);
         }),
         Outcome::Zero, missingLog + " :: No such file or directory", true},

        // ---- cluster centres ----
        {"centres: null dataset", [&] { return centresOf(nullptr, kRows, kCols, 8, km); },
         Outcome::Fails, "The dataset argument must be non-null"},
        {"centres: rows INT_MIN", [&] { return centresOf(D, INT_MIN, kCols, 8, km); },
         Outcome::Fails, "The number of rows must be at least 1, got -2147483648"},
        {"centres: clusters INT_MIN", [&] { return centresOf(D, kRows, kCols, INT_MIN, km); },
         Outcome::Fails, "Number of clusters must be at least 1"},
        {"centres: clusters x cols overflow",
         [&] { return centresOf(D, kRows, kCols, INT_MAX, km); }, Outcome::Fails,
         "The result size 2147483647 x 4 is too large (more than 2147483647 elements)"},
        {"centres: NaN in the data (one NaN used to collapse the centres to one)",
         [&] { return centresOf(nanData.data(), kRows, kCols, 8, km); }, Outcome::Fails,
         "The dataset holds a NaN at row 7, column 2"},
        {"centres: -inf in the data",
         [&] { return centresOf(infData.data(), kRows, kCols, 8, km); }, Outcome::Fails,
         "The dataset holds an infinite value at row 59, column 3"},
        {"centres: algorithm INT_MIN",
         [&] { return centresOf(D, kRows, kCols, 8, algorithm(INT_MIN)); }, Outcome::Fails,
         "Cannot find param index:algorithm"},
        {"centres: branching 0", [&] { return centresOf(D, kRows, kCols, 8, kmeansBranching(0)); },
         Outcome::Fails, "Branching factor must be at least 2"},
        {"centres: unopenable log file",
         [&] { return centresOf(D, kRows, kCols, 8, km, &unopenable); }, Outcome::Fails,
         missingLog + " :: No such file or directory", true},
        {"centres: centre choice -7 means random",
         [&] {
             // Both runs write into centres, so the first result is copied before the second run
             // overwrites it. They pass the same vp, seed included, and therefore have to match in
             // count and in every value. The number returned is a count of centres, and AnId
             // merely checks that it is not negative.
             const int n =
                 centresOf(D, kRows, kCols, 8, change(km, [](auto& p) { p.centers_init = -7; }));
             std::vector<float> random(centres);
             EXPECT_EQ(centresOf(D, kRows, kCols, 8, km), n);
             EXPECT_EQ(centres, random);
             return n;
         },
         Outcome::AnId, ""},

        // ---- builds ----
        {"build: null dataset", [&] { return build(nullptr, kRows, kCols, lin); }, Outcome::Fails,
         "The dataset argument must be non-null"},
        {"build: cols INT_MIN", [&] { return build(D, kRows, INT_MIN, lin); }, Outcome::Fails,
         "The number of columns must be at least 1, got -2147483648"},
        {"build: rows x cols overflow", [&] { return build(D, INT_MAX, 2, lin); }, Outcome::Fails,
         "The dataset size 2147483647 x 2 is too large (more than 2147483647 elements)"},
        {"build: null index parameters",
         [&] { return vorin_build_index(D, kRows, kCols, nullptr, nullptr, &vp); }, Outcome::Fails,
         "The index_params agument must be non-null"},
        {"build: algorithm -1", [&] { return build(D, kRows, kCols, algorithm(-1)); },
         Outcome::Fails, "Cannot find param index:algorithm"},
        {"build: algorithm 5", [&] { return build(D, kRows, kCols, algorithm(5)); }, Outcome::Fails,
         "Cannot find param index:algorithm"},
        {"build: branching 1", [&] { return build(D, kRows, kCols, kmeansBranching(1)); },
         Outcome::Fails, "Branching factor must be at least 2"},
        {"build: branching -1", [&] { return build(D, kRows, kCols, kmeansBranching(-1)); },
         Outcome::Fails, "Could not convert `-1` of type int to type uint."},
        {"build: trees -3",
         [&] { return build(D, kRows, kCols, change(kd, [](auto& p) { p.trees = -3; })); },
         Outcome::Fails, "Could not convert `-3` of type int to type uint."},
        {"build: trees 0 (a forest of no trees answered every search with -1 alone)",
         [&] { return build(D, kRows, kCols, change(kd, [](auto& p) { p.trees = 0; })); },
         Outcome::Fails, "A kd-tree index needs at least one tree (trees = 0)"},
        {"build: composite with trees 0",
         [&] {
             // The comma operator makes both changes in a single assignment list. The composite
             // kind contains a kd-tree forest, which is why the expected message is the forest's
             // own.
             return build(D, kRows, kCols,
                          change(kd, [](auto& p) { p.algorithm = COMPOSITE, p.trees = 0; }));
         },
         Outcome::Fails, "A kd-tree index needs at least one tree (trees = 0)"},
        {"build: NaN in the data", [&] { return build(nanData.data(), kRows, kCols, kd); },
         Outcome::Fails, "The dataset holds a NaN at row 7, column 2"},
        {"build: NaN in the data before the autotuner",
         [&] {
             // A target precision of 0.8 asks for the automatic choice. The NaN must be found
             // before it starts, so the expected message is the same as for a plain build.
             return build(nanData.data(), kRows, kCols,
                          change(km, [](auto& p) { p.target_precision = 0.8f; }));
         },
         Outcome::Fails, "The dataset holds a NaN at row 7, column 2"},
        {"build: -inf in the data", [&] { return build(infData.data(), kRows, kCols, km); },
         Outcome::Fails, "The dataset holds an infinite value at row 59, column 3"},
        {"build: automatic on too few rows for a speed-up",
         [&] {
             // The null in the fifth place only selects vp, so that the speed-up pointer can be
             // given after it. No other row passes one.
             return build(D, 5, kCols, change(km, [](auto& p) { p.target_precision = 0.9f; }),
                          nullptr, &speedup);
         },
         Outcome::Fails, "Cannot find param index:speedup"},
        {"build: unopenable log file", [&] { return build(D, kRows, kCols, lin, &unopenable); },
         Outcome::Fails, missingLog + " :: No such file or directory", true},

        // ---- searches by id ----
        {"search: id -1", [&] { return search(-1, Q, kQueries, R, kNN, 8); }, Outcome::Fails,
         "Invalid index ID"},
        {"search: id INT_MIN", [&] { return search(INT_MIN, Q, kQueries, R, kNN, 8); },
         Outcome::Fails, "Invalid index ID"},
        {"search: id INT_MAX", [&] { return search(INT_MAX, Q, kQueries, R, kNN, 8); },
         Outcome::Fails, "Invalid index ID"},
        {"search: id not yet handed out", [&] { return search(next, Q, kQueries, R, kNN, 8); },
         Outcome::Fails, "Invalid index ID"},
        {"search: freed id", [&] { return search(freedId, Q, kQueries, R, kNN, 8); },
         Outcome::Fails, "Invalid index ID"},
        {"add: kind that cannot add", [&] { return vorin_add_points(kmeansId, Q, 2, &vp); },
         Outcome::Fails, "This index kind cannot add points; only a graph index can"},
        {"add: freed id", [&] { return vorin_add_points(freedId, Q, 2, &vp); }, Outcome::Fails,
         "Invalid index ID"},
        {"add: null points", [&] { return vorin_add_points(kmeansId, nullptr, 2, &vp); },
         Outcome::Fails, "The points argument must be non-null"},
        {"add: no rows", [&] { return vorin_add_points(kmeansId, Q, 0, &vp); }, Outcome::Fails,
         "The number of rows must be at least 1, got 0"},
        {"build from text: null settings",
         [&] { return vorin_build_index_settings(D, kRows, kCols, nullptr, &vp); },
         Outcome::Fails, "The settings argument must be non-null"},
        {"build from text: null dataset",
         [&] { return vorin_build_index_settings(nullptr, kRows, kCols, "algorithm=graph", &vp); },
         Outcome::Fails, "The dataset argument must be non-null"},
        {"build from text: missing kd-tree setting",
         [&] { return vorin_build_index_settings(D, kRows, kCols, "algorithm=kdtree", &vp); },
         Outcome::Fails, "Cannot find param index:trees"},
        {"build from text: build-width below degree",
         [&] {
             // The width of 4 is below the degree of 8, and the message has to quote both numbers.
             return vorin_build_index_settings(D, kRows, kCols,
                                               "algorithm=graph graph-degree=8 build-width=4", &vp);
         },
         Outcome::Fails, "build-width must be at least graph-degree (8) and at most 1048576, not 4"},
        {"search: null testset", [&] { return search(kmeansId, nullptr, kQueries, R, kNN, 8); },
         Outcome::Fails, "The testset argument must be non-null"},
        {"search: null result", [&] { return search(kmeansId, Q, kQueries, nullptr, kNN, 8); },
         Outcome::Fails, "The result argument must be non-null"},
        {"search: tcount INT_MIN", [&] { return search(kmeansId, Q, INT_MIN, R, kNN, 8); },
         Outcome::Fails, "The number of queries must be at least 0, got -2147483648"},
        {"search: nn -1", [&] { return search(kdtreeId, Q, kQueries, R, -1, 8); }, Outcome::Fails,
         "The number of neighbours must be at least 1, got -1"},
        {"search: tcount x nn overflow", [&] { return search(kdtreeId, Q, 2, R, INT_MAX, 8); },
         Outcome::Fails,
         "The result size 2 x 2147483647 is too large (more than 2147483647 elements)"},
        {"search: tcount x veclen overflow",
         [&] { return search(kdtreeId, Q, INT_MAX / 2, R, 1, 8); }, Outcome::Fails,
         "The query matrix size 1073741823 x 4 is too large (more than 2147483647 elements)"},
        {"search: NaN in a query",
         [&] { return search(kmeansId, nanQuery.data(), kQueries, R, kNN, 8); }, Outcome::Fails,
         "The testset holds a NaN at row 1, column 1"},
        {"search: +inf in a query (the k-means tree used to answer with no neighbour)",
         [&] { return search(kmeansId, infQuery.data(), kQueries, R, kNN, -1); }, Outcome::Fails,
         "The testset holds an infinite value at row 0, column 0"},
        {"search: unopenable log file",
         [&] { return search(kmeansId, Q, kQueries, R, kNN, 8, &unopenable); }, Outcome::Fails,
         missingLog + " :: No such file or directory", true},
        {"search: nn past the rows ends each row with -1",
         [&] {
             // Asks for 65 neighbours from 60 rows with a budget of 8. The result set can never
             // fill, so the budget does not cut the search short and all 60 rows are expected.
             const int got = search(kdtreeId, Q, 2, wide.data(), kRows + 5, 8);
             for (int q = 0; q < 2; ++q) {
                 const auto row = wide.begin() + q * (kRows + 5);
                 // Sorting a copy turns the check into "each row number exactly once": after
                 // sorting, place i must hold i. The order by distance is not tested here.
                 std::vector<int> found(row, row + kRows);
                 std::sort(found.begin(), found.end());
                 for (int i = 0; i < kRows; ++i) EXPECT_EQ(found[i], i) << "query " << q;
                 // The 5 places past the 60 rows must each hold -1.
                 EXPECT_TRUE(
                     std::all_of(row + kRows, row + kRows + 5, [](int v) { return v == -1; }));
             }
             return got;
         },
         Outcome::Zero, ""},
        {"search: no queries and nn INT_MAX (used to allocate 2 x 8 GiB of result set)",
         [&] { return search(kmeansId, nullptr, 0, nullptr, INT_MAX, 8); }, Outcome::Zero, ""},
        {"search: checks -2 and INT_MIN act as a budget of 0",
         [&] {
             // Both tree kinds are tried, and the two negative budgets are compared with a budget
             // of 0 place by place. The last check rules out that all three agree merely because
             // they are empty: with 60 rows, 4 neighbours can be found for each query. Only -1
             // means an exact search.
             for (int id : {kmeansId, kdtreeId}) {
                 std::vector<int> zero(kQueries * kNN), minus2(kQueries * kNN),
                     lowest(kQueries * kNN);
                 EXPECT_EQ(search(id, Q, kQueries, zero.data(), kNN, 0), 0);
                 EXPECT_EQ(search(id, Q, kQueries, minus2.data(), kNN, -2), 0);
                 EXPECT_EQ(search(id, Q, kQueries, lowest.data(), kNN, INT_MIN), 0);
                 EXPECT_EQ(minus2, zero);
                 EXPECT_EQ(lowest, zero);
                 EXPECT_TRUE(std::none_of(zero.begin(), zero.end(), [](int v) { return v < 0; }));
             }
             return 0;
         },
         Outcome::Zero, ""},

        // ---- build, search and release in one call ----
        {"one call: null dataset",
         [&] { return oneCall(nullptr, kRows, Q, kQueries, R, kNN, lin); }, Outcome::Fails,
         "The dataset argument must be non-null"},
        {"one call: null testset",
         [&] { return oneCall(D, kRows, nullptr, kQueries, R, kNN, lin); }, Outcome::Fails,
         "The testset argument must be non-null"},
        {"one call: null result", [&] { return oneCall(D, kRows, Q, kQueries, nullptr, kNN, km); },
         Outcome::Fails, "The result argument must be non-null"},
        {"one call: null index parameters",
         [&] {
             // Called directly because oneCall takes the parameters by value and so never passes
             // null.
             return vorin_find_nearest_neighbors(D, kRows, kCols, Q, kQueries, R, kNN, nullptr,
                                                 &vp);
         },
         Outcome::Fails, "The index_params agument must be non-null"},
        {"one call: rows -1", [&] { return oneCall(D, -1, Q, kQueries, R, kNN, lin); },
         Outcome::Fails, "The number of rows must be at least 1, got -1"},
        {"one call: nn 0", [&] { return oneCall(D, kRows, Q, kQueries, R, 0, kd); }, Outcome::Fails,
         "The number of neighbours must be at least 1, got 0"},
        {"one call: algorithm 9",
         [&] { return oneCall(D, kRows, Q, kQueries, R, kNN, algorithm(9)); }, Outcome::Fails,
         "Cannot find param index:algorithm"},
        {"one call: NaN in the data",
         [&] { return oneCall(nanData.data(), kRows, Q, kQueries, R, kNN, kd); }, Outcome::Fails,
         "The dataset holds a NaN at row 7, column 2"},
        {"one call: NaN in a query",
         [&] { return oneCall(D, kRows, nanQuery.data(), kQueries, R, kNN, km); }, Outcome::Fails,
         "The testset holds a NaN at row 1, column 1"},
        {"one call: -inf in the data",
         [&] { return oneCall(infData.data(), kRows, Q, kQueries, R, kNN, lin); }, Outcome::Fails,
         "The dataset holds an infinite value at row 59, column 3"},

        // ---- release ----
        {"free: id -1", voidCall([&] { vorin_free_index(-1, &vp); }), Outcome::Zero, ""},
        {"free: id INT_MIN", voidCall([&] { vorin_free_index(INT_MIN, &vp); }), Outcome::Zero, ""},
        {"free: id INT_MAX", voidCall([&] { vorin_free_index(INT_MAX, &vp); }), Outcome::Zero, ""},
        {"free: freed id again", voidCall([&] { vorin_free_index(freedId, &vp); }), Outcome::Zero,
         ""},
    };

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        init_vorin_parameters(&vp);
        // Emptied for each row, since the checks below look for text, or for its absence, anywhere
        // in the file. Lines from an earlier row would otherwise satisfy or break them.
        writeFile(logPath, "");
        std::fill(result.begin(), result.end(), 555);
        const int idsBefore = libraryState().nn_ids_count;

        // The capture spans only the call itself, and it must be ended before the next row starts
        // another one.
        if (tc.onStderr) ::testing::internal::CaptureStderr();
        const int got = tc.call();
        const std::string err = tc.onStderr ? ::testing::internal::GetCapturedStderr() : "";
        init_vorin_parameters(&vp);  // a case may have left the logger without outputs
        // Read before the checks and the repeated searches below, so anything those log is not
        // mistaken for output of the case.
        const std::string text = readFile(logPath);

        switch (tc.outcome) {
            case Outcome::Fails:
                EXPECT_EQ(got, -1);
                break;
            case Outcome::Zero:
                EXPECT_EQ(got, 0);
                break;
            case Outcome::AnId:
                EXPECT_GE(got, 0);
                break;
        }
        // With no expected text, no exception line may appear at all. In the log file the match
        // includes the prefix and the line end, so the message must be complete and not just a
        // beginning. On stderr only the message itself is looked for.
        if (tc.caught.empty()) {
            EXPECT_THAT(text, Not(HasSubstr("Caught exception")));
        } else if (tc.onStderr) {
            EXPECT_THAT(err, HasSubstr(tc.caught));
        } else {
            EXPECT_THAT(text, HasSubstr("Error log - Caught exception: " + tc.caught + "\n"));
        }
        // Only part of a line is needed here; the INT_MIN row, for example, gives just the start
        // of its warning.
        if (!tc.otherLine.empty()) {
            EXPECT_THAT(text, HasSubstr(tc.otherLine));
        }
        if (tc.verify) {
            tc.verify();
        }
        // A refused call must leave the whole result buffer at 555, so arguments have to be
        // checked before the first write. The id count must stand still as well, which also keeps
        // next an id that was never issued.
        if (got == -1) {
            EXPECT_TRUE(std::all_of(result.begin(), result.end(), [](int v) { return v == 555; }));
            EXPECT_EQ(libraryState().nn_ids_count, idsBefore) << "a failed build took an id";
        }
        // Repeated after every row, not once at the end, so the trace names the case that damaged
        // an index.
        EXPECT_EQ(answer(kmeansId), kmeansAnswer);
        EXPECT_EQ(answer(kdtreeId), kdtreeAnswer);
    }
}

// README's `IndexParameters p = {0}` with the kind chosen and target_precision -1: each zero
// setting is either refused with the message vorin.h names or searched exactly.
TEST_F(BadInputTest, ZeroedSettingsAreRefusedOrSearchedExactly) {
    // The three numbers are the only settings that vary; the test leaves the rest at zero, apart
    // from the target precision.
    struct ZeroCase {
        const char* name;
        int algorithm, branching, trees;
        std::string refused;  // empty: builds
    };
    const std::string noTrees = "A kd-tree index needs at least one tree (trees = 0)";
    const std::string branching = "Branching factor must be at least 2";
    // Each refused composite row has only one bad setting, 0 trees with a branching of 2 or the
    // reverse. The expected message therefore does not depend on which setting is checked first.
    // Where a row builds, 2 and 1 are the smallest values accepted for branching and trees.
    const ZeroCase cases[] = {
        {"linear", LINEAR, 0, 0, ""},
        {"k-means, branching 0", KMEANS, 0, 0, branching},
        {"k-means, branching 2, no iterations", KMEANS, 2, 0, ""},
        {"kd-forest, trees 0", KDTREE, 0, 0, noTrees},
        {"kd-forest, one tree", KDTREE, 0, 1, ""},
        {"composite, trees 0", COMPOSITE, 2, 0, noTrees},
        {"composite, branching 0", COMPOSITE, 0, 1, branching},
        {"composite, branching 2 and one tree", COMPOSITE, 2, 1, ""},
    };
    IndexParameters lin = paramsFor(LINEAR);
    // The linear index supplies the reference answers and can be released at once, because they
    // have been copied into exact.
    const int linearId = vorin_build_index(data.data(), kRows, kCols, nullptr, &lin, &vp);
    ASSERT_GE(linearId, 0);
    std::vector<int> exact(kQueries * kNN);
    ASSERT_EQ(search(linearId, queries.data(), kQueries, exact.data(), kNN, -1), 0);
    vorin_free_index(linearId, &vp);

    for (const ZeroCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty braces set every field to zero, so whatever is not assigned below is tested at
        // zero, the number of iterations among them.
        IndexParameters p{};
        p.algorithm = c.algorithm;
        p.branching = c.branching;
        p.trees = c.trees;
        // Keeps the build on the algorithm named in the row; the table above uses 0.8 and 0.9 in
        // this field to reach the automatic choice.
        p.target_precision = -1;
        const int id = vorin_build_index(data.data(), kRows, kCols, nullptr, &p, &vp);
        if (!c.refused.empty()) {
            EXPECT_EQ(id, -1);
            EXPECT_THAT(readFile(logPath),
                        HasSubstr("Error log - Caught exception: " + c.refused + "\n"));
            // A refused build leaves no index to search or release.
            continue;
        }
        ASSERT_GE(id, 0);
        // Starting from 555 means that a search which wrote nothing could not pass as a match.
        std::vector<int> found(kQueries * kNN, 555), budgetZero(kQueries * kNN, 555);
        EXPECT_EQ(search(id, queries.data(), kQueries, found.data(), kNN, -1), 0);
        // Compared place by place, so the order of the neighbours must agree with the linear
        // search too. That works only because the distances do not tie.
        EXPECT_EQ(found, exact);
        // checks 0 stops once nn neighbours are held: never an empty place with 60 rows.
        EXPECT_EQ(search(id, queries.data(), kQueries, budgetZero.data(), kNN, 0), 0);
        EXPECT_TRUE(
            std::none_of(budgetZero.begin(), budgetZero.end(), [](int v) { return v < 0; }));
        vorin_free_index(id, &vp);
    }
}

}  // namespace
}  // namespace vorin
