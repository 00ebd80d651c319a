/*
 * Turns the tick counts of times() into seconds, adding each start-to-stop interval to value until
 * reset() clears it.
 */
#include "vorin/util/Profile.h"

#include <unistd.h>

#include "vorin/util/defines.h"

namespace vorin {

namespace {

clock_t processTicks(const struct tms& t) {
    return t.tms_utime + t.tms_stime;
}

}  // namespace

StartStopTimer::StartStopTimer() {
    ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0)
        throw VORINException("StartStopTimer: cannot read the clock tick rate");
    reset();
}

void StartStopTimer::start() {
    times(&startTimes);
}

void StartStopTimer::stop() {
    struct tms now {};
    times(&now);
    // At 100 ticks per second, 250 ticks between the two readings add 2.5 seconds.
    value += static_cast<double>(processTicks(now) - processTicks(startTimes)) /
             static_cast<double>(ticksPerSecond);
}

void StartStopTimer::reset() {
    value = 0;
}

}  // namespace vorin
