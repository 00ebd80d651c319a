// Files opened for the length of one operation: each withOpenFile overload opens a file, hands a
// stream to a callback and closes the file again, also when the callback throws.
#pragma once

#include <sys/stat.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorin_export.h"

namespace vorin {

// IOError(path + " :: " + strerror(errno), errno).
[[noreturn]] VORIN_EXPORT void throwIOError(const std::string& path);

// Unless st describes a regular file: IOError(path + " :: not a regular file"), with errno value
// EISDIR for a directory and EINVAL for anything else.
VORIN_EXPORT void requireRegular(const std::string& path, const struct stat& st);

// A POSIX file descriptor owned for one operation.
class VORIN_EXPORT FileHandle {
  public:
    // Write creates the file or truncates it; CreateNew creates it and fails if it exists.
    enum class Mode { Read, Write, CreateNew };

    // Read refuses what is not a regular file with "<path> :: not a regular file". Messages
    // name the file by shownAs when one is given (a temporary by the file it stands for).
    FileHandle(std::string path, Mode mode, std::string shownAs = "");
    ~FileHandle();  // closes quietly if close() was not reached
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    void close();  // reports a failing close as an I/O error
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

  private:
    void requireRegularFile();

    std::string path_;
    int fd_ = -1;
};

// Writes every byte, retrying after interruptions; a failure is an I/O error naming the path.
VORIN_EXPORT void writeAll(FileHandle& file, const void* data, size_t bytes);
// Reads up to bytes bytes, fewer only at the end of the file; returns the count read.
VORIN_EXPORT size_t readUpTo(FileHandle& file, void* data, size_t bytes);

// Text output through a 16384-byte buffer; nothing is flushed at line ends.
class VORIN_EXPORT TextOutput {
  public:
    static constexpr size_t BUFFER_SIZE = 16384;

    explicit TextOutput(FileHandle& file) : file_(file) { buffer_.reserve(BUFFER_SIZE); }
    ~TextOutput();  // flushes what it can when an error unwinds past it
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;

    void write(std::string_view text);
    void put(char c) {
        if (buffer_.size() == BUFFER_SIZE) flush();
        buffer_.push_back(c);
    }
    void writeln() { put('\n'); }
    void flush();

  private:
    FileHandle& file_;
    std::string buffer_;
};

// Unbuffered byte output: every write goes straight to the file.
class VORIN_EXPORT RawOutput {
  public:
    explicit RawOutput(FileHandle& file) : file_(file) {}
    void write(const void* data, size_t bytes);

  private:
    FileHandle& file_;
};

// Bytes as every reader of the library takes them — the matrix and parameter readers and the
// index files: a regular file opened by path, bytes a caller holds in memory already, or a C++
// stream. A reader that goes over its input more than once rewinds it.
class VORIN_EXPORT InputStream {
  public:
    virtual ~InputStream() = default;
    // What messages name the input by: for a file, the path it was opened with.
    virtual const std::string& path() const = 0;
    // Whether path() names a file that holds these bytes.
    virtual bool isFile() const { return false; }
    // Bytes in all from the start, when the input can tell (a pipe cannot).
    virtual std::optional<uint64_t> length() const = 0;

    // Reads up to bytes bytes, fewer only at the end; returns the count read.
    size_t read(void* data, size_t bytes) {
        const size_t n = readBytes(data, bytes);
        consumed_ += n;
        return n;
    }
    // Passes over bytes; returns how many there were (fewer only at the end).
    uint64_t skip(uint64_t bytes) {
        const uint64_t n = skipBytes(bytes);
        consumed_ += n;
        return n;
    }
    // Back to the first byte.
    void rewind() {
        rewindBytes();
        consumed_ = 0;
    }
    // The bytes read or skipped since the start.
    uint64_t consumed() const { return consumed_; }
    // The bytes left, when the input can tell.
    std::optional<uint64_t> remaining() const;
    // Bytes in all; an error for an input that cannot tell.
    uint64_t size() const;

  protected:
    virtual size_t readBytes(void* data, size_t bytes) = 0;
    virtual uint64_t skipBytes(uint64_t bytes);  // reads through what it passes over
    virtual void rewindBytes() = 0;

  private:
    uint64_t consumed_ = 0;
};

// A regular file opened for reading (see FileHandle).
class VORIN_EXPORT FileInput : public InputStream {
  public:
    explicit FileInput(std::string path) : file_(std::move(path), FileHandle::Mode::Read) {}

    const std::string& path() const override { return file_.path(); }
    bool isFile() const override { return true; }
    std::optional<uint64_t> length() const override;
    const FileHandle& handle() const { return file_; }
    void close() { file_.close(); }

  protected:
    size_t readBytes(void* data, size_t bytes) override;
    uint64_t skipBytes(uint64_t bytes) override;
    void rewindBytes() override;

  private:
    FileHandle file_;
};

// Bytes in memory, named by path in messages as a file would be. The bytes must outlive it.
class VORIN_EXPORT MemoryInput : public InputStream {
  public:
    MemoryInput(std::string path, std::span<const char> bytes)
        : path_(std::move(path)), bytes_(bytes) {}

    const std::string& path() const override { return path_; }
    std::optional<uint64_t> length() const override { return bytes_.size(); }

  protected:
    size_t readBytes(void* data, size_t bytes) override;
    uint64_t skipBytes(uint64_t bytes) override;
    void rewindBytes() override { at_ = 0; }

  private:
    std::string path_;
    std::span<const char> bytes_;
    size_t at_ = 0;
};

// A C++ stream from its position when this is made, which counts as the start. A stream that
// can seek tells its length; one that goes bad is an error.
class VORIN_EXPORT StreamInput : public InputStream {
  public:
    StreamInput(std::istream& in, std::string name);

    const std::string& path() const override { return name_; }
    std::optional<uint64_t> length() const override { return length_; }

  protected:
    size_t readBytes(void* data, size_t bytes) override;
    void rewindBytes() override;

  private:
    std::istream& in_;
    std::string name_;
    std::optional<uint64_t> length_;
    uint64_t start_ = 0;
};

// Bytes read from an input, in one block that grows as it is asked to. Unlike a vector's, its
// memory is not zeroed first: every byte is read over as soon as it is made room for, and zeroing
// a large block would be a pass over its memory for nothing.
class VORIN_EXPORT ByteBuffer {
  public:
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    void clear() { size_ = 0; }
    void resize(size_t bytes) {
        reserve(bytes);
        size_ = bytes;
    }
    void reserve(size_t bytes) {
        if (bytes > capacity_) reallocate(bytes);
    }
    // Room for bytes more bytes behind what it holds, which stays; they are counted as held.
    char* extend(size_t bytes) {
        if (bytes > capacity_ - size_) reallocate(size_ + bytes);
        char* at = data_.get() + size_;
        size_ += bytes;
        return at;
    }

  private:
    void reallocate(size_t capacity);

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Byte input.
class VORIN_EXPORT RawInput {
  public:
    explicit RawInput(InputStream& in) : in_(in) {}
    // Reads up to bytes bytes, fewer only at the end of the input; returns the count read.
    size_t read(void* data, size_t bytes) { return in_.read(data, bytes); }
    uint64_t size() const { return in_.size(); }

  private:
    InputStream& in_;
};

// Reads a file through a buffer of at most capacity bytes, keeping an unfinished piece at the
// front between fills. The buffer starts at the file's size (small files are the common case and
// are read in one piece) and grows towards capacity only when the file turns out longer.
class VORIN_EXPORT ReadBuffer {
  public:
    ReadBuffer(InputStream& in, size_t capacity);
    // Moves the unread bytes to the front and reads more behind them; false at the end of file.
    // Throws "Token is too large to fit within buffer" when capacity bytes are unread.
    bool fill();

    const char* begin() const { return bytes_.data() + begin_; }
    const char* end() const { return bytes_.data() + bytes_.size(); }
    void consume(const char* upTo) { begin_ = static_cast<size_t>(upTo - bytes_.data()); }

  private:
    InputStream& in_;
    size_t capacity_;
    ByteBuffer bytes_;  // size() is the end of what was read
    size_t begin_ = 0;
};

// Lines ending at a line feed; a carriage return before the line feed is dropped and a last line
// without a line feed still counts. A line must fit into the 131072-byte buffer.
class VORIN_EXPORT LineInput {
  public:
    static constexpr size_t BUFFER_SIZE = 131072;

    explicit LineInput(InputStream& in) : buffer_(in, BUFFER_SIZE) {}
    // The next line, valid until the following call; false at the end of the file.
    bool next(std::string_view& line);

  private:
    ReadBuffer buffer_;
    bool atEnd_ = false;
};

// Cuts a file into tokens at every occurrence of any delimiter character, so two delimiters in a
// row give an empty token.
class VORIN_EXPORT TokenIterator {
  public:
    static constexpr size_t BUFFER_SIZE = 131072;

    TokenIterator(InputStream& in, std::string_view delimiters);
    // The next token, valid until the following call; false once the file is exhausted.
    bool next(std::string_view& token);

  private:
    ReadBuffer buffer_;
    bool isDelimiter_[256] = {};
    bool atEnd_ = false;
};

// Reads whitespace-separated values from a token stream, skipping empty tokens.
class VORIN_EXPORT ScanReader {
  public:
    explicit ScanReader(TokenIterator& tokens) : tokens_(tokens) {}

    // The next non-empty token; "Reading past the end of file" when there is none.
    std::string next() { return std::string(nextView()); }
    std::string_view nextView();

    ScanReader& get(std::string& value);
    ScanReader& get(int& value);  // strict: the whole token must be an int
    ScanReader& get(std::span<float> values);
    ScanReader& get(std::span<uint8_t> values);
    ScanReader& get(std::span<int> values);

  private:
    TokenIterator& tokens_;
};

// Formatted output: the file is created or truncated, flushed and closed afterwards.
template <class F>
requires std::invocable<F&, TextOutput&>
void withOpenFile(const std::string& path, F&& callback) {
    FileHandle file(path, FileHandle::Mode::Write);
    TextOutput out(file);
    callback(out);
    out.flush();
    file.close();
}

// Raw output: the file is created or truncated; writes are unbuffered.
template <class F>
requires std::invocable<F&, RawOutput&>
void withOpenFile(const std::string& path, F&& callback) {
    FileHandle file(path, FileHandle::Mode::Write);
    RawOutput out(file);
    callback(out);
    file.close();
}

// Raw input from an existing file.
template <class F>
requires std::invocable<F&, RawInput&>
void withOpenFile(const std::string& path, F&& callback) {
    FileInput file(path);
    RawInput in(file);
    callback(in);
    file.close();
}

// Line input from an existing file.
template <class F>
requires std::invocable<F&, LineInput&>
void withOpenFile(const std::string& path, F&& callback) {
    FileInput file(path);
    LineInput in(file);
    callback(in);
    file.close();
}

// Token input from an existing file, cut at the given delimiter characters.
template <class F>
requires std::invocable<F&, ScanReader&>
void withOpenFile(const std::string& path, F&& callback, std::string_view delimiters) {
    FileInput file(path);
    TokenIterator tokens(file, delimiters);
    ScanReader reader(tokens);
    callback(reader);
    file.close();
}

}  // namespace vorin
