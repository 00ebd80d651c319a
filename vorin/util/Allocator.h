// Memory for the library: a pool that carves tree nodes out of large blocks and frees them all at
// once, and single-block general-heap arrays (matrices are a row table followed by the elements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <type_traits>

#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

// Hands out 16-byte-aligned chunks from a chain of blocks; chunks are never freed one by one, the
// destructor releases every block.
class VORIN_EXPORT PooledAllocator {
  public:
    static constexpr int WORDSIZE = 16;
    static constexpr int BLOCKSIZE = 8192;

    explicit PooledAllocator(int blockSize = BLOCKSIZE);
    ~PooledAllocator();
    PooledAllocator(const PooledAllocator&) = delete;
    PooledAllocator& operator=(const PooledAllocator&) = delete;

    // A chunk of at least size bytes, not initialised. Throws VORINException("Failed to allocate
    // memory.") when the general heap cannot supply a new block; the allocator is then unchanged.
    void* malloc(int size);

    // Room for count values of T, not initialised.
    template <class T>
    T* allocate(int count = 1) {
        static_assert(alignof(T) <= WORDSIZE, "chunks are only 16-byte aligned");
        // One node that fits the current block, the commonest request of a tree build or load,
        // is handed out here exactly as malloc would; every other request goes through it.
        constexpr int chunk = static_cast<int>((sizeof(T) + WORDSIZE - 1) / WORDSIZE * WORDSIZE);
        if (count == 1 && chunk <= remaining &&
            chunk <= std::numeric_limits<int>::max() - usedBytes) {
            void* result = nextFree;
            nextFree += chunk;
            remaining -= chunk;
            usedBytes += chunk;
            return static_cast<T*>(result);
        }
        return static_cast<T*>(malloc(checkedBytes(count, sizeof(T))));
    }

    template <class T>
    std::span<T> allocateArray(int count) {
        T* p = allocate<T>(count);
        return {p, static_cast<size_t>(count)};
    }

    int usedBytes = 0;    // rounded sizes of every chunk handed out
    int wastedBytes = 0;  // free tails of blocks abandoned when a request did not fit

    int remaining = 0;           // free bytes left in the current block
    void* blockChain = nullptr;  // newest block; each block's first word links to the one before
    char* nextFree = nullptr;    // next free byte of the current block
    int blockSize;               // length of an ordinary block

  private:
    static int checkedBytes(int count, size_t elementSize);
};

namespace alloc_detail {

inline constexpr size_t ARRAY_ALIGN = 16;

constexpr size_t roundUp(size_t bytes) {
    return (bytes + ARRAY_ALIGN - 1) & ~(ARRAY_ALIGN - 1);
}

[[noreturn]] VORIN_EXPORT void throwBadArraySize(const std::string& what);

// Total bytes of count elements of elementSize, or an error when negative or not representable.
VORIN_EXPORT size_t arrayBytes(long long count, size_t elementSize, const char* who);

// One block from the general heap, 16-byte aligned; nullptr for zero bytes.
VORIN_EXPORT void* allocateBlock(size_t bytes);
VORIN_EXPORT void releaseBlock(void* block) noexcept;

template <class T>
constexpr void checkArrayElement() {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "array utilities hand out uninitialised storage and never run destructors");
    static_assert(alignof(T) <= ARRAY_ALIGN, "array blocks are only 16-byte aligned");
}

}  // namespace alloc_detail

// One block: a table of rows row views, then rows * cols elements with row i at offset i * cols.
// With cols == -1 the block is only the table and every view is empty. Elements are not
// initialised; release with freeArray(table).
template <class T>
std::span<std::span<T>> allocate2D(int rows, int cols = -1) {
    alloc_detail::checkArrayElement<T>();
    if (rows < 0 || cols < -1) {
        alloc_detail::throwBadArraySize("allocate2D: invalid matrix size " + std::to_string(rows) +
                                        " x " + std::to_string(cols));
    }
    using Row = std::span<T>;
    // Elements start on a 16-byte boundary after the table.
    const size_t tableBytes =
        alloc_detail::roundUp(alloc_detail::arrayBytes(rows, sizeof(Row), "allocate2D"));
    size_t elementBytes = 0;
    if (cols > 0) {
        elementBytes =
            alloc_detail::arrayBytes(static_cast<long long>(rows) * cols, sizeof(T), "allocate2D");
    }
    if (elementBytes > std::numeric_limits<ptrdiff_t>::max() - tableBytes) {
        alloc_detail::throwBadArraySize("allocate2D: a matrix of " + std::to_string(rows) + " x " +
                                        std::to_string(cols) + " elements is too large");
    }
    char* block = static_cast<char*>(alloc_detail::allocateBlock(tableBytes + elementBytes));
    if (block == nullptr) return {};

    Row* table = reinterpret_cast<Row*>(block);
    T* elements = reinterpret_cast<T*>(block + tableBytes);
    for (int i = 0; i < rows; ++i) {
        if (cols >= 0) {
            new (table + i)
                Row(elements + static_cast<size_t>(i) * cols, static_cast<size_t>(cols));
        } else {
            new (table + i) Row();
        }
    }
    return {table, static_cast<size_t>(rows)};
}

// count elements, not initialised; release with freeArray(array).
template <class T>
std::span<T> allocate(int count) {
    alloc_detail::checkArrayElement<T>();
    const size_t bytes = alloc_detail::arrayBytes(count, sizeof(T), "allocate");
    return {static_cast<T*>(alloc_detail::allocateBlock(bytes)), static_cast<size_t>(count)};
}

// Releases the block behind a table made by allocate2D (the table may have been shortened).
template <class T>
void freeArray(std::span<std::span<T>> table) {
    alloc_detail::releaseBlock(table.data());
}

// Releases the block behind an array made by allocate.
template <class T>
void freeArray(std::span<T> array) {
    alloc_detail::releaseBlock(array.data());
}

}  // namespace vorin
