/*
 * Checks the binary dataset format, in which a small text header names a separate file of raw
 * elements. Most tests write a header and data file into a temporary folder, read them through
 * Dataset or directly through BinaryFormatHandler, and compare values, error texts and log lines.
 * The handler has three outcomes that the tests keep apart: a matrix, no value when the file is
 * left to another handler, and an exception for a broken header or data file. The row count is not
 * stored but worked out from the size of the data file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "vorin/dataset/BinaryFormatHandler.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Logger.h"

namespace vorin {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

class BinaryFormatTest : public ::testing::Test {
  protected:
    // Dataset finds its handlers through this registration. It runs before each test, so it is
    // repeated within one process.
    void SetUp() override { registerFormats(); }

    // Copies the floats as they lie in memory. The explicit length matters, because the bytes may
    // include zeros.
    std::string floatBytes(std::vector<float> v) {
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    }

    TempFolder dir;
    testing::LogCapture capture;
    std::vector<std::string>& log = capture.raw;
};

TEST_F(BinaryFormatTest, WritesAFourLineHeaderAndTheRawElements) {
    const std::string header = dir.file("m.hdr");
    float values[] = {0.0f, 1.0f, 2.5f, 0.49f, 255.0f, 7.0f};
    Dataset<float> d(values, 3, 2);
    d.writeToFile(header, "bin");
    // The header holds the format word, the data path, the column count and the element type. The
    // data path is the header path with .bin added.
    EXPECT_EQ(readFile(header), "BINARY\n" + header + ".bin\n2\nfloat\n");
    const std::string data = readFile(header + ".bin");
    ASSERT_EQ(data.size(), 24u);
    EXPECT_EQ(std::memcmp(data.data(), values, sizeof values), 0);

    Dataset<float> back;
    back.readFromFile(header);
    ASSERT_EQ(back.rows(), 3);
    ASSERT_EQ(back.cols(), 2);
    // Walks the matrix row by row: i = 5 is row 2, column 1.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(back.vecs[i / 2][i % 2], values[i]);
    EXPECT_EQ(log, std::vector<std::string>{"Info  log - Reading 3 features from file " + header +
                                            ".bin: \n"});
}

TEST_F(BinaryFormatTest, FloatsBecomeBytesRoundedHalfAwayFromZero) {
    const std::string header = dir.file("m.hdr");
    // 2.5 and 254.5 tell the rounding modes apart: away from zero they give 3 and 255, while
    // rounding halves to even would give 2 and 254.
    float values[] = {0.0f, 1.0f, 2.5f, 0.49f, 255.0f, 254.5f};
    Dataset<float>(values, 3, 2).writeToFile(header, "bin");
    Dataset<uint8_t> bytes;
    bytes.readFromFile(header);
    ASSERT_EQ(bytes.rows(), 3);
    const std::vector<uint8_t> expected = {0, 1, 3, 0, 255, 255};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bytes.vecs[i / 2][i % 2], expected[i]) << i;
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0],
              "Warn  log - Data elements size not equal to used type size. Performing "
              "conversion.\n");
    EXPECT_EQ(log[1], "Info  log - Reading 3 features from file " + header + ".bin: \n");

    // Values that do not fit a byte after rounding. 255.5 is the near miss, as it would round to
    // 256, whereas 254.5 above still fits.
    const struct {
        float value;
        const char* text;
    } bad[] = {{300.0f, "300.00"},
               {-1.0f, "-1.00"},
               {255.5f, "255.50"},
               {std::numeric_limits<float>::quiet_NaN(), "nan"}};
    for (const auto& b : bad) {
        values[3] = b.value;
        Dataset<float>(values, 3, 2).writeToFile(header, "bin");
        // The stored type is named float and the target ubyte, the same words the header uses. The
        // value is shown with two decimals.
        EXPECT_EQ(VORIN_ERROR_TEXT(bytes.readFromFile(header)),
                  std::string("Could not convert `") + b.text + "` of type float to type ubyte.");
        EXPECT_EQ(bytes.vecs[1][0], 3) << "the dataset keeps its rows";
    }
}

TEST_F(BinaryFormatTest, BytesBecomeFloatsExactly) {
    const std::string header = dir.file("b.hdr");
    uint8_t values[] = {0, 7, 128, 255};
    Dataset<uint8_t>(values, 2, 2).writeToFile(header, "bin");
    EXPECT_EQ(readFile(header), "BINARY\n" + header + ".bin\n2\nubyte\n");
    Dataset<float> floats;
    floats.readFromFile(header);
    ASSERT_EQ(floats.rows(), 2);
    // 128 and 255 have the top bit set, so reading the bytes as signed would give -128 and -1
    // here.
    EXPECT_EQ(floats.vecs[1][0], 128.0f);
    EXPECT_EQ(floats.vecs[1][1], 255.0f);
}

TEST_F(BinaryFormatTest, RowsFollowFromTheDataFileSize) {
    const std::string header = dir.file("h.hdr");
    const std::string data = dir.file("h.data");
    // The fields may be separated by spaces on one line; the four-line layout is just how the
    // writer sets them out.
    writeFile(header, "BINARY " + data + " 2 float");
    // A row takes 2 * 4 = 8 bytes, so 25 bytes make three whole rows with one byte left over.
    writeFile(data, floatBytes({1, 2, 3, 4, 5, 6}) + "x");
    Dataset<float> d;
    d.readFromFile(header);
    EXPECT_EQ(d.rows(), 3) << "the 25th byte is ignored";

    // Seven bytes are less than one row of eight. The read succeeds with no rows, and cols() then
    // gives -1 rather than the 2 from the header.
    writeFile(data, "1234567");
    d.readFromFile(header);
    EXPECT_EQ(d.rows(), 0);
    EXPECT_EQ(d.cols(), -1);
}

TEST_F(BinaryFormatTest, FilesThatAreNotBinaryHeadersGoToTheNextHandler) {
    // The handler is called directly, so that its empty result can be seen before a Dataset would
    // try the next one.
    BinaryFormatHandler<float> binary;
    const std::string path = dir.file("h.hdr");
    writeFile(path, "BINARY\r\n" + dir.file("x.bin") + "\r\n2\r\nfloat\r\n");
    EXPECT_FALSE(binary.readValues(path).has_value());
    writeFile(path, "1 2 3\n");
    EXPECT_FALSE(binary.readValues(path).has_value());
    writeFile(path, "BINARY " + dir.file("x.bin") + " 2 double\n");
    EXPECT_FALSE(binary.readValues(path).has_value());
    // Three files were declined but one line was logged: the unsupported type double is reported,
    // while the carriage returns and the plain text are passed over silently.
    EXPECT_EQ(log, std::vector<std::string>{
                       "Error log - Element type not supported for binary format.\n"});
}

TEST_F(BinaryFormatTest, MalformedHeadersAreErrors) {
    BinaryFormatHandler<float> binary;
    const std::string path = dir.file("h.hdr");
    const std::string data = dir.file("h.data");
    writeFile(data, floatBytes({1, 2, 3, 4}));
    // The count "two" fails as a number, while 0 and -4 parse and are refused by the range check,
    // hence the different messages. A header that ends before its last field is an error, not a
    // file for another handler.
    const struct {
        std::string header;
        std::string message;
    } cases[] = {
        {"", "Reading past the end of file"},
        {"BINARY " + data + " 2", "Reading past the end of file"},
        {"BINARY " + data + " two float", "Could not convert `two` of type char[] to type int."},
        {"BINARY " + data + " 0 float", path + " :: column count 0 is not positive"},
        {"BINARY " + data + " -4 ubyte", path + " :: column count -4 is not positive"},
        {"BINARY " + dir.file("none") + " 2 float",
         dir.file("none") + " :: No such file or directory"},
    };
    for (const auto& c : cases) {
        writeFile(path, c.header);
        EXPECT_EQ(VORIN_ERROR_TEXT(binary.readValues(path)), c.message) << c.header;
    }
    // An error of the first handler ends the chain read: the text handler is not asked.
    Dataset<float> d;
    writeFile(path, "");
    EXPECT_EQ(VORIN_ERROR_TEXT(d.readFromFile(path)), "Reading past the end of file");
}

TEST_F(BinaryFormatTest, HugeColumnCountsReadNoRows) {
    BinaryFormatHandler<float> binary;
    const std::string path = dir.file("h.hdr");
    const std::string data = dir.file("h.data");
    writeFile(data, floatBytes({1, 2, 3, 4}));
    // A row would take 2147483647 * 4 = 8589934588 bytes, which overflows 32 bits and would wrap
    // to -4. Computed in full, it leaves no whole row in 16 bytes, and the result is an empty
    // matrix, not a missing one.
    writeFile(path, "BINARY " + data + " 2147483647 float");
    auto m = binary.readValues(path);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->empty());
}

TEST_F(BinaryFormatTest, ADataFileShorterThanItsSizeClaimsIsAnError) {
    // Files under /sys report a size of a whole page but hold a few bytes.
    const std::string data = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (!std::filesystem::exists(data)) GTEST_SKIP() << data << " is not available";
    BinaryFormatHandler<uint8_t> binary;
    // One column of bytes makes every claimed byte a row, so the reader expects far more than the
    // file delivers.
    const std::string message = VORIN_ERROR_TEXT(binary.readBinaryFile<uint8_t>(data, 1));
    // Searching backwards from position 0 tests whether the message starts with this text; what
    // follows is not compared.
    EXPECT_EQ(message.rfind(data + " :: data file is shorter than", 0), 0u) << message;
}

TEST_F(BinaryFormatTest, AMatrixWithoutRowsWritesZeroColumnsAndNoData) {
    const std::string header = dir.file("empty.hdr");
    Dataset<float> empty;
    empty.writeToFile(header, "bin");
    // Without a row to take the width from, the column count is written as 0, and the header still
    // has its four lines.
    EXPECT_EQ(readFile(header), "BINARY\n" + header + ".bin\n0\nfloat\n");
    EXPECT_EQ(readFile(header + ".bin"), "");
}

TEST_F(BinaryFormatTest, TheDataPathIsUsedAsWritten) {
    const std::string header = dir.file("rel.hdr");
    // The path is not joined to the header's folder, so a relative one depends on the working
    // directory of the process. The error repeats it unchanged.
    writeFile(header, "BINARY relative-data-that-is-not-here.bin 2 float\n");
    Dataset<float> d;
    EXPECT_EQ(VORIN_ERROR_TEXT(d.readFromFile(header)),
              "relative-data-that-is-not-here.bin :: No such file or directory");
}

}  // namespace
}  // namespace vorin
