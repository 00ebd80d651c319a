/*
 * Exercises the string-keyed Params dictionary and its order-keeping variant OrderedParams through
 * assignment, lookup, iteration, copying and text output. Indexing with a key gives a proxy:
 * assigning to it creates or replaces an entry, while reading it with get, a comparison or a
 * conversion to Variant throws when the key is absent. Missing-key checks pass a lambda to one
 * helper, which runs the read and compares the exact exception text. The tests build their own
 * dictionaries, so none depends on another having run.
 */
#include "vorin/util/Params.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vorin/util/Format.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

// The read comes in as a callable so that it throws inside the try block here. ADD_FAILURE records
// a failure without throwing, so a read that wrongly succeeds is reported at once and cannot reach
// the catch.
void expectMissing(const std::function<void()>& read, const std::string& key) {
    try {
        read();
        ADD_FAILURE() << "no error for missing key " << key;
    } catch (const VORINException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot find param index:" + key);
    }
}

TEST(Params, AssignsReadsAndReplaces) {
    Params p;
    p["checks"] = 32;
    p["algorithm"] = "kmeans";
    p["target-precision"] = 0.9;
    p["count"] = 5u;
    p["name"] = std::string("n");
    p["v"] = Variant(1.5f);
    EXPECT_EQ(p.size(), 6u);
    EXPECT_EQ(p["checks"].get<int>(), 32);
    EXPECT_TRUE(p["algorithm"] == "kmeans");
    EXPECT_FALSE(p["algorithm"] == "kdtree");
    EXPECT_TRUE(p["algorithm"].isA<std::string>());
    // The entry was assigned a double, yet reading it as float must give exactly the float nearest
    // 0.9, hence no tolerance.
    EXPECT_EQ(p["target-precision"].get<float>(), 0.9f);
    EXPECT_EQ(p["count"].get<unsigned>(), 5u);
    EXPECT_EQ(p["v"].toStringImpl(), "1.5000000000");
    const Variant copied = p["checks"];
    EXPECT_EQ(copied.get<int>(), 32);

    // Replacing may change the held type, here from int to string; the size stays 6 because no
    // second entry appears.
    p["checks"] = "many";
    EXPECT_EQ(p.size(), 6u);
    EXPECT_TRUE(p["checks"] == "many");

    // Assigning one entry to another copies the value; it does not rebind the proxy.
    Params q;
    q["a"] = 1;
    q["b"] = 2;
    q["a"] = q["b"];
    EXPECT_EQ(q["a"].get<int>(), 2);
    q["b"] = 3;
    EXPECT_EQ(q["a"].get<int>(), 2);
    q["c"] = p["algorithm"];
    EXPECT_TRUE(q.at("c") == "kmeans");

    const Params& cp = p;
    EXPECT_EQ(cp.at("count").get<unsigned>(), 5u);
    EXPECT_TRUE(cp["algorithm"] == "kmeans");
    EXPECT_TRUE(cp.contains("count"));
    // Keys are case-sensitive.
    EXPECT_FALSE(cp.contains("Count"));
}

TEST(Params, MissingKeyNamesTheKeyAndChangesNothing) {
    Params p;
    p["trees"] = 4;
    expectMissing([&] { p["missing"].get<int>(); }, "missing");
    expectMissing([&] { (void)p.at("missing"); }, "missing");
    // Comparing an absent entry is a read too: it throws instead of answering false.
    expectMissing([&] { (void)(p["Trees"] == "4"); }, "Trees");
    expectMissing([&] { Variant v = p["gone"]; }, "gone");
    // Unlike operator[] of std::map, none of the failed reads above may leave an empty entry
    // behind.
    EXPECT_EQ(p.size(), 1u);
    EXPECT_FALSE(p.contains("missing"));
}

TEST(Params, TextForm) {
    Params p;
    EXPECT_EQ(p.toString(), "[]");
    p["trees"] = 4;
    EXPECT_EQ(p.toString(), "[trees: 4]");
    p["algorithm"] = "kmeans";
    p["checks"] = 32;
    p["target-precision"] = 0.9f;
    // Entries come out in key order, not in the order assigned. Floats print with ten decimals,
    // which exposes that the float nearest 0.9 is 0.8999999762.
    EXPECT_EQ(p.toString(),
              "[algorithm: kmeans, checks: 32, target-precision: 0.8999999762, trees: 4]");
    // A Params argument of a message renders as its text form.
    EXPECT_EQ(format("params={}", p), "params=" + p.toString());
    EXPECT_EQ(format("{}", p["checks"]), "32");
}

TEST(Params, TextFormStaysWithinOneThousandCharacters) {
    // "[a: " takes four characters; a piece goes in only while one character stays free.
    struct Case {
        size_t valueLength;
        std::string expected;
    };
    const auto v = [](size_t n) { return std::string(n, 'v'); };
    // The longest possible text is 999 characters. A value of 994 reaches it with the bracket, 4 +
    // 994 + 1, and one of 995 reaches it without, 4 + 995.
    const Case cases[] = {
        {993, "[a: " + v(993) + "]"},  // ", " ends at 999 and is removed again
        {994, "[a: " + v(994) + "]"},  // ", " would end at 1000: left out
        {995, "[a: " + v(995)},        // 999 used, so "]" no longer fits
        {996, "[a: ]"},                // the value itself does not fit
    };
    for (const auto& c : cases) {
        Params p;
        p["a"] = v(c.valueLength);
        EXPECT_EQ(p.toString(), c.expected) << c.valueLength;
        EXPECT_LT(p.toString().size(), 1000u);
    }

    // Later, shorter pieces are still written after a long one was left out.
    Params p;
    p["a"] = v(996);
    p["b"] = 1;
    // The separator after the omitted value remains, because the removal at the end takes off just
    // the last one.
    EXPECT_EQ(p.toString(), "[a: , b: 1]");

    Params many;
    for (int i = 0; i < 200; ++i) many[format("key{}", i)] = i;
    const std::string text = many.toString();
    // At nine or more characters per entry the full text would need over 1800, so this one is
    // certainly cut.
    EXPECT_LT(text.size(), 1000u);
    EXPECT_EQ(text.substr(0, 15), "[key0: 0, key1:");
}

TEST(Params, IteratesInMapOrder) {
    Params p;
    p["b"] = 2;
    p["a"] = 1;
    p["c"] = 3;
    std::vector<std::string> keys;
    for (const auto& [key, value] : p) keys.push_back(key + "=" + value.toStringImpl());
    EXPECT_EQ(keys, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    const auto items = p.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].first, "a");
    EXPECT_EQ(items[2].second.get<int>(), 3);
}

TEST(Params, CopyAssignsEverySourceEntry) {
    Params dst;
    dst["kept"] = 1;
    dst["replaced"] = 2;
    Params src;
    src["replaced"] = "new";
    src["added"] = 0.5f;
    // Keys found in both take the source's value; keys found only in the destination stay.
    copy(dst, src);
    EXPECT_EQ(dst.size(), 3u);
    EXPECT_EQ(dst["kept"].get<int>(), 1);
    EXPECT_TRUE(dst["replaced"] == "new");
    EXPECT_EQ(dst["added"].get<float>(), 0.5f);
    EXPECT_EQ(src.size(), 2u);

    // Into an ordered dictionary the new keys join its key order.
    OrderedParams ordered;
    ordered["z"] = 0;
    copy(ordered, src);
    // "added" precedes "replaced" although src was given them the other way round: copy walks src
    // in its own key order.
    EXPECT_EQ(ordered.keyOrder, (std::vector<std::string>{"z", "added", "replaced"}));
}

TEST(OrderedParams, KeepsFirstAssignmentOrder) {
    OrderedParams p;
    p["speedup"] = 2.5f;
    p["algorithm"] = "kdtree";
    p["checks"] = 10;
    p["speedup"] = 3.0f;  // replacing keeps the key's place
    EXPECT_EQ(p.keyOrder, (std::vector<std::string>{"speedup", "algorithm", "checks"}));
    const auto items = p.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].first, "speedup");
    EXPECT_EQ(items[0].second.get<float>(), 3.0f);
    EXPECT_EQ(items[1].first, "algorithm");
    EXPECT_EQ(items[2].first, "checks");
    EXPECT_EQ(p["checks"].get<int>(), 10);
    expectMissing([&] { p["other"].get<int>(); }, "other");

    // Through the base class the ordered behaviour stays.
    Params& base = p;
    // set is called through a Params reference, so the key reaches keyOrder only if the call is
    // dispatched to the derived class.
    base.set("late", 1);
    EXPECT_EQ(p.keyOrder.back(), "late");
    EXPECT_EQ(base.items().back().first, "late");

    // keyOrder can be changed from outside. items() looks up each key listed there, so one without
    // a value raises the missing-key error instead of being skipped.
    p.keyOrder.push_back("ghost");
    expectMissing([&] { (void)p.items(); }, "ghost");
}

}  // namespace
}  // namespace vorin
