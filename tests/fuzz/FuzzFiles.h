// Inputs of the fuzz targets. A target hands its input to the reader's stream interface straight
// from libFuzzer's buffer (memoryInput). Files a reader opens by path itself (the data file a
// binary header names, a file written and read back) are memory files (memfd) reached through a
// link of that name in a private temporary folder: the reader opens, stats and reads them exactly
// as files on disk, while writing one costs a write and a truncate. The folder is the working
// directory while an input runs, so a relative path finds the file the target wrote; between
// inputs the process is back in its own directory, where libFuzzer keeps the corpus and artifacts.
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
#include <iterator>
#include <span>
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
        for (size_t i = 0; i < COUNT; ++i) {
            fds_[i] = ::memfd_create(NAMES[i], MFD_CLOEXEC);
            if (fds_[i] < 0) fail("memfd_create");
            const std::string target = "/proc/self/fd/" + std::to_string(fds_[i]);
            if (::symlink(target.c_str(), (path_ + "/" + NAMES[i]).c_str()) != 0) fail("symlink");
        }
    }
    ~ScratchFolder() {
        for (size_t i = 0; i < COUNT; ++i) {
            std::remove((path_ + "/" + NAMES[i]).c_str());
            if (fds_[i] >= 0) ::close(fds_[i]);
        }
        std::remove(path_.c_str());
        ::close(home_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    int home() const { return home_; }

    // The memory file behind name; aborts for a name not in NAMES.
    int fd(const char* name) const {
        for (size_t i = 0; i < COUNT; ++i) {
            if (std::strcmp(NAMES[i], name) == 0) return fds_[i];
        }
        std::fprintf(stderr, "vorin fuzz: %s is not a scratch name\n", name);
        std::abort();
    }

  private:
    [[noreturn]] static void fail(const char* what) {
        std::perror(what);
        std::abort();
    }

    std::string path_;
    int home_ = -1;
    int fds_[COUNT] = {};
};

// Made once per process, removed at exit.
inline ScratchFolder& scratch() {
    static ScratchFolder folder;
    return folder;
}

// The scratch folder is the working directory while this lives.
class InScratch {
  public:
    InScratch() {
        if (::chdir(scratch().path().c_str()) != 0) std::abort();
    }
    ~InScratch() {
        if (::fchdir(scratch().home()) != 0) std::abort();
    }
    InScratch(const InScratch&) = delete;
    InScratch& operator=(const InScratch&) = delete;
};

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

// The library logs nowhere: error lines for refused files would drown the fuzzer's output.
inline void setUp() {
    scratch();
    logger().removeOutputs();
}

}  // namespace vorin::fuzz
