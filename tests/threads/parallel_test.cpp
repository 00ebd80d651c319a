#include "vorin/util/Parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vorin/util/ScratchPool.h"

namespace vorin {
namespace {

// Every item is handed out exactly once, in blocks of the given size but the last, to workers
// numbered below plannedWorkers.
TEST(ParallelFor, CoversEveryItemOnceInBlocks) {
    struct Case {
        size_t count, block;
        int threads;
    };
    const Case cases[] = {{0, 4, 4},  {1, 4, 4},   {7, 1, 3},   {10, 3, 1},
                          {10, 3, 8}, {100, 7, 0}, {64, 64, 5}, {1000, 16, 16}};
    for (const Case& c : cases) {
        std::vector<std::atomic<int>> seen(c.count);
        const int workers = plannedWorkers(c.count, c.block, c.threads);
        std::atomic<bool> badBlock{false}, badWorker{false};
        parallelFor(c.count, c.block, c.threads, [&](int worker, size_t begin, size_t end) {
            if (worker < 0 || worker >= workers) badWorker = true;
            if (begin % c.block != 0 || (end - begin != c.block && end != c.count)) badBlock = true;
            for (size_t i = begin; i < end; ++i) ++seen[i];
        });
        for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << c.count << "/" << i;
        EXPECT_FALSE(badBlock) << c.count << "/" << c.block;
        EXPECT_FALSE(badWorker) << c.count << "/" << c.threads;
    }
}

TEST(ParallelFor, PlansNoMoreWorkersThanBlocksOrThreads) {
    EXPECT_EQ(plannedWorkers(10, 5, 8), 2);
    EXPECT_EQ(plannedWorkers(100, 1, 3), 3);
    EXPECT_EQ(plannedWorkers(0, 1, 3), 1);
    EXPECT_EQ(plannedWorkers(1000, 1, 0), hardwareThreads());
}

// A worker runs one block at a time, so per-worker state is never shared.
TEST(ParallelFor, AWorkerRunsOneBlockAtATime) {
    std::vector<std::atomic<int>> busy(static_cast<size_t>(plannedWorkers(200, 1, 6)));
    std::atomic<bool> overlap{false};
    parallelFor(200, 1, 6, [&](int worker, size_t, size_t) {
        if (busy[worker]++ != 0) overlap = true;
        std::this_thread::yield();
        --busy[worker];
    });
    EXPECT_FALSE(overlap);
}

// The first error comes back to the caller once every worker is done. On one worker nothing runs
// after the failing block; with several, how many blocks the others start before they see the
// failure depends on scheduling, so only the error itself is checked there.
TEST(ParallelFor, RethrowsTheErrorOfABlock) {
    for (int threads : {1, 4}) {
        std::atomic<int> after{0};
        EXPECT_THROW(parallelFor(10000, 1, threads,
                                 [&](int, size_t begin, size_t) {
                                     if (begin == 50) throw std::runtime_error("block 50");
                                     if (begin > 50) ++after;
                                 }),
                     std::runtime_error)
            << threads;
        if (threads == 1) {
            EXPECT_EQ(after.load(), 0);
        }
    }
}

struct Scratch {
    explicit Scratch(int tag) : tag(tag) {}
    int tag;
};

TEST(ScratchPool, LeasesAreExclusiveAndReturnedObjectsAreReused) {
    ScratchPool<Scratch> pool;
    int made = 0;
    auto make = [&] { return std::make_unique<Scratch>(made++); };
    Scratch* first;
    {
        auto a = pool.acquire(make);
        auto b = pool.acquire(make);
        EXPECT_NE(&*a, &*b);
        EXPECT_EQ(pool.size(), 2u);
        EXPECT_EQ(pool.peek(), nullptr);
        first = &*a;
    }
    // a went back last (locals die in reverse order), so it comes first.
    EXPECT_EQ(pool.peek(), first);
    {
        auto c = pool.acquire(make);
        EXPECT_EQ(&*c, first);
    }
    EXPECT_EQ(made, 2);
    pool.clear();
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.acquire(make)->tag, 2);
}

// Each thread gets back the object it returned, though another thread returned one since: a
// search keeps its scratch warm in its own core's cache. The two threads take turns.
TEST(ScratchPool, AThreadGetsBackTheObjectItReturned) {
    ScratchPool<Scratch> pool;
    std::atomic<int> made{0};
    auto make = [&] { return std::make_unique<Scratch>(made++); };
    std::atomic<int> turn{0};
    auto waitFor = [&](int t) {
        while (turn.load() != t) std::this_thread::yield();
    };
    Scratch* theirs = nullptr;
    Scratch* theirsAgain = nullptr;
    std::thread other([&] {
        waitFor(1);
        theirs = &*pool.acquire(make);  // made and handed back at once
        turn = 2;
        waitFor(3);
        theirsAgain = &*pool.acquire(make);  // this thread's, though the main's is newer
        turn = 4;
    });
    Scratch* mine = nullptr;
    {
        auto lease = pool.acquire(make);
        mine = &*lease;
        turn = 1;
        waitFor(2);
    }
    EXPECT_EQ(pool.peek(), mine);
    turn = 3;
    waitFor(4);
    other.join();
    EXPECT_EQ(theirsAgain, theirs);
    EXPECT_EQ(pool.peek(), theirs);
    EXPECT_EQ(&*pool.acquire(make), mine);
    EXPECT_EQ(made.load(), 2);
}

TEST(ScratchPool, AFailedMakeLeavesTheCountAsItWas) {
    ScratchPool<Scratch> pool;
    EXPECT_THROW(pool.acquire([]() -> std::unique_ptr<Scratch> { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(pool.size(), 0u);
}

// Threads leasing at once never share an object, and no more objects exist than threads.
TEST(ScratchPool, ConcurrentLeasesNeverShareAnObject) {
    ScratchPool<Scratch> pool;
    std::atomic<int> made{0};
    std::mutex mutex;
    std::set<Scratch*> inUse;
    std::atomic<bool> shared{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto lease = pool.acquire([&] { return std::make_unique<Scratch>(made++); });
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!inUse.insert(&*lease).second) shared = true;
                }
                std::lock_guard<std::mutex> lock(mutex);
                inUse.erase(&*lease);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(shared);
    EXPECT_LE(made.load(), 8);
    EXPECT_EQ(pool.size(), static_cast<size_t>(made.load()));
}

}  // namespace
}  // namespace vorin
