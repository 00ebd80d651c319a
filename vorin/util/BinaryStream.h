// Little-endian binary encoding with bounds, for files the library writes and must be able to
// read back safely: ByteWriter appends values to a buffer, ByteReader takes them from a fixed span
// and never reads past its end, and sinks move bytes to files and streams (they come back
// through the InputStream of FileUtils.h).
// Checksums are 64-bit XXH3.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorin/util/FileUtils.h"
#include "vorin/util/defines.h"

namespace vorin {

// XXH3 64-bit hash with seed 0.
uint64_t checksum64(const void* data, size_t bytes);

// The same hash over bytes that arrive in pieces: the digest equals checksum64 of their
// concatenation.
class Checksum64 {
  public:
    Checksum64();
    ~Checksum64();
    Checksum64(const Checksum64&) = delete;
    Checksum64& operator=(const Checksum64&) = delete;

    void update(const void* data, size_t bytes);
    uint64_t digest() const;

  private:
    void* state_;
};

namespace binary_detail {

template <class T>
constexpr void checkValue() {
    static_assert((std::is_arithmetic_v<T> || std::is_same_v<T, std::byte>)&&(
                      sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8),
                  "only integers and IEEE floats of 1, 2, 4 or 8 bytes are encoded");
}

template <class T>
T byteSwapped(T v) {
    if constexpr (sizeof(T) == 1) {
        return v;
    } else {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
        std::memcpy(&v, b, sizeof(T));
        return v;
    }
}

}  // namespace binary_detail

// Whether values of T lie in memory exactly as they are encoded, so arrays copy as they are.
template <class T>
inline constexpr bool storedAsIs = sizeof(T) == 1 || std::endian::native == std::endian::little;

// Copies count values into dst in little-endian order.
template <class T>
void storeLE(std::byte* dst, const T* src, size_t count) {
    binary_detail::checkValue<T>();
    if constexpr (storedAsIs<T>) {
        if (count > 0) std::memcpy(dst, src, count * sizeof(T));
    } else {
        for (size_t i = 0; i < count; ++i) {
            const T v = binary_detail::byteSwapped(src[i]);
            std::memcpy(dst + i * sizeof(T), &v, sizeof(T));
        }
    }
}

// Copies count little-endian values out of src.
template <class T>
void loadLE(T* dst, const std::byte* src, size_t count) {
    binary_detail::checkValue<T>();
    if (count > 0) std::memcpy(dst, src, count * sizeof(T));
    if constexpr (!storedAsIs<T>) {
        for (size_t i = 0; i < count; ++i) dst[i] = binary_detail::byteSwapped(dst[i]);
    }
}

// A growable buffer of encoded values.
class ByteWriter {
  public:
    void reserve(size_t bytes) { buf_.reserve(bytes); }

    template <class T>
    void put(T value) {
        putArray(std::span<const T>(&value, 1));
    }

    template <class T>
    void putArray(std::span<const T> values) {
        const size_t at = buf_.size();
        buf_.resize(at + values.size_bytes());
        storeLE(buf_.data() + at, values.data(), values.size());
    }

    // A u32 length, then the bytes.
    void putString(std::string_view text);

    // Room for bytes more bytes, zeroed, for a caller that encodes into it directly.
    std::byte* extend(size_t bytes) {
        const size_t at = buf_.size();
        buf_.resize(at + bytes);
        return buf_.data() + at;
    }

    std::span<const std::byte> bytes() const { return buf_; }
    size_t size() const { return buf_.size(); }

  private:
    std::vector<std::byte> buf_;
};

// Reads encoded values from a span it does not own. Every read is checked against what is left;
// a failure throws VORINException(context + ": " + what went wrong).
class ByteReader {
  public:
    ByteReader(std::span<const std::byte> bytes, std::string context)
        : bytes_(bytes), context_(std::move(context)) {}

    size_t remaining() const { return bytes_.size() - at_; }
    const std::string& context() const { return context_; }

    [[noreturn]] void fail(const std::string& what) const;

    template <class T>
    T get(const char* what) {
        T value;
        getArray(std::span<T>(&value, 1), what);
        return value;
    }

    template <class T>
    void getArray(std::span<T> out, const char* what) {
        need(out.size_bytes(), what);
        loadLE(out.data(), bytes_.data() + at_, out.size());
        at_ += out.size_bytes();
    }

    // The next bytes, as they are in the span, after checking that they exist.
    std::span<const std::byte> take(size_t bytes, const char* what) {
        need(bytes, what);
        const auto piece = bytes_.subspan(at_, bytes);
        at_ += bytes;
        return piece;
    }

    // A count of items of at least itemBytes encoded bytes each, refused when the rest of the
    // span could not hold that many: nothing is ever sized from a count the data cannot justify.
    size_t getCount(uint64_t count, size_t itemBytes, const char* what) const;

    // A u32 length of at most maxLength, then that many bytes.
    std::string getString(size_t maxLength, const char* what);

    // Fails unless every byte was read.
    void expectEnd() const;

    // Fails with "needs N bytes for <what>, M are left" when fewer than bytes are left.
    void need(size_t bytes, const char* what) const {
        if (bytes > remaining()) failShort(bytes, what);
    }

  private:
    [[noreturn]] void failShort(size_t bytes, const char* what) const;

    std::span<const std::byte> bytes_;
    size_t at_ = 0;
    std::string context_;
};

// Where encoded bytes go. written() counts every byte accepted so far.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void write(const void* data, size_t bytes) = 0;
    virtual void flush() {}
    uint64_t written() const { return written_; }

  protected:
    uint64_t written_ = 0;
};

// A file descriptor, through a buffer; errors name the path.
class FdSink : public ByteSink {
  public:
    static constexpr size_t BUFFER_SIZE = 1 << 20;

    explicit FdSink(FileHandle& file) : file_(file) {}
    void write(const void* data, size_t bytes) override;
    void flush() override;

  private:
    FileHandle& file_;
    std::vector<std::byte> buffer_;
};

// A C++ stream; a stream that goes bad is an error.
class StreamSink : public ByteSink {
  public:
    explicit StreamSink(std::ostream& out) : out_(out) {}
    void write(const void* data, size_t bytes) override;
    void flush() override;

  private:
    std::ostream& out_;
};

// A whole file mapped copy-on-write: writes through the mapping stay in this process.
class FileMapping {
  public:
    FileMapping(const FileHandle& file, uint64_t size);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    std::byte* data() const { return data_; }
    uint64_t size() const { return size_; }

  private:
    std::byte* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace vorin
