// The cluster driver run as a user runs it: in a folder holding sift10K.dat.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bindings/bindings_support.h"
#include "vorin.h"

#ifdef VORIN_TEST_CLUSTERS

namespace vorin {
namespace {

using vorin::testing::DriverRun;
using vorin::testing::readFile;
using vorin::testing::runDriver;
using vorin::testing::siftPath;
using vorin::testing::siftRows;
using vorin::testing::TempFolder;
using vorin::testing::writeFile;
namespace fs = std::filesystem;

// Runs the cluster driver as a child process in a temporary folder and judges it by its exit
// status, its printed text and the clusters.dat it leaves behind. A test puts sift10K.dat in
// place, or leaves it out, calls runDriver and then reads the result back from disk. One test also
// makes the same request through the C function in this process, so that file and library can be
// compared byte for byte. The tests are compiled only where VORIN_TEST_CLUSTERS names the driver's
// executable.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The file is checked for its form, then against the library's own answer, then against a second
// run, so a failure tells which of the three broke.
TEST(ClusterDriver, WritesNinetyFourCentresQuietlyAndRepeatably) {
    TempFolder dir("driver-run");
    fs::copy_file(siftPath(), dir.path() / "sift10K.dat");

    const DriverRun first = runDriver(dir.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out,
              "Reading input dat file.\nComputing clusters.\nWriting clusters to dat file.\n");
    EXPECT_EQ(first.err, "");

    const std::string written = readFile(dir.path() / "clusters.dat");
    const std::vector<std::string> rows = lines(written);
    ASSERT_EQ(rows.size(), 94u);
    // getline accepts a last line without a newline, so the closing one needs its own check. The
    // 94 rows asserted above mean the text is not empty, which back() requires.
    ASSERT_EQ(written.back(), '\n');
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        ASSERT_FALSE(row.empty());
        // A space follows each value, the last of a row included.
        EXPECT_EQ(row.back(), ' ') << "row " << i;
        EXPECT_EQ(row.find("  "), std::string::npos) << "row " << i;
        std::istringstream in(row);
        int values = 0;
        for (std::string token; in >> token; ++values) {
            char* end = nullptr;
            std::strtod(token.c_str(), &end);
            // strtod stops at the first character it cannot use: for "12x" end would point at the
            // x and not at the terminator.
            EXPECT_EQ(*end, '\0') << "row " << i << " token " << token;
        }
        EXPECT_EQ(values, 128) << "row " << i;
    }

    // The file holds exactly what the library returns for the driver's request, in "%g ".
    std::vector<float> data = siftRows(10000);
    IndexParameters p{KMEANS, 32, 1, 32, 7, CENTERS_RANDOM, -1, 0, 0};
    VORINParameters quiet{LOG_WARN, nullptr, 0};
    // Room for the 100 centres asked, though 94 come back: splitting a cluster into 32 adds 31,
    // and 1 + 3 x 31 = 94, while a fourth split would give 125.
    std::vector<float> centres(100 * 128);
    ASSERT_EQ(
        vorin_compute_cluster_centers(data.data(), 10000, 128, 100, centres.data(), &p, &quiet),
        94);
    std::string expected;
    char buf[64];
    for (int i = 0; i < 94; ++i) {
        for (int j = 0; j < 128; ++j) {
            std::snprintf(buf, sizeof buf, "%g ", double(centres[i * 128 + j]));
            expected += buf;
        }
        expected += '\n';
    }
    EXPECT_EQ(written, expected);

    // The second run finds the first one's clusters.dat in place, so equal contents also show that
    // the file is replaced and not appended to.
    const DriverRun second = runDriver(dir.path());
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(readFile(dir.path() / "clusters.dat"), written);
}

TEST(ClusterDriver, MissingInputEndsWithStatusOne) {
    TempFolder dir("driver-missing");
    const DriverRun r = runDriver(dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Reading input dat file.\nCannot open input file.\n");
    EXPECT_EQ(r.err, "");
    // The output file must not be created before the input has been opened.
    EXPECT_FALSE(fs::exists(dir.path() / "clusters.dat"));
}

TEST(ClusterDriver, ShortOrMalformedInputEndsWithStatusOne) {
    TempFolder dir("driver-short");
    const std::string full = readFile(siftPath());
    const struct {
        const char* name;
        // Half the bytes may end inside a number, but far too few values remain either way.
        std::string text;
    } cases[] = {
        {"half the rows", full.substr(0, full.size() / 2)},
        {"a word among the numbers", "12 7 oops " + full},
        {"empty", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        writeFile(dir.path() / "sift10K.dat", tc.text);
        const DriverRun r = runDriver(dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Reading input dat file.\nCannot read input file.\n");
        EXPECT_FALSE(fs::exists(dir.path() / "clusters.dat"));
    }
}

TEST(ClusterDriver, NumbersMayWrapOverLinesInAnyWay) {
    TempFolder dir("driver-wrap");
    // The same numbers, eight to a line and separated by tabs and blank lines.
    std::istringstream in(readFile(siftPath()));
    std::string wrapped;
    int n = 0;
    // n is the token's index, so 0 to 6 are followed by a tab and 7, the eighth, by a newline and
    // a blank line.
    for (std::string token; in >> token; ++n) wrapped += token + (n % 8 == 7 ? "\n\n" : "\t");
    writeFile(dir.path() / "sift10K.dat", wrapped);
    const DriverRun wrappedRun = runDriver(dir.path());
    ASSERT_EQ(wrappedRun.status, 0);
    const std::string fromWrapped = readFile(dir.path() / "clusters.dat");

    // Without overwrite_existing the copy would throw, since the wrapped input is still there.
    fs::copy_file(siftPath(), dir.path() / "sift10K.dat", fs::copy_options::overwrite_existing);
    ASSERT_EQ(runDriver(dir.path()).status, 0);
    EXPECT_EQ(readFile(dir.path() / "clusters.dat"), fromWrapped);
}

TEST(ClusterDriver, UnwritableOutputEndsWithStatusOne) {
    TempFolder dir("driver-unwritable");
    fs::copy_file(siftPath(), dir.path() / "sift10K.dat");
    fs::create_directory(dir.path() / "clusters.dat");  // a folder cannot be opened for writing
    const DriverRun r = runDriver(dir.path());
    EXPECT_EQ(r.status, 1);
    // The complaint comes after the computing message: the output is opened once the centres are
    // ready.
    EXPECT_EQ(r.out,
              "Reading input dat file.\nComputing clusters.\nWriting clusters to dat file.\n"
              "Cannot open output file.\n");
}

}  // namespace
}  // namespace vorin

#endif  // VORIN_TEST_CLUSTERS
