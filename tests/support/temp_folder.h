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
    // The name, when given, goes into the folder's name to tell whose folder a leftover was. A
    // parameterised test's name holds '/' (and may hold anything its parameter prints), so the
    // name is reduced to characters a single path component can carry: the folder is always one
    // level below the temporary directory, whatever the name.
    explicit TempFolder(const std::string& name = "") {
        const std::string base = ::testing::TempDir();
        // A TEST_TMPDIR or TMPDIR that does not exist yet is made rather than failing every test.
        std::error_code ignored;
        std::filesystem::create_directories(base, ignored);
        std::string pattern = base + "vorin-" + (name.empty() ? "" : leaf(name) + "-") + "XXXXXX";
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
    static std::string leaf(const std::string& name) {
        std::string out;
        for (const char c : name.substr(0, 80)) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
            out += keep ? c : '_';
        }
        return out;
    }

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
