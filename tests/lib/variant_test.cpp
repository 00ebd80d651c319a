/*
 * Pins down how a Variant keeps one of five kinds of value and what reading, comparing, printing
 * and hashing it yields. Construction or assignment picks the kind, and `get` then either returns
 * the value, converts it between numeric kinds, or throws. Two failures are kept apart: a number
 * outside the target's range raises ConversionException, while kinds with no conversion between
 * them raise VariantTypeMismatchException. Message texts are compared whole, so rewording one, or
 * a kind's name, breaks these tests. Each test builds its own values and none depends on another
 * having run.
 */
#include "vorin/lib/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "vorin/util/defines.h"

namespace vorin {
namespace {

TEST(Variant, HoldsTheKindItWasGiven) {
    EXPECT_EQ(Variant().kind(), Variant::Kind::Void);
    EXPECT_EQ(Variant(3).kind(), Variant::Kind::Int);
    EXPECT_EQ(Variant(3u).kind(), Variant::Kind::UInt);
    EXPECT_EQ(Variant(0.5f).kind(), Variant::Kind::Float);
    EXPECT_EQ(Variant("x").kind(), Variant::Kind::Text);
    EXPECT_EQ(Variant(std::string("x")).kind(), Variant::Kind::Text);

    // A double is kept as the float nearest to it.
    const Variant d(0.1);
    EXPECT_EQ(d.kind(), Variant::Kind::Float);
    EXPECT_EQ(d.get<float>(), 0.1f);

    // Assignment replaces the kind along with the value: one variable goes from Int to Text to
    // UInt to Float.
    Variant v = 5;
    v = "now text";
    EXPECT_TRUE(v.isA<std::string>());
    EXPECT_FALSE(v.isA<int>());
    v = 2u;
    EXPECT_TRUE(v.isA<unsigned>());
    v = 1.5;
    EXPECT_TRUE(v.isA<float>());

    // The copy is taken while `v` holds 1.5, so the later assignment of 7 must not reach it.
    Variant copy = v;
    v = 7;
    EXPECT_EQ(copy.get<float>(), 1.5f);

    // These names also appear inside the error messages checked further down, which is why text
    // shows there as char[].
    EXPECT_STREQ(Variant::kindName(Variant::Kind::Void), "void");
    EXPECT_STREQ(Variant::kindName(Variant::Kind::Int), "int");
    EXPECT_STREQ(Variant::kindName(Variant::Kind::UInt), "uint");
    EXPECT_STREQ(Variant::kindName(Variant::Kind::Float), "float");
    EXPECT_STREQ(Variant::kindName(Variant::Kind::Text), "char[]");
}

TEST(Variant, ConvertsBetweenNumericKinds) {
    EXPECT_EQ(Variant(-7).get<int>(), -7);
    EXPECT_EQ(Variant(7).get<unsigned>(), 7u);
    EXPECT_EQ(Variant(0).get<unsigned>(), 0u);
    // 16777217 is 2^24 + 1, which a float cannot hold; it lies halfway between two floats and goes
    // to the even one, 16777216. Reading an int as a float may therefore lose digits without an
    // error.
    EXPECT_EQ(Variant(16777217).get<float>(), 16777216.0f);
    EXPECT_EQ(Variant(2147483647u).get<int>(), 2147483647);
    EXPECT_EQ(Variant(4294967295u).get<unsigned>(), 4294967295u);
    EXPECT_EQ(Variant(4294967295u).get<float>(), 4294967296.0f);
    EXPECT_EQ(Variant(0.25f).get<float>(), 0.25f);
    EXPECT_EQ(Variant("kmeans").get<std::string>(), "kmeans");

    // Inputs chosen at the edges of rounding. 0.49999997f is the largest float below 0.5: adding
    // 0.5 in float arithmetic gives 1.0, so rounding by add and truncate would return 1 instead of
    // 0. 2147483520 is the largest float below 2^31, and -2^31 is itself a valid int.
    struct Rounding {
        float value;
        int asInt;
    };
    // Half away from zero.
    const Rounding cases[] = {{2.5f, 3},
                              {-2.5f, -3},
                              {0.49999997f, 0},
                              {-0.4f, 0},
                              {1.5f, 2},
                              {-1.5f, -2},
                              {2.4f, 2},
                              {2147483520.0f, 2147483520},
                              {-2147483648.0f, -2147483647 - 1}};
    for (const auto& c : cases) EXPECT_EQ(Variant(c.value).get<int>(), c.asInt) << c.value;

    EXPECT_EQ(Variant(2.5f).get<unsigned>(), 3u);
    // The range applies to the rounded value: -0.4 rounds to 0 and is accepted, while -0.5 rounds
    // to -1 and is refused in the next test.
    EXPECT_EQ(Variant(-0.4f).get<unsigned>(), 0u);
    // 4294967040 is 2^32 - 256, the largest float that still fits an unsigned.
    EXPECT_EQ(Variant(4294967040.0f).get<unsigned>(), 4294967040u);
}

TEST(Variant, RefusesConversionsOutOfRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::function<void()> read;
        const char* message;
    };
    // Limits are tested at the first value outside: 2^31 for int, as uint and as float, and 2^32
    // for unsigned. The lambdas capturing `nan` and `inf` by reference run inside this test, while
    // both are alive.
    const Case cases[] = {
        {[] { Variant(-1).get<unsigned>(); }, "Could not convert `-1` of type int to type uint."},
        {[] { Variant(2147483648u).get<int>(); },
         "Could not convert `2147483648` of type uint to type int."},
        {[] { Variant(3e9f).get<int>(); },
         "Could not convert `3000000000.00` of type float to type int."},
        {[] { Variant(2147483648.0f).get<int>(); },
         "Could not convert `2147483648.00` of type float to type int."},
        {[] { Variant(-0.5f).get<unsigned>(); },
         "Could not convert `-0.50` of type float to type uint."},
        {[] { Variant(4294967296.0f).get<unsigned>(); },
         "Could not convert `4294967296.00` of type float to type uint."},
        {[&] { Variant(nan).get<int>(); }, "Could not convert `nan` of type float to type int."},
        {[&] { Variant(nan).get<unsigned>(); },
         "Could not convert `nan` of type float to type uint."},
        {[&] { Variant(-inf).get<int>(); }, "Could not convert `-inf` of type float to type int."},
        {[] { Variant(1e20f).get<int>(); },
         "Could not convert `1.00e+20` of type float to type int."},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            // Reached only when the read did not throw. ADD_FAILURE does not stop the test, so the
            // remaining cases still run.
            ADD_FAILURE() << "no error, expected: " << c.message;
        } catch (const ConversionException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Variant, ReadingAnUnrelatedKindIsAMismatch) {
    struct Case {
        std::function<void()> read;
        const char* message;
    };
    // Text is not parsed, even when it spells a number: "8" does not read as 8, nor does 8 read as
    // text.
    const Case cases[] = {
        {[] { Variant("8").get<int>(); }, "cannot convert char[] value to a int"},
        {[] { Variant("8").get<unsigned>(); }, "cannot convert char[] value to a uint"},
        {[] { Variant("8").get<float>(); }, "cannot convert char[] value to a float"},
        {[] { Variant(8).get<std::string>(); }, "cannot convert int value to a char[]"},
        {[] { Variant(8u).get<std::string>(); }, "cannot convert uint value to a char[]"},
        {[] { Variant(8.0f).get<std::string>(); }, "cannot convert float value to a char[]"},
        {[] { Variant().get<int>(); }, "cannot convert void value to a int"},
        {[] { Variant().get<std::string>(); }, "cannot convert void value to a char[]"},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "no error, expected: " << c.message;
        } catch (const VariantTypeMismatchException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Variant, ComparesWithTextByteForByte) {
    EXPECT_TRUE(Variant("kmeans") == "kmeans");
    EXPECT_FALSE(Variant("kmeans") == "kmeans2");
    EXPECT_FALSE(Variant("kmeans") == "kmean");
    EXPECT_FALSE(Variant("Kmeans") == "kmeans");
    // The explicit length 3 keeps the NUL and the b after it; built from the bare literal, the
    // string would end after the a. Comparing it with "a" catches a comparison that stops at the
    // NUL.
    const std::string withNul("a\0b", 3);
    EXPECT_TRUE(Variant(withNul) == std::string_view(withNul));
    EXPECT_FALSE(Variant(withNul) == "a");
    EXPECT_FALSE(Variant(5) == "5");
    EXPECT_FALSE(Variant() == "");
    EXPECT_TRUE(Variant("") == "");
}

TEST(Variant, TextForm) {
    struct Case {
        Variant value;
        const char* text;
    };
    // Floats print ten decimals, so 0.9f shows the value really stored, 0.8999999762. 32 comes out
    // in plain form but 100 with an exponent.
    const Case cases[] = {
        {Variant(), "Variant.init"},
        {Variant(-7), "-7"},
        {Variant(-2147483647 - 1), "-2147483648"},
        {Variant(4294967295u), "4294967295"},
        {Variant(100.0f), "1.0000000000e+02"},
        {Variant(0.5f), "0.5000000000"},
        {Variant(32.0f), "32.0000000000"},
        {Variant(0.9f), "0.8999999762"},
        {Variant(-3.0f), "-3.0000000000"},
        {Variant("kdtree"), "kdtree"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.toStringImpl(), c.text);
}

TEST(Variant, EqualityOrderingAndHash) {
    EXPECT_TRUE(Variant(3).opEqualsVariant(Variant(3)));
    EXPECT_FALSE(Variant(3).opEqualsVariant(Variant(4)));
    // Equality needs the same kind as well as the same value, so 3 differs from 3u and 3.0f
    // although `get` would convert between them.
    EXPECT_FALSE(Variant(3).opEqualsVariant(Variant(3u)));
    EXPECT_FALSE(Variant(3).opEqualsVariant(Variant(3.0f)));
    EXPECT_TRUE(Variant("a").opEqualsVariant(Variant("a")));
    EXPECT_TRUE(Variant().opEqualsVariant(Variant()));
    EXPECT_FALSE(Variant().opEqualsVariant(Variant(0)));

    EXPECT_EQ(Variant(-1).opCmpVariant(Variant(2)), -1);
    EXPECT_EQ(Variant(2).opCmpVariant(Variant(-1)), 1);
    EXPECT_EQ(Variant(5u).opCmpVariant(Variant(5u)), 0);
    // Read as a signed 32-bit int, 4000000000 would be negative and sort below 1, so the result 1
    // requires an unsigned comparison.
    EXPECT_EQ(Variant(4000000000u).opCmpVariant(Variant(1u)), 1);
    EXPECT_EQ(Variant(0.5f).opCmpVariant(Variant(0.25f)), 1);
    EXPECT_EQ(Variant("abc").opCmpVariant(Variant("abd")), -1);
    EXPECT_EQ(Variant().opCmpVariant(Variant()), 0);
    // Unlike equality, which answers false for different kinds, ordering them throws.
    try {
        Variant(1).opCmpVariant(Variant(1.0f));
        ADD_FAILURE() << "different kinds compared";
    } catch (const VariantTypeMismatchException& e) {
        EXPECT_STREQ(e.what(), "cannot convert int value to a float");
    }

    EXPECT_EQ(Variant(42).toHash(), Variant(42).toHash());
    // The hash is that of the held value itself, with nothing mixed in for the kind.
    EXPECT_EQ(Variant("key").toHash(), std::hash<std::string>{}("key"));
    EXPECT_EQ(Variant(42).toHash(), std::hash<int32_t>{}(42));
}

}  // namespace
}  // namespace vorin
