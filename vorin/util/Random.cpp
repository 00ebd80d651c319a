/*
 * Draws every random number from one small generator state, held either by the calling thread's
 * innermost scope or by a library-wide instance behind a mutex. Opening a scope copies the state
 * in and closing it copies the state back, so draws inside need no lock. Permutations are shuffled
 * with the same draws, so they advance the same sequence.
 */
#include "vorin/util/Random.h"

#include <sys/time.h>

#include <mutex>

namespace vorin {

namespace {

// A multiply-with-carry, xorshift and congruential combination over 32-bit words.
struct Generator {
    uint32_t x = 1, y = 2, z = 4, w = 8, carry = 0;

    void seed(uint32_t s) {
        // The set bits keep y non-zero, since the xorshift would stay at zero for ever; seed 0
        // gives 1, 2, 4, 8, the default state.
        x = s | 1;
        y = s | 2;
        z = s | 4;
        w = s | 8;
        carry = 0;
    }

    uint32_t step() {
        x = x * 69069u + 1u;
        y ^= y << 13;
        y ^= y >> 17;
        y ^= y << 5;
        uint32_t k = (z >> 2) + (w >> 3) + (carry >> 2);
        uint32_t m = w + w + z + carry;
        z = w;
        w = m;
        carry = k >> 30;
        return x + y + w;
    }
};

struct Shared {
    std::mutex mutex;
    Generator generator;
};

Shared& shared() {
    static Shared s;
    return s;
}

}  // namespace

struct RandomScope::State {
    Generator generator;
};

namespace {

// The generator of the innermost scope open on this thread; nullptr outside any scope.
thread_local RandomScope::State* current = nullptr;

uint32_t step() {
    if (current != nullptr) return current->generator.step();
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.generator.step();
}

}  // namespace

RandomScope::RandomScope(std::optional<uint32_t> seed)
    : own_(std::make_unique<State>()), outer_(current) {
    if (outer_ != nullptr) {
        if (seed) outer_->generator.seed(*seed);
        own_->generator = outer_->generator;
    } else {
        Shared& s = shared();
        // One lock covers both steps, so no other thread can draw between seeding and copying.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (seed) s.generator.seed(*seed);
        own_->generator = s.generator;
    }
    current = own_.get();
}

RandomScope::~RandomScope() {
    current = outer_;
    if (outer_ != nullptr) {
        outer_->generator = own_->generator;
        return;
    }
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Overwrites the shared state, so of scopes closing on several threads the last one decides
    // it.
    s.generator = own_->generator;
}

void seed_random(uint32_t seed) {
    if (current != nullptr) {
        current->generator.seed(seed);
        return;
    }
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.generator.seed(seed);
}

void seed_random_from_time() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    seed_random(static_cast<uint32_t>(tv.tv_usec));
}

uint32_t next_random_u32() {
    return step();
}

uint32_t next_random(uint32_t n) {
    return step() % n;
}

double next_random() {
    // Dividing by 2^32 - 1 makes the largest output exactly 1.
    return step() / 4294967295.0;
}

DistinctRandom::DistinctRandom(int n) : values(n > 0 ? n : 0) {
    shuffle();
}

void DistinctRandom::shuffle() {
    const int n = static_cast<int>(values.size());
    // Restarting from the identity makes the result depend on the draws alone, not on the previous
    // order.
    for (int i = 0; i < n; ++i) values[i] = i;
    for (int i = 0; i < n; ++i) {
        int j = static_cast<int>(next_random(static_cast<uint32_t>(n)));
        std::swap(values[i], values[j]);
    }
    cursor = 0;
}

int DistinctRandom::nextRandom() {
    if (cursor == static_cast<int>(values.size())) return -1;
    return values[cursor++];
}

void DistinctRandom::init(int n) {
    values.resize(n > 0 ? n : 0);
    shuffle();
}

}  // namespace vorin
