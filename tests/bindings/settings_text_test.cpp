// Index settings as "key=value" text: what is read, and every way the text can be wrong.
#include <gtest/gtest.h>

#include <string>

#include "vorin/bindings/SettingsText.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

TEST(SettingsText, ReadsEveryKindOfValueWhateverTheSeparators) {
    const Params p = parseSettings(
        " algorithm=composite\ttrees=4,branching=16;max-iterations=-1\n centers-init=kmeanspp "
        "graph-degree=24 build-width=80 build-threads=0 prune-slack=1.25 checks=-1 metric=cosine");
    EXPECT_TRUE(p.at("algorithm") == "composite");
    EXPECT_TRUE(p.at("centers-init") == "kmeanspp");
    EXPECT_EQ(p.at("trees").get<int>(), 4);
    EXPECT_EQ(p.at("branching").get<int>(), 16);
    EXPECT_EQ(p.at("max-iterations").get<int>(), -1);
    EXPECT_EQ(p.at("graph-degree").get<int>(), 24);
    EXPECT_EQ(p.at("build-width").get<int>(), 80);
    EXPECT_EQ(p.at("build-threads").get<int>(), 0);
    EXPECT_EQ(p.at("checks").get<int>(), -1);
    EXPECT_FLOAT_EQ(p.at("prune-slack").get<float>(), 1.25f);
    EXPECT_TRUE(p.at("metric") == "cosine");
    EXPECT_EQ(p.size(), 11u);
}

TEST(SettingsText, RefusesWhatItCannotRead) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "The settings name no algorithm"},
        {"trees=4", "The settings name no algorithm"},
        {"algorithm=graph colour=blue",
         "Unknown setting colour (known: algorithm, checks, trees, branching, max-iterations, "
         "centers-init, graph-degree, build-width, build-threads, copy-rows, prune-slack, "
         "quantizer, metric)"},
        {"algorithm=graph graph-degree", "The setting graph-degree is not key=value"},
        {"algorithm=graph graph-degree=16 graph-degree=32",
         "The setting graph-degree is given twice"},
        {"algorithm=graph graph-degree=", "The setting graph-degree= needs a whole number"},
        {"algorithm=graph graph-degree=1.5", "The setting graph-degree=1.5 needs a whole number"},
        {"algorithm=graph graph-degree=99999999999",
         "The setting graph-degree=99999999999 needs a whole number"},
        {"algorithm=graph prune-slack=wide", "The setting prune-slack=wide needs a number"},
        {"algorithm=graph prune-slack=inf", "The setting prune-slack=inf needs a number"},
        {"algorithm=tree",
         "The setting algorithm=tree names no index kind (known: linear, kdtree, kmeans, "
         "composite, graph)"},
        {"algorithm=kmeans centers-init=best",
         "The setting centers-init=best names no centre choice (known: random, gonzales, "
         "kmeanspp)"},
        {"algorithm=graph metric=dot",
         "The setting metric=dot names no metric (known: l2, ip, cosine)"},
    };
    for (const auto& c : cases) {
        try {
            parseSettings(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const VORINException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

}  // namespace
}  // namespace vorin
