#include "vorin/util/TypedParams.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "vorin/util/defines.h"

namespace vorin {

namespace {

// What the indexes, the autotuner and the C boundary read each key as; the build settings first,
// in the order the settings text lists them.
constexpr ParameterKey KEYS[] = {
    {"algorithm", Variant::Kind::Text, true},     {"checks", Variant::Kind::Int, true},
    {"trees", Variant::Kind::UInt, true},         {"branching", Variant::Kind::UInt, true},
    {"max-iterations", Variant::Kind::Int, true}, {"centers-init", Variant::Kind::Text, true},
    {"graph-degree", Variant::Kind::Int, true},   {"build-width", Variant::Kind::Int, true},
    {"build-threads", Variant::Kind::Int, true},  {"copy-rows", Variant::Kind::Int, true},
    {"prune-slack", Variant::Kind::Float, true},  {"target-precision", Variant::Kind::Float, false},
    {"speedup", Variant::Kind::Float, false},
};

// The whole text as a T, or nothing: no sign for unsigned values, no blanks, nothing after.
template <class T>
std::optional<T> parseWhole(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, err] = std::from_chars(text.data(), end, value);
    if (text.empty() || err != std::errc() || stop != end) return std::nullopt;
    return value;
}

[[noreturn]] void refuse(const std::string& key, const std::string& text, const char* what) {
    throw VORINException("Parameter \"" + key + "\" has the value \"" + text + "\", which is not " +
                         what);
}

}  // namespace

std::span<const ParameterKey> parameterKeys() {
    return KEYS;
}

std::optional<Variant::Kind> parameterKind(std::string_view key) {
    for (const ParameterKey& k : KEYS)
        if (k.name == key) return k.kind;
    return std::nullopt;
}

Variant typedParameter(const std::string& key, const Variant& value) {
    const std::optional<Variant::Kind> kind = parameterKind(key);
    if (!kind || value.kind() != Variant::Kind::Text) return value;
    const std::string text = value.get<std::string>();
    switch (*kind) {
        case Variant::Kind::Int:
            if (auto v = parseWhole<int32_t>(text)) return Variant(static_cast<int>(*v));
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

void typeParams(Params& params) {
    std::vector<std::pair<std::string, Variant>> typed;
    for (const auto& [key, value] : params.items())
        typed.emplace_back(key, typedParameter(key, value));
    for (auto& [key, value] : typed) params.set(key, std::move(value));
}

void loadTypedParams(Params& params, const std::string& file) {
    Params read;
    read.load(file);
    typeParams(read);
    for (const auto& [key, value] : read.items()) params.set(key, value);
}

}  // namespace vorin
