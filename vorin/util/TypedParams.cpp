/*
 * Turns text settings into numeric Variants: the kind selects the type to parse, the whole text
 * must be consumed, and a failure becomes a VORINException naming the key and the text.
 */
#include "vorin/util/TypedParams.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "vorin/util/defines.h"

namespace vorin {

namespace {

// The whole text as a T, or nothing: no sign for unsigned values, no blanks, nothing after.
template <class T>
std::optional<T> parseWhole(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, err] = std::from_chars(text.data(), end, value);
    // Success needs both checks: "32x" parses as 32 without an error but stops at the x, while
    // "4294967296" as uint32_t reaches the end with an out-of-range error.
    if (text.empty() || err != std::errc() || stop != end) return std::nullopt;
    return value;
}

[[noreturn]] void refuse(const std::string& key, const std::string& text, const char* what) {
    throw VORINException("Parameter \"" + key + "\" has the value \"" + text + "\", which is not " +
                         what);
}

}  // namespace

Variant typedValue(const std::string& key, Variant::Kind kind, const Variant& value) {
    if (value.kind() != Variant::Kind::Text) return value;
    const std::string text = value.get<std::string>();
    switch (kind) {
        case Variant::Kind::Int:
            if (auto v = parseWhole<int32_t>(text)) return Variant(static_cast<int>(*v));
            // refuse() never returns, so control cannot fall into the next case; if it could
            // return, a bad integer would be retried as unsigned.
            refuse(key, text, "an integer");
        case Variant::Kind::UInt:
            if (auto v = parseWhole<uint32_t>(text)) return Variant(static_cast<unsigned>(*v));
            refuse(key, text, "an unsigned integer");
        case Variant::Kind::Float:
            if (auto v = parseWhole<float>(text)) return Variant(*v);
            refuse(key, text, "a floating-point number");
        case Variant::Kind::Text:
        case Variant::Kind::Void:
            break;
    }
    return value;
}

}  // namespace vorin
