/*
 * Implements the pool that serves tree nodes from chained blocks, and the checked heap calls
 * beneath the array templates. Each pool block starts with a pointer to the block before it;
 * malloc() pushes new blocks on the front of that chain and the destructor walks it to free them.
 * The array helpers keep no state: arrayBytes() sizes a request, allocateBlock() obtains it and
 * releaseBlock() returns it.
 */
#include "vorin/util/Allocator.h"

#include <cstdlib>
#include <cstring>

namespace vorin {

namespace {

const char* const ALLOCATION_FAILED = "Failed to allocate memory.";

constexpr int POINTER_SIZE = static_cast<int>(sizeof(void*));

}  // namespace

// A block size of 0 is accepted: malloc() then makes each block just long enough for the request
// that needs it.
PooledAllocator::PooledAllocator(int blockSize) : blockSize(blockSize) {
    if (blockSize < 0) {
        throw VORINException("PooledAllocator: invalid block size " + std::to_string(blockSize));
    }
}

// The link lies inside the block, so it must be read before the block is freed. Destructors of
// objects placed in the chunks are not run.
PooledAllocator::~PooledAllocator() {
    void* block = blockChain;
    while (block != nullptr) {
        void* previous;
        std::memcpy(&previous, block, sizeof(previous));
        std::free(block);
        block = previous;
    }
}

// Multiplies in 64 bits and narrows after the check: 600 million floats need 2.4 billion bytes,
// which an int cannot hold, so the request throws.
int PooledAllocator::checkedBytes(int count, size_t elementSize) {
    const long long bytes = static_cast<long long>(count) * static_cast<long long>(elementSize);
    if (count < 0 || bytes > std::numeric_limits<int>::max()) {
        throw VORINException("PooledAllocator: cannot allocate " + std::to_string(count) +
                             " values of " + std::to_string(elementSize) + " bytes");
    }
    return static_cast<int>(bytes);
}

void* PooledAllocator::malloc(int size) {
    // Rounded sizes and the block length are computed wide so that no request can overflow them;
    // the counters are ints, so the pool as a whole is limited to INT_MAX bytes handed out.
    constexpr long long LIMIT = std::numeric_limits<int>::max();
    if (size < 0)
        throw VORINException("PooledAllocator: invalid chunk size " + std::to_string(size));
    // Rounds up to a multiple of 16: 20 becomes 32. A size of 0 stays 0, takes no space and
    // returns nextFree as it stands, which is null before the first block.
    const long long rounded = (static_cast<long long>(size) + WORDSIZE - 1) / WORDSIZE * WORDSIZE;
    if (rounded > LIMIT - usedBytes || rounded + POINTER_SIZE + WORDSIZE - 1 > LIMIT) {
        throw VORINException("PooledAllocator: a chunk of " + std::to_string(size) +
                             " bytes exceeds the pool's limit");
    }
    const int chunk = static_cast<int>(rounded);

    if (chunk > remaining) {
        // Reserves room for the link and the worst-case padding of 15 bytes, so the chunk fits
        // wherever the block lands.
        const int wanted = chunk + POINTER_SIZE + WORDSIZE - 1;
        const int length = wanted > blockSize ? wanted : blockSize;
        char* block = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
        // Counters change only once the block exists, so a failed request leaves the pool as it
        // was.
        if (block == nullptr) throw VORINException(ALLOCATION_FAILED);
        wastedBytes += remaining;

        // The old head must be stored in the new block before blockChain is overwritten, or the
        // earlier blocks would be lost.
        std::memcpy(block, &blockChain, sizeof(blockChain));
        blockChain = block;
        const auto afterLink = reinterpret_cast<uintptr_t>(block) + POINTER_SIZE;
        // The outer modulo turns a padding of 16 into 0 when the address is already aligned. With
        // 8-byte pointers and a block on a 16-byte boundary, the shift is 8 and a block of 8192
        // bytes leaves 8176.
        const int shift = static_cast<int>((WORDSIZE - afterLink % WORDSIZE) % WORDSIZE);
        nextFree = block + POINTER_SIZE + shift;
        remaining = length - POINTER_SIZE - shift;
    }

    void* result = nextFree;
    nextFree += chunk;
    remaining -= chunk;
    usedBytes += chunk;
    return result;
}

namespace alloc_detail {

void throwBadArraySize(const std::string& what) {
    throw VORINException(what);
}

size_t arrayBytes(long long count, size_t elementSize, const char* who) {
    if (count < 0) {
        throwBadArraySize(std::string(who) + ": invalid element count " + std::to_string(count));
    }
    const auto limit = static_cast<unsigned long long>(std::numeric_limits<ptrdiff_t>::max());
    // Dividing the limit avoids an overflowing product, and the test for 0 avoids dividing by
    // zero.
    if (elementSize != 0 && static_cast<unsigned long long>(count) > limit / elementSize) {
        throwBadArraySize(std::string(who) + ": " + std::to_string(count) + " elements of " +
                          std::to_string(elementSize) + " bytes are too large");
    }
    return static_cast<size_t>(count) * elementSize;
}

// The nothrow form returns null on failure, so callers get a VORINException in place of
// std::bad_alloc.
void* allocateBlock(size_t bytes) {
    if (bytes == 0) return nullptr;
    void* block = ::operator new (bytes, std::align_val_t{ARRAY_ALIGN}, std::nothrow);
    if (block == nullptr) throw VORINException(ALLOCATION_FAILED);
    return block;
}

// Memory from the aligned operator new must go back through the aligned delete with the same
// alignment.
void releaseBlock(void* block) noexcept {
    if (block != nullptr) ::operator delete (block, std::align_val_t{ARRAY_ALIGN});
}

}  // namespace alloc_detail

}  // namespace vorin
