/*
 * Looks up index factories by name for float and byte elements, then builds a small index through
 * one of them, calling registerIndexes before the lookups.
 */
#include <gtest/gtest.h>

#include "vorin/algo/IndexRegistry.h"

using namespace vorin;

namespace {
template <class T>
void expectFiveKinds() {
    registerIndexes();
    for (const char* name : {"kmeans", "kdtree", "composite", "linear", "graph"})
        EXPECT_NE(findIndexFactory<T>(name), nullptr) << name;
    // Names must match exactly: a change of case or a trailing space already gives nullptr.
    for (const char* name : {"KMEANS", "kmeans ", "", "autotuned", "lsh"})
        EXPECT_EQ(findIndexFactory<T>(name), nullptr) << name;
    // The uint8_t pass runs registerIndexes a second time, so repeated registration must not add
    // entries.
    EXPECT_EQ(indexRegistry<T>().size(), 5u);
}
}  // namespace

TEST(IndexRegistry, FindsTheFiveKindsForBothElementTypes) {
    expectFiveKinds<float>();
    expectFiveKinds<uint8_t>();
}

TEST(IndexRegistry, FactoryBuildsAnIndexOfItsKind) {
    registerIndexes();
    float data[4 * 2] = {0, 0, 1, 1, 2, 2, 3, 3};
    Dataset<float> ds(data, 4, 2);
    Params p;
    auto index = (*findIndexFactory<float>("linear"))(ds, p);
    index->buildIndex();
    EXPECT_EQ(index->size(), 4);
    EXPECT_EQ(index->veclen(), 2);
    EXPECT_EQ(index->numTrees(), 0);
}
