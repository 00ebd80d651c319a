// Conversions of text tokens into matrix values: lenient for floating point (the leading number,
// else 0), strict for integers (the whole token, within the type's range).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorin/util/defines.h"

namespace vorin {

template <class T>
constexpr const char* elementKindName() {
    if constexpr (std::is_same_v<T, float>)
        return "float";
    else if constexpr (std::is_same_v<T, uint8_t>)
        return "ubyte";
    else if constexpr (std::is_same_v<T, int>)
        return "int";
    else
        static_assert(!sizeof(T), "no kind name for this element type");
}

// The longest leading part of the token that forms a decimal number (sign, digits, fraction,
// exponent; also inf and nan); anything after it is ignored and a token without one gives 0.
inline float parseFloatToken(std::string_view token) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && (*first == '-' || *first == '+')) return 0.0f;
    }
    float value = 0.0f;
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::invalid_argument) return 0.0f;
    if (ec == std::errc::result_out_of_range) {
        // Overflow to infinity and underflow to zero or a subnormal, as strtof does.
        return std::strtof(std::string(first, end).c_str(), nullptr);
    }
    return value;
}

// The whole token as an integer of type I (optional sign); ConversionException otherwise.
template <class I>
I parseIntegerToken(std::string_view token) {
    const char* first = token.data();
    const char* last = first + token.size();
    const char* digits = first;
    const char* body = first;
    if (body != last && (*body == '+' || *body == '-')) ++body;
    if (first != last && *first == '+') digits = body;  // from_chars takes '-', not '+'

    const bool allDigits =
        body != last && std::string_view(body, last - body).find_first_not_of("0123456789") ==
                            std::string_view::npos;
    if (!allDigits) {
        throw ConversionException::make(std::string(token), "char[]", elementKindName<I>());
    }
    long long wide = 0;
    auto [end, ec] = std::from_chars(digits, last, wide);
    if (ec != std::errc() || end != last) {
        throw ConversionException::make(std::string(digits, last), "long", elementKindName<I>());
    }
    if (wide < static_cast<long long>(std::numeric_limits<I>::min()) ||
        wide > static_cast<long long>(std::numeric_limits<I>::max())) {
        throw ConversionException::make(std::to_string(wide), "long", elementKindName<I>());
    }
    return static_cast<I>(wide);
}

template <class T>
T parseToken(std::string_view token) {
    if constexpr (std::is_same_v<T, float>)
        return parseFloatToken(token);
    else
        return parseIntegerToken<T>(token);
}

}  // namespace vorin
