// The kinds table against what the kinds, the settings text and the C record really do: a record
// that drifts from its index (a key it does not read, a default its parser refuses, a grid that
// sets a key nobody reads) fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "vorin.h"
#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/KindTable.h"
#include "vorin/algo/ResultSet.h"
#include "vorin/bindings/Conversions.h"
#include "vorin/bindings/SettingsText.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Random.h"

namespace vorin {
namespace {

// Every setting the kind reads, at its default: what the Python package and the command build.
Params defaultsOf(const KindRecord& kind) {
    Params p;
    p["algorithm"] = std::string(kind.name);
    for (const SettingRecord& s : settingRecords())
        if (readsSetting(kind, s)) p[std::string(s.key)] = *defaultValue(s);
    return p;
}

template <class T>
void buildsWithItsDefaults(const KindRecord& kind) {
    seed_random(7);
    Dataset<T> data(300, 8);
    for (int i = 0; i < data.rows(); ++i)
        for (int j = 0; j < data.cols(); ++j) data.vecs[i][j] = static_cast<T>(next_random(200));
    const Params params = defaultsOf(kind);
    std::unique_ptr<NNIndex> index = kind.factory<T>()(data, params);
    index->buildIndex();
    EXPECT_EQ(std::string(index->kind()), kind.name);

    // What the index reports of itself are settings the table says it reads, at the values given.
    for (const auto& [key, value] : index->parameters().items()) {
        SCOPED_TRACE(key);
        const SettingRecord* s = findSetting(key);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(readsSetting(kind, *s));
        EXPECT_EQ(value.toStringImpl(), params.at(key).toStringImpl());
    }
    // Row 5's own vector is found at the default budget.
    ResultSet result(1);
    std::vector<float> query(data.vecs[5].begin(), data.vecs[5].end());
    result.init(query);
    index->findNeighbors(result, query.data(), defaultValue(*findSetting("checks"))->get<int>());
    EXPECT_EQ(result.getNeighbors()[0], 5);

    // An exact kind answers at the smallest budget what an exact search answers.
    if (kind.exact)
        for (int row = 0; row < data.rows(); row += 37) {
            std::vector<float> q(data.vecs[row].begin(), data.vecs[row].end());
            q[0] += 0.5f;
            ResultSet small(5), exact(5);
            small.init(q);
            exact.init(q);
            index->findNeighbors(small, q.data(), 1);
            index->findNeighbors(exact, q.data(), -1);
            EXPECT_TRUE(std::equal(small.getNeighbors(), small.getNeighbors() + 5,
                                   exact.getNeighbors()));
        }
}

TEST(KindTable, EveryKindBuildsFromItsDefaultsAndReportsOnlyWhatItReads) {
    vorin_init();
    std::set<std::string> names;
    std::set<int> numbers;
    for (const KindRecord& kind : indexKinds()) {
        SCOPED_TRACE(std::string(kind.name));
        EXPECT_TRUE(names.insert(std::string(kind.name)).second);
        EXPECT_TRUE(numbers.insert(kind.number).second);
        EXPECT_NE(findIndexFactory<float>(std::string(kind.name)), nullptr);
        EXPECT_NE(findIndexFactory<uint8_t>(std::string(kind.name)), nullptr);
        buildsWithItsDefaults<float>(kind);
        buildsWithItsDefaults<uint8_t>(kind);
    }
    EXPECT_EQ(indexRegistry<float>().size(), indexKinds().size());
}

TEST(KindTable, TuningGridsSetOnlyKeysTheirKindReads) {
    int grids = 0;
    for (const KindRecord& kind : indexKinds()) {
        if (!kind.grid) continue;
        SCOPED_TRACE(std::string(kind.name));
        ++grids;
        ASSERT_FALSE(kind.grid->axes.empty());
        for (const TuningAxis& axis : kind.grid->axes) {
            const SettingRecord* s = findSetting(axis.key);
            ASSERT_NE(s, nullptr) << axis.key;
            EXPECT_TRUE(readsSetting(kind, *s)) << axis.key;
            EXPECT_FALSE(axis.values.empty());
            // Every axis is named in the log's texts, or two candidates would read alike.
            const std::string placeholder = "{" + std::string(axis.key) + "}";
            EXPECT_NE(kind.grid->settings.find(placeholder), std::string_view::npos);
            EXPECT_NE(kind.grid->label.find(placeholder), std::string_view::npos);
        }
        for (const FixedSetting& f : kind.grid->fixed) {
            const SettingRecord* s = findSetting(f.key);
            ASSERT_NE(s, nullptr) << f.key;
            EXPECT_NO_THROW(typedParameter(std::string(f.key), Variant(std::string(f.value))));
        }
    }
    EXPECT_EQ(grids, 2);
}

// The wider choice's grids name settings their kind reads, with values the settings text takes,
// so every candidate builds; every kind has one (the choice weighs every kind).
TEST(KindTable, ChoiceGridsSetOnlyKeysTheirKindReadsWithValuesItTakes) {
    for (const KindRecord& kind : indexKinds()) {
        SCOPED_TRACE(std::string(kind.name));
        ASSERT_NE(kind.choice, nullptr);
        auto check = [&](std::string_view key, std::string_view value) {
            const SettingRecord* s = findSetting(key);
            ASSERT_NE(s, nullptr) << key;
            EXPECT_TRUE(readsSetting(kind, *s)) << key;
            EXPECT_NO_THROW(typedParameter(std::string(key), Variant(std::string(value))));
            EXPECT_NE(typedParameter(std::string(key), Variant(std::string(value))).kind(),
                      Variant::Kind::Text)
                << key << "=" << value << " stays text";
        };
        for (const ChoiceAxis& axis : kind.choice->axes) {
            EXPECT_FALSE(axis.values.empty()) << axis.key;
            for (std::string_view v : axis.values) check(axis.key, v);
        }
        for (const FixedSetting& f : kind.choice->fixed)
            if (findSetting(f.key)->type != Variant::Kind::Text) check(f.key, f.value);
    }
}

TEST(KindTable, SettingsTextTakesEveryBuildSettingAtItsDefault) {
    for (const SettingRecord& s : settingRecords()) {
        if (!s.setting || s.key == "algorithm") continue;
        SCOPED_TRACE(std::string(s.key));
        const Variant fallback = *defaultValue(s);
        const Params p = parseSettings("algorithm=kmeans " + std::string(s.key) + "=" +
                                       fallback.toStringImpl());
        if (s.type == Variant::Kind::Float)
            EXPECT_FLOAT_EQ(p.at(std::string(s.key)).get<float>(), fallback.get<float>());
        else
            EXPECT_EQ(p.at(std::string(s.key)).toStringImpl(), fallback.toStringImpl());
        for (std::string_view choice : choiceNames(s))
            EXPECT_NO_THROW(parseSettings("algorithm=kmeans " + std::string(s.key) + "=" +
                                          std::string(choice)));
    }
}

TEST(KindTable, CRecordNumbersNameTheirKindsBothWays) {
    for (const KindRecord& kind : indexKinds()) {
        SCOPED_TRACE(std::string(kind.name));
        IndexParameters record{};
        record.algorithm = kind.number;
        record.centers_init = CENTERS_KMEANSPP;
        const Params params = parametersToParams(record);
        EXPECT_TRUE(params.at("algorithm") == kind.name);
        EXPECT_TRUE(params.at("centers-init") == "kmeanspp");
        EXPECT_EQ(paramsToParameters(params).algorithm, kind.number);
        EXPECT_EQ(paramsToParameters(params).centers_init, CENTERS_KMEANSPP);
    }
    // The kinds' names by number are what the record's algorithm indexes.
    const std::vector<std::string_view> byNumber = kindNamesByNumber();
    ASSERT_EQ(byNumber.size(), 5u);
    EXPECT_EQ(byNumber[LINEAR], "linear");
    EXPECT_EQ(byNumber[KDTREE], "kdtree");
    EXPECT_EQ(byNumber[KMEANS], "kmeans");
    EXPECT_EQ(byNumber[COMPOSITE], "composite");
    EXPECT_EQ(byNumber[GRAPH], "graph");
}

TEST(KindTable, PythonNamesAndLibraryKeysMapBothWays) {
    for (const SettingRecord& s : settingRecords()) {
        EXPECT_EQ(libraryKey(s.name), s.key);
        EXPECT_EQ(pythonName(s.key), s.name);
    }
    EXPECT_EQ(libraryKey("iterations"), "max-iterations");
    EXPECT_EQ(pythonName("build-weight"), "build_weight");
    EXPECT_EQ(libraryKey("sample_fraction"), "sample-fraction");
}

}  // namespace
}  // namespace vorin
