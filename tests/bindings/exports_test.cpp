// The C interface seen from C++: error texts on a log file, lifecycle, handles, searches, builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/bindings_support.h"
#include "vorin.h"
#include "vorin/algo/KindTable.h"
#include "vorin/bindings/Conversions.h"
#include "vorin/bindings/IndexBuild.h"
#include "vorin/bindings/LibraryState.h"
#include "vorin/bindings/Trap.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Params.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vorin::testing::readFile;
using vorin::testing::siftRows;
using vorin::testing::TempFolder;
using vorin::testing::writeFile;

// Calls the C functions, and the C++ code beneath them such as the trap and the parameter
// conversions, inside one process and checks return values, written buffers and log text. The
// tests share the process-wide logger and the index tables behind libraryState(), so the fixture
// resets logging after each of its tests, and ids are compared with the current count and not with
// fixed numbers. Log lines are read back from the fixture's own file; several tests empty it
// between calls so that an older line cannot satisfy a newer check. Buffers are filled beforehand
// with values no call would produce, to show what was left unwritten.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The target precision of -1 asks for these settings as they stand, without the autotuner.
IndexParameters kmeansParams(int branching = 32) {
    return {KMEANS, 32, 1, branching, 7, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};
}

// The number is passed on unchecked, so a test can hand in 7 to get a build that fails. With
// checks at -1 the searches below are exact, and branching 2 is the smallest that k-means accepts.
IndexParameters paramsFor(int algorithm) {
    return {algorithm, -1, 4, 2, 7, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};
}

// rows x cols values, row i starting with i so that no two rows are equal.
std::vector<float> distinctRows(int rows, int cols) {
    // One factor is widened first so that the product is formed in size_t and not in int.
    std::vector<float> m(static_cast<size_t>(rows) * cols);
    // For cols = 4, row 1 becomes 1, 14, 8, 2: the row number, then 48, 59 and 70 modulo 17.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            m[static_cast<size_t>(i) * cols + j] =
                j == 0 ? float(i) : float((i * 37 + j * 11) % 17);
    return m;
}

// Sums in double and rounds once at the end. The brute-force test puts both sides of its
// comparison through this function, which is why it can ask for exact equality.
float sqDist(const float* a, const float* b, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += double(a[i] - b[i]) * (a[i] - b[i]);
    return float(s);
}

// Every test logs everything to its own file, read back to see the library's lines.
class ExportsTest : public ::testing::Test {
  protected:
    // The folder carries the running test's name. These three members are initialised in the order
    // they are declared, and the later ones depend on the earlier: the path needs the folder, and
    // vp needs the path.
    TempFolder dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string logPath = (dir.path() / "vorin.log").string();
    // vp keeps a bare pointer into logPath, so that string must not be changed or moved while vp
    // is in use.
    VORINParameters vp{LOG_INFO, logPath.data(), 0};

    // Opens the log file and sets the level before the test body runs.
    void SetUp() override { init_vorin_parameters(&vp); }

    // The logger outlives the fixture, so it has to be turned away from the file before dir is
    // destroyed, which happens after TearDown. The level is reset too, so that one test's choice
    // does not reach the next.
    void TearDown() override {
        vorin_log_destination(nullptr);
        vorin_log_verbosity(LOG_WARN);
    }

    // Reads the file afresh on each call, so it sees the lines written up to that moment.
    std::string log() const { return readFile(logPath); }

    // Matches a whole line and not a part of one. The newline put in front of the text lets the
    // very first line match as well.
    bool logHasLine(const std::string& line) const {
        return ("\n" + log()).find("\n" + line + "\n") != std::string::npos;
    }

    // Returns the new id, or -1 on failure; the caller frees it. The null pointer means that no
    // speedup is asked for.
    int buildLinear(std::vector<float>& data, int rows, int cols) {
        IndexParameters p = paramsFor(LINEAR);
        return vorin_build_index(data.data(), rows, cols, nullptr, &p, &vp);
    }
};

// ---- cluster centres -----------------------------------------------------------------------

struct ClusterCall {
    // These fields mirror the arguments of vorin_compute_cluster_centers, so that an error case
    // can spoil one before the call is made.
    float* data;
    int rows;
    int cols;
    int clusters;
    float* result;
    // Held by value: a case may change its settings without touching those of the next.
    IndexParameters params;
    // params is a value and cannot be null itself, so this flag makes the test pass a null pointer
    // in its place.
    bool nullParams = false;
};

// One way to spoil a call that is otherwise valid, with the reason the library must log for it.
struct ClusterErrorCase {
    const char* name;
    std::function<void(ClusterCall&)> change;
    std::string text;  // what follows "Caught exception: "
};

TEST_F(ExportsTest, ClusterCentreErrorsAreLoggedAndGiveMinusOne) {
    // In the two overflow cases the products are 4,900,000,000 and 2,560,000,000, both past the
    // 2,147,483,647 that a 32-bit int can hold. The given row count is much larger than the real
    // buffer, so the refusal has to come before the data is read.
    const ClusterErrorCase cases[] = {
        {"algorithm 7", [](ClusterCall& c) { c.params.algorithm = 7; },
         "Cannot find param index:algorithm"},
        {"kd-tree", [](ClusterCall& c) { c.params.algorithm = KDTREE; }, "Not implemented"},
        {"linear", [](ClusterCall& c) { c.params.algorithm = LINEAR; }, "Not implemented"},
        {"clusters 0", [](ClusterCall& c) { c.clusters = 0; },
         "Number of clusters must be at least 1"},
        {"clusters -3", [](ClusterCall& c) { c.clusters = -3; },
         "Number of clusters must be at least 1"},
        {"branching 1", [](ClusterCall& c) { c.params.branching = 1; },
         "Branching factor must be at least 2"},
        {"null params", [](ClusterCall& c) { c.nullParams = true; },
         "The index_params agument must be non-null"},
        {"null dataset", [](ClusterCall& c) { c.data = nullptr; },
         "The dataset argument must be non-null"},
        {"null result", [](ClusterCall& c) { c.result = nullptr; },
         "The result argument must be non-null"},
        {"rows 0", [](ClusterCall& c) { c.rows = 0; },
         "The number of rows must be at least 1, got 0"},
        {"cols -2", [](ClusterCall& c) { c.cols = -2; },
         "The number of columns must be at least 1, got -2"},
        {"rows x cols overflow", [](ClusterCall& c) { c.rows = 70000, c.cols = 70000; },
         "The dataset size 70000 x 70000 is too large"},
        {"clusters x cols overflow", [](ClusterCall& c) { c.clusters = 40000000; },
         "The result size 40000000 x 64 is too large"},
    };
    std::vector<float> data = distinctRows(50, 64);
    for (const ClusterErrorCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // 123 marks an untouched value; a failing call must leave all 640 of them alone.
        std::vector<float> result(10 * 64, 123.0f);
        // The valid starting point: 50 rows of 64 values, 10 clusters, branching 4. It is built
        // anew for each case, so changes do not add up.
        ClusterCall c{data.data(), 50, 64, 10, result.data(), kmeansParams(4)};
        tc.change(c);
        const int got = vorin_compute_cluster_centers(c.data, c.rows, c.cols, c.clusters, c.result,
                                                      c.nullParams ? nullptr : &c.params, &vp);
        EXPECT_EQ(got, -1);
        EXPECT_THAT(log(), HasSubstr("Error log - Caught exception: " + tc.text));
        EXPECT_TRUE(std::all_of(result.begin(), result.end(), [](float v) { return v == 123.0f; }));
    }
}

TEST_F(ExportsTest, SiftGivesNinetyFourCentresRepeatablyForOneSeed) {
    std::vector<float> data = siftRows(10000);
    IndexParameters p = kmeansParams(32);
    // The buffers hold the 100 rows asked for. With branching 32 the count goes up by 31 for each
    // split, 1, 32, 63, 94, so 94 is the last that fits and six rows stay unused.
    std::vector<float> first(100 * 128, -7.0f), second(100 * 128, -7.0f);
    ASSERT_EQ(vorin_compute_cluster_centers(data.data(), 10000, 128, 100, first.data(), &p, &vp),
              94);
    EXPECT_TRUE(logHasLine("Info  log - Algorithm=kmeans"));
    ASSERT_EQ(vorin_compute_cluster_centers(data.data(), 10000, 128, 100, second.data(), &p, &vp),
              94);
    // Compares the buffers whole, so the unused rows must agree as well.
    EXPECT_EQ(first, second);
    // Rows past the last centre are left alone.
    EXPECT_TRUE(
        std::all_of(first.begin() + 94 * 128, first.end(), [](float v) { return v == -7.0f; }));
    // The other half of the check: a -7 among the first 94 rows would be a value that was counted
    // but not written.
    EXPECT_TRUE(std::none_of(first.begin(), first.begin() + 94 * 128,
                             [](float v) { return std::isnan(v) || v == -7.0f; }));
}

TEST_F(ExportsTest, CentreChoiceOutsideTheTableMeansRandom) {
    std::vector<float> data = siftRows(2000);
    IndexParameters random = kmeansParams(8);
    IndexParameters unknown = random;
    // The named choices are 0 to 2, so 9 stands for none of them.
    unknown.centers_init = 9;
    IndexParameters gonzales = random;
    gonzales.centers_init = CENTERS_GONZALES;
    std::vector<float> a(20 * 128), b(20 * 128), c(20 * 128);
    const int na =
        vorin_compute_cluster_centers(data.data(), 2000, 128, 20, a.data(), &random, &vp);
    const int nb =
        vorin_compute_cluster_centers(data.data(), 2000, 128, 20, b.data(), &unknown, &vp);
    const int nc =
        vorin_compute_cluster_centers(data.data(), 2000, 128, 20, c.data(), &gonzales, &vp);
    // One centre would be the same whatever the choice of starting centres, and the comparisons
    // below would then prove nothing.
    ASSERT_GT(na, 1);
    EXPECT_EQ(na, nb);
    // Both buffers started as zeros, so whole vectors can be compared, including the rows past the
    // last centre.
    EXPECT_EQ(a, b);
    ASSERT_GT(nc, 1);
    EXPECT_NE(a, c);  // the choice really reaches the tree
}

TEST_F(ExportsTest, WarnLevelHidesInfoButShowsErrors) {
    // The level takes effect when vp is passed to the next call; changing the field alone does
    // nothing to the logger.
    vp.log_level = LOG_WARN;
    std::vector<float> data = distinctRows(40, 8);
    std::vector<float> result(5 * 8);
    IndexParameters p = kmeansParams(4);
    EXPECT_GE(vorin_compute_cluster_centers(data.data(), 40, 8, 5, result.data(), &p, &vp), 1);
    // Zero clusters provokes an error, to show that the warn level still lets errors through.
    EXPECT_EQ(vorin_compute_cluster_centers(data.data(), 40, 8, 0, result.data(), &p, &vp), -1);
    EXPECT_THAT(log(), Not(HasSubstr("Algorithm=")));
    EXPECT_TRUE(logHasLine("Error log - Caught exception: Number of clusters must be at least 1"));
}

// ---- the trap ------------------------------------------------------------------------------

struct ThrowingOutput : LogOutput {
    void write(const std::string&) override { throw std::runtime_error("disk full"); }
};

// A body that returns hands its value through; one that throws gives -1 and a logged reason,
// whatever the type thrown.
TEST_F(ExportsTest, TrapCatchesEverythingAndNeverThrows) {
    EXPECT_EQ(trapped([] { return 7; }), 7);
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // as returning void.
    EXPECT_EQ(trapped([]() -> int { throw VORINException("plain error"); }), -1);
    // An int carries no message, so the line says "unknown error".
    EXPECT_EQ(trapped([]() -> int { throw 42; }), -1);
    EXPECT_EQ(trapped([]() -> int { throw std::bad_alloc(); }), -1);
    // Longer than a log line may be: logged with its middle cut out, and marked.
    EXPECT_EQ(trapped([]() -> int { throw VORINException(std::string(300, 'x')); }), -1);
    EXPECT_TRUE(logHasLine("Error log - Caught exception: plain error"));
    EXPECT_TRUE(logHasLine("Error log - Caught exception: unknown error"));
    EXPECT_TRUE(logHasLine("Error log - Caught exception: std::bad_alloc"));
    // The bound is 256 bytes: 18 for the prefix and 11 for the mark leave 227 for the 300
    // characters, split into 113 in front and 114 behind.
    EXPECT_TRUE(logHasLine("Error log - Caught exception: " + std::string(113, 'x') +
                           "[...cut...]" + std::string(114, 'x')));
}

// The lengths are chosen around 238, the longest text that still fits beside the prefix. One byte
// more, 113 + 12 + 113 + 1 = 239, brings in the mark, and the twelve m in the middle are lost.
TEST(CaughtLine, KeepsTheFormattersBoundAndMarksACut) {
    const std::string prefix = "Caught exception: ";  // 18 characters
    const std::string mark = "[...cut...]";          // 11: 227 are left, 113 before, 114 after
    const std::string e = "\xC3\xA9";                 // é, two bytes
    const std::string a111(111, 'a'), a112(112, 'a'), a113(113, 'a');
    // These pieces end just before, at or after the places of the cuts. 112 a's and then é put the
    // head cut between the two bytes of é, while 111 a's and é fill the 113 bytes exactly.
    const std::string z112(112, 'z'), z113(113, 'z'), z114(114, 'z');
    struct Case {
        const char* name;
        std::string text;
        std::string line;
    } cases[] = {
        {"short", "bad input", prefix + "bad input"},
        {"exactly the bound", std::string(238, 'a'), prefix + std::string(238, 'a')},
        {"one past it", a113 + std::string(12, 'm') + z113 + "!", prefix + a113 + mark + z113 + "!"},
        // The cuts fall inside an é: the whole é goes, on either side.
        {"head cut inside a character", a112 + e + std::string(20, 'm') + z114,
         prefix + a112 + mark + z114},
        {"tail cut inside a character", a113 + std::string(20, 'm') + e + z113,
         prefix + a113 + mark + z113},
        {"characters kept whole", a111 + e + std::string(20, 'm') + e + z112,
         prefix + a111 + e + mark + e + z112},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = caughtLine(c.text);
        EXPECT_EQ(line, c.line);
        // The line may come out shorter than the bound: dropping half an é at one cut leaves 18 +
        // 112 + 11 + 114 = 255 bytes.
        EXPECT_LE(line.size(), FORMAT_BUFFER_SIZE);
    }
}

// A path of about 200 characters made the reason too long for the formatter, and the failing call
// returned -1 having logged nothing at all.
TEST_F(ExportsTest, AFailingCallWithALongIndexPathLogsItsReason) {
    // The padding shrinks as the folder's own path grows, so the result is 227 characters wherever
    // the temporary folder lies: 220, one separator and the six of ".vorin". The folder's path has
    // to be shorter than 220 for the subtraction to hold.
    const std::string path = (dir.path() / (std::string(220 - dir.path().string().size(), 'p') +
                                            ".vorin")).string();
    ASSERT_GE(path.size(), 220u);
    // No such file was written, so loading must fail with the system's reason.
    EXPECT_EQ(vorin_load_index(path.c_str(), nullptr, 0, 0, &vp), -1);
    const std::string text = log();
    // The first 100 characters of the path lie within the 113 that are kept in front of the cut.
    const size_t at = text.find("Error log - Caught exception: " + path.substr(0, 100));
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_THAT(line, HasSubstr("[...cut...]"));
    // The end of the text is kept as well, since the system's reason stands there.
    EXPECT_THAT(line, ::testing::EndsWith("ppp.vorin :: No such file or directory"));
}

// ---- logging control -----------------------------------------------------------------------

TEST_F(ExportsTest, LogLevelsMapAndOutOfRangeLevelsKeepTheLevel) {
    // Pairs the C numbers with the C++ levels they must select.
    const std::pair<int, LogLevel> table[] = {{LOG_NONE, LogLevel::None},
                                              {LOG_FATAL, LogLevel::Fatal},
                                              {LOG_ERROR, LogLevel::Error},
                                              {LOG_WARN, LogLevel::Warn},
                                              {LOG_INFO, LogLevel::Info}};
    for (auto [c, level] : table) {
        vorin_log_verbosity(c);
        EXPECT_EQ(logger().level(), level) << c;
    }
    // Error differs from the Info held in vp, so a fall-back to the fixture's level would be
    // noticed.
    vorin_log_verbosity(LOG_ERROR);
    for (int bad : {-1, 5, 9, 1000}) {
        vorin_log_verbosity(bad);
        EXPECT_EQ(logger().level(), LogLevel::Error) << bad;
        // A copy, so that vp keeps a valid level. Both routes are tried: the direct call above and
        // a parameter record.
        VORINParameters p = vp;
        p.log_level = bad;
        init_vorin_parameters(&p);
        EXPECT_EQ(logger().level(), LogLevel::Error) << bad;
    }
    // At Error the warning about an ignored level would be held back, so the level is raised
    // before the bad one is given.
    vorin_log_verbosity(LOG_INFO);
    vorin_log_verbosity(7);
    EXPECT_EQ(logger().level(), LogLevel::Info);
    EXPECT_THAT(log(), HasSubstr("Warn  log - Ignoring log level 7"));
}

TEST_F(ExportsTest, LogFileIsAppendedToAndEachLineIsOnDiskAtOnce) {
    // Lets go of the file opened in SetUp so that its contents can be replaced from outside.
    vorin_log_destination(nullptr);
    writeFile(logPath, "an earlier line\n");
    vorin_log_destination(logPath.data());
    EXPECT_EQ(logger().outputCount(), 1u);
    // A call that fails at once, used to produce one log line. The null record leaves the logger
    // as set above.
    EXPECT_EQ(vorin_find_nearest_neighbors_index(-1, nullptr, 0, nullptr, 1, -1, nullptr), -1);
    // The exact contents show that the earlier line survived, and that the new one can be read
    // while the log is still open.
    EXPECT_EQ(log(), "an earlier line\nError log - Caught exception: Invalid index ID\n");
    // Passing the same destination again replaces the output rather than adding one.
    init_vorin_parameters(&vp);
    init_vorin_parameters(&vp);
    EXPECT_EQ(logger().outputCount(), 1u);
}

TEST_F(ExportsTest, UnopenableLogFileIsReportedOnceOnStandardError) {
    // The parent folder does not exist, so the file cannot be created.
    std::string bad = (dir.path() / "no-such-folder" / "x.log").string();
    ::testing::internal::CaptureStderr();
    vorin_log_destination(bad.data());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(bad));
    EXPECT_THAT(err, HasSubstr("No such file or directory"));
    // One newline means one report.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // A failed opening leaves the logger without an output and does not fall back to another.
    EXPECT_EQ(logger().outputCount(), 0u);

    // Through an entry point's parameters the call fails as well.
    VORINParameters badParams{LOG_INFO, bad.data(), 0};
    std::vector<float> data = distinctRows(10, 4);
    IndexParameters p = kmeansParams(4);
    float centres[4 * 4];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vorin_compute_cluster_centers(data.data(), 10, 4, 4, centres, &p, &badParams), -1);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(bad));
}

// A build at info level logs as it goes; when those lines could not be written (a full disk) the
// build itself once failed with -1, and its reason could be logged nowhere.
TEST_F(ExportsTest, FullDiskUnderTheLogFileDoesNotFailTheWork) {
    const std::string lost =
        "vorin: cannot write the log file /dev/full :: No space left on device\n";
    std::vector<float> data = distinctRows(200, 8);
    // On Linux this device can be opened but refuses each write with "No space left on device", so
    // the failure comes at the first line and not when the log is opened.
    std::string devFull = "/dev/full";
    vorin_log_destination(nullptr);
    vorin_log_destination(devFull.data());
    vorin_log_verbosity(LOG_INFO);
    ::testing::internal::CaptureStderr();
    std::vector<int> ids;
    // The order matters below, where ids[2] is taken as the k-means index.
    for (int algorithm : {LINEAR, KDTREE, KMEANS, COMPOSITE}) {
        IndexParameters p = paramsFor(algorithm);
        // The null record keeps the destination already set. A record naming the file would open
        // it again and bring a second report, as the last part of this test shows.
        ids.push_back(vorin_build_index(data.data(), 200, 8, nullptr, &p, nullptr));
    }
    // -2 is neither a row nor the -1 of an empty place, so it would show a result that was not
    // written.
    std::vector<int> found(5, -2);
    // With 8 columns, data + 8 is the start of row 1.
    const int searched = vorin_find_nearest_neighbors_index(ids[2], data.data() + 8, 1,
                                                            found.data(), 5, -1, nullptr);
    IndexParameters centres = kmeansParams(4);
    std::vector<float> result(4 * 8);
    const int clusters =
        vorin_compute_cluster_centers(data.data(), 200, 8, 4, result.data(), &centres, nullptr);
    // Capturing ends before the checks, so their own failure messages cannot mix with the
    // library's text.
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (int id : ids) {
        EXPECT_GE(id, 0);
        vorin_free_index(id, nullptr);
    }
    EXPECT_EQ(searched, 0);
    EXPECT_EQ(found[0], 1);  // the query is row 1
    EXPECT_GE(clusters, 1);
    // Once for all the lines lost, in the words used for an unopenable log file.
    EXPECT_EQ(err, lost);

    // Parameters naming the log file open it anew for their call, which reports it again.
    VORINParameters full{LOG_INFO, devFull.data(), 0};
    IndexParameters p = paramsFor(KMEANS);
    ::testing::internal::CaptureStderr();
    const int id = vorin_build_index(data.data(), 200, 8, nullptr, &p, &full);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), lost);
    EXPECT_GE(id, 0);
    vorin_free_index(id, nullptr);
}

// ---- lifecycle -----------------------------------------------------------------------------

TEST_F(ExportsTest, InitTwiceChangesNothingAndTermKeepsTheNumbering) {
    // Makes sure the library is up, whatever ran before, so that the next call really is a
    // repeated one.
    vorin_init();
    LibraryState& s = libraryState();
    const size_t outputs = logger().outputCount();
    // The address is kept as well as the size: a table rebuilt at the same size would most likely
    // lie elsewhere.
    const auto* table = s.nn_ids.data();
    const size_t slots = s.nn_ids.size();
    vorin_init();
    EXPECT_EQ(logger().outputCount(), outputs);
    EXPECT_EQ(s.nn_ids.data(), table);
    EXPECT_EQ(s.nn_ids.size(), slots);

    std::vector<float> data = distinctRows(20, 4);
    // This index is still alive when vorin_term runs.
    const int before = buildLinear(data, 20, 4);
    ASSERT_GE(before, 0);
    vorin_term();
    EXPECT_FALSE(s.initialized);
    EXPECT_TRUE(s.nn_ids.empty());
    vorin_init();
    EXPECT_EQ(logger().outputCount(), outputs + 1);  // one more standard-error output
    // The tables start over at 64 slots, although the count of ids issued goes on.
    EXPECT_EQ(s.nn_ids.size(), 64u);
    EXPECT_EQ(s.features.size(), 64u);
    std::vector<int> out(1);
    // The old id is refused after the restart and does not reach a new index.
    EXPECT_EQ(vorin_find_nearest_neighbors_index(before, data.data(), 1, out.data(), 1, -1, &vp),
              -1);
    // If the numbering had started over, an id kept from before vorin_term could name a different
    // index.
    EXPECT_EQ(buildLinear(data, 20, 4), before + 1);
    vorin_free_index(before + 1, nullptr);
}

// ---- handles -------------------------------------------------------------------------------

TEST_F(ExportsTest, IdsCountUpAndAreNeverReused) {
    std::vector<float> data = distinctRows(20, 4);
    vorin_init();
    // Earlier tests in the same process may have taken ids, so the expected ones are counted from
    // here.
    const int base = libraryState().nn_ids_count;
    // Declarators are initialised from left to right, so a, b and c are built in that order.
    const int a = buildLinear(data, 20, 4), b = buildLinear(data, 20, 4),
              c = buildLinear(data, 20, 4);
    EXPECT_EQ(a, base);
    EXPECT_EQ(b, base + 1);
    EXPECT_EQ(c, base + 2);

    std::vector<int> out(3, 99);
    vorin_free_index(b, &vp);
    EXPECT_EQ(vorin_find_nearest_neighbors_index(b, data.data(), 1, out.data(), 3, -1, &vp), -1);
    EXPECT_TRUE(logHasLine("Error log - Caught exception: Invalid index ID"));
    vorin_free_index(b, &vp);  // a second free does nothing
    // Freeing b must not disturb its neighbour.
    EXPECT_EQ(vorin_find_nearest_neighbors_index(a, data.data(), 1, out.data(), 3, -1, &vp), 0);
    // The query is row 0, which is its own nearest neighbour.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(buildLinear(data, 20, 4), base + 3);  // b's id is not handed out again

    // A snapshot of the log: freeing an id that was never issued must not add a line.
    const std::string before = log();
    vorin_free_index(base + 100, &vp);  // never issued: silent
    vorin_free_index(-4, &vp);
    EXPECT_EQ(log(), before);
    // base to base + 3 have been issued by now, so base + 4 is the first id nobody holds yet.
    for (int bad : {base + 4, -1, base + 1000}) {
        EXPECT_EQ(vorin_find_nearest_neighbors_index(bad, data.data(), 1, out.data(), 3, -1, &vp),
                  -1)
            << bad;
    }

    // A failed build takes no id.
    IndexParameters broken = paramsFor(7);
    EXPECT_EQ(vorin_build_index(data.data(), 20, 4, nullptr, &broken, &vp), -1);
    // Still the four successful builds, a, b, c and the one after b was freed.
    EXPECT_EQ(libraryState().nn_ids_count, base + 4);

    // No queries: nothing is read or written.
    EXPECT_EQ(vorin_find_nearest_neighbors_index(a, nullptr, 0, nullptr, 3, -1, &vp), 0);
    for (int id : {a, c, base + 3}) vorin_free_index(id, &vp);
}

// Builds until the table has grown once, then searches the indexes made before and after the
// growth.
TEST_F(ExportsTest, TablesDoubleWhenFullAndKeepTheirEntries) {
    std::vector<float> data = distinctRows(5, 2);
    vorin_init();
    LibraryState& s = libraryState();
    std::vector<int> ids;
    bool grew = false;
    // Up to and one past a full table.
    while (!grew) {
        // Count and size are taken before the build, because they decide whether this build has to
        // enlarge the table.
        const int count = s.nn_ids_count;
        const size_t slots = s.nn_ids.size();
        const int id = buildLinear(data, 5, 2);
        // The id is the old count, and it doubles as the slot number.
        ASSERT_EQ(id, count);
        ids.push_back(id);
        // With 64 slots and 64 ids issued there is no slot 64, so this build doubles both tables
        // to 128. Freed ids are not reused, so it is the number issued that fills the table, not
        // the number alive.
        if (static_cast<size_t>(count) >= slots) {
            EXPECT_EQ(s.nn_ids.size(), 2 * static_cast<size_t>(count));
            EXPECT_EQ(s.features.size(), s.nn_ids.size());
            grew = true;
        } else {
            EXPECT_EQ(s.nn_ids.size(), slots);
        }
    }
    // Holds only if the first id was 0; after other tests the starting point is different.
    if (ids.front() == 0) {
        EXPECT_EQ(ids.back(), 64);  // a fresh process: the 65th build
    }
    for (int id : ids) {
        int out = -5;
        // With 2 columns, data + 6 is row 3, so the answer must be 3. Asking each index shows that
        // none was lost or mixed up in the move.
        ASSERT_EQ(vorin_find_nearest_neighbors_index(id, data.data() + 6, 1, &out, 1, -1, &vp), 0);
        EXPECT_EQ(out, 3);
        vorin_free_index(id, &vp);
    }
}

// ---- argument checks of build and search ----------------------------------------------------

struct QueryCall {
    // The arguments of the one-call search. The search by id takes the later ones, from testset
    // on, and the build takes the first three.
    float* data;
    int rows;
    int cols;
    float* testset;
    int tcount;
    int* result;
    int nn;
    // As in ClusterCall, asks for a null pointer in place of the settings.
    bool nullParams = false;
};

// Each case goes through the one-call search and then through the second function that takes the
// same argument: the search by id or the build.
TEST_F(ExportsTest, BadArgumentsOfBuildAndSearchAreRejected) {
    std::vector<float> data = distinctRows(30, 4);
    std::vector<int> result(30 * 5, 555);
    // Each overflow case multiplies to 2 to the power of 32, which a 32-bit product would wrap to
    // 0. In the last one nn is 1, so the result size of 1,073,741,824 still fits and the query
    // matrix is what gets refused.
    const struct {
        const char* name;
        std::function<void(QueryCall&)> change;
        std::string text;
        bool searchOnly;  // the dataset arguments do not apply to a search by id
    } cases[] = {
        {"null dataset", [](QueryCall& c) { c.data = nullptr; },
         "The dataset argument must be non-null", false},
        {"rows 0", [](QueryCall& c) { c.rows = 0; }, "The number of rows must be at least 1, got 0",
         false},
        {"rows -1", [](QueryCall& c) { c.rows = -1; },
         "The number of rows must be at least 1, got -1", false},
        {"cols 0", [](QueryCall& c) { c.cols = 0; },
         "The number of columns must be at least 1, got 0", false},
        {"size overflow", [](QueryCall& c) { c.rows = 1 << 20, c.cols = 1 << 12; },
         "The dataset size 1048576 x 4096 is too large", false},
        {"null params", [](QueryCall& c) { c.nullParams = true; },
         "The index_params agument must be non-null", false},
        {"null testset", [](QueryCall& c) { c.testset = nullptr; },
         "The testset argument must be non-null", true},
        {"null result", [](QueryCall& c) { c.result = nullptr; },
         "The result argument must be non-null", true},
        {"tcount -1", [](QueryCall& c) { c.tcount = -1; },
         "The number of queries must be at least 0, got -1", true},
        {"nn 0", [](QueryCall& c) { c.nn = 0; },
         "The number of neighbours must be at least 1, got 0", true},
        {"tcount x nn overflow", [](QueryCall& c) { c.tcount = 1 << 16, c.nn = 1 << 16; },
         "The result size 65536 x 65536 is too large", true},
        {"tcount x veclen overflow", [](QueryCall& c) { c.tcount = 1 << 30, c.nn = 1; },
         "The query matrix size 1073741824 x 4 is too large", true},
    };
    // A valid index for the searches by id, so that a refusal there comes from the spoiled
    // argument and not from the id.
    const int id = buildLinear(data, 30, 4);
    ASSERT_GE(id, 0);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The first three rows serve as the queries.
        QueryCall c{data.data(), 30, 4, data.data(), 3, result.data(), 5};
        tc.change(c);
        IndexParameters p = paramsFor(LINEAR);
        IndexParameters* pp = c.nullParams ? nullptr : &p;
        const std::string expected = "Error log - Caught exception: " + tc.text;

        // Emptied before each call, so the expected line has to come from that very call.
        writeFile(logPath, "");
        EXPECT_EQ(vorin_find_nearest_neighbors(c.data, c.rows, c.cols, c.testset, c.tcount,
                                               c.result, c.nn, pp, &vp),
                  -1);
        EXPECT_THAT(log(), HasSubstr(expected));
        if (tc.searchOnly) {
            writeFile(logPath, "");
            EXPECT_EQ(vorin_find_nearest_neighbors_index(id, c.testset, c.tcount, c.result, c.nn,
                                                         -1, &vp),
                      -1);
            EXPECT_THAT(log(), HasSubstr(expected));
        } else {
            // A rejected build must not use up an id.
            const int count = libraryState().nn_ids_count;
            writeFile(logPath, "");
            EXPECT_EQ(vorin_build_index(c.data, c.rows, c.cols, nullptr, pp, &vp), -1);
            EXPECT_THAT(log(), HasSubstr(expected));
            EXPECT_EQ(libraryState().nn_ids_count, count);
        }
        // Covers both calls of the case: neither may write to the result.
        EXPECT_TRUE(std::all_of(result.begin(), result.end(), [](int v) { return v == 555; }));
    }
    vorin_free_index(id, &vp);
}

// Calls createIndex directly, since the C interface takes numbers and has no way to pass an
// unknown name.
TEST_F(ExportsTest, UnregisteredAlgorithmNameIsAClearError) {
    std::vector<float> data = distinctRows(10, 4);
    Dataset<float> ds(data.data(), 10, 4);
    Params params;
    params["algorithm"] = "octree";
    try {
        createIndex(ds, params);
        // Reached when nothing was thrown.
        FAIL() << "an unknown algorithm name was accepted";
    } catch (const VORINException& e) {
        EXPECT_THAT(e.what(), HasSubstr("Unknown index algorithm: octree"));
    }
}

// The whole message, for rows of either element type: the known kinds in their C numbers' order.
TEST_F(ExportsTest, UnregisteredAlgorithmNameListsTheKnownKinds) {
    const std::string expected =
        "Unknown index algorithm: octree (known: linear, kdtree, kmeans, composite, graph)";
    Params params;
    params["algorithm"] = "octree";
    std::vector<float> data = distinctRows(10, 4);
    Dataset<float> floats(data.data(), 10, 4);
    std::vector<uint8_t> bytes(40, 7);
    Dataset<uint8_t> small(bytes.data(), 10, 4);
    // Wrapped in one function type so that both element types run through the same checks.
    const std::function<void()> builds[] = {[&] { createIndex(floats, params); },
                                            [&] { createIndex(small, params); }};
    for (const auto& build : builds) {
        try {
            build();
            // Records the failure and goes on to the other element type, where FAIL would leave
            // the test.
            ADD_FAILURE() << "an unknown algorithm name was accepted";
        } catch (const VORINException& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

// ---- searches ------------------------------------------------------------------------------

TEST_F(ExportsTest, FewerNeighboursThanAskedEndWithMinusOne) {
    // Three rows, five neighbours asked: the last two places of every row are -1, whatever an
    // earlier query left in the result set.
    std::vector<float> data = {0, 0, 10, 10, 3, 3};
    std::vector<float> queries = {9, 9, 1, 1, 4, 4};
    // Five places for each query. For (9, 9) the squared distances to rows 0, 1 and 2 are 162, 2
    // and 72, which gives 1, 2, 0 and then two places of -1.
    const std::vector<int> expected = {1, 2, 0, -1, -1, 0, 2, 1, -1, -1, 2, 0, 1, -1, -1};
    for (int algorithm : {LINEAR, KMEANS, KDTREE, COMPOSITE}) {
        SCOPED_TRACE(algorithm);
        IndexParameters p = paramsFor(algorithm);
        const int id = vorin_build_index(data.data(), 3, 2, nullptr, &p, &vp);
        ASSERT_GE(id, 0);
        std::vector<int> result(15, 777);
        ASSERT_EQ(
            vorin_find_nearest_neighbors_index(id, queries.data(), 3, result.data(), 5, -1, &vp),
            0);
        EXPECT_EQ(result, expected);
        vorin_free_index(id, &vp);

        // Filled again so that answers left by the search by id cannot pass for those of the
        // one-call search.
        std::fill(result.begin(), result.end(), 777);
        ASSERT_EQ(vorin_find_nearest_neighbors(data.data(), 3, 2, queries.data(), 3, result.data(),
                                               5, &p, &vp),
                  0);
        EXPECT_EQ(result, expected);
    }
}

TEST_F(ExportsTest, ExactSearchesMatchABruteForceOnSift) {
    std::vector<float> all = siftRows(2050);
    // The first 2000 rows are indexed and the last 50 are the queries, so no query is taken from
    // the indexed rows.
    std::vector<float> base(all.begin(), all.begin() + 2000 * 128);
    std::vector<float> queries(all.begin() + 2000 * 128, all.end());
    const int k = 10;
    // Distances are kept and not row numbers: two rows equally far from a query may come back in
    // either order.
    std::vector<float> expectedDists;
    for (int q = 0; q < 50; ++q) {
        std::vector<float> d(2000);
        for (int r = 0; r < 2000; ++r) d[r] = sqDist(&queries[q * 128], &base[r * 128], 128);
        std::sort(d.begin(), d.end());
        expectedDists.insert(expectedDists.end(), d.begin(), d.begin() + k);
    }
    for (int algorithm : {LINEAR, KMEANS, KDTREE, COMPOSITE}) {
        SCOPED_TRACE(algorithm);
        IndexParameters p = paramsFor(algorithm);
        // Replaces the branching of 2 from paramsFor. The search stays exact because the checks
        // argument is -1.
        p.branching = 16;
        const int id = vorin_build_index(base.data(), 2000, 128, nullptr, &p, &vp);
        ASSERT_GE(id, 0);
        std::vector<int> result(50 * k);
        ASSERT_EQ(
            vorin_find_nearest_neighbors_index(id, queries.data(), 50, result.data(), k, -1, &vp),
            0);
        for (int q = 0; q < 50; ++q)
            for (int j = 0; j < k; ++j) {
                const int row = result[q * k + j];
                // Must stop the test on failure, since the row is used as an index right after.
                ASSERT_TRUE(row >= 0 && row < 2000) << row;
                // Exact equality holds for floats here because the same function measured the same
                // two rows on both sides.
                EXPECT_EQ(sqDist(&queries[q * 128], &base[row * 128], 128),
                          expectedDists[q * k + j])
                    << "query " << q << " place " << j;
            }
        vorin_free_index(id, &vp);
    }
}

// ---- builds --------------------------------------------------------------------------------

TEST_F(ExportsTest, ManualBuildLogsItsParamsAndTime) {
    std::vector<float> data = distinctRows(50, 4);
    IndexParameters p = paramsFor(KMEANS);
    const int id = vorin_build_index(data.data(), 50, 4, nullptr, &p, &vp);
    ASSERT_GE(id, 0);
    const std::string text = log();
    // Both positions are needed to show that the settings are logged before the time.
    const size_t using_ = text.find("Info  log - Building index using params: [");
    const size_t took = text.find("Info  log - Building index took: ");
    ASSERT_NE(using_, std::string::npos);
    ASSERT_NE(took, std::string::npos);
    EXPECT_LT(using_, took);
    // Cuts out the one line, so the settings must stand there and not elsewhere in the log.
    const std::string line = text.substr(using_, text.find('\n', using_) - using_);
    EXPECT_THAT(line, HasSubstr("algorithm: kmeans"));
    EXPECT_THAT(line, HasSubstr("branching: 2"));
    EXPECT_THAT(line, HasSubstr("centers-init: random"));
    // The manual record is left as it was.
    EXPECT_EQ(p.algorithm, KMEANS);
    // Still -1, so the same record can be passed again for another manual build.
    EXPECT_EQ(p.target_precision, -1.0f);
    vorin_free_index(id, &vp);

    // The one-call search neither times nor reports the build, but says what it does.
    writeFile(logPath, "");
    std::vector<int> result(2);
    ASSERT_EQ(
        vorin_find_nearest_neighbors(data.data(), 50, 4, data.data(), 1, result.data(), 2, &p, &vp),
        0);
    const std::string search = log();
    EXPECT_THAT(search, HasSubstr("Info  log - Building index using params: ["));
    EXPECT_THAT(search, Not(HasSubstr("Building index took")));
    const size_t created = search.find("Info  log - Index created.\n");
    const size_t searching = search.find("Info  log - Searching for nearest neighbors.\n");
    ASSERT_NE(created, std::string::npos);
    ASSERT_NE(searching, std::string::npos);
    // The order of the two messages shows that the build is finished before the search starts.
    EXPECT_LT(created, searching);
    EXPECT_EQ(result[0], 0);
}

// The autotuner measures candidates for a fixed minimum time each, so every automatic build takes
// seconds whatever the data size: one build per test keeps them parallel under CTest.
class AutomaticBuildTest : public ExportsTest {
  protected:
    std::vector<float> data = siftRows(3000);

    // Builds with the autotuner, then builds again by hand from the record it wrote back.
    void buildAndCheck(float tp) {
        // These settings are a starting point the tuner may overwrite; the target and the two
        // weights are the part that must survive.
        IndexParameters p{KDTREE, 1, 1, 1, 1, CENTERS_GONZALES, tp, 0.01f, 0.0f};
        // A negative start shows whether the speedup was written at all.
        float speedup = -5.0f;
        const int id = vorin_build_index(data.data(), 3000, 128, &speedup, &p, &vp);
        ASSERT_GE(id, 0);
        EXPECT_THAT(log(), Not(HasSubstr("Building index using params")));
        // The C interface chooses among the trees: no graph is even measured.
        EXPECT_THAT(log(), HasSubstr("KDTree using params"));
        EXPECT_THAT(log(), Not(HasSubstr("GraphIndex using params")));
        // Asserted because the algorithm number is used for a name lookup further down.
        ASSERT_TRUE(p.algorithm >= LINEAR && p.algorithm <= COMPOSITE);
        // NaN is unequal to itself, so EXPECT_EQ could not confirm that it was kept.
        if (std::isnan(tp))
            EXPECT_TRUE(std::isnan(p.target_precision));
        else
            EXPECT_EQ(p.target_precision, tp);
        EXPECT_EQ(p.build_weight, 0.01f);
        EXPECT_EQ(p.memory_weight, 0.0f);
        EXPECT_GT(speedup, 0.0f);
        // The written-back record builds the chosen kind by hand.
        IndexParameters again = p;
        // -1 turns the automatic choice off, so the written-back settings are used as they are.
        again.target_precision = -1.0f;
        writeFile(logPath, "");
        const int manual = vorin_build_index(data.data(), 3000, 128, nullptr, &again, &vp);
        // The automatic build took a single id, however many candidates it measured.
        EXPECT_EQ(manual, id + 1);
        EXPECT_THAT(log(), HasSubstr("Building index using params: [algorithm: " +
                                     std::string(kindByNumber(p.algorithm)->name)));
        vorin_free_index(manual, &vp);
        vorin_free_index(id, &vp);
    }
};

TEST_F(AutomaticBuildTest, TargetPrecisionWritesTheChoiceBackAndKeepsTargetAndWeights) {
    buildAndCheck(0.9f);
}

// Every ordered comparison with NaN is false, so a test for target < 0 and its seeming opposite,
// target >= 0, disagree about it. This fixes the outcome: the tuner runs.
TEST_F(AutomaticBuildTest, NotANumberTargetAlsoRunsTheAutotuner) {
    buildAndCheck(kNaN);
}

// Unlike the build, this call hands back a record ready for manual use: the target becomes -1 and
// the weights NaN.
TEST_F(AutomaticBuildTest, OneCallSearchLeavesTargetMinusOne) {
    IndexParameters p{KMEANS, 1, 1, 2, 1, CENTERS_RANDOM, 0.9f, 0.01f, 0.0f};
    std::vector<int> result(10 * 5, 777);
    ASSERT_EQ(vorin_find_nearest_neighbors(data.data(), 3000, 128, data.data(), 10, result.data(),
                                           5, &p, &vp),
              0);
    EXPECT_EQ(p.target_precision, -1.0f);
    EXPECT_TRUE(std::isnan(p.build_weight));
    EXPECT_TRUE(std::isnan(p.memory_weight));
    EXPECT_THAT(log(), Not(HasSubstr("Building index using params")));
    int selfFound = 0;
    // The comparison adds 1 when the first of a query's five places is the query's own row.
    for (int q = 0; q < 10; ++q) selfFound += result[q * 5] == q;
    // The target precision is 0.9 and not 1, so a tuned search may miss a few; two misses in ten
    // are allowed.
    EXPECT_GE(selfFound, 8);  // every query is a dataset row, its own nearest neighbour
}

TEST_F(ExportsTest, ManualBuildDoesNotRunTheAutotuner) {
    std::vector<float> data = distinctRows(200, 4);
    IndexParameters p = paramsFor(LINEAR);
    float speedup = -5.0f;
    const int id = vorin_build_index(data.data(), 200, 4, &speedup, &p, &vp);
    ASSERT_GE(id, 0);
    // The speedup belongs to the autotuner, so a manual build leaves the caller's value alone.
    EXPECT_EQ(speedup, -5.0f);
    EXPECT_EQ(p.checks, -1);
    EXPECT_EQ(p.trees, 4);
    EXPECT_THAT(log(), HasSubstr("Building index using params"));
    vorin_free_index(id, &vp);
}

// ---- parameter conversions -----------------------------------------------------------------

TEST(ParamsConversion, RecordToDictionary) {
    IndexParameters p{COMPOSITE, 32, 4, 16, 7, CENTERS_KMEANSPP, 0.75f, 0.5f, 0.25f};
    Params params = parametersToParams(p);
    // Seven of the nine fields become keys; the two weights are left out, as checked below for one
    // of them.
    EXPECT_EQ(params.size(), 7u);
    EXPECT_EQ(params["checks"].get<int>(), 32);
    EXPECT_EQ(params["trees"].get<int>(), 4);
    EXPECT_EQ(params["max-iterations"].get<int>(), 7);
    EXPECT_EQ(params["branching"].get<int>(), 16);
    EXPECT_EQ(params["target-precision"].get<float>(), 0.75f);
    EXPECT_TRUE(params["centers-init"] == "kmeanspp");
    EXPECT_TRUE(params["algorithm"] == "composite");
    EXPECT_FALSE(params.contains("build-weight"));

    // A number without a name leaves the key out and is not replaced by a default, so the mistake
    // surfaces later, when the key is looked up.
    for (int algorithm : {-1, 5, 7}) {
        p.algorithm = algorithm;
        EXPECT_FALSE(parametersToParams(p).contains("algorithm")) << algorithm;
    }
    // Centre choices behave differently: an unknown number becomes "random". 3 is the first one
    // past the named choices.
    for (int centres : {-1, 3, 9}) {
        p.centers_init = centres;
        EXPECT_TRUE(parametersToParams(p)["centers-init"] == "random") << centres;
    }
}

TEST(ParamsConversion, DictionaryToRecord) {
    Params params;
    params["centers-init"] = "kmeanspp";
    params["algorithm"] = "composite";
    params["checks"] = 64;
    IndexParameters p = paramsToParameters(params);
    EXPECT_EQ(p.centers_init, 2);
    EXPECT_EQ(p.algorithm, 3);
    EXPECT_EQ(p.checks, 64);
    // Settings absent from the dictionary come back as -1, and the weights as NaN.
    EXPECT_EQ(p.trees, -1);
    EXPECT_TRUE(std::isnan(p.build_weight));
    EXPECT_TRUE(std::isnan(p.memory_weight));

    Params linear;
    linear["algorithm"] = "linear";
    p = paramsToParameters(linear);
    EXPECT_EQ(p.algorithm, 0);
    EXPECT_EQ(p.checks, -1);
    EXPECT_EQ(p.trees, -1);
    EXPECT_EQ(p.iterations, -1);
    EXPECT_EQ(p.branching, -1);
    EXPECT_EQ(p.target_precision, -1.0f);
    EXPECT_EQ(p.centers_init, 0);

    // Unknown names give 0; a field of the wrong kind falls back without stopping the rest.
    Params odd;
    odd["algorithm"] = "octree";
    odd["centers-init"] = "sideways";
    odd["checks"] = "many";
    odd["trees"] = 8;
    p = paramsToParameters(odd);
    EXPECT_EQ(p.algorithm, 0);
    EXPECT_EQ(p.centers_init, 0);
    EXPECT_EQ(p.checks, -1);
    EXPECT_EQ(p.trees, 8);

    // The algorithm is the one setting here that has no fall-back when its key is absent.
    Params none;
    none["checks"] = 5;
    try {
        paramsToParameters(none);
        FAIL() << "a dictionary without algorithm was accepted";
    } catch (const VORINException& e) {
        // The cluster-centre test with algorithm 7 logs this same text: its number gives no key,
        // and the lookup then fails.
        EXPECT_STREQ(e.what(), "Cannot find param index:algorithm");
    }
}

// Runs through five kinds and three centre choices, fifteen records in all.
TEST(ParamsConversion, RoundTripsKeepEverySetting) {
    for (int algorithm = LINEAR; algorithm <= GRAPH; ++algorithm)
        for (int centres = CENTERS_RANDOM; centres <= CENTERS_KMEANSPP; ++centres) {
            // checks and branching vary with the loops, so a value left over from another round
            // would not match. The weights are set although they are expected to come back as NaN.
            const IndexParameters p{
                algorithm, 100 + algorithm, 3, 8 + centres, -1, centres, 0.5f, 0.1f, 0.2f};
            const IndexParameters q = paramsToParameters(parametersToParams(p));
            EXPECT_EQ(q.algorithm, p.algorithm);
            EXPECT_EQ(q.checks, p.checks);
            EXPECT_EQ(q.trees, p.trees);
            EXPECT_EQ(q.branching, p.branching);
            EXPECT_EQ(q.iterations, p.iterations);
            EXPECT_EQ(q.centers_init, p.centers_init);
            EXPECT_EQ(q.target_precision, p.target_precision);
            EXPECT_TRUE(std::isnan(q.build_weight));
            EXPECT_TRUE(std::isnan(q.memory_weight));
            // And the dictionary survives the way back too.
            EXPECT_EQ(parametersToParams(q).toString(), parametersToParams(p).toString());
        }
}

}  // namespace
}  // namespace vorin
