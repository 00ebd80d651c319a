#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "vorin/util/Random.h"

using namespace vorin;

TEST(Random, KnownSequenceAfterSeedZero) {
    seed_random(0);
    const uint32_t expected[] = {609828u, 609882153u, 3975286978u, 2443953275u, 3402838072u,
                                 345837110u};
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
