// The machine level: which vector instruction set the library's kernels use on this processor.
// It is detected once, at start-up; every kernel table (distances, ranking, the byte tiles, the
// k-means bounds) holds one entry per level and reads the level in use on every call, so that a
// test or a benchmark that lowers the level moves every kernel with it.
//
// Levels are ordered: each includes the ones below it. A new instruction set is one more value
// here and one more line in detect(); a table without a kernel of its own for it runs the best
// one below (see simdTable).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vorin {

enum class SimdLevel : uint8_t {
    portable = 0,  // plain C++, any processor
    avx2,          // AVX2 and FMA
    avx512,        // AVX-512 F, BW and VL
    avx512vnni,    // AVX-512 with VNNI's byte and word dot products
};

inline constexpr size_t kSimdLevels = 4;

// "portable", "avx2", "avx512" or "avx512-vnni".
const char* simdLevelName(SimdLevel level);

// The highest level this processor runs.
SimdLevel detectedSimdLevel();

// Every level this processor runs, highest first; portable is always the last.
std::vector<SimdLevel> runnableSimdLevels();

// Lowers the level in use (a request above the detected one gets the detected one), for tests and
// benchmarks that compare kernels. Returns the level now in use. Not for use while other threads
// take distances: they may see either level in the middle of one search.
SimdLevel setSimdLevel(SimdLevel level);

namespace detail {
// Constant-initialised to portable, so that a kernel called by another file's static initialiser
// before the detection has run still works; the detection raises it at start-up.
// Hidden, so that the kernels reach it directly rather than through the symbol table.
__attribute__((visibility("hidden"))) extern constinit std::atomic<SimdLevel> activeSimdLevel;
}  // namespace detail

// The level in use.
inline SimdLevel simdLevel() {
    return detail::activeSimdLevel.load(std::memory_order_relaxed);
}

constexpr size_t simdIndex(SimdLevel level) {
    return static_cast<size_t>(level);
}

// One kernel set and the level it needs.
template <class K>
struct SimdKernels {
    SimdLevel level;
    K kernels;
};

// A table of kernel sets indexed by level: each level gets the set of the highest level at or
// below it among those given, which must include portable.
template <class K>
constexpr std::array<K, kSimdLevels> simdTable(std::initializer_list<SimdKernels<K>> sets) {
    std::array<K, kSimdLevels> table{};
    for (size_t l = 0; l < kSimdLevels; ++l) {
        bool found = false;
        SimdLevel best = SimdLevel::portable;
        for (const SimdKernels<K>& s : sets) {
            if (simdIndex(s.level) > l || (found && s.level <= best)) continue;
            found = true;
            best = s.level;
            table[l] = s.kernels;
        }
        if (!found) throw "a kernel table needs a portable entry";
    }
    return table;
}

}  // namespace vorin

// The target attributes of the levels' kernels, for functions that use their intrinsics.
#if defined(__x86_64__) || defined(__i386__)
#define VORIN_SIMD_X86 1
#define VORIN_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define VORIN_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define VORIN_TARGET_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
#endif
