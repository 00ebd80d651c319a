/*
 * Turns a line of key=value pairs into index parameters and writes parameters back as such a line.
 * The settings table decides which keys exist, how a value is read and which names it may take.
 * With an AutoSettings to fill, the parser also accepts algorithm=auto and the keys that steer the
 * automatic choice; these collect in a ChoiceRequest, handed over only after the whole text has
 * been read. Bad input raises a VORINException that quotes the key or pair at fault.
 */
#include "vorin/bindings/SettingsText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "vorin/algo/KindTable.h"
#include "vorin/util/Params.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Lists only the records marked as settings, the same ones the parser accepts.
std::string knownKeys() {
    std::vector<std::string_view> keys;
    for (const SettingRecord& s : settingRecords())
        if (s.setting) keys.push_back(s.key);
    return joinedNames(keys);
}

// `quoted` is "setting key=value", as the messages name the pair.
int wholeNumber(const std::string& quoted, std::string_view value) {
    int v = 0;
    // from_chars stops at the first character it cannot use, so "32x" yields 32 with end at the x;
    // comparing end with the end of the value rejects it. A number too large for int is reported
    // through ec.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty())
        throw VORINException("The " + quoted + " needs a whole number");
    return v;
}

float number(const std::string& quoted, std::string_view value) {
    float v = 0;
    // from_chars also reads "inf" and "nan" successfully, which is why the finite check is needed
    // on top of the error and end checks.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
        !std::isfinite(v))
        throw VORINException("The " + quoted + " needs a number");
    return v;
}

// Integer kinds are read as whole numbers (a negative count then meets the index's own bound,
// with its own message); names are checked against what they may name.
Variant valueOf(const SettingRecord& key, std::string_view value) {
    const std::string quoted =
        std::string("setting ") + std::string(key.key) + "=" + std::string(value);
    switch (key.type) {
        case Variant::Kind::Int:
        case Variant::Kind::UInt:
            // Unsigned settings are read as int too, so a value above INT_MAX is refused even for
            // them.
            return Variant(wholeNumber(quoted, value));
        case Variant::Kind::Float:
            return Variant(number(quoted, value));
        case Variant::Kind::Text: {
            const std::vector<std::string_view> names = choiceNames(key);
            if (std::find(names.begin(), names.end(), value) == names.end())
                throw VORINException("The " + quoted + " names no " + std::string(key.noun) +
                                     " (known: " + joinedNames(names) + ")");
            return Variant(std::string(value));
        }
        case Variant::Kind::Void:
            break;
    }
    throw VORINException("The " + quoted + " has a kind the parser does not know");
}

// ---- the automatic choice's keys, read into its request ---------------------------------------

using ChoiceReader = void (*)(const std::string& quoted, std::string_view value,
                              ChoiceRequest& request);

// Taking the field as a template argument gives each float field its own plain function, which the
// key table can hold as a pointer.
template <float ChoiceRequest::*field>
void readNumber(const std::string& quoted, std::string_view value, ChoiceRequest& request) {
    request.*field = number(quoted, value);
}

void readK(const std::string& quoted, std::string_view value, ChoiceRequest& request) {
    request.k = wholeNumber(quoted, value);
}

// Kinds joined by '+', as ',' separates the pairs: kinds=kmeans+graph.
void readKinds(const std::string& quoted, std::string_view value, ChoiceRequest& request) {
    // The kinds named here replace whatever the request listed before; a kind named twice is
    // stored twice.
    request.kinds.clear();
    for (size_t at = 0; at <= value.size();) {
        // For "kmeans+graph", 12 characters long, the first '+' is at 6, so "kmeans" is taken and
        // at becomes 7; no further '+' is found, min gives 12, "graph" is taken and at becomes 13,
        // ending the loop. After a trailing '+' the loop runs once more and looks up an empty
        // name.
        const size_t plus = std::min(value.find('+', at), value.size());
        const std::string_view kind = value.substr(at, plus - at);
        const KindRecord* record = findKind(kind);
        if (!record || !record->choice) {
            std::vector<std::string_view> weighed;
            for (const KindRecord& k : indexKinds())
                if (k.choice) weighed.push_back(k.name);
            throw VORINException("The " + quoted +
                                 " names no kind the automatic choice weighs (known: " +
                                 joinedNames(weighed) + ", joined by +)");
        }
        request.kinds.emplace_back(kind);
        at = plus + 1;
    }
}

struct ChoiceKey {
    std::string_view key;
    ChoiceReader read;
};

// These keys are matched before the settings table, but only when the caller passed an
// AutoSettings. A new key needs a row here and a reader that stores its value in the request.
constexpr ChoiceKey CHOICE_KEYS[] = {
    {"target-precision", readNumber<&ChoiceRequest::target>},
    {"time-budget", readNumber<&ChoiceRequest::timeBudget>},
    {"build-weight", readNumber<&ChoiceRequest::buildWeight>},
    {"memory-weight", readNumber<&ChoiceRequest::memoryWeight>},
    {"sample-fraction", readNumber<&ChoiceRequest::sampleFraction>},
    {"k", readK},
    {"kinds", readKinds},
};

const ChoiceKey* findChoiceKey(std::string_view name) {
    for (const ChoiceKey& c : CHOICE_KEYS)
        if (c.key == name) return &c;
    return nullptr;
}

}  // namespace

// Without an AutoSettings, algorithm=auto gets no special treatment and "auto" is checked as an
// ordinary value.
Params parseSettings(std::string_view text) {
    return parseSettings(text, nullptr);
}

Params parseSettings(std::string_view text, AutoSettings* choice) {
    constexpr std::string_view separators = " \t\r\n\v\f,;";
    Params params;
    ChoiceRequest request;
    std::vector<std::string_view> choiceKeys;
    bool automatic = false;
    size_t at = 0;
    while (true) {
        at = text.find_first_not_of(separators, at);
        if (at == std::string_view::npos) break;
        // The last pair has no separator after it, so min turns npos into the end of the text.
        const size_t end = std::min(text.find_first_of(separators, at), text.size());
        const std::string_view pair = text.substr(at, end - at);
        at = end;
        // Splits at the first '=', so any later one belongs to the value: "a=b=c" has the name "a"
        // and the value "b=c".
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            throw VORINException("The setting " + std::string(pair) + " is not key=value");
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = pair.substr(eq + 1);
        if (choice && name == "algorithm" && value == "auto") {
            // Catches a second algorithm when auto comes last; the check on ordinary settings
            // below catches it when auto comes first.
            if (automatic || params.contains("algorithm"))
                throw VORINException("The setting algorithm is given twice");
            automatic = true;
            continue;
        }
        if (const ChoiceKey* key = choice ? findChoiceKey(name) : nullptr) {
            if (std::find(choiceKeys.begin(), choiceKeys.end(), name) != choiceKeys.end())
                throw VORINException("The setting " + std::string(name) + " is given twice");
            // The request's fields do not show whether they were set, so the names are kept to
            // detect repeats and to name the first one if algorithm=auto never appears.
            choiceKeys.push_back(name);
            key->read("setting " + std::string(name) + "=" + std::string(value), value, request);
            continue;
        }
        const SettingRecord* key = findSetting(name);
        if (key != nullptr && !key->setting) key = nullptr;
        if (key == nullptr)
            throw VORINException("Unknown setting " + std::string(name) +
                                 " (known: " + knownKeys() + ")");
        // Repeats are looked up under the record's own key, not the spelling in the text, so each
        // record can fill only one entry.
        const std::string keyName(key->key);
        if (params.contains(keyName) || (automatic && keyName == "algorithm"))
            throw VORINException("The setting " + std::string(name) + " is given twice");
        params[keyName] = valueOf(*key, value);
    }
    // Checked after the loop because the order of pairs is free: "k=5 algorithm=auto" is valid
    // although k comes first.
    if (!automatic && !choiceKeys.empty())
        throw VORINException("The setting " + std::string(choiceKeys.front()) +
                             " belongs to the automatic choice, algorithm=auto");
    if (automatic) {
        // The budget is the choice's to find.
        for (const auto& [key, value] : params)
            if (key != "checks") request.common.set(key, value);
        // The only writes to *choice. After a manual result or an exception it keeps its earlier
        // contents, so a caller that reuses one must reset it.
        choice->automatic = true;
        choice->request = std::move(request);
        // The empty result signals the automatic case; the ordinary settings given alongside,
        // except checks, are now in request.common.
        return {};
    }
    if (!params.contains("algorithm")) throw VORINException("The settings name no algorithm");
    return params;
}

// The pairs follow the order of the settings table, not that of params, and entries that are no
// settings are left out. They are joined by single spaces, which parseSettings accepts as
// separators.
std::string settingsText(const Params& params) {
    std::string text;
    std::vector<const SettingRecord*> order;
    for (const SettingRecord& s : settingRecords())
        if (s.setting && s.key != "checks") order.push_back(&s);
    // The budget last, after what is built.
    order.push_back(findSetting("checks"));
    for (const SettingRecord* s : order) {
        const std::string key(s->key);
        if (!params.contains(key)) continue;
        const Variant& v = params.at(key);
        std::string value;
        if (v.isA<float>()) {
            // The shortest form that reads back to the same float.
            char buf[32];
            // Without a precision argument to_chars picks the shortest exact form, so 0.1f is
            // written as "0.1" and not with the digits of its double value. On an error the value
            // stays empty.
            const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<float>());
            value.assign(buf, ec == std::errc() ? end : buf);
        } else {
            value = v.toStringImpl();
        }
        text += (text.empty() ? "" : " ") + key + "=" + value;
    }
    return text;
}

}  // namespace vorin
