// Cache lines: arrays that start on one, so that a kernel's loads never straddle two, and asking
// for lines ahead of their use.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace vorin {

inline constexpr size_t kCacheLine = 64;

namespace detail {
struct CacheLineFree {
    void operator()(void* p) const noexcept {
        ::operator delete[](p, std::align_val_t(kCacheLine));
    }
};
}  // namespace detail

// An array of plain values starting on a cache line.
template <class T>
using AlignedBuffer = std::unique_ptr<T[], detail::CacheLineFree>;

// count values, uninitialised.
template <class T>
AlignedBuffer<T> makeAlignedBuffer(size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "an aligned buffer holds plain values");
    return AlignedBuffer<T>(
        static_cast<T*>(::operator new[](count * sizeof(T), std::align_val_t(kCacheLine))));
}

// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) by huge pages, before they
// are first touched: an array read at random places across tens of megabytes (a graph's records)
// otherwise costs a page walk on most reads, as 4 KiB pages leave the TLB far behind. Only a
// request (Linux with transparent huge pages on "madvise" or "always"); elsewhere nothing.
inline void adviseHugePages(void* p, size_t bytes) {
#ifdef __linux__
    constexpr size_t huge = size_t(2) << 20;
    const size_t start = (reinterpret_cast<size_t>(p) + huge - 1) & ~(huge - 1);
    const size_t end = (reinterpret_cast<size_t>(p) + bytes) & ~(huge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Asks for the cache lines of [p, p + bytes), to be read soon.
inline void prefetch(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (size_t at = 0; at < bytes; at += kCacheLine) __builtin_prefetch(c + at, 0, 3);
}

}  // namespace vorin
