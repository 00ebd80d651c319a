/*
 * Pins down the exact text produced by formatFloat, appendFloat and format, mostly through tables
 * of input and expected output. The float tests pass the number of decimals and the exponent
 * threshold directly, while the format tests reach the same kind of output through placeholders.
 * Later tests cover classes with a text form and the 256-character limit, beyond which format
 * throws instead of cutting the text.
 */
#include "vorin/util/Format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "vorin/util/defines.h"

namespace vorin {
namespace {

// In the table below, decimals is the count of digits after the point, and threshold is the size
// of the decimal exponent from which the exponent form is used. With threshold 2, 32 (exponent 1)
// stays fixed and 100 (exponent 2) becomes 1.0000000000e+02. Values below 1 are scaled to start
// with "0.", so 0.001 is 0.1e-02 and also reaches 2.
struct FloatCase {
    long double value;
    int decimals;
    int threshold;
    const char* expected;
};

TEST(FormatFloat, RendersTable) {
    const long double nan = std::numeric_limits<long double>::quiet_NaN();
    const long double inf = std::numeric_limits<long double>::infinity();
    // The sign is dropped for negative zero but kept for NaN and infinity.
    const FloatCase cases[] = {
        {0.5, 2, 10, "0.50"},
        {0.5, 10, 2, "0.5000000000"},
        {32, 10, 2, "32.0000000000"},
        {100, 10, 2, "1.0000000000e+02"},
        {0, 10, 2, "0.0000000000"},
        {0.9f, 10, 2, "0.8999999762"},
        {0.001, 10, 2, "0.1000000000e-02"},
        {3e9f, 2, 10, "3000000000.00"},
        {-2.5, 2, 10, "-2.50"},
        {-0.0, 2, 10, "0.00"},
        {nan, 2, 10, "nan"},
        {-nan, 2, 10, "-nan"},
        {inf, 2, 10, "inf"},
        {-inf, 2, 10, "-inf"},
        // Rounding carries into a new integer digit.
        {9.996, 2, 10, "10.00"},
        {123456789.0, 2, 10, "123456789.00"},
        {1e10, 2, 10, "1.00e+10"},
        {1e20, 2, 10, "1.00e+20"},
        {2.5e15, 3, 10, "2.500e+15"},
        // The rounding term is absolute (0.5 / 10^D), so digits of large values are cut, not
        // rounded: the double nearest 1.5e100 lies just below it.
        {1.5e100, 3, 10, "1.499e+100"},
        {-1234.5, 1, 2, "-1.2e+03"},
        {0.05, 2, 10, "0.05"},
        {0.005, 3, 10, "0.005"},
        // More leading zeros than decimals: only zeros are left to print.
        {1e-5, 2, 10, "0.00"},
        {1.5e-7, 3, 2, "0.150e-06"},
        {1.5e-7, 3, 10, "0.000"},
        // Exponent form with exponent zero has no suffix.
        {0.5, 3, 0, "0.500"},
        {7.25, 2, 0, "7.25"},
        // Only 18 digits come from the value (one before the point and 17 after it in exponent
        // form); the rest are zeros.
        {1.0L / 3, 20, 0, "0.33333333333333333000"},
        {0.1L, 25, 2, "0.1000000000000000000000000"},
        {123456789.0L, 12, 10, "123456789.000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatFloat(c.value, c.decimals, c.threshold), c.expected)
            << "value " << static_cast<double>(c.value) << " D=" << c.decimals
            << " E=" << c.threshold;
    }
}

TEST(FormatFloat, FixedFormKeepsEighteenDigitsOnly) {
    // 19 integer digits: the 19th comes out as '0' however exact the value is.
    const long double x = 1152921504606846976.0L;  // 2^60
    // The threshold of 30 lies above the exponent 18 and so forces the fixed form. The last
    // integer digit, 6, is beyond the 18 kept and prints as 0.
    EXPECT_EQ(formatFloat(x, 1, 30), "1152921504606846970.0");
}

TEST(FormatFloat, AppendFloatAddsToExistingText) {
    std::string out = "x=";
    appendFloat(out, 0.25, 2, 10);
    EXPECT_EQ(out, "x=0.25");
}

// The text is already built when the table is initialised, so an exception from any format call
// ends the test there, before a single row is compared.
struct TextCase {
    std::string got;
    const char* expected;
};

TEST(Format, FillsPlaceholders) {
    const std::vector<int> ints{1, 2, 3};
    const std::vector<double> reals{0.5, 1.25};
    const std::vector<std::string> words{"a", "b"};
    const float floats[] = {1.0f, 2.0f};
    const std::string text = "str";
    // Needs the type const char*, since a bare nullptr has a type of its own and would not test
    // the text pointer case.
    const char* nullText = nullptr;
    // A placeholder is {index,width:format}, with each part optional. Width is a minimum,
    // right-aligned when positive and left-aligned when negative: {,10:d2} turns 2.0 into "2.00"
    // after six spaces. For a list, the format applies to each element but the width to the whole
    // text, so {,12} adds one space before the 11 characters of "[ 1, 2, 3 ]". Bad placeholders
    // leave a marker in the result and don't throw.
    const TextCase cases[] = {
        {format("plain"), "plain"},
        {format("{}", 0.5), "0.50"},
        {format("{}", 0.5f), "0.50"},
        {format("{:f3}", 3.14159), "3.142"},
        {format("{:e10}", 1234.5), "1.2345000000e+03"},
        {format("{:E}", 0.001), "0.10e-02"},
        {format("{,10:d2}", 2.0), "      2.00"},
        {format("{:g}", 1.0 / 3), "0.33"},
        {format("{:f0}", 2.5), "3."},
        {format("{}", 1e12), "1.00e+12"},
        {format("[{,-6}]", "ab"), "[ab    ]"},
        {format("[{,6}]", "ab"), "[    ab]"},
        {format("[{,2}]", "long"), "[long]"},
        {format("[{,-8:f1}]", 2.26), "[2.3     ]"},
        {format("{1}{0}", "a", "b"), "ba"},
        {format("{} {} {}", 1, 2, 3), "1 2 3"},
        // A placeholder without index takes the argument after the previous placeholder's.
        {format("{1} {}", "a", "b", "c"), "b c"},
        {format("{5}", 1), "{invalid index}"},
        {format("{} {}", 1), "1 {invalid index}"},
        {format("x {", 1), "x {missing or misplaced '}'}"},
        {format("x {0 y", 1), "x {missing or misplaced '}'} y"},
        {format("{0x} rest", 1), "{missing or misplaced '}'} rest"},
        {format("{{"), "{"},
        {format("{{}}"), "{}}"},
        {format("a {{ b {}", 7), "a { b 7"},
        {format("{}", ints), "[ 1, 2, 3 ]"},
        {format("{:f1}", reals), "[ 0.5, 1.2 ]"},
        {format("{}", words), "[ a, b ]"},
        {format("{}", std::span<const int>(ints).subspan(1)), "[ 2, 3 ]"},
        {format("{}", floats), "[ 1.00, 2.00 ]"},
        {format("{}", std::vector<int>{}), "[  ]"},
        {format("{,12}", ints), " [ 1, 2, 3 ]"},
        {format("{} {}", true, false), "true false"},
        {format("{} {} {}", -42, 42u, static_cast<signed char>(-3)), "-42 42 -3"},
        {format("{} {}", std::numeric_limits<long long>::min(),
                std::numeric_limits<unsigned long long>::max()),
         "-9223372036854775808 18446744073709551615"},
        {format("{}{}", text, std::string_view("view")), "strview"},
        {format("{}", nullText), "(null)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Either method name is enough for a class to be formatted. Width applies to the returned text:
// "impl" gets two spaces of padding, which follow the literal space between the placeholders.
TEST(Format, RendersClassesThroughTheirTextForm) {
    struct WithToString {
        std::string toString() const { return "[k: v]"; }
    };
    struct WithToStringImpl {
        std::string toStringImpl() const { return "impl"; }
    };
    EXPECT_EQ(format("{} {,6}", WithToString{}, WithToStringImpl{}), "[k: v]   impl");
}

TEST(Format, ResultIsLimitedTo256Characters) {
    const std::string fits(256, 'x');
    const std::string over(257, 'x');
    EXPECT_EQ(format("{}", fits), fits);
    EXPECT_EQ(format(fits), fits);
    // Padding counts towards the limit: one digit and 255 spaces just fit.
    EXPECT_EQ(format("{,256}", 1).size(), 256u);

    // Fails both when the call returns normally and when the message differs. The parameter is a
    // callable so that the throwing call runs inside the try block.
    const auto expectFull = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no error for an overlong result";
        } catch (const VORINException& e) {
            EXPECT_STREQ(e.what(), "Layout.vprint :: output buffer is full");
        }
    };
    expectFull([&] { format("{}", over); });
    expectFull([&] { format(over); });
    // Neither argument is too long alone, but together they make 257 characters.
    expectFull([&] { format("{}{}", fits, "y"); });
    expectFull([&] { format("{,257}", 1); });
    expectFull([&] { format("{,-257}", 1); });
    // The list would need 602 characters: 200 digits, 199 separators of two and four for the
    // brackets with their spaces.
    expectFull([&] { format("{}", std::vector<int>(200, 7)); });
}

}  // namespace
}  // namespace vorin
