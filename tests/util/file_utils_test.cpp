/*
 * Checks file access and token parsing against real files in a temporary folder. The parameter
 * type of the callback given to withOpenFile selects one of five stream kinds, and the file stays
 * open while that callback runs, so checks inside it see the open file and checks after it see the
 * final contents. Descriptor counts taken before and after show that the file is closed even when
 * the callback throws. The last two tests call the number parsers directly, where floats accept a
 * leading number and integers must match whole.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/temp_folder.h"
#include "vorin/util/FileUtils.h"
#include "vorin/util/TokenConvert.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// Counts the entries of the process's descriptor folder, which include ".", ".." and the
// descriptor opendir itself holds. These extras are the same in each call, so compare two results
// and don't read one as an exact count. Needs a mounted /proc.
int openDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
}

// Asks the file system, so it sees bytes already handed to the system and not those still in a
// stream's buffer. The -1 for a failed stat keeps a missing file apart from an empty one, which
// gives 0.
long long sizeOnDisk(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(FileUtilsTest, FormattedOutputIsBufferedAndFlushedEvenWhenTheCallbackThrows) {
    TempFolder dir;
    const std::string path = dir.file("out.txt");
    writeFile(path, "old contents that must go away");
    const int before = openDescriptors();

    withOpenFile(path, [&](TextOutput& out) {
        // These six characters, "first" and the line feed, stay in the buffer, so the size is 0
        // here although the old 30-byte text is already gone.
        out.write("first");
        out.writeln();
        EXPECT_EQ(sizeOnDisk(path), 0) << "truncated on open, nothing written before the flush";
    });
    EXPECT_EQ(readFile(path), "first\n");

    // The text is still buffered when the exception starts, so it reaches the file only if
    // unwinding flushes it. The exception must also arrive at the caller with its type unchanged.
    EXPECT_THROW(withOpenFile(path,
                              [&](TextOutput& out) {
                                  out.write("kept\n");
                                  throw std::runtime_error("callback failed");
                              }),
                 std::runtime_error);
    EXPECT_EQ(readFile(path), "kept\n");
    // Covers both calls above, the one that returned and the one that threw.
    EXPECT_EQ(openDescriptors(), before);
}

TEST(FileUtilsTest, FormattedOutputWritesTextLongerThanItsBuffer) {
    TempFolder dir;
    const std::string path = dir.file("big.txt");
    std::string expected;
    withOpenFile(path, [&](TextOutput& out) {
        // Small pieces of 2 to 5 characters, 23,890 in total, make the buffer fill up at places
        // unrelated to piece boundaries.
        for (int i = 0; i < 5000; ++i) {
            const std::string piece = std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
            out.write(piece);
            expected += piece;
        }
        // A single write of 40,000 characters after many small ones: what was buffered before it
        // must come out first.
        const std::string huge(40000, 'x');
        out.write(huge);
        expected += huge;
        // One more character after the big block shows that order is also kept in the other
        // direction.
        out.put('!');
        expected += '!';
    });
    EXPECT_EQ(readFile(path), expected);
}

TEST(FileUtilsTest, RawOutputReachesTheFileAtOnce) {
    TempFolder dir;
    const std::string path = dir.file("raw.bin");
    const int before = openDescriptors();
    EXPECT_THROW(withOpenFile(path,
                              [&](RawOutput& out) {
                                  const char bytes[3] = {'\0', '\n', '\xff'};
                                  // The array has no terminator, so sizeof gives exactly 3. A zero
                                  // byte, a line feed and 0xff must pass through unchanged.
                                  out.write(bytes, sizeof bytes);
                                  // Unlike the formatted output above, which shows 0 at this
                                  // stage, the bytes are in the file before the callback ends.
                                  EXPECT_EQ(sizeOnDisk(path), 3);
                                  throw std::runtime_error("stop");
                              }),
                 std::runtime_error);
    // The explicit length is needed because the literal starts with a zero byte and would
    // otherwise make an empty string.
    EXPECT_EQ(readFile(path), std::string("\0\n\xff", 3));
    EXPECT_EQ(openDescriptors(), before);
}

TEST(FileUtilsTest, RawInputReadsToTheEndAndKnowsTheSize) {
    TempFolder dir;
    const std::string path = dir.file("in.bin");
    writeFile(path, std::string(20000, 'a') + "end");
    withOpenFile(path, [&](RawInput& in) {
        EXPECT_EQ(in.size(), 20003u);
        // Larger than the file, so one read has to return the short count 20003, and the next one
        // 0 for the end instead of an error.
        std::vector<char> buf(30000);
        EXPECT_EQ(in.read(buf.data(), buf.size()), 20003u);
        EXPECT_EQ(std::string(buf.data() + 20000, 3), "end");
        EXPECT_EQ(in.read(buf.data(), buf.size()), 0u);
    });
}

TEST(FileUtilsTest, OpenFailuresNameThePathAndTheSystemReason) {
    TempFolder dir;
    const std::string missing = dir.file("missing.txt");
    EXPECT_EQ(VORIN_ERROR_TEXT(withOpenFile(missing, [](RawInput&) {})),
              missing + " :: No such file or directory");
    EXPECT_EQ(VORIN_ERROR_TEXT(withOpenFile(missing, [](LineInput&) {})),
              missing + " :: No such file or directory");
    EXPECT_EQ(VORIN_ERROR_TEXT(withOpenFile(
                  missing, [](ScanReader&) {}, " ")),
              missing + " :: No such file or directory");
    // A missing file is no error for an output, which creates it. A missing parent folder is what
    // makes the open fail.
    const std::string inMissingFolder = dir.file("no/such/folder.txt");
    EXPECT_EQ(VORIN_ERROR_TEXT(withOpenFile(inMissingFolder, [](TextOutput&) {})),
              inMissingFolder + " :: No such file or directory");
    // Only regular files are opened for reading.
    EXPECT_EQ(VORIN_ERROR_TEXT(withOpenFile(dir.path(),
                                            [](RawInput& in) {
                                                char c;
                                                in.read(&c, 1);
                                            })),
              dir.path().string() + " :: not a regular file");
}

TEST(FileUtilsTest, OpenFailuresCarryTheSystemErrorCode) {
    TempFolder dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO has no writer, and an ordinary blocking open for reading would wait for one, so a
    // regression in that case can show up as a hang instead of a failed check.
    const std::pair<std::string, int> cases[] = {
        {dir.file("missing.txt"), ENOENT}, {dir.path(), EISDIR}, {fifo, EINVAL}};
    for (const auto& [path, code] : cases) {
        try {
            withOpenFile(path, [](RawInput&) {});
            // Without this, an open that wrongly succeeds would skip the catch block and the case
            // would pass unnoticed.
            ADD_FAILURE() << "opening " << path << " succeeded";
        } catch (const IOError& e) {
            EXPECT_EQ(e.code(), code) << path;
        }
    }
}

// Copies each view into a string, because a string_view owns no text and the result outlives the
// input. Errors from next() pass through to the caller, which the test of overlong lines relies
// on.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    withOpenFile(path, [&](LineInput& in) {
        std::string_view line;
        while (in.next(line)) lines.emplace_back(line);
    });
    return lines;
}

TEST(FileUtilsTest, LineInputSplitsAtLineFeedsAndDropsACarriageReturnBeforeThem) {
    TempFolder dir;
    const std::string path = dir.file("lines.txt");
    // Five lines come out: "a b" loses its carriage return, the bare line feed gives "", "c\rd"
    // keeps the one in its middle, "\r\n" gives "", and "last" counts without a line feed.
    writeFile(path, "a b\r\n\nc\rd\n\r\nlast");
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{"a b", "", "c\rd", "", "last"}));
    // A final line feed ends the line before it and starts no further empty one. A file of zero
    // bytes therefore has no lines, not one empty line.
    writeFile(path, "one\n");
    EXPECT_EQ(linesOf(path), std::vector<std::string>{"one"});
    writeFile(path, "");
    EXPECT_TRUE(linesOf(path).empty());
}

TEST(FileUtilsTest, LineInputTakesLongLinesUpToItsBufferAndRefusesLongerOnes) {
    TempFolder dir;
    const std::string path = dir.file("long.txt");
    // With its line feed this line takes exactly BUFFER_SIZE characters, the longest case shown to
    // work.
    const std::string fits(LineInput::BUFFER_SIZE - 1, 'x');
    // Long lines after short ones: the buffer is refilled from the middle of a line.
    writeFile(path, "short\n" + fits + "\n" + fits + "\nend");
    std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], fits);
    EXPECT_EQ(lines[2], fits);
    EXPECT_EQ(lines[3], "end");

    writeFile(path, "short\n" + std::string(LineInput::BUFFER_SIZE + 10, 'y') + "\n");
    EXPECT_EQ(VORIN_ERROR_TEXT(linesOf(path)), "Token is too large to fit within buffer");
}

TEST(FileUtilsTest, ScanReaderSkipsEmptyTokensAndStopsAtTheEnd) {
    TempFolder dir;
    const std::string path = dir.file("tokens.txt");
    // Seven tokens separated by runs of mixed separators. Two tabs in a row or a line feed
    // followed by a space must not produce an empty token.
    writeFile(path, "  alpha\t\t12\n\n 1.5 2e1 -3 \n7 8\n");
    const int before = openDescriptors();
    EXPECT_EQ(VORIN_ERROR_TEXT(withOpenFile(
                  path,
                  [](ScanReader& in) {
                      std::string word;
                      int n = 0;
                      float f[3];
                      int pair[2];
                      // get() returns the reader, so calls chain, and a span takes as many tokens
                      // as it has elements: three floats, then two integers.
                      in.get(word).get(n).get(std::span<float>(f)).get(std::span<int>(pair));
                      EXPECT_EQ(word, "alpha");
                      EXPECT_EQ(n, 12);
                      EXPECT_EQ(f[0], 1.5f);
                      EXPECT_EQ(f[1], 20.0f);
                      EXPECT_EQ(f[2], -3.0f);
                      EXPECT_EQ(pair[0], 7);
                      EXPECT_EQ(pair[1], 8);
                      // Asks for an eighth token. The line feed after "8" must not count as one,
                      // so this throws, and the exception leaves through withOpenFile.
                      in.next();
                  },
                  " \t\n")),
              "Reading past the end of file");
    EXPECT_EQ(openDescriptors(), before);
}

TEST(FileUtilsTest, ScanReaderDeliversTokensAcrossBufferRefills) {
    TempFolder dir;
    const std::string path = dir.file("many.txt");
    std::string text;
    // About 400,000 characters with tokens of one to five digits, so that buffer ends can fall
    // inside tokens as well as between them.
    for (int i = 0; i < 60000; ++i) text += std::to_string(i) + (i % 10 == 9 ? "\n" : "  ");
    writeFile(path, text);
    withOpenFile(
        path,
        [](ScanReader& in) {
            for (int i = 0; i < 60000; ++i) {
                // No token has the value -1, so a get() that leaves v untouched is caught.
                int v = -1;
                in.get(v);
                // ASSERT leaves the callback at the first mismatch. One lost token would otherwise
                // report a failure for nearly all later ones.
                ASSERT_EQ(v, i);
            }
            EXPECT_THROW(in.next(), VORINException);
        },
        " \t\n");
}

// The longest valid number at the start counts and the rest is ignored: "1e" gives 1 because the
// exponent has no digits, "0x10" gives 0 because parsing stops at the x. Out-of-range input
// doesn't throw: 1e-50 becomes 0 and 1e50 infinity.
TEST(TokenConvertTest, FloatsTakeTheLeadingNumberOrZero) {
    const struct {
        const char* token;
        float value;
    } cases[] = {
        {"1.5", 1.5f},   {"1.5abc", 1.5f}, {"abc", 0.0f},   {"+2", 2.0f},    {"-3e2", -300.0f},
        {"1E2", 100.0f}, {".25", 0.25f},   {"7.", 7.0f},    {"1e", 1.0f},    {"+-1", 0.0f},
        {"-", 0.0f},     {"0x10", 0.0f},   {"1e-50", 0.0f}, {"12,5", 12.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFloatToken(c.token), c.value) << c.token;
    EXPECT_EQ(parseFloatToken("inf"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(parseFloatToken("-inf"), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(parseFloatToken("1e50"), std::numeric_limits<float>::infinity());
    // NaN is unequal to itself, so EXPECT_EQ can't be used here.
    EXPECT_TRUE(std::isnan(parseFloatToken("nan")));
}

TEST(TokenConvertTest, IntegersMustBeWholeAndInRange) {
    EXPECT_EQ(parseIntegerToken<int>("-2147483648"), -2147483648LL);
    EXPECT_EQ(parseIntegerToken<int>("+7"), 7);
    EXPECT_EQ(parseIntegerToken<uint8_t>("255"), 255);
    EXPECT_EQ(parseIntegerToken<uint8_t>("007"), 7);

    // The source type in the message tells two failures apart. "12x" is no integer at all and is
    // reported as char[], while "300" parses as a long and then fails the ubyte limit of 255.
    const struct {
        const char* token;
        bool byte;
        const char* message;
    } failures[] = {
        {"1.5", false, "Could not convert `1.5` of type char[] to type int."},
        {"12x", false, "Could not convert `12x` of type char[] to type int."},
        {"-", false, "Could not convert `-` of type char[] to type int."},
        {"+-3", false, "Could not convert `+-3` of type char[] to type int."},
        {"2147483648", false, "Could not convert `2147483648` of type long to type int."},
        {"300", true, "Could not convert `300` of type long to type ubyte."},
        {"-1", true, "Could not convert `-1` of type long to type ubyte."},
        {"abc", true, "Could not convert `abc` of type char[] to type ubyte."},
    };
    for (const auto& f : failures) {
        // The target type is a template argument and can't come from the table at run time, so the
        // flag picks between two instantiations.
        const std::string text = f.byte ? VORIN_ERROR_TEXT(parseIntegerToken<uint8_t>(f.token))
                                        : VORIN_ERROR_TEXT(parseIntegerToken<int>(f.token));
        EXPECT_EQ(text, f.message) << f.token;
    }
    // Too large even for a 64-bit integer. Just the exception type is checked here, not the
    // wording.
    EXPECT_THROW(parseIntegerToken<int>("99999999999999999999999"), ConversionException);
}

}  // namespace
}  // namespace vorin
