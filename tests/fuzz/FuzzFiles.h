// Scratch files for the fuzz targets: each process writes its inputs into a private temporary
// folder and reads them from there as its working directory, so that a header's relative data path
// finds the file the target wrote. Between inputs the process is back in its own directory, where
// libFuzzer keeps the corpus and the artifacts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorin/util/Logger.h"
#include "vorin/util/defines.h"

namespace vorin::fuzz {

class ScratchFolder {
  public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorin-fuzz-XXXXXX";
        home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home_ < 0 || ::mkdtemp(pattern.data()) == nullptr) {
            std::perror("vorin fuzz: scratch folder");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        for (const char* name : NAMES) std::remove((path_ + "/" + name).c_str());
        std::remove(path_.c_str());
        ::close(home_);
    }

    const std::string& path() const { return path_; }
    int home() const { return home_; }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The only names the targets write, so the destructor knows what to remove.
    static constexpr const char* NAMES[] = {"input", "d.bin", "again"};

  private:
    std::string path_;
    int home_ = -1;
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

// Replaces the file name (relative to the scratch folder) by the given bytes.
inline void writeFile(const char* name, const uint8_t* data, size_t size) {
    const std::string path = scratch().path() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// The library logs nowhere: error lines for refused files would drown the fuzzer's output.
inline void setUp() {
    scratch();
    logger().removeOutputs();
}

}  // namespace vorin::fuzz
