// A C++ program that never sets a log level sees the library's info messages on standard error.
// The check runs in a process started afresh for it (the thread-safe death-test style executes
// this test alone again), since every other test in this executable may have set a level.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "vorin.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Params.h"

namespace vorin {
namespace {

// What the installed C++ consumer does: an exact search over a two-tree kd-forest, which logs an
// info line saying the second tree does not help.
int exactSearchOverTwoTrees() {
    float data[8] = {0, 0, 1, 1, 2, 2, 3, 3};
    Dataset<float> ds(data, 4, 2);
    Params p;
    p["trees"] = 2;
    auto index = (*findIndexFactory<float>("kdtree"))(ds, p);
    index->buildIndex();
    float q[2] = {0.9f, 0.9f};
    ResultSet rs(std::span<const float>(q, 2), 1);
    index->findNeighbors(rs, q, -1);
    return rs.getNeighbors()[0] == 1 ? 0 : 1;
}

TEST(DefaultLogLevel, ACallerThatSetsNoLevelGetsInfoMessagesOnStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vorin_init();
            if (logger().level() != LogLevel::Trace) std::_Exit(2);
            std::_Exit(exactSearchOverTwoTrees());
        },
        ::testing::ExitedWithCode(0),
        "Info  log - Doesn't make any sense to use more than one tree for exact search");
}

TEST(DefaultLogLevel, ASetLevelHoldsInfoMessagesBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vorin_init();
            vorin_log_verbosity(LOG_WARN);
            const int rc = exactSearchOverTwoTrees();
            std::fputs("searched\n", stderr);
            std::_Exit(rc);
        },
        ::testing::ExitedWithCode(0), "^searched\n$");
}

}  // namespace
}  // namespace vorin
