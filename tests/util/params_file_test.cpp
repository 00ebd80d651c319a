#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/error_text.h"
#include "support/temp_folder.h"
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
    // The text in memory is the file's, so a round trip needs no file.
    EXPECT_EQ(p.fileText(), readFile(path));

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

// Loading once had no bound: a parameter file of any size (a link to /dev/zero, which readers now
// refuse as no regular file, or a sparse file of a terabyte) was read into memory until the
// allocation failed. The bound that followed, 1 MiB, refused real files of generated settings.
TEST(ParamsFileTest, LoadTakesFilesOfAnyRealSizeAndRefusesOnesPastItsBound) {
    TempFolder dir;
    const std::string path = dir.file("big.txt");
    ASSERT_EQ(Params::MAX_FILE_BYTES, size_t{64} << 20);
    const std::string tooLarge =
        path + " :: parameter file is too large to fit within 67108864 bytes (64 MiB)";

    // Settings a little over 1 MiB, every line a real entry.
    std::string settings;
    int entries = 0;
    for (; settings.size() <= (size_t{1} << 20) + 1000; ++entries)
        settings += "key-" + std::to_string(entries) + " = value " + std::to_string(entries) + "\n";
    writeFile(path, settings);
    Params loaded;
    ASSERT_EQ(VORIN_ERROR_TEXT(loaded.load(path)), "");
    ASSERT_EQ(loaded.size(), static_cast<size_t>(entries));
    EXPECT_TRUE(loaded["key-0"] == "value 0");
    EXPECT_TRUE(loaded["key-" + std::to_string(entries - 1)] ==
                "value " + std::to_string(entries - 1));

    // Files of the bound and one byte past it, sparse but for a comment mark at the start and
    // their last line "k = v", so that the test writes kilobytes rather than 64 MiB.
    const auto sparseFile = [&](uint64_t bytes) {
        const std::string last = "\nk = v\n";
        writeFile(path, "#");
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes - last.size())), 0);
        std::ofstream(path, std::ios::binary | std::ios::app) << last;
        EXPECT_EQ(std::filesystem::file_size(path), bytes);
    };
    struct Case {
        const char* name;
        uint64_t bytes;
        std::string error;  // "" when the file loads
    } cases[] = {
        {"exactly the bound", Params::MAX_FILE_BYTES, ""},
        {"one byte more", Params::MAX_FILE_BYTES + 1, tooLarge},
        {"a terabyte", uint64_t{1} << 40, tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sparseFile(c.bytes);
        Params p;
        p["x"] = 1;
        EXPECT_EQ(VORIN_ERROR_TEXT(p.load(path)), c.error);
        if (c.error.empty()) {
            EXPECT_TRUE(p["k"] == "v");
        } else {
            EXPECT_EQ(p.size(), 1u);  // nothing of the refused file is kept
        }
    }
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
