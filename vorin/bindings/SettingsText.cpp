#include "vorin/bindings/SettingsText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "vorin/bindings/Conversions.h"
#include "vorin/util/TypedParams.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

enum class Kind { Whole, Number, Algorithm, Centers };

// How the text of a setting is read: integer kinds as whole numbers (a negative count then meets
// the index's own bound, with its own message), names checked against what they may name.
Kind kindOf(const ParameterKey& key) {
    if (key.name == "algorithm") return Kind::Algorithm;
    if (key.name == "centers-init") return Kind::Centers;
    return key.kind == Variant::Kind::Float ? Kind::Number : Kind::Whole;
}

std::string knownKeys() {
    std::string list;
    for (const ParameterKey& k : parameterKeys())
        if (k.setting) list += (list.empty() ? "" : ", ") + std::string(k.name);
    return list;
}

template <size_t N>
bool oneOf(std::string_view value, const std::array<const char*, N>& names) {
    for (const char* n : names)
        if (value == n) return true;
    return false;
}

template <size_t N>
std::string listOf(const std::array<const char*, N>& names) {
    std::string list;
    for (const char* n : names) list += (list.empty() ? "" : ", ") + std::string(n);
    return list;
}

Variant valueOf(const ParameterKey& key, std::string_view value) {
    const std::string quoted =
        std::string("setting ") + std::string(key.name) + "=" + std::string(value);
    switch (kindOf(key)) {
        case Kind::Whole: {
            int v = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (ec != std::errc() || end != value.data() + value.size() || value.empty())
                throw VORINException("The " + quoted + " needs a whole number");
            return Variant(v);
        }
        case Kind::Number: {
            float v = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
                !std::isfinite(v))
                throw VORINException("The " + quoted + " needs a number");
            return Variant(v);
        }
        case Kind::Algorithm:
            if (!oneOf(value, algos))
                throw VORINException("The " + quoted +
                                     " names no index kind (known: " + listOf(algos) + ")");
            return Variant(std::string(value));
        case Kind::Centers:
            if (!oneOf(value, centers_algos))
                throw VORINException("The " + quoted + " names no centre choice (known: " +
                                     listOf(centers_algos) + ")");
            return Variant(std::string(value));
    }
    throw VORINException("The " + quoted + " has a kind the parser does not know");
}

}  // namespace

Params parseSettings(std::string_view text) {
    constexpr std::string_view separators = " \t\r\n\v\f,;";
    Params params;
    size_t at = 0;
    while (true) {
        at = text.find_first_not_of(separators, at);
        if (at == std::string_view::npos) break;
        const size_t end = std::min(text.find_first_of(separators, at), text.size());
        const std::string_view pair = text.substr(at, end - at);
        at = end;
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            throw VORINException("The setting " + std::string(pair) + " is not key=value");
        const std::string_view name = pair.substr(0, eq);
        const ParameterKey* key = nullptr;
        for (const ParameterKey& k : parameterKeys())
            if (k.setting && name == k.name) key = &k;
        if (key == nullptr)
            throw VORINException("Unknown setting " + std::string(name) +
                                 " (known: " + knownKeys() + ")");
        const std::string keyName(key->name);
        if (params.contains(keyName))
            throw VORINException("The setting " + std::string(name) + " is given twice");
        params[keyName] = valueOf(*key, pair.substr(eq + 1));
    }
    if (!params.contains("algorithm")) throw VORINException("The settings name no algorithm");
    return params;
}

}  // namespace vorin
