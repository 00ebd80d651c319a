// Index settings as "key=value" text: what is read, and every way the text can be wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorin/bindings/SettingsText.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

// The text opens with a space and mixes spaces, a tab, a comma, a semicolon and a newline between
// the pairs, so each of them must work as a separator without leaving an empty entry.
TEST(SettingsText, ReadsEveryKindOfValueWhateverTheSeparators) {
    const Params p = parseSettings(
        " algorithm=composite\ttrees=4,branching=16;max-iterations=-1\n centers-init=kmeanspp "
        "graph-degree=24 build-width=80 build-threads=0 prune-slack=1.25 checks=-1 metric=cosine");
    EXPECT_TRUE(p.at("algorithm") == "composite");
    EXPECT_TRUE(p.at("centers-init") == "kmeanspp");
    EXPECT_EQ(p.at("trees").get<int>(), 4);
    EXPECT_EQ(p.at("branching").get<int>(), 16);
    // Negative whole numbers and zero are read as they stand; the parser does not refuse them as
    // out of range for these keys.
    EXPECT_EQ(p.at("max-iterations").get<int>(), -1);
    EXPECT_EQ(p.at("graph-degree").get<int>(), 24);
    EXPECT_EQ(p.at("build-width").get<int>(), 80);
    EXPECT_EQ(p.at("build-threads").get<int>(), 0);
    EXPECT_EQ(p.at("checks").get<int>(), -1);
    EXPECT_FLOAT_EQ(p.at("prune-slack").get<float>(), 1.25f);
    EXPECT_TRUE(p.at("metric") == "cosine");
    // Exactly the eleven keys in the text. Known settings that were left out, such as copy-rows
    // and quantizer, are not filled in with defaults.
    EXPECT_EQ(p.size(), 11u);
}

TEST(SettingsText, RefusesWhatItCannotRead) {
    // Messages quote the whole key=value when the value is at fault, but only the key when it is
    // repeated or has no equals sign. 99999999999 does not fit a 32-bit int and is refused rather
    // than wrapped, and inf is refused although it is a common spelling of a float.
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
            // Reached only when parseSettings did not throw; the failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const VORINException& e) {
            // The text is compared whole, lists of known names included. A new setting, kind,
            // centre choice or metric therefore changes the expected messages, and the list of
            // settings also stands in the table for the automatic choice below.
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

// Each key of the automatic choice lands in its own field of the request, and the build settings
// beside them in what every candidate takes; the budget is the choice's to find.
TEST(SettingsText, ReadsTheAutomaticChoiceIntoItsRequest) {
    // The numbers all differ from one another, so a value that landed in a neighbour's field would
    // be noticed.
    AutoSettings choice;
    const Params p = parseSettings(
        "algorithm=auto target-precision=0.8 k=5 time-budget=2.5 build-weight=0.25 "
        "memory-weight=0.125 sample-fraction=0.5 kinds=kmeans+graph metric=ip copy-rows=0 "
        "checks=7",
        &choice);
    // With algorithm=auto the returned Params stay empty and everything read goes into
    // choice.request. A caller must look at choice.automatic before using the result as index
    // settings.
    EXPECT_EQ(p.size(), 0u);
    ASSERT_TRUE(choice.automatic);
    const ChoiceRequest& r = choice.request;
    EXPECT_FLOAT_EQ(r.target, 0.8f);
    EXPECT_EQ(r.k, 5);
    EXPECT_FLOAT_EQ(r.timeBudget, 2.5f);
    EXPECT_FLOAT_EQ(r.buildWeight, 0.25f);
    EXPECT_FLOAT_EQ(r.memoryWeight, 0.125f);
    EXPECT_FLOAT_EQ(r.sampleFraction, 0.5f);
    // Split at the plus signs, in the order written.
    EXPECT_EQ(r.kinds, (std::vector<std::string>{"kmeans", "graph"}));
    EXPECT_TRUE(r.common.at("metric") == "ip");
    EXPECT_EQ(r.common.at("copy-rows").get<int>(), 0);
    // checks=7 is accepted without an error yet not passed on, which leaves metric and copy-rows
    // as the two common settings.
    EXPECT_FALSE(r.common.contains("checks"));
    EXPECT_EQ(r.common.size(), 2u);

    // Not asked for: a plain build, the request untouched.
    AutoSettings plain;
    // Passing an AutoSettings only allows the automatic choice; the algorithm key decides whether
    // it is made.
    EXPECT_TRUE(parseSettings("algorithm=graph", &plain).at("algorithm") == "graph");
    EXPECT_FALSE(plain.automatic);
}

TEST(SettingsText, RefusesWhatTheAutomaticChoiceCannotRead) {
    // Repeating algorithm is refused in either order, so a later value cannot switch between a
    // plain build and the automatic choice. A plus sign at the end of kinds leaves an empty name,
    // which is refused like an unknown one.
    const struct {
        const char* text;
        // Whether the caller offers an AutoSettings. With one, a key of the automatic choice
        // beside algorithm=kmeans gets a message saying where it belongs; without one, the same
        // sort of key is simply unknown, and auto is no index kind.
        bool withChoice;
        const char* message;
    } cases[] = {
        {"algorithm=auto k=ten", true, "The setting k=ten needs a whole number"},
        {"algorithm=auto k=2.5", true, "The setting k=2.5 needs a whole number"},
        {"algorithm=auto build-weight=heavy", true,
         "The setting build-weight=heavy needs a number"},
        {"algorithm=auto time-budget=inf", true, "The setting time-budget=inf needs a number"},
        {"algorithm=auto target-precision=", true, "The setting target-precision= needs a number"},
        {"algorithm=auto kinds=kmeans+octree", true,
         "The setting kinds=kmeans+octree names no kind the automatic choice weighs (known: "
         "kmeans, kdtree, composite, linear, graph, joined by +)"},
        {"algorithm=auto kinds=graph+", true,
         "The setting kinds=graph+ names no kind the automatic choice weighs (known: kmeans, "
         "kdtree, composite, linear, graph, joined by +)"},
        {"algorithm=auto sample-fraction=0.5 sample-fraction=0.5", true,
         "The setting sample-fraction is given twice"},
        {"algorithm=graph algorithm=auto", true, "The setting algorithm is given twice"},
        {"algorithm=auto algorithm=graph", true, "The setting algorithm is given twice"},
        {"algorithm=kmeans memory-weight=1", true,
         "The setting memory-weight belongs to the automatic choice, algorithm=auto"},
        // Where the caller takes no choice, its keys are keys like any unknown one.
        {"algorithm=kmeans k=5", false,
         "Unknown setting k (known: algorithm, checks, trees, branching, max-iterations, "
         "centers-init, graph-degree, build-width, build-threads, copy-rows, prune-slack, "
         "quantizer, metric)"},
        {"algorithm=auto", false,
         "The setting algorithm=auto names no index kind (known: linear, kdtree, kmeans, "
         "composite, graph)"},
    };
    for (const auto& c : cases) {
        // A fresh one for each case, so that nothing read before an error carries over into the
        // next.
        AutoSettings choice;
        try {
            parseSettings(c.text, c.withChoice ? &choice : nullptr);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const VORINException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

}  // namespace
}  // namespace vorin
