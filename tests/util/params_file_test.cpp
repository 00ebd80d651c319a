#include <gtest/gtest.h>

#include <string>

#include "util/TempFolder.h"
#include "vorin/util/Params.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

TEST(ParamsFileTest, SaveWritesOneKeyValueLinePerEntry) {
    TempFolder dir;
    const std::string path = dir.file("p.txt");
    OrderedParams p;
    p["branching"] = 32;
    p["algorithm"] = "kmeans";
    p["target-precision"] = 0.5f;
    p["speedup"] = 100.0f;
    p["count"] = 7u;
    p.save(path);
    EXPECT_EQ(readFile(path),
              "branching = 32\nalgorithm = kmeans\ntarget-precision = 0.5000000000\n"
              "speedup = 1.0000000000e+02\ncount = 7\n");

    Params empty;
    writeFile(path, "old");
    empty.save(path);
    EXPECT_EQ(readFile(path), "");
}

TEST(ParamsFileTest, SaveIsNotLimitedByTheMessageFormatter) {
    TempFolder dir;
    const std::string path = dir.file("long.txt");
    Params p;
    const std::string value(1000, 'v');
    p["k"] = value;
    p.save(path);
    EXPECT_EQ(readFile(path), "k = " + value + "\n");
}

TEST(ParamsFileTest, LoadAppliesEveryLineRule) {
    TempFolder dir;
    const std::string path = dir.file("p.txt");
    writeFile(path,
              "a = b = c\n"
              "# trees = 4\n"
              "trees 4\n"
              "   spaced   =   out value  \t\r\n"
              "=4\n"
              "\n"
              "  # also a comment = 1\n"
              "crlf = yes\r\n"
              "empty =\n"
              "last=line");
    Params p;
    p["kept"] = 1;
    p["a"] = 2;
    p.load(path);
    EXPECT_EQ(p.size(), 7u);
    EXPECT_TRUE(p["a"] == "b = c");
    EXPECT_TRUE(p["spaced"] == "out value");
    EXPECT_TRUE(p[""] == "4");
    EXPECT_TRUE(p["crlf"] == "yes");
    EXPECT_TRUE(p["empty"] == "");
    EXPECT_TRUE(p["last"] == "line");
    EXPECT_EQ(p["kept"].get<int>(), 1);
    EXPECT_FALSE(p.contains("trees"));
    EXPECT_FALSE(p.contains("# trees"));
}

TEST(ParamsFileTest, LoadedValuesAreText) {
    TempFolder dir;
    const std::string path = dir.file("p.txt");
    Params saved;
    saved["checks"] = 32;
    saved["algorithm"] = "kdtree";
    saved.save(path);
    Params loaded;
    loaded.load(path);
    EXPECT_TRUE(loaded["checks"].isA<std::string>());
    EXPECT_TRUE(loaded["checks"] == "32");
    EXPECT_THROW(loaded["checks"].get<int>(), VariantTypeMismatchException);
    EXPECT_TRUE(loaded["algorithm"] == "kdtree");
}

TEST(ParamsFileTest, FilesThatCannotBeOpenedLeaveTheDictionaryAlone) {
    TempFolder dir;
    const std::string missing = dir.file("missing.txt");
    Params p;
    p["x"] = 1;
    EXPECT_EQ(VORIN_ERROR_TEXT(p.load(missing)), missing + " :: No such file or directory");
    EXPECT_EQ(p.size(), 1u);
    const std::string unwritable = dir.file("no/folder/p.txt");
    EXPECT_EQ(VORIN_ERROR_TEXT(p.save(unwritable)), unwritable + " :: No such file or directory");
}

TEST(ParamsFileTest, OrderedParamsKeepTheFileOrderOfNewKeys) {
    TempFolder dir;
    const std::string path = dir.file("p.txt");
    writeFile(path, "z = 1\na = 2\nm = 3\n");
    OrderedParams p;
    p.load(path);
    EXPECT_EQ(p.keyOrder, (std::vector<std::string>{"z", "a", "m"}));
}

}  // namespace
}  // namespace vorin
