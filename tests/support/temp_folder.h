// A fresh folder under the test temporary directory, removed with everything in it afterwards,
// and the two helpers the tests write and read whole files with.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorin::testing {

class TempFolder {
  public:
    // The name, when given, goes into the folder's name to tell whose folder a leftover was.
    explicit TempFolder(const std::string& name = "") {
        std::string pattern =
            ::testing::TempDir() + "vorin-" + (name.empty() ? "" : name + "-") + "XXXXXX";
        std::vector<char> chars(pattern.begin(), pattern.end());
        chars.push_back('\0');
        if (::mkdtemp(chars.data()) == nullptr) ADD_FAILURE() << "cannot create " << pattern;
        path_ = chars.data();
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Replaces the file's contents with bytes.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file's whole contents; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vorin::testing
