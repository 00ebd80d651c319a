// Every index kind answers as recorded in tests/data/golden/: the same neighbour ids in the same
// order for every query and budget, and the same cluster centres bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/golden.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORIN_GOLDEN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORIN_GOLDEN_SANITIZED 1
#endif
#endif

namespace vorin {
namespace {

class GoldenAnswers : public ::testing::TestWithParam<golden::Case> {};

TEST_P(GoldenAnswers, MatchRecording) {
    const golden::Case& c = GetParam();
    if (std::string(c.dataset) == "fashion") {
        VORIN_SKIP_WITHOUT_FASHION();
#ifdef VORIN_GOLDEN_SANITIZED
        // The same answers come out of the sanitized build (checked when they were recorded), but
        // its 784-wide builds take minutes; the SIFT cases run the same code paths here.
        GTEST_SKIP() << "Fashion-MNIST cases run in the optimised build only";
#endif
    }
    const auto recorded = golden::readFile(golden::filePath(c.dataset));
    for (const auto& [name, now] : golden::answer(c)) {
        SCOPED_TRACE(name);
        const auto block = recorded.find(name);
        if (block == recorded.end()) {
            ADD_FAILURE() << "no [" << name << "] in " << golden::filePath(c.dataset);
            continue;
        }
        const std::vector<std::string>& expected = block->second;
        // The first few differences in full (a line is one query's ids, or one centre's hash);
        // a wholesale change does not need all of them.
        size_t differing = 0;
        const size_t common = std::min(expected.size(), now.size());
        for (size_t i = 0; i < common; ++i) {
            if (expected[i] == now[i]) continue;
            if (++differing <= 5)
                ADD_FAILURE() << "line " << i << "\n  recorded: " << expected[i]
                              << "\n  now:      " << now[i];
        }
        EXPECT_EQ(differing, 0u) << "lines differing from the recording";
        EXPECT_EQ(now.size(), expected.size()) << "answer lines now and recorded";
    }
}

std::string caseName(const ::testing::TestParamInfo<golden::Case>& info) {
    std::string name = std::string(info.param.dataset) + "_" + info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(RealData, GoldenAnswers, ::testing::ValuesIn(golden::cases()), caseName);

}  // namespace
}  // namespace vorin
