/*
 * Holds the parts of the binary encoding that need no templates: hashing through xxHash,
 * length-prefixed strings, the reader's error paths, the two sinks and the file mapping. Strings
 * are written as a length and then bytes, and read back in that order with the length checked
 * before it is used. FdSink gathers small writes in memory, so its owner must call flush() after
 * the last one; destroying the sink does not write what is still buffered.
 */
#include "vorin/util/BinaryStream.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <limits>
#include <ostream>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "vorin/util/FileUtils.h"

namespace vorin {

uint64_t checksum64(const void* data, size_t bytes) {
    return XXH3_64bits(data, bytes);
}

// The state must be reset before the first update. If creation fails, the constructor throws and
// the destructor does not run.
Checksum64::Checksum64() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw VORINException("Failed to allocate memory.");
    XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}

Checksum64::~Checksum64() {
    XXH3_freeState(static_cast<XXH3_state_t*>(state_));
}

void Checksum64::update(const void* data, size_t bytes) {
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), data, bytes);
}

// Reading the digest leaves the state as it is, so more bytes can be added afterwards.
uint64_t Checksum64::digest() const {
    return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_));
}

void ByteWriter::putString(std::string_view text) {
    // The length is checked before anything is appended, so a refused text leaves the buffer
    // unchanged. "abc" takes 7 bytes: four for the length, three for the text.
    if (text.size() > std::numeric_limits<uint32_t>::max())
        throw VORINException("A text of " + std::to_string(text.size()) +
                             " bytes is too long to encode");
    put<uint32_t>(static_cast<uint32_t>(text.size()));
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    putArray(std::span<const std::byte>(p, text.size()));
}

void ByteReader::fail(const std::string& what) const {
    throw VORINException(context_ + ": " + what);
}

void ByteReader::failShort(size_t bytes, const char* what) const {
    fail("needs " + std::to_string(bytes) + " bytes for " + what + ", " +
         std::to_string(remaining()) + " are left");
}

size_t ByteReader::getCount(uint64_t count, size_t itemBytes, const char* what) const {
    // Division avoids overflowing count * itemBytes. With 100 bytes left and items of 8, up to 12
    // are accepted and 13 fails. An item size of 0 sets no limit, and the read position does not
    // move.
    const uint64_t room = itemBytes == 0 ? std::numeric_limits<uint64_t>::max()
                                         : static_cast<uint64_t>(remaining()) / itemBytes;
    if (count > room)
        fail("claims " + std::to_string(count) + " " + what + ", the " +
             std::to_string(remaining()) + " bytes left hold at most " + std::to_string(room));
    return static_cast<size_t>(count);
}

std::string ByteReader::getString(size_t maxLength, const char* what) {
    const uint32_t length = get<uint32_t>(what);
    // The limit is applied before take() and the copy, so an oversized length allocates no string.
    // take() then checks that the bytes are there.
    if (length > maxLength)
        fail(std::string(what) + " is " + std::to_string(length) + " bytes long, at most " +
             std::to_string(maxLength) + " are allowed");
    const auto bytes = take(length, what);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void ByteReader::expectEnd() const {
    if (remaining() != 0)
        fail(std::to_string(remaining()) + " bytes are left over after its last value");
}

void FdSink::write(const void* data, size_t bytes) {
    const auto* p = static_cast<const std::byte*>(data);
    // Counted on acceptance, so written() includes bytes still in the buffer.
    written_ += bytes;
    if (buffer_.size() + bytes <= BUFFER_SIZE) {
        if (buffer_.capacity() < BUFFER_SIZE) buffer_.reserve(BUFFER_SIZE);
        buffer_.insert(buffer_.end(), p, p + bytes);
        return;
    }
    // Older bytes must reach the file first to keep the order. With 700 KiB buffered, a 400 KiB
    // write flushes and is then buffered, while a 2 MiB write flushes and goes straight to the
    // file.
    flush();
    if (bytes < BUFFER_SIZE) {
        buffer_.insert(buffer_.end(), p, p + bytes);
        return;
    }
    writeAll(file_, p, bytes);
}

void FdSink::flush() {
    if (buffer_.empty()) return;
    writeAll(file_, buffer_.data(), buffer_.size());
    // Clearing keeps the capacity for later writes, and it comes last, so an exception from
    // writeAll leaves the bytes buffered.
    buffer_.clear();
}

void StreamSink::write(const void* data, size_t bytes) {
    while (bytes > 0) {
        // A size_t can exceed the signed streamsize, so a huge write is split. Each piece is
        // counted once the stream has accepted it.
        const size_t piece = std::min<size_t>(bytes, std::numeric_limits<std::streamsize>::max());
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(piece));
        if (!out_) throw VORINException("Writing to the output stream failed");
        data = static_cast<const char*>(data) + piece;
        bytes -= piece;
        written_ += piece;
    }
}

void StreamSink::flush() {
    out_.flush();
    if (!out_) throw VORINException("Writing to the output stream failed");
}

FileMapping::FileMapping(const FileHandle& file, uint64_t size) : size_(size) {
    // mmap rejects a length of zero, so an empty file keeps a null data_ and the destructor has
    // nothing to unmap.
    if (size == 0) return;
    if (size > static_cast<uint64_t>(std::numeric_limits<size_t>::max()))
        throw VORINException(file.path() + " :: too large to map");
    // A private mapping can be written even if the file was opened only for reading. The size must
    // not exceed the file's length: touching a page wholly past the end raises SIGBUS.
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE,
                     file.fd(), 0);
    if (p == MAP_FAILED) throwIOError(file.path());
    data_ = static_cast<std::byte*>(p);
}

FileMapping::~FileMapping() {
    if (data_ != nullptr) ::munmap(data_, static_cast<size_t>(size_));
}

}  // namespace vorin
