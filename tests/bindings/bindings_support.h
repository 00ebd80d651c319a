// Shared helpers of the C-interface tests: the bundled SIFT sample, scratch folders and files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorin::testing {

inline std::string siftPath() {
    return std::string(VORIN_SOURCE_DIR) + "/data/sift10K.dat";
}

// The first `rows` rows of data/sift10K.dat (128 values each), read once per process.
inline std::vector<float> siftRows(int rows) {
    static const std::vector<float> all = [] {
        std::ifstream in(siftPath());
        if (!in) throw std::runtime_error("cannot open " + siftPath());
        std::vector<float> values;
        values.reserve(10000 * 128);
        float v;
        while (in >> v) values.push_back(v);
        if (values.size() != 10000u * 128u)
            throw std::runtime_error("sift10K.dat is not 10000 x 128");
        return values;
    }();
    return std::vector<float>(all.begin(), all.begin() + static_cast<long>(rows) * 128);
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

}  // namespace vorin::testing
