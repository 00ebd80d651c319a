// Shared helpers of the C-interface tests: the bundled SIFT sample and the cluster driver.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sift.h"
#include "support/temp_folder.h"

namespace vorin::testing {

// The first `rows` rows of the SIFT sample (128 values each).
inline std::vector<float> siftRows(int rows) {
    const auto& all = siftValues();
    return std::vector<float>(all.begin(), all.begin() + static_cast<long>(rows) * kSiftCols);
}

#ifdef VORIN_TEST_CLUSTERS
// What one run of the cluster driver printed and how it ended.
struct DriverRun {
    int status;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs the driver in folder, with environment assignments such as "LD_PRELOAD='...'" before it.
inline DriverRun runDriver(const std::filesystem::path& folder, const std::string& env = "") {
    const std::string cmd = "cd '" + folder.string() + "' && " + env +
                            " '" VORIN_TEST_CLUSTERS "' >stdout.txt 2>stderr.txt";
    const int raw = std::system(cmd.c_str());
    DriverRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(folder / "stdout.txt"),
                readFile(folder / "stderr.txt")};
    std::filesystem::remove(folder / "stdout.txt");
    std::filesystem::remove(folder / "stderr.txt");
    return r;
}
#endif

}  // namespace vorin::testing
