// Splits a batch of n items into chunks taken by up to `threads` workers in turn, so that uneven
// items (a query that searches longer) do not leave threads idle. The first error of any worker
// stops the others from taking more chunks and is rethrown once all have finished.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vorin::python {

template <class F>
void parallelChunks(int n, int threads, F&& body) {
    if (n <= 0) return;
    threads = std::max(1, std::min(threads, n));
    if (threads == 1) {
        body(0, n);
        return;
    }
    // Eight chunks per thread balance well without making the shared counter a hot spot.
    const int chunk = std::clamp(n / (threads * 8), 1, 256);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorLock;
    auto work = [&] {
        try {
            for (;;) {
                if (failed.load(std::memory_order_relaxed)) return;
                const int begin = next.fetch_add(chunk, std::memory_order_relaxed);
                if (begin >= n) return;
                body(begin, std::min(n, begin + chunk));
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorLock);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads - 1));
    try {
        for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (...) {
        // No thread could be started: the ones that did and this one finish the batch.
    }
    work();
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace vorin::python
