// The cluster driver when the library fails: it must not report success.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bindings/bindings_support.h"

namespace vorin {
namespace {

using vorin::testing::DriverRun;
using vorin::testing::runDriver;
using vorin::testing::siftPath;
using vorin::testing::TempFolder;
using vorin::testing::writeFile;
namespace fs = std::filesystem;

// The library's vorin_compute_cluster_centers is replaced by one that returns -1. Preloading
// needs the driver to call the library through the dynamic linker (a shared libvorin), and a
// sanitizer build refuses a preloaded library ahead of its runtime, so both go without it.
TEST(ClusterDriverFailure, LibraryFailureEndsWithStatusOneAndAnEmptyOutput) {
#if defined(VORIN_TEST_CLUSTERS) && defined(VORIN_FAILING_CENTRES_LIB)
    TempFolder dir("driver-library-fails");
    fs::copy_file(siftPath(), dir.path() / "sift10K.dat");
    writeFile(dir.path() / "clusters.dat", "an earlier run's centres\n");
    const DriverRun r = runDriver(dir.path(), "LD_PRELOAD='" VORIN_FAILING_CENTRES_LIB "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Reading input dat file.\nComputing clusters.\nWriting clusters to dat file.\n");
    // The stand-in really ran in place of the library.
    EXPECT_EQ(r.err, "Error log - Caught exception: cluster centres failed on purpose\n");
    ASSERT_TRUE(fs::exists(dir.path() / "clusters.dat"));
    EXPECT_EQ(fs::file_size(dir.path() / "clusters.dat"), 0u);
#else
    GTEST_SKIP() << "needs a shared libvorin and a build without sanitizers";
#endif
}

}  // namespace
}  // namespace vorin
