// Processor-time measurement: a start/stop timer over the process's user and system time, and a
// helper that times a callback, repeating it when one run is too short to measure.
#pragma once

#include <sys/times.h>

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

// Processor seconds of one run of callback. With minTime > 0 the callback runs until minTime
// seconds have accumulated and the mean per run is returned; any other minTime (negative, 0 or
// NaN) means a single timed run, which is also what the repetition amounts to at 0.
template <class F>
float profile(F&& callback, float minTime) {
    StartStopTimer timer;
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
