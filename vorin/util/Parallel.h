// Work spread over threads in blocks: the searches of a batch of queries, say. Blocks are handed
// out one at a time from a shared counter, so a slow block does not hold up the others, and the
// calling thread works too rather than only waiting.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace vorin {

// The cores this process may use (at least 1): those of its affinity mask where the system
// tells it (a process pinned with taskset to four cores gets four threads, not one per core of
// the machine), otherwise the machine's.
inline int hardwareThreads() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

// How many workers parallelFor(count, block, threads, ...) runs: threads (0 or less: every core),
// but no more than there are blocks.
inline int plannedWorkers(size_t count, size_t block, int threads) {
    const size_t blocks = block == 0 ? 0 : (count + block - 1) / block;
    const int wanted = threads > 0 ? threads : hardwareThreads();
    return static_cast<int>(std::max<size_t>(1, std::min<size_t>(blocks, wanted)));
}

// Calls body(worker, begin, end) for consecutive blocks [begin, end) of [0, count), each block
// `block` items long but the last, on plannedWorkers(count, block, threads) workers numbered
// 0 .. workers-1; worker 0 is the calling thread. A worker runs one block at a time, so state
// indexed by worker needs no lock. The first exception a block throws stops the handing out of
// blocks and is rethrown here once every worker has finished.
template <class Body>
void parallelFor(size_t count, size_t block, int threads, Body&& body) {
    if (count == 0 || block == 0) return;
    const int workers = plannedWorkers(count, block, threads);
    if (workers == 1) {
        for (size_t begin = 0; begin < count; begin += block)
            body(0, begin, std::min(count, begin + block));
        return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    auto work = [&](int worker) {
        try {
            while (!failed.load(std::memory_order_relaxed)) {
                const size_t begin = next.fetch_add(block, std::memory_order_relaxed);
                if (begin >= count) return;
                body(worker, begin, std::min(count, begin + block));
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers - 1));
    try {
        for (int w = 1; w < workers; ++w) pool.emplace_back(work, w);
    } catch (const std::system_error&) {
        // The system refused another thread: the workers already started and this one share
        // every block instead.
    }
    work(0);
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace vorin
