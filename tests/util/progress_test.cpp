// Progress stages: what the callback sees, how often, nesting, threads and cancellation.
#include "vorin/util/Progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorin {
namespace {

using ::testing::HasSubstr;

// One call of the callback. The stage name is copied into a string because the callback receives a
// string_view, whose characters need not outlive the call. The defaulted comparison lets whole
// lists of reports be compared.
struct Report {
    std::string stage;
    long long done;
    long long total;
    bool operator==(const Report&) const = default;
};

// Records every report; stops the work once `stopAt` reports have been seen (0: never).
struct Recorder {
    // Guards reports while workers may be reporting. The tests read the list without the lock,
    // after joining their threads.
    std::mutex mutex;
    std::vector<Report> reports;
    size_t stopAt = 0;

    // The returned callback holds a pointer to this Recorder, so the Recorder must outlive the
    // scope that installs it. Declaring it before the scope ensures that, as locals are destroyed
    // in reverse order.
    ProgressCallback callback() {
        return [this](std::string_view stage, long long done, long long total) {
            std::lock_guard lock(mutex);
            reports.push_back({std::string(stage), done, total});
            // The report that brings the count to stopAt is itself recorded and answered with
            // false. With stopAt = 3, two reports return true and the third returns false.
            return stopAt == 0 || reports.size() < stopAt;
        };
    }
};

// Equal neighbours pass, and so does an empty list; callers check separately that something was
// reported.
void expectNonDecreasing(const std::vector<Report>& reports) {
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_LE(reports[i - 1].done, reports[i].done) << "report " << i;
}

struct ThrottleCase {
    long long total;
    size_t expectedReports;  // start and end included
};

class ProgressThrottle : public ::testing::TestWithParam<ThrottleCase> {};

// The expected counts follow from a step of total / 1000 in integer division, but at least 1. For
// 2001 the step is 2: the multiples 0 to 2000 give 1001 reports, and the end adds one more. The
// stage is destroyed before the checks, so a report from its destructor would be counted as well.
TEST_P(ProgressThrottle, ReportsStartEveryThousandthAndEnd) {
    const ThrottleCase tc = GetParam();
    Recorder rec;
    ProgressCallbackScope scope(rec.callback());
    {
        ProgressStage stage("work", tc.total);
        for (long long i = 0; i < tc.total; ++i) stage.advance();
        EXPECT_EQ(stage.done(), tc.total);
    }
    // An assertion that ends the test, since front() and back() on an empty vector are undefined.
    ASSERT_FALSE(rec.reports.empty());
    EXPECT_EQ(rec.reports.front(), (Report{"work", 0, tc.total}));
    EXPECT_EQ(rec.reports.back(), (Report{"work", tc.total, tc.total}));
    EXPECT_EQ(rec.reports.size(), tc.expectedReports);
    expectNonDecreasing(rec.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Totals, ProgressThrottle,
    ::testing::Values(ThrottleCase{1, 2}, ThrottleCase{7, 8}, ThrottleCase{1000, 1001},
                      // step 2: 0, 2, 4, ..., 2000 and then 2001 itself
                      ThrottleCase{2001, 1002},
                      // step 123: 0, 123, ..., 123 * 1003 = 123369, then 123457
                      ThrottleCase{123457, 1005}),
    [](const auto& info) { return "total" + std::to_string(info.param.total); });

TEST(Progress, UnknownTotalReportsEveryAdvanceAndBigStepsReportOnce) {
    Recorder rec;
    ProgressCallbackScope scope(rec.callback());
    {
        // A total of 0 stands for an unknown amount and is passed to the callback as 0.
        ProgressStage probes("probes", 0);
        for (int i = 0; i < 3; ++i) probes.advance();
    }
    {
        ProgressStage rows("rows", 10000);
        // With a total of 10000 the step is 10, so this advance passes 999 steps at once. It still
        // gives a single report, carrying the count reached.
        rows.advance(9999);
        rows.advance(1);
    }
    const std::vector<Report> expected{
        {"probes", 0, 0},   {"probes", 1, 0},      {"probes", 2, 0},      {"probes", 3, 0},
        {"rows", 0, 10000}, {"rows", 9999, 10000}, {"rows", 10000, 10000}};
    EXPECT_EQ(rec.reports, expected);
}

TEST(Progress, WithoutCallbackNothingIsReportedAndNothingStops) {
    setProgressCallback(nullptr);
    ProgressStage stage("quiet", 5);
    // Ten advances run past the total of 5, which must not throw either.
    EXPECT_NO_THROW(for (int i = 0; i < 10; ++i) stage.advance());
}

TEST(Progress, FalseFromTheCallbackThrowsCancelledNamingTheStageAndKeepsThrowing) {
    Recorder rec;
    // The three reports are the start and two advances, so the second advance is the one that
    // throws.
    rec.stopAt = 3;
    ProgressCallbackScope scope(rec.callback());
    ProgressStage stage("k-means tree build", 0);
    stage.advance();
    try {
        stage.advance();
        FAIL() << "no Cancelled";
    } catch (const Cancelled& e) {
        EXPECT_STREQ(e.what(),
                     "Cancelled by the progress callback in stage \"k-means tree build\"");
    }
    // Other threads of the same work stop at their next advance without asking again.
    EXPECT_THROW(stage.advance(), Cancelled);
    // Still three: the advance after the cancellation threw without calling the callback.
    EXPECT_EQ(rec.reports.size(), 3u);
}

TEST(Progress, CancelAtTheStartThrowsFromTheConstructorAndLeavesNoStageRunning) {
    Recorder rec;
    rec.stopAt = 1;
    ProgressCallbackScope scope(rec.callback());
    // The constructor makes the start report, so a refusal there surfaces before the stage object
    // exists.
    EXPECT_THROW(ProgressStage("first", 10), Cancelled);
    // Had the failed stage stayed registered, this one would be nested in a dead object.
    rec.stopAt = 0;
    {
        ProgressStage next("second", 1);
        next.advance();
    }
    EXPECT_EQ(rec.reports.back(), (Report{"second", 1, 1}));
}

TEST(Progress, InnerStagesRepeatTheOuterReportAndCancelInItsName) {
    Recorder rec;
    ProgressCallbackScope scope(rec.callback());
    {
        ProgressStage outer("tuning candidates", 2);
        outer.advance();
        {
            ProgressStage inner("k-means tree build", 4);
            for (int i = 0; i < 4; ++i) inner.advance();
        }
        outer.advance();
    }
    for (const Report& r : rec.reports) EXPECT_EQ(r.stage, "tuning candidates");
    // start, one, the inner start and four inner advances repeating one, two
    EXPECT_EQ(rec.reports.size(), 8u);
    // Index 3 is the first inner advance, after the outer start, the outer advance and the inner
    // start. It shows the outer counts 1 of 2, not the inner 1 of 4.
    EXPECT_EQ(rec.reports[3], (Report{"tuning candidates", 1, 2}));
    EXPECT_EQ(rec.reports.back(), (Report{"tuning candidates", 2, 2}));

    // stopAt is compared with the length of the list, so the eight old reports would otherwise
    // cancel the next stage at its start.
    rec.reports.clear();
    rec.stopAt = 4;  // the outer start, the inner start, one inner advance, then stop
    ProgressStage outer("tuning candidates", 2);
    ProgressStage inner("k-means tree build", 100);
    inner.advance();
    try {
        inner.advance();
        FAIL() << "no Cancelled";
    } catch (const Cancelled& e) {
        EXPECT_THAT(e.what(), HasSubstr("\"tuning candidates\""));
    }
}

TEST(Progress, CallbacksBelongToTheThreadThatSetThem) {
    Recorder mine, theirs;
    ProgressCallbackScope scope(mine.callback());
    std::thread other([&] {
        // A new thread starts without a callback, even while its creator has one installed.
        EXPECT_FALSE(progressCallback());
        ProgressCallbackScope own(theirs.callback());
        ProgressStage stage("theirs", 1);
        stage.advance();
    });
    // The join must come before theirs is read, since the other thread writes to it.
    other.join();
    {
        ProgressStage stage("mine", 1);
        stage.advance();
    }
    ASSERT_EQ(mine.reports.size(), 2u);
    EXPECT_EQ(mine.reports[0].stage, "mine");
    ASSERT_EQ(theirs.reports.size(), 2u);
    EXPECT_EQ(theirs.reports[1], (Report{"theirs", 1, 1}));
}

TEST(Progress, ScopeRestoresTheCallbackBeforeIt) {
    Recorder outer, inner;
    ProgressCallbackScope a(outer.callback());
    { ProgressCallbackScope b(inner.callback()); }
    { ProgressStage stage("after", 1); }
    // The single report is the start of "after". Destroying a stage short of its total adds no end
    // report.
    EXPECT_EQ(outer.reports.size(), 1u);
    EXPECT_TRUE(inner.reports.empty());
}

TEST(Progress, WorkersOfOneStageReportInOrderAndOneOfThemEndsIt) {
    Recorder rec;
    ProgressCallbackScope scope(rec.callback());
    constexpr int kThreads = 8, kEach = 5000;
    {
        // The workers have no callback of their own, so their advances report through the one
        // installed on the thread that created the stage.
        ProgressStage stage("rows", kThreads * kEach);
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) stage.advance();
            });
        for (auto& w : workers) w.join();
        EXPECT_EQ(stage.done(), kThreads * kEach);
    }
    expectNonDecreasing(rec.reports);
    EXPECT_EQ(rec.reports.back(), (Report{"rows", kThreads * kEach, kThreads * kEach}));
    // The total of 40000 gives a step of 40, so about 1001 reports are expected. This is an upper
    // bound because the interleaving of the threads may vary.
    EXPECT_LE(rec.reports.size(), 1002u);
}

TEST(Progress, CancelReachesEveryWorker) {
    Recorder rec;
    rec.stopAt = 50;
    ProgressCallbackScope scope(rec.callback());
    // With an unknown total every advance reports, so the 50th report comes long before a worker
    // could finish its 100000 advances.
    ProgressStage stage("rows", 0);
    std::vector<std::thread> workers;
    // One int per worker, so the threads write to separate memory. A vector of bool packs its
    // elements into shared words and would make these writes a data race.
    std::vector<int> stopped(4, 0);
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            // The exception has to be caught within the thread; escaping from its function would
            // end the whole process.
            try {
                for (int i = 0; i < 100000; ++i) stage.advance();
            } catch (const Cancelled&) {
                stopped[t] = 1;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(stopped, std::vector<int>(4, 1));
    EXPECT_EQ(rec.reports.size(), 50u);
}

}  // namespace
}  // namespace vorin
