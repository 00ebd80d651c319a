// The library-wide random generator and random permutations. Every random choice of the library
// goes through these, so a fixed seed makes every build repeat exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "vorin_export.h"

namespace vorin {

// Re-seeds the library-wide generator.
VORIN_EXPORT void seed_random(uint32_t seed);

// Seeds the generator from the microseconds of the time of day (done once at library set-up).
VORIN_EXPORT void seed_random_from_time();

// One raw 32-bit output of the generator.
VORIN_EXPORT uint32_t next_random_u32();

// A random integer in [0, n); n >= 1.
VORIN_EXPORT uint32_t next_random(uint32_t n);

// A random real in [0, 1], both ends included.
VORIN_EXPORT double next_random();

// A random permutation of 0 .. n-1, handed out one value at a time.
class VORIN_EXPORT DistinctRandom {
  public:
    explicit DistinctRandom(int n);

    // The next value of the permutation, or -1 once all n values were handed out.
    int nextRandom();

    // Draws a fresh permutation of the same size and restarts the cursor.
    void init(int n);

  private:
    void shuffle();

    std::vector<int> values;
    int cursor = 0;
};

}  // namespace vorin
