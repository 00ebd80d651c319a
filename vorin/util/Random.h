// The library-wide random generator and random permutations. Every random choice of the library
// goes through these, so a fixed seed makes every build repeat exactly.
//
// Draws are safe from any thread. A thread inside a RandomScope draws from the scope's own copy
// of the generator, so builds running at once on different threads neither race on it nor see
// each other's draws; outside a scope, draws take turns on the library-wide generator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vorin_export.h"

namespace vorin {

// Re-seeds the generator the calling thread draws from: its scope's, or the library-wide one.
VORIN_EXPORT void seed_random(uint32_t seed);

// Gives the calling thread a private copy of the generator until destroyed: on entry the copy
// takes the library-wide state (first re-seeded with seed, when given, in the same step); on
// exit the copy's state becomes the library-wide state. A single thread therefore draws exactly
// the sequence it would without the scope, while a scope opened with a seed draws the sequence
// of that seed whatever other threads do meanwhile. Scopes nest on one thread: an inner scope
// copies from and writes back to the outer one.
class VORIN_EXPORT RandomScope {
  public:
    explicit RandomScope(std::optional<uint32_t> seed = std::nullopt);
    ~RandomScope();
    RandomScope(const RandomScope&) = delete;
    RandomScope& operator=(const RandomScope&) = delete;

    struct State;

  private:
    std::unique_ptr<State> own_;
    State* outer_;
};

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
