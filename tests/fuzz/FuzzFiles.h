// Inputs of the fuzz targets. A target hands its input to the reader's stream interface straight
// from libFuzzer's buffer (memoryInput, or MemoryStream for a reader taking a std::istream), and
// what it writes goes to a buffer kept for the whole run (OutputBuffer), so no input costs a file
// or an allocation of the harness. Only files a reader opens by path itself (the data file a
// binary header names, an index file that is mapped, a parameter file saved) are memory files
// (memfd) reached through a link of that name in a private temporary folder: the reader opens,
// stats and reads them exactly as files on disk, while writing one costs a write and a truncate.
// Where a relative path must find such a file, the folder is the working directory while the
// input runs (InScratch); between inputs the process is back in its own directory, where
// libFuzzer keeps the corpus and artifacts.
//
// A new target reads from memoryInput(data, size), or from a name added to NAMES.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <istream>
#include <iterator>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>

#include "vorin/util/FileUtils.h"
#include "vorin/util/Logger.h"
#include "vorin/util/defines.h"

namespace vorin::fuzz {

class ScratchFolder {
  public:
    // The only names the targets read or write.
    static constexpr const char* NAMES[] = {"input", "d.bin", "again"};
    static constexpr size_t COUNT = std::size(NAMES);

    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorin-fuzz-XXXXXX";
        home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home_ < 0 || ::mkdtemp(pattern.data()) == nullptr) fail("scratch folder");
        path_ = pattern;
        // Entered and left by descriptor: a change of directory by path costs a lookup of it.
        self_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (self_ < 0) fail("scratch folder");
        for (size_t i = 0; i < COUNT; ++i) {
            fds_[i] = ::memfd_create(NAMES[i], MFD_CLOEXEC);
            if (fds_[i] < 0) fail("memfd_create");
            const std::string target = "/proc/self/fd/" + std::to_string(fds_[i]);
            paths_[i] = path_ + "/" + NAMES[i];
            if (::symlink(target.c_str(), paths_[i].c_str()) != 0) fail("symlink");
        }
    }
    ~ScratchFolder() {
        for (size_t i = 0; i < COUNT; ++i) {
            std::remove(paths_[i].c_str());
            if (fds_[i] >= 0) ::close(fds_[i]);
        }
        std::remove(path_.c_str());
        ::close(self_);
        ::close(home_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    int home() const { return home_; }
    int self() const { return self_; }

    // The memory file behind name; aborts for a name not in NAMES.
    int fd(const char* name) const { return fds_[index(name)]; }
    // The link to it, an absolute path valid from any working directory.
    const std::string& file(const char* name) const { return paths_[index(name)]; }

  private:
    static size_t index(const char* name) {
        for (size_t i = 0; i < COUNT; ++i) {
            if (std::strcmp(NAMES[i], name) == 0) return i;
        }
        std::fprintf(stderr, "vorin fuzz: %s is not a scratch name\n", name);
        std::abort();
    }

    [[noreturn]] static void fail(const char* what) {
        std::perror(what);
        std::abort();
    }

    std::string path_;
    std::string paths_[COUNT];
    int home_ = -1;
    int self_ = -1;
    int fds_[COUNT] = {};
};

// Made once per process, removed at exit.
inline ScratchFolder& scratch() {
    static ScratchFolder folder;
    return folder;
}

// The scratch folder is the working directory while this lives, if enter.
class InScratch {
  public:
    explicit InScratch(bool enter = true) : entered_(enter) {
        if (entered_ && ::fchdir(scratch().self()) != 0) std::abort();
    }
    ~InScratch() {
        if (entered_ && ::fchdir(scratch().home()) != 0) std::abort();
    }
    InScratch(const InScratch&) = delete;
    InScratch& operator=(const InScratch&) = delete;

  private:
    bool entered_;
};

// Whether the binary format reads the input as a header naming a data file: its first token, cut
// at blanks, tabs and line feeds as the header is, is BINARY. Other inputs open no file by path.
inline bool namesDataFile(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size && (data[at] == ' ' || data[at] == '\t' || data[at] == '\n')) ++at;
    constexpr char TAG[] = "BINARY";
    constexpr size_t TAG_LENGTH = sizeof TAG - 1;
    return size - at >= TAG_LENGTH && std::memcmp(data + at, TAG, TAG_LENGTH) == 0;
}

// Replaces the contents of the scratch file name by the given bytes. They are written over the
// old ones and the file cut to their length after, so that its pages are not freed and taken anew
// for every input.
inline void writeFile(const char* name, const uint8_t* data, size_t size) {
    const int fd = scratch().fd(name);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) {
            std::perror(name);
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::perror(name);
        std::abort();
    }
}

// The fuzzer's input as a stream named "input"; it views data, which outlives the call.
inline MemoryInput memoryInput(const uint8_t* data, size_t size) {
    return MemoryInput("input", std::span<const char>(reinterpret_cast<const char*>(data), size));
}

// A std::istream over bytes it does not own, without copying them: seekable as a string stream
// is, or, when not, telling its position and length as little as a pipe does.
class MemoryStream : private std::streambuf, public std::istream {
  public:
    MemoryStream(const uint8_t* data, size_t size, bool seekable = true)
        : std::istream(this), seekable_(seekable) {
        char* first = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(first, first, first + size);
    }

  private:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (!seekable_) return pos_type(off_type(-1));
        const off_type base = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        return seekpos(pos_type(base + off), std::ios_base::in);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        const off_type at = pos;
        if (!seekable_ || at < 0 || at > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + at, egptr());
        return pos;
    }

    bool seekable_;
};

// A std::ostream into a buffer that keeps its memory from one input to the next.
class OutputBuffer : private std::streambuf, public std::ostream {
  public:
    OutputBuffer() : std::ostream(this) {}

    // Empties the buffer and clears the stream's state for the next input.
    void reset() {
        bytes_.clear();
        clear();
    }

  private:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            bytes_.push_back(static_cast<char>(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        bytes_.append(s, static_cast<size_t>(n));
        return n;
    }

    std::string bytes_;
};

// The library logs nowhere: error lines for refused files would drown the fuzzer's output.
inline void setUp() {
    scratch();
    logger().removeOutputs();
}

}  // namespace vorin::fuzz
