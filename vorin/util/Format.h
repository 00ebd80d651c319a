// The library's message formatter: fills "{}" templates into one bounded line of text and renders
// floating values the single way that log lines, data files and reports all share.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorin_export.h"

namespace vorin {

// Longest text `format` produces; anything longer is an error rather than a silent cut.
inline constexpr size_t FORMAT_BUFFER_SIZE = 256;

// The floating rendering with `decimals` digits after the point; exponent form once the decimal
// exponent reaches `threshold` in magnitude. Computed in long double.
VORIN_EXPORT std::string formatFloat(long double x, int decimals, int threshold);

// Same rendering, appended to `out`.
VORIN_EXPORT void appendFloat(std::string& out, long double x, int decimals, int threshold);

namespace detail {

// What follows the index in a placeholder.
struct VORIN_EXPORT FormatOptions {
    std::string_view format;  // text after ':', empty when absent
};

// A reference to one argument together with the function that renders it; `format` keeps these in
// a stack array so that no argument needs a heap copy.
struct VORIN_EXPORT FormatArg {
    const void* value;
    void (*render)(std::string& out, const void* value, const FormatOptions& options);
};

VORIN_EXPORT void appendSigned(std::string& out, long long v);
VORIN_EXPORT void appendUnsigned(std::string& out, unsigned long long v);
VORIN_EXPORT void appendFloating(std::string& out, long double v, const FormatOptions& options);
VORIN_EXPORT void appendText(std::string& out, const char* text);

VORIN_EXPORT std::string vformat(std::string_view tmpl, std::span<const FormatArg> args);

template <class T>
inline constexpr bool isCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
struct isSequence : std::false_type {};
template <class X, class A>
struct isSequence<std::vector<X, A>> : std::true_type {};
template <class X, size_t N>
struct isSequence<std::span<X, N>> : std::true_type {};
template <class X, size_t N>
struct isSequence<std::array<X, N>> : std::true_type {};

template <class T>
void render(std::string& out, const T& v, const FormatOptions& options);

template <class Seq>
void renderSequence(std::string& out, const Seq& seq, const FormatOptions& options) {
    out += "[ ";
    bool first = true;
    for (const auto& e : seq) {
        if (!first) out += ", ";
        first = false;
        render(out, e, options);
        // Stop early on a huge array: the caller reports the overflow.
        if (out.size() > FORMAT_BUFFER_SIZE) return;
    }
    out += " ]";
}

template <class T>
void render(std::string& out, const T& v, const FormatOptions& options) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (isCharType<U>) {
        static_assert(!isCharType<U>, "format: a single character is not an accepted argument");
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        appendSigned(out, v);
    } else if constexpr (std::is_integral_v<U>) {
        appendUnsigned(out, v);
    } else if constexpr (std::is_floating_point_v<U>) {
        appendFloating(out, v, options);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        appendText(out, v);
    } else if constexpr (std::is_array_v<U> &&
                         isCharType<std::remove_cv_t<std::remove_extent_t<U>>>) {
        out.append(v, strnlen(v, std::extent_v<U>));
    } else if constexpr (std::is_array_v<U>) {
        renderSequence(out, std::span(v), options);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        out += std::string_view(v);
    } else if constexpr (isSequence<U>::value) {
        renderSequence(out, v, options);
    } else if constexpr (requires {
                             { v.toString() } -> std::convertible_to<std::string>;
                         }) {
        out += v.toString();
    } else if constexpr (requires {
                             { v.toStringImpl() } -> std::convertible_to<std::string>;
                         }) {
        out += v.toStringImpl();
    } else {
        static_assert(sizeof(T) == 0, "format: argument type has no text rendering");
    }
}

template <class T>
void renderErased(std::string& out, const void* value, const FormatOptions& options) {
    render(out, *static_cast<const T*>(value), options);
}

template <class T>
FormatArg makeArg(const T& v) {
    return FormatArg{static_cast<const void*>(&v), &renderErased<T>};
}

}  // namespace detail

// Fills the template's placeholders "{" [index] ["," ["-"] width] [":" format] "}" with the
// arguments. Throws VORINException("Layout.vprint :: output buffer is full") when the result is
// longer than FORMAT_BUFFER_SIZE characters.
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return detail::vformat(tmpl, {});
    } else {
        const std::array<detail::FormatArg, sizeof...(Args)> erased{detail::makeArg(args)...};
        return detail::vformat(tmpl, erased);
    }
}

}  // namespace vorin
