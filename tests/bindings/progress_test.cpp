// Progress through the C interface: the stages each kind of build reports, cancellation in each
// of them (the call fails cleanly and the library goes on working), and answers that do not
// depend on whether anyone is listening.
#include "vorin/util/Progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "algo/kmeans_test_helpers.h"
#include "bindings/bindings_support.h"
#include "vorin.h"
#include "vorin/algo/GraphIndex.h"
#include "vorin/algo/KMeansTree.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/ComputeGroundTruth.h"
#include "vorin/nn/Autotune.h"
#include "vorin/util/Allocator.h"

namespace vorin {
namespace {

using ::testing::HasSubstr;
using vorin::testing::readFile;
using vorin::testing::siftRows;
using vorin::testing::TempFolder;

// Also the total the k-means and graph build stages must report, and the end of the rows
// ProgressTest reads: AddedPointsReportInsertionsAndAStopKeepsTheFirstOnes builds on 2000 rows and
// adds the other 1000, so a smaller value would make it read past the data.
constexpr int kRows = 3000;
constexpr int kCols = 128;

struct Report {
    std::string stage;
    long long done;
    long long total;
};

// A C callback that records what it sees and asks to stop at the `stopAfter`-th report of the
// stage `stopIn`.
struct Listener {
    std::vector<Report> reports;
    std::string stopIn;
    int stopAfter = 0;
    int seenInStage = 0;

    // The signature is the C interface's: self comes back as the pointer given at registration,
    // here the fixture's listener. A return of 1 asks for a stop, 0 lets the build go on.
    static int callback(const char* stage, long long done, long long total, void* self) {
        auto& l = *static_cast<Listener*>(self);
        // Recorded before the decision, so the report that asks for the stop is in the list too.
        l.reports.push_back({stage, done, total});
        // The && skips the increment for other stages, so seenInStage counts only the stage named
        // by stopIn, and an empty stopIn stops nothing. With >= the answer stays "stop" on later
        // reports, which lets a test compare seenInStage with stopAfter to see that no report
        // followed the stop.
        if (l.stopIn == stage && ++l.seenInStage >= l.stopAfter) return 1;
        return 0;
    }

    // The stages in the order they first reported.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        // Only neighbouring repeats are merged. Reports A, A, B, A give A, B, A, so comparing this
        // list with the expected one also shows that no stage came back after another had started.
        for (const Report& r : reports)
            if (out.empty() || out.back() != r.stage) out.push_back(r.stage);
        return out;
    }
    // Searches from the back and gives nullptr for a stage that did not report. The pointer leads
    // into reports, so it is good only until the next report is recorded or the list is cleared.
    const Report* last(const std::string& stage) const {
        for (auto it = reports.rbegin(); it != reports.rend(); ++it)
            if (it->stage == stage) return &*it;
        return nullptr;
    }
};

// The order of the members matters: logPath is made from dir, and vp keeps a raw pointer into
// logPath, so logPath must be declared before vp and must not be changed afterwards.
class ProgressTest : public ::testing::Test {
  protected:
    TempFolder dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string logPath = (dir.path() / "vorin.log").string();
    VORINParameters vp{LOG_WARN, logPath.data(), 0};
    std::vector<float> data = siftRows(kRows);
    Listener listener;

    void SetUp() override {
        init_vorin_parameters(&vp);
        vorin_set_progress_callback(&Listener::callback, &listener);
    }
    void TearDown() override {
        // The registration holds a pointer to this fixture's listener, which dies with the
        // fixture, so it has to be withdrawn here. The log is likewise turned away from the file
        // in dir, and the verbosity put back for the tests that follow.
        vorin_set_progress_callback(nullptr, nullptr);
        vorin_log_destination(nullptr);
        vorin_log_verbosity(LOG_WARN);
    }

    // The same settings as manual(GRAPH), kept as a member because vorin_build_index wants the
    // address of a structure, which a returned temporary cannot give.
    IndexParameters manualGraph{GRAPH, 32, 4, 16, 5, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};

    // Takes its own copy, so anything the library writes into the settings is lost to the caller.
    // A test that reads them back has to call vorin_build_index itself.
    int build(IndexParameters p) {
        return vorin_build_index(data.data(), kRows, kCols, nullptr, &p, &vp);
    }
};

// The -1.0f is what sets these apart from automatic(): with it the kind given is the kind built,
// and no tuning stage is expected. The 4 is the total expected of the "kd-tree build" stage, so
// the two change together.
IndexParameters manual(int algorithm) {
    return {algorithm, 32, 4, 16, 5, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};
}
// KMEANS is only a starting value here. The library chooses the kind and writes its choice back
// into the structure.
IndexParameters automatic() {
    return {KMEANS, 32, 4, 16, 5, CENTERS_RANDOM, 0.8f, 0.01f, 0.0f};
}

struct StageCase {
    const char* name;
    IndexParameters params;
    std::vector<std::string> stages;  // as reported by an uncancelled build
};

// GoogleTest finds this by the parameter's namespace and prints the case's name; without it a
// failure would show the raw bytes of the structure.
void PrintTo(const StageCase& c, std::ostream* os) {
    *os << c.name;
}

class BuildStages : public ProgressTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(BuildStages, EachStageStartsAtZeroAndEndsAtItsTotal) {
    const StageCase& tc = GetParam();
    const int id = build(tc.params);
    ASSERT_GE(id, 0) << readFile(logPath);
    EXPECT_EQ(listener.stages(), tc.stages);
    // The total that every single report of a stage must state, not just its last one. A total of
    // 0 marks a stage without a known end, which the check of done against total passes over.
    const std::map<std::string, long long> totals{{"k-means tree build", kRows},
                                                  {"kd-tree build", 4},
                                                  {"graph build", kRows},
                                                  {"tuning candidates", 25},
                                                  {"precision probes", 0}};
    for (const std::string& stage : tc.stages) {
        // A linear index expects no stages, so for it this loop and the one over the reports have
        // nothing to go through, and the comparison of the stage lists is the whole test.
        const Report* end = listener.last(stage);
        ASSERT_NE(end, nullptr);
        if (end->total > 0) {
            EXPECT_EQ(end->done, end->total) << stage;
        }
    }
    for (const Report& r : listener.reports) {
        const auto known = totals.find(r.stage);
        // Fatal, because the next line reads through the iterator, which must not be done at the
        // end of the map.
        ASSERT_NE(known, totals.end()) << r.stage;
        EXPECT_EQ(r.total, known->second) << r.stage;
    }
    vorin_free_index(id, &vp);
}

// The lambda turns each case's name into the last part of the test name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BuildStages,
    ::testing::Values(StageCase{"kmeans", manual(KMEANS), {"k-means tree build"}},
                      StageCase{"kdtree", manual(KDTREE), {"kd-tree build"}},
                      StageCase{
                          "composite", manual(COMPOSITE), {"k-means tree build", "kd-tree build"}},
                      StageCase{"graph", manual(GRAPH), {"graph build"}},
                      StageCase{"linear", manual(LINEAR), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgressTest, AutomaticBuildReportsCandidatesTheFinalBuildGroundTruthAndProbes) {
    IndexParameters p = automatic();
    const int id = vorin_build_index(data.data(), kRows, kCols, nullptr, &p, &vp);
    ASSERT_GE(id, 0) << readFile(logPath);
    // Read after the build, when p.algorithm holds the kind chosen. Either tree may win, so the
    // expected stage follows the choice; any other kind would fail the comparison of the stages.
    const std::string finalBuild = p.algorithm == KMEANS ? "k-means tree build" : "kd-tree build";
    EXPECT_EQ(listener.stages(), (std::vector<std::string>{"tuning candidates", finalBuild,
                                                           "ground truth", "precision probes"}));
    EXPECT_EQ(listener.last("tuning candidates")->done, 25);
    // The final search-budget estimate uses a tenth of the rows as test vectors.
    EXPECT_EQ(listener.last("ground truth")->total, kRows / 10);
    // How many probes it takes depends on the data and the index, so only a lower bound can be
    // asked for.
    EXPECT_GE(listener.last("precision probes")->done, 1);
    vorin_free_index(id, &vp);
}

struct CancelCase {
    const char* name;
    IndexParameters params;
    const char* stage;
    int after;  // reports of that stage before the callback says stop
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelledBuild : public ProgressTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelledBuild, FailsWithTheCancellationMessageAndTheNextBuildWorks) {
    const CancelCase& tc = GetParam();
    // A linear build reports no stage and leaves a valid id to count from: the build after the
    // cancelled one must get exactly the next number.
    const int before = build(manual(LINEAR));
    ASSERT_GE(before, 0);
    listener.stopIn = tc.stage;
    listener.stopAfter = tc.after;

    EXPECT_EQ(build(tc.params), -1);
    // The callback goes on counting after it has asked for the stop, so equality means the build
    // made no further report of this stage.
    EXPECT_EQ(listener.seenInStage, tc.after);
    EXPECT_THAT(readFile(logPath),
                HasSubstr("Error log - Caught exception: Cancelled by the progress callback in "
                          "stage \"" +
                          std::string(tc.stage) + "\"\n"));
    // The cancelled build took no id and the library is usable.
    listener.stopIn.clear();
    const int next = build(manual(KMEANS));
    EXPECT_EQ(next, before + 1);
    std::vector<int> found(1);
    // The query is row 5 itself, at distance 0, so an exact search (-1) must return 5.
    EXPECT_EQ(vorin_find_nearest_neighbors_index(next, data.data() + 5 * kCols, 1, found.data(), 1,
                                                 -1, &vp),
              0);
    EXPECT_EQ(found[0], 5);
    vorin_free_index(next, &vp);
    vorin_free_index(before, &vp);
}

// The composite case stops in its second stage, with the k-means tree stage already over. The
// automatic case waits for 30 reports although that stage's total is 25, so it relies on more than
// one report per candidate.
INSTANTIATE_TEST_SUITE_P(
    Stages, CancelledBuild,
    ::testing::Values(CancelCase{"kmeans_at_start", manual(KMEANS), "k-means tree build", 1},
                      CancelCase{"kmeans_midway", manual(KMEANS), "k-means tree build", 40},
                      CancelCase{"kdtree_second_tree", manual(KDTREE), "kd-tree build", 3},
                      CancelCase{"composite_in_kdtrees", manual(COMPOSITE), "kd-tree build", 2},
                      CancelCase{"graph_midway", manual(GRAPH), "graph build", 40},
                      CancelCase{"auto_candidates", automatic(), "tuning candidates", 30}),
    [](const auto& info) { return std::string(info.param.name); });

// Cluster centres go through another entry point than the index builds but run the same k-means
// stage, so the same callback must be able to stop them.
TEST_F(ProgressTest, CancelledClusterCentresReturnMinusOne) {
    listener.stopIn = "k-means tree build";
    listener.stopAfter = 10;
    IndexParameters p = manual(KMEANS);
    std::vector<float> centres(100 * kCols);
    EXPECT_EQ(
        vorin_compute_cluster_centers(data.data(), kRows, kCols, 100, centres.data(), &p, &vp), -1);
    EXPECT_THAT(readFile(logPath), HasSubstr("Cancelled by the progress callback"));
}

TEST_F(ProgressTest, ListeningDoesNotChangeTheAnswers) {
    auto answers = [&](IndexParameters p) {
        const int id = build(p);
        std::vector<int> out(static_cast<size_t>(50) * 10);
        // The queries are rows 100 to 149, with ten neighbours each. The budget of 32 rather than
        // an exact search lets the answers depend on how the index was built, so a changed build
        // can show.
        EXPECT_EQ(vorin_find_nearest_neighbors_index(id, data.data() + 100 * kCols, 50, out.data(),
                                                     10, 32, &vp),
                  0);
        vorin_free_index(id, &vp);
        return out;
    };
    for (int kind : {KMEANS, KDTREE, COMPOSITE, GRAPH}) {
        vorin_set_progress_callback(&Listener::callback, &listener);
        vp.random_seed = 7;
        // Seeds the generator again before each of the two builds. Without this the second would
        // go on from where the first left the random sequence and could differ for that reason
        // alone.
        init_vorin_parameters(&vp);
        const auto heard = answers(manual(kind));
        vorin_set_progress_callback(nullptr, nullptr);
        init_vorin_parameters(&vp);
        const auto unheard = answers(manual(kind));
        EXPECT_EQ(heard, unheard) << "kind " << kind;
    }
    // Guards against an empty success: had the callback not been called at all, both runs would
    // have been unheard and equal.
    EXPECT_FALSE(listener.reports.empty());
}

// Added points report as "graph insertion", one unit a point. Stopped half-way, the call fails,
// the points inserted so far stay (the first ones given, found at their row numbers) and the
// rest are dropped: the next batch continues right after the ones kept.
TEST_F(ProgressTest, AddedPointsReportInsertionsAndAStopKeepsTheFirstOnes) {
    const int base = 2000, added = 1000;
    const int id = vorin_build_index(data.data(), base, kCols, nullptr, &manualGraph, &vp);
    ASSERT_GE(id, 0);
    listener.reports.clear();
    // The added rows start at row 2000 of data, right where the indexed ones end, so an index
    // number and a row of data stay the same number as long as no row is skipped.
    float* extra = data.data() + size_t(base) * kCols;
    ASSERT_EQ(vorin_add_points(id, extra, 500, &vp), 0);
    EXPECT_EQ(listener.stages(), std::vector<std::string>{"graph insertion"});
    EXPECT_EQ(listener.reports.front().done, 0);
    EXPECT_EQ(listener.last("graph insertion")->done, 500);
    // The total is the size of the batch, not that of the grown graph.
    for (const Report& r : listener.reports) EXPECT_EQ(r.total, 500);

    // Reports come about every thousandth of the total: every point of 500.
    listener.reports.clear();
    listener.stopIn = "graph insertion";
    listener.stopAfter = 201;  // the start and 200 points
    EXPECT_EQ(vorin_add_points(id, extra + 500 * kCols, added - 500, &vp), -1);
    EXPECT_THAT(readFile(logPath), HasSubstr("stage \"graph insertion\""));
    listener.stopIn.clear();

    // Rows 2500..2699 went in; the next batch takes the row numbers from 2700 on.
    std::vector<int> found(3);
    // The first row added, the last one kept before the stop and the first one dropped.
    const int probes[] = {2000, 2699, 2700};
    for (int j = 0; j < 3; ++j)
        ASSERT_EQ(vorin_find_nearest_neighbors_index(id, data.data() + size_t(probes[j]) * kCols, 1,
                                                     &found[j], 1, -1, &vp),
                  0);
    EXPECT_EQ(found[0], 2000);
    EXPECT_EQ(found[1], 2699);
    EXPECT_NE(found[2], 2700);  // not in the index
    // extra + 700 rows is row 2700 of data. If the dropped rows had used up numbers, row 2999
    // would be found under a higher one.
    ASSERT_EQ(vorin_add_points(id, extra + 700 * kCols, 300, &vp), 0);
    ASSERT_EQ(vorin_find_nearest_neighbors_index(id, data.data() + size_t(2999) * kCols, 1,
                                                 &found[0], 1, -1, &vp),
              0);
    EXPECT_EQ(found[0], 2999);
    vorin_free_index(id, &vp);
}

// ---- the same from C++ ----------------------------------------------------------------------

// vorin_init registers the centre choosers the trees look up by name.
class ProgressCpp : public ::testing::Test {
  protected:
    void SetUp() override { vorin_init(); }
};

TEST_F(ProgressCpp, GroundTruthCountsRowsAndACancelledTableIsReleased) {
    const auto all = siftRows(600);
    std::vector<float> copy(all);
    Dataset<float> base(copy.data(), 500, kCols);
    Dataset<float> queries(copy.data() + 500 * kCols, 100, kCols);
    std::vector<Report> seen;
    {
        // In C++ the callback returns true to go on, the reverse of the C callback's 1 for stop.
        // The braces end this scope before the cancelling one begins.
        ProgressCallbackScope scope([&](std::string_view s, long long d, long long t) {
            // The name is copied into a string, as a view need not stay valid after the call.
            seen.push_back({std::string(s), d, t});
            return true;
        });
        auto table = computeGroundTruth(base, queries, 3, 0);
        freeArray(table);
    }
    // One report at the start and one for each of the 100 queries.
    ASSERT_EQ(seen.size(), 101u);
    EXPECT_EQ(seen.back().stage, "ground truth");
    EXPECT_EQ(seen.back().done, 100);

    ProgressCallbackScope stop(
        [](std::string_view, long long done, long long) { return done < 40; });
    // The throw hands back no table, so there is nothing to free here, unlike after the full run
    // above.
    EXPECT_THROW(computeGroundTruth(base, queries, 3, 0), Cancelled);
}

// The automatic build's last two stages, reached here without the minute of tuning before them.
TEST_F(ProgressCpp, BudgetEstimateStopsInGroundTruthAndInProbes) {
    auto data = vorin::testing::siftDataset<float>(0, 2000);
    KMeansTree<float> tree(data, kmeans_test::treeParams(16, 3, "random"));
    tree.buildIndex();
    for (const std::string stage : {"ground truth", "precision probes"}) {
        int seen = 0;
        // Other stages pass through the first half of the condition uncounted. Of the named stage
        // the first report goes on (1 < 2) and the second stops (2 < 2 is false).
        ProgressCallbackScope stop(
            [&](std::string_view s, long long, long long) { return s != stage || ++seen < 2; });
        Params out;
        try {
            estimateSearchParams(tree, data, 0.9f, out);
            ADD_FAILURE() << "not cancelled in " << stage;
        } catch (const Cancelled& e) {
            EXPECT_THAT(e.what(), HasSubstr("\"" + stage + "\""));
        }
        EXPECT_EQ(seen, 2);
        // A cancelled estimate must not leave a half-found budget behind for a later search to
        // use.
        EXPECT_FALSE(out.contains("checks"));
    }
}

TEST_F(ProgressCpp, CancelledTreeIsDestroyedAndCannotBeBuiltAgain) {
    auto data = vorin::testing::siftDataset<float>(0, 2000);
    KMeansTree<float> tree(data, kmeans_test::treeParams(8, 3, "random"));
    {
        ProgressCallbackScope stop(
            [](std::string_view, long long done, long long) { return done < 1000; });
        EXPECT_THROW(tree.buildIndex(), Cancelled);
    }
    // The scope has ended, so this throw is not the callback's: the tree itself refuses a second
    // build after a stopped one. The graph index below differs and can be built again.
    EXPECT_THROW(tree.buildIndex(), VORINException);
}

// A parallel insertion stopped by the callback keeps a prefix of the rows whose links name only
// points in the graph; a stopped build leaves the graph empty, and the next build makes the
// graph an uninterrupted one does.
TEST_F(ProgressCpp, StoppedGraphKeepsAWholePrefixAndBuildsAgain) {
    auto data = vorin::testing::siftDataset<float>(0, 3000);
    Params p;
    p["graph-degree"] = 16;
    p["build-width"] = 40;
    p["build-threads"] = 4;
    // Takes 2000 rows from the address of the first, which needs the rows of data to lie end to
    // end in memory. The addPoints calls below rely on the same.
    Dataset<float> first(data.vecs[0].data(), 2000, kCols);
    GraphIndex<float> graph(first, p);
    {
        ProgressCallbackScope stop(
            [](std::string_view, long long done, long long) { return done < 700; });
        EXPECT_THROW(graph.buildIndex(), Cancelled);
    }
    // A stopped build keeps nothing, not even a prefix, whereas a stopped addPoints keeps what
    // went in. The top layer of an empty graph is -1, since layer 0 already counts as a layer.
    EXPECT_EQ(graph.size(), 0);
    EXPECT_EQ(graph.topLayer(), -1);
    graph.buildIndex();
    EXPECT_EQ(graph.size(), 2000);

    int stoppedAt = -1;
    {
        ProgressCallbackScope stop([&](std::string_view stage, long long done, long long) {
            EXPECT_EQ(stage, "graph insertion");
            if (done < 300) return true;
            // Counts the added points only, so the 2000 built before are put on top when it is
            // compared with the size.
            stoppedAt = static_cast<int>(done);
            return false;
        });
        EXPECT_THROW(graph.addPoints(data.vecs[2000].data(), 1000), Cancelled);
    }
    const int kept = graph.size();
    // Every point finished or in hand when the stop came stays; the rest are gone.
    EXPECT_GE(kept, 2000 + stoppedAt);
    EXPECT_LT(kept, 3000);
    // Looks at each kept point on each layer up to the graph's top. A link to a dropped point
    // would have a number of kept or more and lead a search outside the graph.
    for (int i = 0; i < kept; ++i)
        for (int layer = 0; layer <= graph.topLayer(); ++layer)
            for (uint32_t link : graph.links(i, layer)) ASSERT_LT(link, uint32_t(kept)) << i;
    ResultSet result(1);
    // Both ends of the built part and both ends of the inserted part that stayed.
    for (int i : {0, 1999, 2000, kept - 1}) {
        result.init(data.vecs[i]);
        graph.findNeighbors(result, data.vecs[i].data(), 64);
        EXPECT_EQ(result.getNeighbors()[0], i);
    }
    // Continues with the first dropped row, so that numbers in the graph and rows of data agree
    // again up to 2999.
    graph.addPoints(data.vecs[kept].data(), 3000 - kept);
    EXPECT_EQ(graph.size(), 3000);
    result.init(data.vecs[2999]);
    graph.findNeighbors(result, data.vecs[2999].data(), 64);
    EXPECT_EQ(result.getNeighbors()[0], 2999);
}

}  // namespace
}  // namespace vorin
