#include "vorin/util/Params.h"

#include <algorithm>

#include "vorin/util/defines.h"

namespace vorin {

namespace {

// The text form is built as if in a fixed buffer of this many characters.
constexpr size_t TEXT_BUFFER_SIZE = 1000;

}  // namespace

Params::~Params() = default;

const Variant& Params::at(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) throw VORINException("Cannot find param index:" + key);
    return it->second;
}

void Params::set(const std::string& key, Variant v) {
    entries_[key] = std::move(v);
}

std::vector<std::pair<std::string, Variant>> Params::items() const {
    return {entries_.begin(), entries_.end()};
}

std::string Params::toString() const {
    std::string out;
    // A piece goes in whole when it leaves at least one character of the buffer free, or not at
    // all; later, shorter pieces may still fit.
    const auto put = [&out](std::string_view piece) {
        if (out.size() + piece.size() < TEXT_BUFFER_SIZE) out += piece;
    };
    put("[");
    for (const auto& [key, value] : entries_) {
        put(key);
        put(": ");
        put(value.toStringImpl());
        put(", ");
    }
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, ", ") == 0) out.resize(out.size() - 2);
    put("]");
    return out;
}

void copy(Params& dst, const Params& src) {
    for (const auto& [key, value] : src) dst.set(key, value);
}

void OrderedParams::set(const std::string& key, Variant v) {
    if (std::find(keyOrder.begin(), keyOrder.end(), key) == keyOrder.end()) {
        keyOrder.push_back(key);
    }
    Params::set(key, std::move(v));
}

std::vector<std::pair<std::string, Variant>> OrderedParams::items() const {
    std::vector<std::pair<std::string, Variant>> out;
    out.reserve(keyOrder.size());
    for (const auto& key : keyOrder) out.emplace_back(key, at(key));
    return out;
}

}  // namespace vorin
