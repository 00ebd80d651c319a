/*
 * Implements blocking file access over POSIX descriptors and, on top of it, the inputs and parsers
 * that take bytes from a file, from memory or from a C++ stream. An input hands bytes to
 * ReadBuffer, which LineInput and TokenIterator search for separators; ScanReader turns the tokens
 * into numbers. The returned views point into that buffer, so a view must be used or copied before
 * the next call. Failures surface as exceptions, and system call errors carry the errno value and
 * the path. On the output side TextOutput gathers small pieces while RawOutput passes each write
 * on, both through writeAll.
 */
#include "vorin/util/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <limits>
#include <utility>

#include "vorin/util/TokenConvert.h"
#include "vorin/util/defines.h"

namespace vorin {

void throwIOError(const std::string& path) {
    // Saved before anything else, since building the message may itself change errno.
    const int code = errno;
    throw IOError(path + " :: " + std::strerror(code), code);
}

void requireRegular(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        throw IOError(path + " :: not a regular file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
}

FileHandle::FileHandle(std::string path, Mode mode, std::string shownAs)
    : path_(std::move(path)) {
    // Opened without blocking so that a FIFO without a writer cannot hold the open itself.
    const int flags = mode == Mode::Read    ? O_RDONLY | O_NONBLOCK
                      : mode == Mode::Write ? O_WRONLY | O_CREAT | O_TRUNC
                                            : O_WRONLY | O_CREAT | O_EXCL;
    do {
        // O_CLOEXEC keeps the descriptor out of programs started by exec; 0666 is still narrowed
        // by the process umask.
        fd_ = ::open(path_.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    // Swapped only after the open, which needs the real path, and before the first check, so that
    // every message from here on shows the other name.
    if (!shownAs.empty()) path_ = std::move(shownAs);
    if (fd_ < 0) throwIOError(path_);
    if (mode == Mode::Read) {
        try {
            requireRegularFile();
        } catch (...) {
            // The destructor does not run for a constructor that throws.
            ::close(std::exchange(fd_, -1));
            throw;
        }
    }
}

void FileHandle::requireRegularFile() {
    // Readers go over a file more than once (format detection, then the values) and trust its
    // size; a pipe would be used up by the first pass and a device can be endless.
    struct stat st;
    if (::fstat(fd_, &st) != 0) throwIOError(path_);
    requireRegular(path_, st);
    // O_NONBLOCK was the only status flag set.
    if (::fcntl(fd_, F_SETFL, 0) != 0) throwIOError(path_);
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

void FileHandle::close() {
    const int fd = fd_;
    // Cleared before the descriptor is closed, so that neither a second call nor the destructor
    // closes a number the system may have handed out again.
    fd_ = -1;
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throwIOError(path_);
}

void writeAll(FileHandle& file, const void* bytesIn, size_t bytes) {
    const char* data = static_cast<const char*>(bytesIn);
    while (bytes > 0) {
        // write may take only part of the bytes; the loop goes on from where it stopped.
        const ssize_t n = ::write(file.fd(), data, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwIOError(file.path());
        }
        data += n;
        bytes -= static_cast<size_t>(n);
    }
}

size_t readUpTo(FileHandle& file, void* bytesOut, size_t bytes) {
    char* data = static_cast<char*>(bytesOut);
    size_t total = 0;
    while (total < bytes) {
        const ssize_t n = ::read(file.fd(), data + total, bytes - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwIOError(file.path());
        }
        // Only a count of zero means the end; a short read just leads to another one.
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return total;
}

TextOutput::~TextOutput() {
    // After an explicit flush there is nothing left to do, and a closed file can no longer take
    // the rest.
    if (buffer_.empty() || file_.fd() < 0) return;
    try {
        flush();
    } catch (...) {
        // Already unwinding from the callback's error, which is the one worth reporting.
    }
}

void TextOutput::write(std::string_view text) {
    // With 16000 bytes held, 500 more would make 16500, above 16384, so the held bytes go out
    // first and the 500 start a new buffer. A text of 20000 bytes is then written directly, still
    // behind the earlier ones, which keeps the order.
    if (buffer_.size() + text.size() > BUFFER_SIZE) {
        flush();
        if (text.size() >= BUFFER_SIZE) {
            writeAll(file_, text.data(), text.size());
            return;
        }
    }
    buffer_.append(text);
}

void TextOutput::flush() {
    if (buffer_.empty()) return;
    // Emptied first so that a failed flush is not repeated while unwinding.
    std::string pending;
    pending.swap(buffer_);
    // The swap gave the reserved memory away with the pending text, so the new buffer needs its
    // own.
    buffer_.reserve(BUFFER_SIZE);
    writeAll(file_, pending.data(), pending.size());
}

void RawOutput::write(const void* data, size_t bytes) {
    writeAll(file_, static_cast<const char*>(data), bytes);
}

std::optional<uint64_t> InputStream::remaining() const {
    const std::optional<uint64_t> all = length();
    if (!all) return std::nullopt;
    // A file can shrink while it is read; without the comparison the unsigned difference would
    // wrap to a huge count.
    return consumed_ >= *all ? 0 : *all - consumed_;
}

uint64_t InputStream::size() const {
    const std::optional<uint64_t> all = length();
    if (!all) throw VORINException(path() + " :: cannot tell its size");
    return *all;
}

uint64_t InputStream::skipBytes(uint64_t bytes) {
    char scratch[65536];
    uint64_t done = 0;
    while (done < bytes) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes - done, sizeof scratch));
        // Calls readBytes rather than read, because skip() adds the returned total to consumed_
        // and the bytes would otherwise count twice. Skipping 150000 bytes takes pieces of 65536,
        // 65536 and 18928.
        const size_t n = readBytes(scratch, piece);
        done += n;
        if (n < piece) break;
    }
    return done;
}

size_t FileInput::readBytes(void* data, size_t bytes) {
    return readUpTo(file_, static_cast<char*>(data), bytes);
}

std::optional<uint64_t> FileInput::length() const {
    struct stat st;
    if (::fstat(file_.fd(), &st) != 0) throwIOError(file_.path());
    return static_cast<uint64_t>(st.st_size);
}

uint64_t FileInput::skipBytes(uint64_t bytes) {
    // lseek moves past the end without complaint, so the distance is cut to what is left.
    // remaining() has a value here because length() of a file either returns one or throws, and it
    // relies on consumed_ matching the descriptor's offset.
    const uint64_t n = std::min(bytes, *remaining());
    if (n > 0 && ::lseek(file_.fd(), static_cast<off_t>(n), SEEK_CUR) < 0)
        throwIOError(file_.path());
    return n;
}

void FileInput::rewindBytes() {
    if (::lseek(file_.fd(), 0, SEEK_SET) != 0) throwIOError(file_.path());
}

size_t MemoryInput::readBytes(void* data, size_t bytes) {
    // at_ never exceeds the size, as both reading and skipping cut their step to what is left, so
    // this subtraction cannot wrap.
    const size_t n = std::min(bytes, bytes_.size() - at_);
    if (n > 0) std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    return n;
}

uint64_t MemoryInput::skipBytes(uint64_t bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, bytes_.size() - at_));
    at_ += n;
    return n;
}

StreamInput::StreamInput(std::istream& in, std::string name) : in_(in), name_(std::move(name)) {
    // A stream that can seek tells how much it holds; a pipe cannot, and is then read as it
    // comes.
    const auto here = in_.tellg();
    if (here == std::istream::pos_type(-1)) {
        // Only failbit is dropped: the stream stays readable after a failed position query, while
        // a badbit remains for readBytes to report.
        in_.clear(in_.rdstate() & ~std::ios::failbit);
        return;
    }
    start_ = static_cast<uint64_t>(here);
    in_.seekg(0, std::ios::end);
    const auto end = in_.tellg();
    in_.seekg(here);
    // When the end cannot be found, length_ stays empty and the stream goes back to where it was,
    // to be read like a pipe.
    if (!in_ || end == std::istream::pos_type(-1) || end < here) {
        in_.clear();
        in_.seekg(here);
        return;
    }
    // Counted from the starting position: a stream handed over at 100 that ends at 1000 has length
    // 900.
    length_ = static_cast<uint64_t>(end) - start_;
}

size_t StreamInput::readBytes(void* data, size_t bytes) {
    size_t done = 0;
    while (done < bytes && in_) {
        const size_t piece =
            std::min<size_t>(bytes - done, std::numeric_limits<std::streamsize>::max());
        in_.read(static_cast<char*>(data) + done, static_cast<std::streamsize>(piece));
        done += static_cast<size_t>(in_.gcount());
        // A short read also sets eofbit and failbit, so later calls skip the loop and return 0.
        if (static_cast<size_t>(in_.gcount()) < piece) break;
    }
    if (in_.bad()) throw VORINException("Reading from the input stream failed");
    return done;
}

void StreamInput::rewindBytes() {
    if (!length_) throw VORINException(name_ + " :: a stream that cannot seek cannot be read again");
    // Reading to the end leaves failbit set, and seekg does nothing on a failed stream, so the
    // state is cleared first.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(start_));
    if (!in_) throw VORINException("Reading from the input stream failed");
}

void ByteBuffer::reallocate(size_t capacity) {
    // Plain new char[] leaves the bytes uninitialised, where make_unique would zero them. The
    // members change only after the allocation has succeeded.
    std::unique_ptr<char[]> larger(new char[capacity]);
    if (size_ > 0) std::memcpy(larger.get(), data_.get(), size_);
    data_ = std::move(larger);
    capacity_ = capacity;
}

namespace {

// One byte beyond the input, so that the first fill already sees its end.
size_t startingSize(const InputStream& in, size_t capacity) {
    constexpr size_t SMALLEST = 256;
    // For a 1000-byte input this gives 1001: a token spanning all of it leaves one byte of room,
    // so the next fill finds the end without growing the buffer.
    const uint64_t wanted = std::max<uint64_t>(in.length().value_or(0) + 1, SMALLEST);
    return static_cast<size_t>(std::min<uint64_t>(wanted, capacity));
}

}  // namespace

ReadBuffer::ReadBuffer(InputStream& in, size_t capacity) : in_(in), capacity_(capacity) {
    bytes_.reserve(startingSize(in, capacity));
}

bool ReadBuffer::fill() {
    // Growing is needed only when one unfinished piece fills the whole block; if anything was
    // consumed, moving the rest forward makes room. Either way room is above zero below, so a
    // count of 0 from read can only mean the end.
    if (begin_ == 0 && bytes_.size() == bytes_.capacity()) {
        if (bytes_.capacity() == capacity_)
            throw VORINException("Token is too large to fit within buffer");
        // The input has grown since its size was taken.
        bytes_.reserve(std::min(capacity_, 2 * bytes_.capacity()));
    }
    if (begin_ > 0) {
        const size_t unread = bytes_.size() - begin_;
        // The ranges may overlap, hence memmove. This move is what invalidates views handed out
        // earlier.
        std::memmove(bytes_.data(), bytes_.data() + begin_, unread);
        bytes_.resize(unread);
        begin_ = 0;
    }
    const size_t end = bytes_.size();
    const size_t room = bytes_.capacity() - end;
    // extend counts the whole room as held, and the resize after it cuts that back to what really
    // arrived.
    const size_t n = in_.read(bytes_.extend(room), room);
    bytes_.resize(end + n);
    return n > 0;
}

bool LineInput::next(std::string_view& line) {
    if (atEnd_) return false;
    size_t scanned = 0;  // bytes of the current piece already searched
    for (;;) {
        // Fetched anew on each round, as fill may move or reallocate the bytes. scanned stays
        // right because it is an offset from the start of the unread piece, which keeps its
        // content.
        const char* from = buffer_.begin();
        const char* lf = static_cast<const char*>(
            std::memchr(from + scanned, '\n', buffer_.end() - from - scanned));
        if (lf != nullptr) {
            // The check against from keeps an empty line from looking at the byte before it.
            // "ab\r\n" gives "ab".
            const char* stop = (lf > from && lf[-1] == '\r') ? lf - 1 : lf;
            line = std::string_view(from, stop - from);
            buffer_.consume(lf + 1);
            return true;
        }
        scanned = buffer_.end() - from;
        if (!buffer_.fill()) {
            atEnd_ = true;
            from = buffer_.begin();
            // A file ending in a line feed yields no extra empty line. An unterminated last line
            // is returned as it is, including a trailing carriage return.
            if (from == buffer_.end()) return false;
            line = std::string_view(from, buffer_.end() - from);
            buffer_.consume(buffer_.end());
            return true;
        }
    }
}

TokenIterator::TokenIterator(InputStream& in, std::string_view delimiters)
    : buffer_(in, BUFFER_SIZE) {
    // The cast matters where char is signed: a byte above 127 would otherwise be a negative index.
    for (char c : delimiters) isDelimiter_[static_cast<unsigned char>(c)] = true;
}

bool TokenIterator::next(std::string_view& token) {
    if (atEnd_) return false;
    size_t scanned = 0;
    for (;;) {
        const char* from = buffer_.begin();
        const char* end = buffer_.end();
        for (const char* p = from + scanned; p != end; ++p) {
            if (isDelimiter_[static_cast<unsigned char>(*p)]) {
                token = std::string_view(from, p - from);
                buffer_.consume(p + 1);
                return true;
            }
        }
        scanned = end - from;
        if (!buffer_.fill()) {
            // What follows the last delimiter is the last token, possibly empty.
            atEnd_ = true;
            from = buffer_.begin();
            // Unlike LineInput, this returns an empty rest too: with a comma as delimiter, "1,2,"
            // gives "1", "2" and "", and an empty input gives one empty token.
            token = std::string_view(from, buffer_.end() - from);
            buffer_.consume(buffer_.end());
            return true;
        }
    }
}

std::string_view ScanReader::nextView() {
    std::string_view token;
    while (tokens_.next(token)) {
        // Skips the empty tokens between adjacent delimiters as well as the one after a final
        // delimiter.
        if (!token.empty()) return token;
    }
    throw VORINException("Reading past the end of file");
}

ScanReader& ScanReader::get(std::string& value) {
    value = next();
    return *this;
}

ScanReader& ScanReader::get(int& value) {
    value = parseIntegerToken<int>(nextView());
    return *this;
}

ScanReader& ScanReader::get(std::span<float> values) {
    // Values are stored as they are parsed, so if the input ends early the elements before that
    // point are already overwritten when nextView throws.
    for (float& v : values) v = parseFloatToken(nextView());
    return *this;
}

ScanReader& ScanReader::get(std::span<uint8_t> values) {
    for (uint8_t& v : values) v = parseIntegerToken<uint8_t>(nextView());
    return *this;
}

ScanReader& ScanReader::get(std::span<int> values) {
    for (int& v : values) v = parseIntegerToken<int>(nextView());
    return *this;
}

}  // namespace vorin
