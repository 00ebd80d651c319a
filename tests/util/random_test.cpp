#include "vorin/util/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace vorin;

TEST(Random, KnownSequenceAfterSeedZero) {
    seed_random(0);
    const uint32_t expected[] = {609828u,     609882153u,  3975286978u,
                                 2443953275u, 3402838072u, 345837110u};
    for (uint32_t e : expected) EXPECT_EQ(next_random_u32(), e);
}

TEST(Random, KnownBoundedSequence) {
    seed_random(12345);
    const uint32_t expected[] = {13, 563, 715, 818, 954, 107, 454, 512};
    for (uint32_t e : expected) EXPECT_EQ(next_random(1000), e);
}

TEST(Random, SameSeedRepeats) {
    seed_random(77);
    std::vector<double> a;
    for (int i = 0; i < 50; ++i) a.push_back(next_random());
    seed_random(77);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(next_random(), a[i]);
    for (double v : a) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
}

TEST(DistinctRandom, HandsOutEachValueOnceThenMinusOne) {
    seed_random(3);
    DistinctRandom r(3);
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) got.push_back(r.nextRandom());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(r.nextRandom(), -1);
    EXPECT_EQ(r.nextRandom(), -1);

    r.init(3);
    got.clear();
    for (int i = 0; i < 3; ++i) got.push_back(r.nextRandom());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));

    DistinctRandom empty(0);
    EXPECT_EQ(empty.nextRandom(), -1);
}

TEST(DistinctRandom, ShuffleDrawsOnePerPosition) {
    // The permutation is the identity swapped with next_random(n) at every position in turn.
    seed_random(9);
    DistinctRandom r(10);
    seed_random(9);
    std::vector<int> v(10);
    for (int i = 0; i < 10; ++i) v[i] = i;
    for (int i = 0; i < 10; ++i) std::swap(v[i], v[next_random(10)]);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.nextRandom(), v[i]);
}

namespace {

std::vector<uint32_t> draws(int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(next_random_u32());
    return v;
}

}  // namespace

// A scope changes nothing a single thread draws: inside it continues the sequence, and after it
// the library-wide generator stands where the scope's draws left it.
TEST(RandomScope, OneThreadDrawsTheSameSequenceWithOrWithoutScopes) {
    seed_random(21);
    const std::vector<uint32_t> plain = draws(30);
    seed_random(21);
    std::vector<uint32_t> scoped = draws(5);
    {
        RandomScope scope;
        const auto inside = draws(10);
        scoped.insert(scoped.end(), inside.begin(), inside.end());
        {
            RandomScope inner;
            const auto nested = draws(5);
            scoped.insert(scoped.end(), nested.begin(), nested.end());
        }
        const auto after = draws(5);
        scoped.insert(scoped.end(), after.begin(), after.end());
    }
    const auto rest = draws(5);
    scoped.insert(scoped.end(), rest.begin(), rest.end());
    EXPECT_EQ(scoped, plain);

    // A seeded scope is seed_random followed by the draws.
    seed_random(4);
    const std::vector<uint32_t> fromFour = draws(10);
    seed_random(99);
    {
        RandomScope scope(4u);
        EXPECT_EQ(draws(6), std::vector<uint32_t>(fromFour.begin(), fromFour.begin() + 6));
        seed_random(4);  // re-seeds the scope's generator, not the library-wide one
        EXPECT_EQ(draws(3), std::vector<uint32_t>(fromFour.begin(), fromFour.begin() + 3));
    }
    EXPECT_EQ(draws(7), std::vector<uint32_t>(fromFour.begin() + 3, fromFour.end()));
}

// Threads in seeded scopes draw their seed's sequence however their draws interleave.
TEST(RandomScope, SeededScopesOnThreadsDrawTheirOwnSequences) {
    std::vector<std::vector<uint32_t>> expected;
    for (uint32_t seed = 0; seed < 6; ++seed) {
        seed_random(seed);
        expected.push_back(draws(5000));
    }
    std::vector<std::vector<uint32_t>> got(6);
    std::vector<std::thread> threads;
    for (uint32_t seed = 0; seed < 6; ++seed) {
        threads.emplace_back([&got, seed] {
            RandomScope scope(seed);
            got[seed] = draws(5000);
        });
    }
    // Draws outside any scope meanwhile take turns on the library-wide generator.
    for (int i = 0; i < 5000; ++i) next_random(7);
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, expected);
}
