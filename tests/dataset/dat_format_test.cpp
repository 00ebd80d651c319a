/*
 * Checks how number matrices are detected, read and written as plain text, through Dataset and
 * through DatFormatHandler directly. A test writes lines into its own temporary folder, reads them
 * and compares the rows or the error text. Reading has two steps: detection works out rows,
 * columns and a delimiter from the line feeds and the first non-empty lines, then the values fill
 * that shape one after another. Several cases are files on which the two steps disagree. Dataset
 * finds its handlers through a static chain, so they must be registered before it reads or writes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/temp_folder.h"
#include "vorin/dataset/DatFormatHandler.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/dataset/FormatHandler.h"
#include "vorin/util/Format.h"

namespace vorin {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// n lines of three numbers each: "i i+0.5 -i".
std::string threeColumns(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += std::to_string(i) + " " + std::to_string(i) + ".5 -" + std::to_string(i) + "\n";
    }
    return text;
}

std::vector<std::vector<float>> rowsOf(const Dataset<float>& d) {
    std::vector<std::vector<float>> rows;
    for (auto row : d.vecs) rows.emplace_back(row.begin(), row.end());
    return rows;
}

class DatFormatTest : public ::testing::Test {
  protected:
    // A repeated call adds nothing, so running this before each test still leaves one handler per
    // format in the static chain.
    void SetUp() override { registerFormats(); }
    TempFolder dir;
};

TEST_F(DatFormatTest, TwelveLinesAreAMatrixTenLinesAreNot) {
    const std::string path = dir.file("m.dat");
    writeFile(path, threeColumns(12));
    Dataset<float> d;
    d.readFromFile(path);
    ASSERT_EQ(d.rows(), 12);
    ASSERT_EQ(d.cols(), 3);
    EXPECT_EQ(rowsOf(d)[11], (std::vector<float>{11.0f, 11.5f, -11.0f}));

    // Ten lines leave nine to agree with the first, one short of the ten needed. The 12 rows read
    // before must survive the exception.
    writeFile(path, threeColumns(10));
    EXPECT_EQ(VORIN_ERROR_TEXT(d.readFromFile(path)), "Format not recognized for file: " + path);
    EXPECT_EQ(d.rows(), 12) << "the dataset keeps its rows on error";

    // Eleven lines is the least: the first line and ten that agree with it.
    writeFile(path, threeColumns(11));
    d.readFromFile(path);
    EXPECT_EQ(d.rows(), 11);
}

TEST_F(DatFormatTest, OnlyTheFirstElevenNonEmptyLinesAreCompared) {
    DatFormatHandler<float> text;
    long long rows = 0;
    int cols = 0;
    std::string delimiter;

    std::string lines = threeColumns(15);
    std::string sixthLonger = lines;
    // The searched text is 8 characters long, so " 9" lands just before the line feed. The sixth
    // line becomes "5 5.5 -5 9", four fields against three in the first line.
    sixthLonger.insert(sixthLonger.find("5 5.5 -5") + 8, " 9");
    const std::string path = dir.file("m.dat");
    writeFile(path, sixthLonger);
    EXPECT_FALSE(text.isCorrectFormat(path, rows, cols, delimiter));
    // A file in another format gives an empty result, not an exception, which lets a chain go on
    // to its next handler.
    EXPECT_FALSE(text.readValues(path).has_value());

    // Blank lines are not compared but are counted as rows.
    writeFile(path, "\n\n" + threeColumns(6) + "\r\n\n" + threeColumns(5));
    // The line feeds add up to 2 + 6 + 2 + 5 = 15, while the non-empty lines are 6 + 5 = 11, just
    // enough for detection. A lone carriage return counts as blank.
    ASSERT_TRUE(text.isCorrectFormat(path, rows, cols, delimiter));
    EXPECT_EQ(rows, 15);
    EXPECT_EQ(cols, 3);
    EXPECT_EQ(delimiter, " ");

    // A longer 13th line goes unnoticed: the values then shift along the rows.
    std::string thirteenthLonger = threeColumns(12) + "12 12.5 -12 99\n" + threeColumns(2);
    writeFile(path, thirteenthLonger);
    ASSERT_TRUE(text.isCorrectFormat(path, rows, cols, delimiter));
    EXPECT_EQ(rows, 15);
    auto m = text.readValues(path);
    ASSERT_TRUE(m.has_value());
    Dataset<float> d(*m);
    // Row 13 starts at value 13 * 3 = 39, counted from 0. The twelve regular lines give values 0
    // to 35, then 12, 12.5 and -12 are 36 to 38, so 99 comes first, followed by the next line's 0
    // and 0.5.
    EXPECT_EQ(rowsOf(d)[13], (std::vector<float>{99.0f, 0.0f, 0.5f}));
}

TEST_F(DatFormatTest, BlankRunsAndTrailingBlanksDoNotAddColumns) {
    const std::string path = dir.file("m.dat");
    std::string text;
    for (int i = 0; i < 12; ++i) text += "  1    2     3 \t \r\n";
    writeFile(path, text);
    Dataset<float> d;
    d.readFromFile(path);
    EXPECT_EQ(d.rows(), 12);
    EXPECT_EQ(d.cols(), 3);
    EXPECT_EQ(rowsOf(d)[7], (std::vector<float>{1.0f, 2.0f, 3.0f}));

    // Fields are cut at the guessed delimiter only: a tab between spaces is a field of its own.
    DatFormatHandler<float> handler;
    writeFile(path, [] {
        std::string t;
        for (int i = 0; i < 11; ++i) t += "1 \t 2\n";
        return t;
    }());
    long long rows = 0;
    int cols = 0;
    std::string delimiter;
    ASSERT_TRUE(handler.isCorrectFormat(path, rows, cols, delimiter));
    EXPECT_EQ(cols, 3);
}

TEST_F(DatFormatTest, RowsAreTheLineFeedsOfTheFile) {
    const std::string path = dir.file("m.dat");
    Dataset<float> d;

    // The extra line feed makes 13 rows, or 39 values, but the file holds 36. The dataset was
    // empty before and stays so.
    writeFile(path, threeColumns(12) + "\n");
    EXPECT_EQ(VORIN_ERROR_TEXT(d.readFromFile(path)), "Reading past the end of file");
    EXPECT_EQ(d.rows(), 0);

    std::string noFinalLineFeed = threeColumns(12);
    noFinalLineFeed.pop_back();
    writeFile(path, noFinalLineFeed);
    d.readFromFile(path);
    EXPECT_EQ(d.rows(), 11) << "the last row has no line feed and is left out";
}

TEST_F(DatFormatTest, GuessDelimiterTakesTheCharacterAfterTheFirstNumber) {
    // A sign, a decimal point and a lower-case exponent belong to the number, so "-1.5e+3\t4"
    // gives the tab, while an upper-case E ends it. Text before the number is skipped. With no
    // number, or nothing after it, the answer is a line feed.
    const struct {
        const char* line;
        char delimiter;
    } cases[] = {
        {"1 2 3", ' '},   {"1E5 2E5", 'E'}, {"1,2,3", ','}, {"  -1.5e+3\t4", '\t'},
        {"x=12;13", ';'}, {"42", '\n'},     {"", '\n'},     {"abc", '\n'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DatFormatHandler<float>::guessDelimiter(c.line), c.delimiter) << c.line;
    }

    // With 'E' as the delimiter, "1E5 2E5" counts three fields: "1", "5 2", "5".
    DatFormatHandler<float> text;
    const std::string path = dir.file("upper.dat");
    std::string lines;
    for (int i = 0; i < 11; ++i) lines += "1E5 2E5\n";
    writeFile(path, lines);
    long long rows = 0;
    int cols = 0;
    std::string delimiter;
    ASSERT_TRUE(text.isCorrectFormat(path, rows, cols, delimiter));
    EXPECT_EQ(delimiter, "E");
    EXPECT_EQ(cols, 3);
    // Eleven rows of three ask for 33 values, but the file has 22 blank-separated ones, so reading
    // runs out.
    EXPECT_EQ(VORIN_ERROR_TEXT(text.readValues(path)), "Reading past the end of file");
}

TEST_F(DatFormatTest, WritesValuesWithTheLibraryRendering) {
    const std::string path = dir.file("out.dat");
    float values[] = {1.5f, 0.0f, -2.25f, 1e12f, 0.001f, 100.0f};
    Dataset<float> f(values, 2, 3);
    f.writeToFile(path, "dat");
    // Floats get two decimals, so 0.001 becomes 0.00. The text for 1e12 comes from formatFloat
    // because the test requires agreement with it, not one spelling.
    EXPECT_EQ(readFile(path), "1.50 0.00 -2.25\n" + formatFloat(1e12f, 2, 10) + " 0.00 100.00\n");

    uint8_t bytes[] = {1, 2, 3, 4};
    Dataset<uint8_t> b(bytes, 2, 2);
    b.writeToFile(path, "dat");
    EXPECT_EQ(readFile(path), "1 2\n3 4\n");

    Dataset<float> empty;
    // The path still holds the byte matrix, so reading back nothing shows that old contents are
    // replaced even without rows.
    empty.writeToFile(path, "dat");
    EXPECT_EQ(readFile(path), "");
}

TEST_F(DatFormatTest, WholeNumbersAreWrittenAsTheGeneralRenderingWritesThem) {
    std::vector<float> values;
    // One column puts each value on its own line. The larger values sit at changes in digit count
    // and around 16777216 = 2^24, past which a float cannot hold every whole number; negative zero
    // and fractions are mixed in.
    for (int i = -1100; i <= 1100; ++i) values.push_back(static_cast<float>(i));
    for (float big : {9999.0f, 10000.0f, 99999.0f, 1e6f, 999999.0f, 16777215.0f, 16777216.0f,
                      -16777215.0f, 123456789.0f, 1e10f, -0.0f, 0.5f, -0.25f, 1e-3f}) {
        values.push_back(big);
    }
    const std::string path = dir.file("whole.dat");
    Dataset<float> d(values.data(), static_cast<int>(values.size()), 1);
    d.writeToFile(path, "dat");
    std::string expected;
    for (float v : values) expected += formatFloat(v, 2, 10) + "\n";
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(DatFormatTest, WriteThenReadGivesTheRenderedValues) {
    const std::string path = dir.file("round.dat");
    std::vector<float> values;
    // Thirteen rows satisfy the eleven-line minimum. Writing rounds: the second value, 0.337 - 3 =
    // -2.663, is stored as -2.66, so the check below compares with the rendered number.
    for (int i = 0; i < 13 * 4; ++i) values.push_back(i * 0.337f - 3.0f);
    Dataset<float> original(values.data(), 13, 4);
    original.writeToFile(path, "dat");
    Dataset<float> back;
    back.readFromFile(path);
    ASSERT_EQ(back.rows(), 13);
    ASSERT_EQ(back.cols(), 4);
    for (int i = 0; i < 13; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_FLOAT_EQ(back.vecs[i][j], std::stof(formatFloat(original.vecs[i][j], 2, 10)));
        }
    }
}

TEST_F(DatFormatTest, UnknownFormatNamesAreRefusedBeforeAnythingIsWritten) {
    const std::string path = dir.file("never.dat");
    float values[] = {1.0f};
    Dataset<float> d(values, 1, 1);
    // Names match by exact case, and a refused name must leave no file behind, not even an empty
    // one.
    EXPECT_EQ(VORIN_ERROR_TEXT(d.writeToFile(path, "DAT")), "No such format: DAT");
    EXPECT_EQ(VORIN_ERROR_TEXT(d.writeToFile(path, "")), "No such format: ");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DatFormatTest, IntegerMatricesConvertStrictly) {
    const std::string path = dir.file("ints.dat");
    std::string lines;
    for (int i = 0; i < 12; ++i) lines += std::to_string(i) + " 255 -" + std::to_string(i) + "\n";
    writeFile(path, lines);
    DatFormatHandler<int> ints;
    auto m = ints.readValues(path);
    ASSERT_TRUE(m.has_value());
    Dataset<int> d(*m);
    EXPECT_EQ(d.vecs[11][2], -11);

    Dataset<uint8_t> bytes;
    // The first line passes, since its "-0" is zero. The -1 in the second line is refused instead
    // of wrapping to 255.
    EXPECT_EQ(VORIN_ERROR_TEXT(bytes.readFromFile(path)),
              "Could not convert `-1` of type long to type ubyte.");

    lines.replace(lines.find("255"), 3, "2.5");
    writeFile(path, lines);
    EXPECT_EQ(VORIN_ERROR_TEXT(ints.readValues(path)),
              "Could not convert `2.5` of type char[] to type int.");
}

TEST_F(DatFormatTest, FloatValuesTakeTheirLeadingNumber) {
    const std::string path = dir.file("lenient.dat");
    std::string lines;
    // Unlike the integer case, nothing here throws: "abc" has no leading number and gives 0, while
    // "7q" gives 7.
    for (int i = 0; i < 11; ++i) lines += "1.5 abc -2e1 inf 7q\n";
    writeFile(path, lines);
    Dataset<float> d;
    d.readFromFile(path);
    ASSERT_EQ(d.cols(), 5);
    EXPECT_EQ(rowsOf(d)[10], (std::vector<float>{1.5f, 0.0f, -20.0f,
                                                 std::numeric_limits<float>::infinity(), 7.0f}));
}

TEST_F(DatFormatTest, FilesWithoutANonEmptyLineAreNotTextMatrices) {
    DatFormatHandler<float> text;
    const std::string path = dir.file("empty.dat");
    writeFile(path, "");
    EXPECT_FALSE(text.readValues(path).has_value());
    writeFile(path, "\n\n\r\n");
    EXPECT_FALSE(text.readValues(path).has_value());
    EXPECT_EQ(VORIN_ERROR_TEXT(text.read(path)), "Format not recognized for file: " + path);
}

TEST_F(DatFormatTest, AShapeTheFileCannotHoldIsRefusedBeforeAllocating) {
    // Eleven lines of 20000 values then a million blank lines: detection takes it as
    // 1000011 x 20000 values (80 GB), far more than the 2 MB file can hold.
    const std::string path = dir.file("sparse.dat");
    std::string line;
    for (int j = 0; j < 20000; ++j) line += "0 ";
    line += "\n";
    std::string text;
    for (int i = 0; i < 11; ++i) text += line;
    text += std::string(1000000, '\n');
    writeFile(path, text);
    DatFormatHandler<float> handler;
    // The eleven full lines hold 220000 values. Finding the shortage while filling the matrix
    // would be too late, as the 80 GB would already have been requested.
    EXPECT_EQ(VORIN_ERROR_TEXT(handler.readValues(path)), "Reading past the end of file");
}

TEST_F(DatFormatTest, AnOverlongLineIsAnError) {
    const std::string path = dir.file("wide.dat");
    writeFile(path, std::string(200000, '1') + "\n");
    DatFormatHandler<float> handler;
    EXPECT_EQ(VORIN_ERROR_TEXT(handler.readValues(path)),
              "Token is too large to fit within buffer");
}

TEST_F(DatFormatTest, TheChainTriesTheNewestHandlerFirstAndStopsAtItsErrors) {
    const std::string missing = dir.file("missing.dat");
    Dataset<float> d;
    EXPECT_EQ(VORIN_ERROR_TEXT(d.readFromFile(missing)), missing + " :: No such file or directory");
    ASSERT_NE(Dataset<float>::handler, nullptr);
    EXPECT_EQ(Dataset<float>::handler->name(), "bin");
    ASSERT_NE(Dataset<float>::handler->nextHandler, nullptr);
    EXPECT_EQ(Dataset<float>::handler->nextHandler->name(), "dat");
    EXPECT_EQ(Dataset<float>::handler->nextHandler->nextHandler, nullptr);

    registerFormats();  // a second set-up adds nothing
    EXPECT_EQ(Dataset<float>::handler->nextHandler->nextHandler, nullptr);
    // A handler has a single nextHandler link, so one object cannot stand at two places in the
    // chain; adding it again throws.
    EXPECT_THROW(Dataset<float>::addFormat(Dataset<float>::handler->nextHandler), VORINException);
}

}  // namespace
}  // namespace vorin
