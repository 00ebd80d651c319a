// Time measurement: a start/stop timer over the process's user and system time, one over a
// monotonic clock, and a helper that times a callback, repeating it when one run is too short.
#pragma once

#include <sys/times.h>

#include <chrono>

namespace vorin {

// Accumulates the processor seconds (user + system, whole process) between start() and stop().
// The resolution is one clock tick.
class StartStopTimer {
  public:
    StartStopTimer();
    virtual ~StartStopTimer() = default;

    virtual void start();
    virtual void stop();
    virtual void reset();

    double value = 0;         // accumulated seconds
    long ticksPerSecond = 0;  // clock ticks per second, read at construction

    struct tms startTimes {};  // process times taken by start()
};

// Accumulates the seconds of a monotonic high-resolution clock between start() and stop().
// profile() times with it: processor time comes in clock ticks (10 ms on Linux), under which a
// small index builds and searches in no time at all, and every ratio of such times is 0, inf or
// NaN.
class SteadyTimer {
  public:
    void start() { startTime = std::chrono::steady_clock::now(); }
    void stop() {
        value +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    }
    void reset() { value = 0; }

    double value = 0;  // accumulated seconds

  private:
    std::chrono::steady_clock::time_point startTime{};
};

// Seconds of one run of callback, on the monotonic clock. With minTime > 0 the callback runs until
// minTime seconds have accumulated and the mean per run is returned; any other minTime (negative, 0
// or NaN) means a single timed run, which is also what the repetition amounts to at 0.
template <class F>
float profile(F&& callback, float minTime) {
    SteadyTimer timer;
    if (minTime > 0) {
        long long count = 0;
        do {
            timer.start();
            callback();
            timer.stop();
            ++count;
        } while (minTime > timer.value);
        return static_cast<float>(timer.value / static_cast<double>(count));
    }
    timer.start();
    callback();
    timer.stop();
    return static_cast<float>(timer.value);
}

}  // namespace vorin
