/*
 * Checks a pooled allocator and the flat and two-dimensional array helpers beside it, mostly by
 * reading the pool's own counters and pointers after each request. A pool block starts with a link
 * word to the block before it, then padding up to a 16-byte boundary, then chunks rounded up to
 * multiples of 16. The helpers below recompute that layout from the block address, so the expected
 * numbers hold wherever the heap places a block. Refused and failed requests must throw and leave
 * the pool as it was; the case that caps memory runs in a child process.
 */
#include "vorin/util/Allocator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace vorin;

namespace {

// Size of the link word at the head of a block, 8 on a 64-bit platform; the worked numbers below
// assume that.
constexpr int P = static_cast<int>(sizeof(void*));

bool aligned16(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % 16 == 0;
}

// The link occupies the block's first bytes and is copied out with memcpy, so no typed pointer is
// formed. The oldest block yields null, which ends a walk along the chain.
void* previousBlock(void* block) {
    void* prev;
    std::memcpy(&prev, block, sizeof(prev));
    return prev;
}

// Bytes between the link word and the first chunk of a block.
int shiftOf(void* block) {
    // For a block on a 16-byte boundary with an 8-byte link, afterLink % 16 is 8 and the shift is
    // 8. The outer % 16 turns 16 into 0 when the address is already aligned.
    const auto afterLink = reinterpret_cast<uintptr_t>(block) + P;
    return static_cast<int>((16 - afterLink % 16) % 16);
}

// Everything up to the end of the block is usable: its length is the chunk's end plus the tail.
int blockLength(const PooledAllocator& pool) {
    return static_cast<int>(pool.nextFree - static_cast<char*>(pool.blockChain)) + pool.remaining;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro, while Clang answers through __has_feature. That query sits in a nested
// #if because a preprocessor lacking it could not parse the call.
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// Caps this process's address space a little above what it already uses, so large blocks fail.
void limitAddressSpace() {
    // The first field of statm is the total program size in pages, the quantity RLIMIT_AS limits.
    long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) std::_Exit(3);
    std::fclose(f);
    // 64 MiB of headroom lets small allocations go on while a 1 GiB request cannot fit.
    const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64u << 20);
    // Soft and hard limit are both lowered, so an unprivileged process cannot raise them again;
    // call this only in a process about to exit.
    struct rlimit lim {
        cap, cap
    };
    if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(4);
}

}  // namespace

// Construction takes no block: the chain stays null, and with nothing remaining the first request
// has to start one.
TEST(PooledAllocator, StartsEmpty) {
    PooledAllocator pool;
    EXPECT_EQ(pool.blockSize, PooledAllocator::BLOCKSIZE);
    EXPECT_EQ(pool.remaining, 0);
    EXPECT_EQ(pool.usedBytes, 0);
    EXPECT_EQ(pool.wastedBytes, 0);
    EXPECT_EQ(pool.blockChain, nullptr);
}

TEST(PooledAllocator, FirstRequestAlignmentCountersAndBlockLength) {
    struct Case {
        int request;
        int rounded;
        int block;  // length of the block the request starts
    };
    const Case cases[] = {
        {1, 16, 8192},
        {16, 16, 8192},
        {8176, 8176, 8176 + P + 15},  // 8176 + P + 15 exceeds 8192
        {8145, 8160, 8192},           // the largest chunk an ordinary block takes
        {9000, 9008, 9008 + P + 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        PooledAllocator pool;
        char* chunk = static_cast<char*>(pool.malloc(c.request));
        EXPECT_TRUE(aligned16(chunk));
        // usedBytes counts the rounded size, not the requested one; rounding and alignment padding
        // do not show up in wastedBytes.
        EXPECT_EQ(pool.usedBytes, c.rounded);
        EXPECT_EQ(pool.wastedBytes, 0);
        ASSERT_NE(pool.blockChain, nullptr);
        EXPECT_EQ(previousBlock(pool.blockChain), nullptr);
        char* block = static_cast<char*>(pool.blockChain);
        EXPECT_EQ(chunk, block + P + shiftOf(block));
        EXPECT_EQ(pool.nextFree, chunk + c.rounded);
        // For a request of 1 in a 16-aligned block: 8192 - 8 - 8 - 16 = 8160 bytes remain.
        EXPECT_EQ(pool.remaining, c.block - P - shiftOf(block) - c.rounded);
        EXPECT_EQ(blockLength(pool), c.block);
        std::memset(chunk, 0xab, static_cast<size_t>(c.rounded));
    }
}

TEST(PooledAllocator, LargeRequestGetsItsOwnBlockAndWastesTheTail) {
    PooledAllocator pool;
    pool.malloc(1);
    void* first = pool.blockChain;
    const int tail = pool.remaining;
    ASSERT_GT(tail, 0);

    char* big = static_cast<char*>(pool.malloc(9000));
    EXPECT_TRUE(aligned16(big));
    EXPECT_NE(pool.blockChain, first);
    EXPECT_EQ(previousBlock(pool.blockChain), first);
    // The unused end of the first block is given up once a new block becomes current, and is
    // booked as waste.
    EXPECT_EQ(pool.wastedBytes, tail);
    EXPECT_EQ(pool.usedBytes, 16 + 9008);
    EXPECT_EQ(blockLength(pool), 9008 + P + 15);
    // An oversized block reserves 15 spare bytes for alignment; what the shift does not use stays
    // as remaining, here 15 - 8 = 7.
    EXPECT_EQ(pool.remaining, 15 - shiftOf(pool.blockChain));
}

TEST(PooledAllocator, RequestThatExactlyFillsTheBlockUsesIt) {
    PooledAllocator pool;
    pool.malloc(16);
    void* block = pool.blockChain;
    const int rest = pool.remaining;
    // The rest must be a multiple of 16, or rounding the next request up would push it past the
    // block.
    ASSERT_EQ(rest % 16, 0);

    char* chunk = static_cast<char*>(pool.malloc(rest));
    EXPECT_EQ(pool.blockChain, block);
    EXPECT_EQ(pool.remaining, 0);
    EXPECT_EQ(pool.wastedBytes, 0);
    EXPECT_EQ(chunk + rest, static_cast<char*>(block) + blockLength(pool));

    // The next byte needs a new block; nothing was left to waste.
    pool.malloc(1);
    EXPECT_NE(pool.blockChain, block);
    EXPECT_EQ(pool.wastedBytes, 0);
}

TEST(PooledAllocator, RequestOneWordTooBigStartsANewBlock) {
    PooledAllocator pool;
    pool.malloc(16);
    void* block = pool.blockChain;
    const int rest = pool.remaining;
    // One byte over is enough: with 8160 left, 8161 rounds to 8176 and no longer fits.
    pool.malloc(rest + 1);
    EXPECT_NE(pool.blockChain, block);
    EXPECT_EQ(previousBlock(pool.blockChain), block);
    EXPECT_EQ(pool.wastedBytes, rest);
}

TEST(PooledAllocator, ChunksAreDisjointAcrossManyBlocks) {
    PooledAllocator pool;
    std::vector<std::pair<unsigned char*, int>> chunks;
    long long total = 0;
    for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 700, so no chunk needs more than an ordinary 8192-byte block.
        const int size = 1 + (i * 37) % 700;
        auto* p = static_cast<unsigned char*>(pool.malloc(size));
        ASSERT_TRUE(aligned16(p));
        std::memset(p, i & 0xff, static_cast<size_t>(size));
        chunks.emplace_back(p, size);
        // The same rounding as the pool's, for example 38 becomes 53 / 16 * 16 = 48.
        total += (size + 15) / 16 * 16;
    }
    // Contents are compared only after the last chunk is written, so a later chunk overlapping an
    // earlier one shows as a changed byte.
    for (size_t i = 0; i < chunks.size(); ++i) {
        for (int j = 0; j < chunks[i].second; ++j) {
            ASSERT_EQ(chunks[i].first[j], static_cast<unsigned char>(i & 0xff)) << "chunk " << i;
        }
    }
    EXPECT_EQ(pool.usedBytes, total);
    int blocks = 0;
    for (void* b = pool.blockChain; b != nullptr; b = previousBlock(b)) ++blocks;
    EXPECT_GT(blocks, 1);
    // Every block but possibly the current one is accounted for by chunks and abandoned tails.
    EXPECT_LE(pool.usedBytes + pool.wastedBytes + pool.remaining, blocks * (8192 - P));
}

TEST(PooledAllocator, TypedAllocation) {
    PooledAllocator pool;
    double* d = pool.allocate<double>(3);
    EXPECT_TRUE(aligned16(d));
    EXPECT_EQ(pool.usedBytes, 32);  // 24 bytes rounded
    std::span<int> ints = pool.allocateArray<int>(5);
    EXPECT_EQ(ints.size(), 5u);
    EXPECT_TRUE(aligned16(ints.data()));
    EXPECT_EQ(pool.usedBytes, 32 + 32);
    struct Node {
        int a;
        Node* b;
    };
    pool.allocate<Node>();
    // Without a count, one element is allocated; Node takes 16 bytes, so nothing is added by
    // rounding.
    EXPECT_EQ(pool.usedBytes, 64 + 16);
}

TEST(PooledAllocator, RejectsBadSizesWithoutChangingState) {
    PooledAllocator pool;
    pool.malloc(100);
    const int used = pool.usedBytes, rest = pool.remaining;
    void* block = pool.blockChain;
    EXPECT_THROW(pool.malloc(-1), VORINException);
    // Rounding INT_MAX up to a multiple of 16 would overflow int.
    EXPECT_THROW(pool.malloc(INT_MAX), VORINException);
    EXPECT_THROW(pool.allocate<double>(-2), VORINException);
    // 536870911 * 8 is 4294967288, which would wrap to -8 in 32 bits.
    EXPECT_THROW(pool.allocate<double>(INT_MAX / 4), VORINException);  // product exceeds int
    EXPECT_EQ(pool.usedBytes, used);
    EXPECT_EQ(pool.remaining, rest);
    EXPECT_EQ(pool.blockChain, block);
    EXPECT_EQ(pool.wastedBytes, 0);
    EXPECT_THROW(PooledAllocator(-5), VORINException);
}

// Runs in a child process: returns 0 when a failed block leaves the pool as it was.
int failedBlockScenario() {
    PooledAllocator pool;
    auto* first = static_cast<char*>(pool.malloc(64));
    std::memset(first, 7, 64);
    const int used = pool.usedBytes;
    const int rest = pool.remaining;
    void* block = pool.blockChain;
    limitAddressSpace();
    try {
        pool.malloc(1 << 30);
        return 5;
    } catch (const VORINException& e) {
        if (std::strcmp(e.what(), "Failed to allocate memory.") != 0) return 6;
    }
    if (pool.usedBytes != used || pool.remaining != rest || pool.wastedBytes != 0 ||
        pool.blockChain != block)
        return 7;
    if (first[63] != 7) return 8;
    // The current block still serves small requests.
    if (pool.malloc(16) != first + 64) return 9;
    return 0;
}

TEST(PooledAllocatorDeathTest, FailedBlockKeepsEarlierBlocksAndCounters) {
    if (ADDRESS_SANITIZER) GTEST_SKIP() << "the address sanitizer reserves address space itself";
    // The scenario runs in the child that EXPECT_EXIT starts, so the lowered limit does not reach
    // the other tests. _Exit ends it without running exit handlers.
    EXPECT_EXIT(std::_Exit(failedBlockScenario()), ::testing::ExitedWithCode(0), "");
}

TEST(Allocate2D, OneBlockTableThenAlignedRows) {
    auto table = allocate2D<float>(3, 5);
    ASSERT_EQ(table.size(), 3u);
    auto* base = reinterpret_cast<char*>(table.data());
    float* elements = table[0].data();
    // The elements follow the table directly: three 16-byte spans take 48 bytes, already a
    // multiple of 16.
    EXPECT_EQ(reinterpret_cast<char*>(elements), base + 3 * sizeof(std::span<float>));
    EXPECT_TRUE(aligned16(elements));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(table[i].data(), elements + i * 5);
        EXPECT_EQ(table[i].size(), 5u);
        for (size_t j = 0; j < 5; ++j) table[i][j] = static_cast<float>(i * 10 + j);
    }
    EXPECT_EQ(elements[2 * 5 + 4], 24.0f);
    freeArray(table);
}

TEST(Allocate2D, OddRowLengthsAndTableOnly) {
    auto bytes = allocate2D<uint8_t>(4, 3);
    EXPECT_TRUE(aligned16(bytes[0].data()));
    // Rows are packed without padding, so row 3 starts at 3 * 3 = 9 and only the first row is sure
    // to be aligned.
    EXPECT_EQ(bytes[3].data(), bytes[0].data() + 9);
    std::memset(bytes[0].data(), 1, 12);
    freeArray(bytes);

    // Without a column count only the table is made; its views start empty and the caller points
    // them at storage of its own.
    auto views = allocate2D<double>(4);
    ASSERT_EQ(views.size(), 4u);
    for (auto& v : views) EXPECT_TRUE(v.empty());
    double row[2] = {1, 2};
    views[1] = std::span<double>(row, 2);
    EXPECT_EQ(views[1][1], 2.0);
    // One view refers to the local array here, so freeing must release the table alone.
    freeArray(views);

    auto none = allocate2D<int>(0, 7);
    EXPECT_TRUE(none.empty());
    freeArray(none);
    auto zeroCols = allocate2D<int>(2, 0);
    EXPECT_EQ(zeroCols.size(), 2u);
    EXPECT_TRUE(zeroCols[1].empty());
    freeArray(zeroCols);
}

TEST(Allocate2D, RejectsNegativeAndOverflowingSizes) {
    EXPECT_THROW(allocate2D<float>(-1, 4), VORINException);
    EXPECT_THROW(allocate2D<float>(4, -2), VORINException);
    // The product, about 2^65 bytes, does not fit in 64 bits, so it must be refused before the
    // heap is asked.
    EXPECT_THROW(allocate2D<double>(INT_MAX, INT_MAX), VORINException);
    EXPECT_THROW(allocate<float>(-3), VORINException);
    try {
        allocate2D<float>(-1, 4);
    } catch (const VORINException& e) {
        // The message must name the offending dimensions.
        EXPECT_NE(std::string(e.what()).find("-1 x 4"), std::string::npos) << e.what();
    }
}

TEST(Allocate2D, HeapFailureIsReported) {
    if (ADDRESS_SANITIZER) GTEST_SKIP() << "the address sanitizer aborts on impossible requests";
    // 2^62 bytes is representable but no heap can supply it.
    try {
        allocate2D<uint8_t>(INT_MAX, INT_MAX);
        FAIL() << "expected an allocation failure";
    } catch (const VORINException& e) {
        EXPECT_STREQ(e.what(), "Failed to allocate memory.");
    }
}

TEST(Allocate, FlatArray) {
    auto a = allocate<double>(7);
    ASSERT_EQ(a.size(), 7u);
    EXPECT_TRUE(aligned16(a.data()));
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i);
    EXPECT_EQ(a[6], 6.0);
    freeArray(a);
    // Zero elements is a valid request, and its empty result can still be passed to freeArray.
    auto empty = allocate<int>(0);
    EXPECT_TRUE(empty.empty());
    freeArray(empty);
}
