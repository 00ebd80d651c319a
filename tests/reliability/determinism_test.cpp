// The same seed gives the same indexes, answers and centres: twice in this process, and in two
// fresh processes, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/determinism_run.h"
#include "vorin.h"

namespace vorin {
namespace {

std::string hex(const std::vector<unsigned char>& bytes) {
    std::string out;
    char buf[3];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::vector<unsigned char> runHere(const char* kind, long seed = PROBE_SEED) {
    std::vector<unsigned char> bytes(PROBE_MAX_BYTES);
    const int n = probe_run(kind, seed, bytes.data());
    EXPECT_GT(n, 0) << kind;
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

#ifdef VORIN_DETERMINISM_PROBE
// The probe's one line of hex, or "" when it does not end with status 0.
std::string runProbe(const char* kind) {
    const std::string cmd = std::string("'") + VORIN_DETERMINISM_PROBE + "' " + kind;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    if (::pclose(pipe) != 0) return "";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
#endif

class Determinism : public ::testing::TestWithParam<const char*> {
  protected:
    void TearDown() override {
        vorin_log_destination(nullptr);
        vorin_log_verbosity(LOG_WARN);
    }
};

TEST_P(Determinism, SameSeedSameBytesInOneProcessAndAcrossProcesses) {
    const char* kind = GetParam();
    const std::vector<unsigned char> first = runHere(kind);
    // Something else in between, drawing random numbers under another seed.
    VORINParameters other{LOG_ERROR, nullptr, 1};
    init_vorin_parameters(&other);
    for (const probe_kind& k : probe_kinds)
        if (std::string(k.name) != kind) runHere(k.name);
    const std::vector<unsigned char> second = runHere(kind);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);

#ifdef VORIN_DETERMINISM_PROBE
    const std::string a = runProbe(kind), b = runProbe(kind);
    ASSERT_FALSE(a.empty()) << "the probe failed";
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, hex(first));
#else
    GTEST_SKIP() << "built without the determinism probe";
#endif
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Determinism,
                         ::testing::Values("linear", "kdtree", "kmeans-random", "kmeans-gonzales",
                                           "kmeans-kmeanspp", "composite", "graph", "centres-random",
                                           "centres-gonzales", "centres-kmeanspp"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// The seed must reach the random choices, or the comparisons above would prove nothing.
TEST(DeterminismProbe, AnotherSeedChangesTheRandomisedRuns) {
    for (const char* kind : {"kdtree", "kmeans-random", "centres-random", "centres-kmeanspp"}) {
        const std::vector<unsigned char> seeded = runHere(kind);
        ASSERT_FALSE(seeded.empty()) << kind;
        EXPECT_NE(runHere(kind, PROBE_SEED + 1), seeded) << kind;
    }
    vorin_log_verbosity(LOG_WARN);
}

}  // namespace
}  // namespace vorin
