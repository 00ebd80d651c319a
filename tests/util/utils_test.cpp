/*
 * Pins down the small array helpers: adding one array to another, copying between float and byte
 * arrays, and copying matrices given as spans of rows. The tests fix the rounding, the range
 * limits and the error text of float to byte conversion, and which length mismatches throw.
 */
#include "vorin/util/Utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace vorin;

TEST(Utils, MinPrefersTheSecondOnlyWhenSmaller) {
    EXPECT_EQ(MIN(3, 7), 3);
    EXPECT_EQ(MIN(7, 3), 3);
    EXPECT_EQ(MIN(-2, -2), -2);
    EXPECT_EQ(MIN(INT32_MIN, 0), INT32_MIN);
}

TEST(Utils, AddFloatsAndBytes) {
    std::vector<float> a = {1.5f, -2.0f, 0.0f};
    const std::vector<float> f = {0.5f, 2.0f, 3.25f, 100.0f};  // longer than a: extra ignored
    add(a, f);
    EXPECT_EQ(a, (std::vector<float>{2.0f, 0.0f, 3.25f}));
    const std::vector<uint8_t> b = {255, 0, 1};
    // The sum builds on the result of the first add: 2 + 255 = 257, so the floats are not held to
    // the byte range.
    add(a, b);
    EXPECT_EQ(a, (std::vector<float>{257.0f, 0.0f, 4.25f}));
    const std::vector<float> shorter = {1.0f};
    EXPECT_THROW(add(a, shorter), VORINException);
}

TEST(Utils, FloatToByteRoundsHalfAwayFromZero) {
    struct Case {
        float in;
        int out;
    };
    // 2.5 and 254.5 tell this rounding from rounding to even, which would give 2 and 254. Values
    // just outside 0 to 255 pass as long as they round into it, as -0.4 and 255.49 do.
    const Case cases[] = {{0.0f, 0},     {-0.0f, 0},    {-0.4f, 0},    {0.49f, 0},
                          {0.5f, 1},     {1.5f, 2},     {2.5f, 3},     {3.49f, 3},
                          {127.5f, 128}, {254.5f, 255}, {255.0f, 255}, {255.49f, 255}};
    std::vector<float> src;
    for (const Case& c : cases) src.push_back(c.in);
    std::vector<uint8_t> dst(src.size());
    array_copy(dst, src);
    for (size_t i = 0; i < src.size(); ++i) {
        EXPECT_EQ(dst[i], cases[i].out) << "from " << cases[i].in;
    }
}

TEST(Utils, FloatToByteOutsideTheRangeFails) {
    struct Case {
        float in;
        const char* text;
    };
    // -0.5 rounds to -1 and 255.5 to 256, so these are the first halves to fall outside a byte.
    // The message shows the value before rounding, with two decimals.
    const Case cases[] = {
        {-0.5f, "-0.50"},
        {255.5f, "255.50"},
        {-3.0f, "-3.00"},
        {1000.0f, "1000.00"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {std::numeric_limits<float>::infinity(), "inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The bad value comes second, so the check has to reach past a good first element.
        const std::vector<float> src = {1.0f, c.in};
        std::vector<uint8_t> dst(2);
        try {
            array_copy(dst, src);
            ADD_FAILURE() << "no error";
        } catch (const ConversionException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Could not convert `") + c.text +
                                                 "` of type float to type ubyte.");
        }
    }
}

TEST(Utils, ExactCopies) {
    // 3e9 is beyond a 32-bit int, so it would not survive a copy that went through one.
    const std::vector<float> f = {1.25f, -7.5f, 3e9f};
    std::vector<float> f2(3);
    array_copy(f2, f);
    EXPECT_EQ(f2, f);

    const std::vector<uint8_t> b = {0, 128, 255};
    std::vector<float> fb(4, -1.0f);
    array_copy(fb, b);
    EXPECT_EQ(fb, (std::vector<float>{0.0f, 128.0f, 255.0f, -1.0f}));  // only src's indices
    std::vector<uint8_t> b2(3);
    array_copy(b2, b);
    EXPECT_EQ(b2, b);

    std::vector<uint8_t> tooShort(2);
    EXPECT_THROW(array_copy(tooShort, b), VORINException);
    EXPECT_THROW(array_copy(tooShort, f), VORINException);
}

TEST(Utils, MatrixCopies) {
    float fr0[] = {1.5f, 2.0f}, fr1[] = {-3.25f, 0.1f};
    std::span<float> fsrc[] = {fr0, fr1};
    double d0[2], d1[2];
    std::span<double> ddst[] = {d0, d1};
    mat_copy(ddst, fsrc);
    EXPECT_EQ(d0[0], 1.5);
    EXPECT_EQ(d1[0], -3.25);
    // Widening keeps the float's own value, which differs from the double 0.1.
    EXPECT_EQ(d1[1], static_cast<double>(0.1f));

    // 1e40 is above the largest float, about 3.4e38, and is expected to become infinity here,
    // without the exception that bytes raise.
    double dr0[] = {0.1, 1e40}, dr1[] = {-2.0, 4.0};
    std::span<double> dsrc[] = {dr0, dr1};
    float f0[2], f1[2];
    std::span<float> fdst[] = {f0, f1};
    mat_copy(fdst, dsrc);
    EXPECT_EQ(f0[0], 0.1f);
    EXPECT_TRUE(std::isinf(f0[1]));
    EXPECT_EQ(f1[0], -2.0f);

    uint8_t br0[] = {7, 255, 0};
    std::span<uint8_t> bsrc[] = {br0};
    double e0[3];
    std::span<double> edst[] = {e0};
    mat_copy(edst, bsrc);
    EXPECT_EQ(e0[1], 255.0);

    std::span<double> oneRow[] = {d0};
    EXPECT_THROW(mat_copy(oneRow, fsrc), VORINException);
}
