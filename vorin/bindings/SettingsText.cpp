#include "vorin/bindings/SettingsText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "vorin/algo/KindTable.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

std::string joined(const std::vector<std::string_view>& names) {
    std::string list;
    for (std::string_view n : names) list += (list.empty() ? "" : ", ") + std::string(n);
    return list;
}

std::string knownKeys() {
    std::vector<std::string_view> keys;
    for (const SettingRecord& s : settingRecords())
        if (s.setting) keys.push_back(s.key);
    return joined(keys);
}

// Integer kinds are read as whole numbers (a negative count then meets the index's own bound,
// with its own message); names are checked against what they may name.
Variant valueOf(const SettingRecord& key, std::string_view value) {
    const std::string quoted =
        std::string("setting ") + std::string(key.key) + "=" + std::string(value);
    switch (key.type) {
        case Variant::Kind::Int:
        case Variant::Kind::UInt: {
            int v = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (ec != std::errc() || end != value.data() + value.size() || value.empty())
                throw VORINException("The " + quoted + " needs a whole number");
            return Variant(v);
        }
        case Variant::Kind::Float: {
            float v = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
                !std::isfinite(v))
                throw VORINException("The " + quoted + " needs a number");
            return Variant(v);
        }
        case Variant::Kind::Text: {
            const std::vector<std::string_view> names = choiceNames(key);
            if (std::find(names.begin(), names.end(), value) == names.end())
                throw VORINException("The " + quoted + " names no " + std::string(key.noun) +
                                     " (known: " + joined(names) + ")");
            return Variant(std::string(value));
        }
        case Variant::Kind::Void:
            break;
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
        const SettingRecord* key = findSetting(name);
        if (key != nullptr && !key->setting) key = nullptr;
        if (key == nullptr)
            throw VORINException("Unknown setting " + std::string(name) +
                                 " (known: " + knownKeys() + ")");
        const std::string keyName(key->key);
        if (params.contains(keyName))
            throw VORINException("The setting " + std::string(name) + " is given twice");
        params[keyName] = valueOf(*key, pair.substr(eq + 1));
    }
    if (!params.contains("algorithm")) throw VORINException("The settings name no algorithm");
    return params;
}

}  // namespace vorin
