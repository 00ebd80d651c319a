/*
 * Picks the highest kernel level from the processor's feature bits, keeps it in one atomic, and
 * caps each later request at what was detected.
 */
#include "vorin/util/SimdLevel.h"

#include <algorithm>

namespace vorin {

namespace {

SimdLevel detect() {
#ifdef VORIN_SIMD_X86
    __builtin_cpu_init();
    // Tests run from the lowest level up, so a processor lacking FMA gets portable whatever else
    // it supports; this keeps each level inclusive of those below.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        return SimdLevel::portable;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vl"))
        return SimdLevel::avx2;
    if (!__builtin_cpu_supports("avx512vnni")) return SimdLevel::avx512;
    return SimdLevel::avx512vnni;
#else
    return SimdLevel::portable;
#endif
}

// Kept for its initialiser's side effect; the store is valid this early because activeSimdLevel is
// constant-initialised.
[[maybe_unused]] const SimdLevel started = setSimdLevel(detectedSimdLevel());

}  // namespace

namespace detail {
constinit std::atomic<SimdLevel> activeSimdLevel{SimdLevel::portable};
}  // namespace detail

const char* simdLevelName(SimdLevel level) {
    switch (level) {
        case SimdLevel::portable:
            return "portable";
        case SimdLevel::avx2:
            return "avx2";
        case SimdLevel::avx512:
            return "avx512";
        case SimdLevel::avx512vnni:
            return "avx512-vnni";
    }
    return "unknown";
}

SimdLevel detectedSimdLevel() {
    static const SimdLevel detected = detect();
    return detected;
}

std::vector<SimdLevel> runnableSimdLevels() {
    std::vector<SimdLevel> levels;
    // The test precedes the decrement, so the unsigned index stops after 0: for avx512 (2), l
    // starts at 3 and the body sees 2, 1, 0.
    for (size_t l = simdIndex(detectedSimdLevel()) + 1; l-- > 0;)
        levels.push_back(static_cast<SimdLevel>(l));
    return levels;
}

SimdLevel setSimdLevel(SimdLevel level) {
    const SimdLevel used = std::min(level, detectedSimdLevel());
    detail::activeSimdLevel.store(used, std::memory_order_relaxed);
    return used;
}

}  // namespace vorin
