#include "vorin/util/Profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

using namespace vorin;

namespace {

// Spends about `seconds` of processor time.
void burn(double seconds) {
    const std::clock_t begin = std::clock();
    volatile double sink = 0;
    while (static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC < seconds) sink = sink + 1;
}

// Spends about `seconds` of wall-clock time.
void spin(double seconds) {
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() <
           seconds) {
    }
}

}  // namespace

TEST(StartStopTimer, AccumulatesProcessorTimeUntilReset) {
    StartStopTimer timer;
    EXPECT_GT(timer.ticksPerSecond, 0);
    EXPECT_EQ(timer.value, 0.0);

    timer.start();
    burn(0.06);
    timer.stop();
    const double once = timer.value;
    EXPECT_GE(once, 0.03);  // 60 ms of processor time, less a tick at each end

    timer.start();
    burn(0.06);
    timer.stop();
    EXPECT_GE(timer.value, once + 0.03);

    timer.reset();
    EXPECT_EQ(timer.value, 0.0);
}

TEST(Profile, NegativeMinimumRunsOnce) {
    int runs = 0;
    const float t = profile([&] { ++runs; }, -1);
    EXPECT_EQ(runs, 1);
    EXPECT_GE(t, 0.0f);
}

TEST(Profile, ZeroMinimumRunsOnce) {
    int runs = 0;
    profile([&] { ++runs; }, 0);
    EXPECT_EQ(runs, 1);
}

TEST(Profile, PositiveMinimumRepeatsAndReturnsTheMean) {
    // A run this short cannot measure 50 ms by itself, so the callback must be repeated.
    long long runs = 0;
    const float minTime = 0.05f;
    const float mean = profile([&] { ++runs; }, minTime);
    EXPECT_GT(runs, 1);
    // The loop stops only once the total reaches the minimum; the mean is that total per run.
    EXPECT_GE(static_cast<double>(mean) * static_cast<double>(runs), minTime * 0.999);
    EXPECT_LT(mean, minTime);
}

// Under a 10 ms processor tick these runs measured 0 most of the time, and the autotuner's
// ratios of them came out as 0, inf or NaN.
TEST(Profile, MeasuresRunsShorterThanAClockTick) {
    for (double seconds : {0.0002, 0.001, 0.004}) {
        SCOPED_TRACE(seconds);
        const float t = profile([&] { spin(seconds); }, -1);
        EXPECT_GE(t, static_cast<float>(seconds));  // rounding to float is monotonic
        EXPECT_LT(t, seconds + 1.0);
    }
    SteadyTimer timer;
    timer.start();
    spin(0.001);
    timer.stop();
    const double once = timer.value;
    EXPECT_GE(once, 0.001);
    timer.start();
    timer.stop();
    EXPECT_GE(timer.value, once);
    timer.reset();
    EXPECT_EQ(timer.value, 0.0);
}
