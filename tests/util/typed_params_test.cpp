/*
 * Checks that settings saved as text come back with the kinds of value an index build asks for.
 * The first test compares the neighbours found by indexes built from the original and from the
 * reloaded settings, the second converts single values, and the last feeds in malformed lines and
 * expects an exact message and an untouched dictionary. The helpers above the tests draw on the
 * library's random generator, so it has to be seeded before data or an index is made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/temp_folder.h"
#include "vorin.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Random.h"
#include "vorin/algo/KindTable.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

using testing::TempFolder;
using testing::writeFile;

Dataset<float> randomRows(int rows, int cols) {
    Dataset<float> d(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) d.vecs[i][j] = static_cast<float>(next_random(1000));
    return d;
}

// The neighbours of every tenth row at a small budget and exactly, from an index built with
// params after seeding the generator, so that two builds from equal settings answer alike.
std::vector<int> answers(Dataset<float>& data, const Params& params) {
    seed_random(3);
    auto index =
        (*findIndexFactory<float>(params.at("algorithm").get<std::string>()))(data, params);
    index->buildIndex();
    std::vector<int> out;
    ResultSet result(5);
    // With 400 rows this makes 40 queries per budget, so the vector ends up with 2 * 40 * 5 = 400
    // entries. The small budget is what shows up a differently built tree, since exact searches
    // agree whatever the structure, ties aside.
    for (int checks : {8, -1})
        for (int i = 0; i < data.rows(); i += 10) {
            result.init(data.vecs[i]);
            index->findNeighbors(result, data.vecs[i].data(), checks);
            // All five slots are copied without asking how many were filled. Both builds run the
            // same queries in the same order, so a slot left over from an earlier query still
            // compares equal.
            const int* found = result.getNeighbors();
            out.insert(out.end(), found, found + 5);
        }
    return out;
}

Params settings(std::initializer_list<std::pair<const char*, Variant>> entries) {
    Params p;
    for (const auto& [key, value] : entries) p[key] = value;
    return p;
}

TEST(TypedParams, SavedSettingsOfEveryKindRebuildTheSameIndex) {
    vorin_init();
    seed_random(1);
    Dataset<float> data = randomRows(400, 6);
    TempFolder dir;
    const std::string path = dir.file("settings.txt");
    struct Case {
        const char* name;
        Params params;
    };
    const Case cases[] = {
        {"linear", settings({{"algorithm", "linear"}})},
        {"kd-forest", settings({{"algorithm", "kdtree"}, {"trees", 4}, {"checks", 32}})},
        {"k-means", settings({{"algorithm", "kmeans"},
                              {"branching", 8},
                              {"max-iterations", 5},
                              {"centers-init", "gonzales"},
                              {"trees", 1u}})},
        {"composite", settings({{"algorithm", "composite"},
                                {"branching", 16},
                                {"max-iterations", -1},
                                {"centers-init", "kmeanspp"},
                                {"trees", 2}})},
        {"graph", settings({{"algorithm", "graph"},
                            {"graph-degree", 8},
                            {"build-width", 24},
                            {"build-threads", 1},
                            {"prune-slack", 1.25f}})},
        // What an automatic build hands back, the tuner's own keys included.
        {"automatic choice", settings({{"algorithm", "kmeans"},
                                       {"branching", 16u},
                                       {"max-iterations", 10},
                                       {"centers-init", "random"},
                                       {"trees", 1u},
                                       {"checks", 24},
                                       {"target-precision", 0.9f},
                                       {"speedup", 12.5540800095f}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.params.save(path);

        // The text a plain load gives cannot build a k-means tree or a forest.
        Params text;
        text.load(path);
        // The linear case holds nothing but a string, so it has no number that could come back as
        // the wrong kind and is left out here.
        if (text.contains("branching") || text.contains("trees") || text.contains("graph-degree")) {
            EXPECT_THROW(answers(data, text), VariantTypeMismatchException);
        }

        Params loaded;
        loadTypedParams(loaded, path);
        EXPECT_EQ(answers(data, loaded), answers(data, c.params));
        for (const auto& [key, value] : c.params.items()) {
            SCOPED_TRACE(key);
            // The kind is held against the library's own for the key, not against the saved value:
            // branching goes in as the int 8 and comes back unsigned. A key added to the cases
            // must be known to parameterKind, because its optional is dereferenced unchecked.
            EXPECT_EQ(loaded.at(key).kind(), *parameterKind(key));
            EXPECT_EQ(loaded.at(key).toStringImpl(), value.toStringImpl());
        }
    }
}

TEST(TypedParams, EachKeyTakesItsKindAndOthersStayAsTheyAre) {
    struct Case {
        const char* key;
        const char* text;
        Variant expected;
    };
    // The kind follows from the key and not from the look of the text, so centers-init keeps 42 as
    // a string. The two long integers are the largest that a 32-bit int and unsigned int can hold,
    // and 0.8999999762 has enough digits to read back as exactly 0.9f.
    const Case cases[] = {
        {"checks", "-1", Variant(-1)},
        {"max-iterations", "2147483647", Variant(2147483647)},
        {"branching", "32", Variant(32u)},
        {"trees", "4294967295", Variant(4294967295u)},
        {"target-precision", "0.8999999762", Variant(0.9f)},
        {"speedup", "1.0000000000e+02", Variant(100.0f)},
        {"target-precision", "-1", Variant(-1.0f)},
        {"algorithm", "kmeans", Variant("kmeans")},
        {"centers-init", "42", Variant("42")},
        {"cb_index", "0.4", Variant("0.4")},  // not a key of the library
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.text);
        const Variant got = typedParameter(c.key, Variant(c.text));
        EXPECT_TRUE(got.opEqualsVariant(c.expected))
            << Variant::kindName(got.kind()) << " " << got.toStringImpl();
    }
    // Not a number at all, which the automatic choice reads as "choose for me".
    EXPECT_TRUE(std::isnan(typedParameter("target-precision", Variant("nan")).get<float>()));
    // Values that are already numbers keep their own kind.
    EXPECT_TRUE(typedParameter("branching", Variant(-3)).opEqualsVariant(Variant(-3)));
    EXPECT_TRUE(typedParameter("checks", Variant(2.5f)).opEqualsVariant(Variant(2.5f)));
    EXPECT_FALSE(parameterKind("cb_index").has_value());
}

TEST(TypedParams, ABadValueNamesKeyAndTextAndChangesNothing) {
    struct Case {
        const char* line;
        std::string message;
    };
    // The integers fail on a sign, a fraction, trailing letters, an empty text or the range:
    // 4294967296 is 2^32, one more than a 32-bit unsigned int holds. As a float 1e99 fails because
    // the largest finite one is about 3.4e38.
    const Case cases[] = {
        {"branching = -3",
         "Parameter \"branching\" has the value \"-3\", which is not an unsigned integer"},
        {"trees = 2.5",
         "Parameter \"trees\" has the value \"2.5\", which is not an unsigned integer"},
        {"trees = 4294967296",
         "Parameter \"trees\" has the value \"4294967296\", which is not an unsigned integer"},
        {"checks = 12abc", "Parameter \"checks\" has the value \"12abc\", which is not an integer"},
        {"max-iterations = +5",
         "Parameter \"max-iterations\" has the value \"+5\", which is not an integer"},
        {"max-iterations =",
         "Parameter \"max-iterations\" has the value \"\", which is not an integer"},
        {"target-precision = high",
         "Parameter \"target-precision\" has the value \"high\", which is not a floating-point "
         "number"},
        {"speedup = 1e99",
         "Parameter \"speedup\" has the value \"1e99\", which is not a floating-point number"},
    };
    TempFolder dir;
    const std::string path = dir.file("bad.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The good lines around the bad one must not reach the dictionary either.
        writeFile(path, std::string("algorithm = kmeans\n") + c.line + "\nbranching2 = 9\n");
        Params p;
        // The dictionary starts with another algorithm than the file names, so a partial load
        // would show as a changed value or as a size above 1.
        p["algorithm"] = "linear";
        EXPECT_EQ(VORIN_ERROR_TEXT(loadTypedParams(p, path)), c.message);
        EXPECT_EQ(p.size(), 1u);
        EXPECT_TRUE(p["algorithm"] == "linear");

        Params text;
        text.load(path);
        // A plain load accepts the bad value as text, so the error comes from typeParams, which
        // works in place and is compared with this copy.
        const Params before = text;
        EXPECT_EQ(VORIN_ERROR_TEXT(typeParams(text)), c.message);
        EXPECT_EQ(text.toString(), before.toString());
    }
}

}  // namespace
}  // namespace vorin
