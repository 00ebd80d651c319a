// Shared helpers of the C-interface tests: the bundled SIFT sample, scratch folders and files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sift.h"

namespace vorin::testing {

// The first `rows` rows of the SIFT sample (128 values each).
inline std::vector<float> siftRows(int rows) {
    const auto& all = siftValues();
    return std::vector<float>(all.begin(), all.begin() + static_cast<long>(rows) * kSiftCols);
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh empty folder under the test temp dir, removed when the object dies.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& name) {
        path_ = std::filesystem::temp_directory_path() /
                ("vorin-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

#ifdef VORIN_TEST_CLUSTERS
// What one run of the cluster driver printed and how it ended.
struct DriverRun {
    int status;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs the driver in folder, with environment assignments such as "LD_PRELOAD='...'" before it.
inline DriverRun runDriver(const std::filesystem::path& folder, const std::string& env = "") {
    const std::string cmd = "cd '" + folder.string() + "' && " + env +
                            " '" VORIN_TEST_CLUSTERS "' >stdout.txt 2>stderr.txt";
    const int raw = std::system(cmd.c_str());
    DriverRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(folder / "stdout.txt"),
                readFile(folder / "stderr.txt")};
    std::filesystem::remove(folder / "stdout.txt");
    std::filesystem::remove(folder / "stderr.txt");
    return r;
}
#endif

}  // namespace vorin::testing
