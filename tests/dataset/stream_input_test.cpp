// The readers' stream interface: bytes in memory read exactly as the same bytes in a file of the
// stream's name, accepted or refused with the same message, and a file read once for the whole
// format chain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/temp_folder.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/dataset/FormatHandler.h"
#include "vorin/util/FileUtils.h"
#include "vorin/util/Params.h"

namespace vorin {
namespace {

using testing::TempFolder;
using testing::writeFile;

std::string elevenRows(const std::string& row) {
    std::string text;
    for (int i = 0; i < 11; ++i) text += row;
    return text;
}

// What a reader made of its input: the values it read, or the message it refused them with.
template <class T>
std::string outcome(const std::function<void(Dataset<T>&)>& read) {
    Dataset<T> d;
    try {
        read(d);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    std::string text;
    for (auto row : d.vecs) {
        for (T v : row) text += std::to_string(v) + " ";
        text += "| ";
    }
    for (auto row : d.match) {
        for (int v : row) text += std::to_string(v) + " ";
        text += "| ";
    }
    return text;
}

class StreamInputTest : public ::testing::Test {
  protected:
    void SetUp() override { registerFormats(); }
    TempFolder dir;
};

TEST_F(StreamInputTest, MemoryAndFileGiveTheSameMatrixOrTheSameError) {
    // The binary header names a data file, which is read from disk either way.
    writeFile(dir.file("d.bin"), std::string("\x01\x02\x03\x04\x05\x06", 6));
    const std::string cases[] = {
        elevenRows("1 2 3\n"),
        elevenRows("1.5,2,3\r\n"),
        elevenRows("1 2 3\n") + "4 5\n",  // a short last row: too few values
        elevenRows("1 2 x\n"),
        "1 2\n3 4\n",  // too few lines to tell a text matrix
        "",
        "BINARY\n" + dir.file("d.bin") + "\n3\nubyte\n",
        "BINARY\n" + dir.file("d.bin") + "\n0\nubyte\n",
        "BINARY\n" + dir.file("missing.bin") + "\n3\nubyte\n",
        elevenRows(std::string(70000, '1') + " 2\n"),  // lines longer than the smallest buffer
    };
    const std::string path = dir.file("m.txt");
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 40));
        writeFile(path, bytes);
        MemoryInput in(path, bytes);
        EXPECT_EQ(outcome<float>([&](Dataset<float>& d) { d.readFrom(in); }),
                  outcome<float>([&](Dataset<float>& d) { d.readFromFile(path); }));
        EXPECT_EQ(outcome<uint8_t>([&](Dataset<uint8_t>& d) { d.readFrom(in); }),
                  outcome<uint8_t>([&](Dataset<uint8_t>& d) { d.readFromFile(path); }));
        EXPECT_EQ(outcome<float>([&](Dataset<float>& d) { d.readMatches(in); }),
                  outcome<float>([&](Dataset<float>& d) { d.readMatches(path); }));
    }
    // One of them must have been read for the comparison to say anything.
    MemoryInput text(path, cases[0]);
    Dataset<float> d;
    d.readFrom(text);
    ASSERT_EQ(d.rows(), 11);
    EXPECT_EQ(d.vecs[10][2], 3.0f);
}

TEST_F(StreamInputTest, ParametersFromMemoryAreBoundAndNamedLikeAFile) {
    const std::string bytes = "checks = 32\n# note\nalgorithm = kdtree\n";
    Params p;
    MemoryInput in("settings.txt", bytes);
    p.load(in);
    EXPECT_TRUE(p["checks"] == "32");
    EXPECT_TRUE(p["algorithm"] == "kdtree");

    const std::string big(Params::MAX_FILE_BYTES + 1, '#');
    MemoryInput tooLarge("settings.txt", big);
    Params q;
    EXPECT_EQ(VORIN_ERROR_TEXT(q.load(tooLarge)),
              "settings.txt :: parameter file is too large to fit within 67108864 bytes (64 MiB)");
    EXPECT_EQ(q.size(), 0u);
}

// An input that states no size (as /proc's files do) and never ends: the reading stops at the
// bound rather than at the memory's end.
TEST_F(StreamInputTest, ParametersFromAnEndlessInputStopAtTheBound) {
    struct Endless : InputStream {
        std::string name = "endless";
        uint64_t served = 0;
        const std::string& path() const override { return name; }
        std::optional<uint64_t> length() const override { return 0; }

      protected:
        size_t readBytes(void* data, size_t bytes) override {
            std::memset(data, '#', bytes);
            served += bytes;
            return bytes;
        }
        void rewindBytes() override {}
    } in;
    Params p;
    EXPECT_EQ(VORIN_ERROR_TEXT(p.load(in)),
              "endless :: parameter file is too large to fit within 67108864 bytes (64 MiB)");
    EXPECT_LE(in.served, Params::MAX_FILE_BYTES + 16384);
    EXPECT_EQ(p.size(), 0u);
}

TEST_F(StreamInputTest, ReadingRewindsAStreamAlreadyRead) {
    const std::string bytes = elevenRows("7 8\n");
    MemoryInput in("m", bytes);
    char skip[5];
    ASSERT_EQ(in.read(skip, sizeof skip), sizeof skip);
    Dataset<float> first;
    first.readFrom(in);
    Dataset<float> second;
    second.readFrom(in);  // again, from its start
    ASSERT_EQ(first.rows(), 11);
    ASSERT_EQ(second.rows(), 11);
    EXPECT_EQ(first.vecs[0][0], 7.0f);
    EXPECT_EQ(second.vecs[10][1], 8.0f);
}

// The line buffer starts at the size the file had when opened; lines written after that still
// arrive whole.
TEST_F(StreamInputTest, FileThatGrowsAfterOpeningIsReadToItsNewEnd) {
    const std::string path = dir.file("growing.txt");
    writeFile(path, "first\n");
    std::vector<std::string> lines;
    const std::string later = std::string(5000, 'x') + "\nlast\n";
    withOpenFile(path, [&](LineInput& in) {
        std::ofstream(path, std::ios::app) << later;
        std::string_view line;
        while (in.next(line)) lines.emplace_back(line);
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"first", std::string(5000, 'x'), "last"}));
}

}  // namespace
}  // namespace vorin
