#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/temp_folder.h"
#include "vorin/dataset/Dataset.h"

namespace vorin {
namespace {

using testing::TempFolder;
using testing::writeFile;

std::vector<int> row(const Dataset<float>& d, int r) {
    return std::vector<int>(d.match[r].begin(), d.match[r].end());
}

// Match lines for rows 0..n-1 in reverse order, each "r r+1 r+2 r+3 " as the writer leaves them.
std::string reversedMatches(int n) {
    std::string text;
    for (int r = n - 1; r >= 0; --r) {
        text += std::to_string(r) + " " + std::to_string(r + 1) + " " + std::to_string(r + 2) +
                " " + std::to_string(r + 3) + " \n";
    }
    return text;
}

TEST(MatchFileTest, EachLinePutsItsNeighboursIntoTheRowItNames) {
    TempFolder dir;
    const std::string path = dir.file("m.match");
    writeFile(path, reversedMatches(12));
    Dataset<float> d;
    d.readMatches(path);
    ASSERT_EQ(d.match.size(), 12u);
    ASSERT_EQ(d.match[0].size(), 3u);
    EXPECT_EQ(row(d, 5), (std::vector<int>{6, 7, 8}));
    EXPECT_EQ(row(d, 11), (std::vector<int>{12, 13, 14}));
}

TEST(MatchFileTest, CarriageReturnLineEndsAreRead) {
    TempFolder dir;
    const std::string path = dir.file("m.match");
    std::string text = reversedMatches(12);
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
        text.insert(at, "\r");
    }
    writeFile(path, text);
    Dataset<float> d;
    d.readMatches(path);
    ASSERT_EQ(d.match.size(), 12u);
    EXPECT_EQ(row(d, 5), (std::vector<int>{6, 7, 8}));
}

TEST(MatchFileTest, LaterLinesWinAndUnnamedRowsHoldNoNeighbour) {
    TempFolder dir;
    const std::string path = dir.file("m.match");
    std::string text;
    for (int i = 0; i < 12; ++i) text += (i == 11 ? "5 7 9 11 \n" : "3 1 2 3 \n");
    writeFile(path, text);
    Dataset<float> d;
    d.readMatches(path);
    EXPECT_EQ(row(d, 5), (std::vector<int>{7, 9, 11}));
    EXPECT_EQ(row(d, 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(row(d, 0), (std::vector<int>{-1, -1, -1}));
}

TEST(MatchFileTest, BadFilesKeepTheOldTable) {
    TempFolder dir;
    const std::string path = dir.file("m.match");
    writeFile(path, reversedMatches(12));
    Dataset<float> d;
    d.readMatches(path);

    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {reversedMatches(11) + "12 1 2 3 \n", path + " :: row number 12 is outside 0..11"},
        {"-1 1 2 3 \n" + reversedMatches(11), path + " :: row number -1 is outside 0..11"},
        {reversedMatches(10), "Format not recognized for file: " + path},
        {reversedMatches(11) + "4 1 x 3\n", "Could not convert `x` of type char[] to type int."},
        {reversedMatches(12) + "\n", "Reading past the end of file"},
    };
    for (const auto& c : cases) {
        writeFile(path, c.text);
        EXPECT_EQ(VORIN_ERROR_TEXT(d.readMatches(path)), c.message);
        ASSERT_EQ(d.match.size(), 12u);
        EXPECT_EQ(row(d, 5), (std::vector<int>{6, 7, 8}));
    }
}

TEST(MatchFileTest, AFileOfBlankLinesHasNoRowNumberColumn) {
    TempFolder dir;
    const std::string path = dir.file("blank.match");
    writeFile(path, std::string(12, ' ') + "\n" + std::string(12, '\n'));
    Dataset<float> d;
    EXPECT_EQ(VORIN_ERROR_TEXT(d.readMatches(path)),
              path + " :: match file has no row number column");
    EXPECT_TRUE(d.match.empty());
}

}  // namespace
}  // namespace vorin
