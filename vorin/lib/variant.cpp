/*
 * Converts, prints, compares and hashes the one value held in value_. Nearly every method first
 * branches on kind(), the index of the active alternative, so the std::get that follows names the
 * alternative really held. The numeric reads fail in two ways: a number out of the target's range
 * throws ConversionException, while a void or text value goes to mismatch. Equality, ordering and
 * hashing never convert between kinds.
 */
#include "vorin/lib/variant.h"

#include <cmath>
#include <functional>

#include "vorin/util/Format.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Never returns, so the default branches of the numeric reads can end in it without a return
// value.
[[noreturn]] void mismatch(Variant::Kind held, Variant::Kind requested) {
    throw VariantTypeMismatchException(std::string("cannot convert ") + Variant::kindName(held) +
                                       " value to a " + Variant::kindName(requested));
}

std::string floatText(float v) {
    return formatFloat(v, 2, 10);
}

// Rounds half away from zero and checks the result against [lo, hi]; NaN never passes.
double roundChecked(float v, double lo, double hi, Variant::Kind to) {
    // Widened to double because 2147483647 and 4294967295 have no exact float; a float of
    // 2147483648 is thus seen to exceed the int limit.
    const double r = std::round(static_cast<double>(v));
    // Written as a negated range test because each comparison with NaN is false; testing r < lo ||
    // r > hi would let NaN through to the callers' integer casts, which are undefined for it.
    if (!(r >= lo && r <= hi)) {
        throw ConversionException::make(floatText(v), Variant::kindName(Variant::Kind::Float),
                                        Variant::kindName(to));
    }
    return r;
}

template <class T>
int compare(const T& a, const T& b) {
    if (a < b) return -1;
    if (b < a) return 1;
    return 0;
}

}  // namespace

const char* Variant::kindName(Kind k) {
    switch (k) {
        case Kind::Void:
            return "void";
        case Kind::Int:
            return "int";
        case Kind::UInt:
            return "uint";
        case Kind::Float:
            return "float";
        case Kind::Text:
            return "char[]";
    }
    return "void";
}

template <>
int Variant::get<int>() const {
    switch (kind()) {
        case Kind::Int:
            return std::get<int32_t>(value_);
        case Kind::UInt: {
            const uint32_t v = std::get<uint32_t>(value_);
            if (v > 2147483647u) {
                throw ConversionException::make(std::to_string(v), kindName(Kind::UInt),
                                                kindName(Kind::Int));
            }
            return static_cast<int>(v);
        }
        case Kind::Float:
            return static_cast<int>(
                roundChecked(std::get<float>(value_), -2147483648.0, 2147483647.0, Kind::Int));
        default:
            mismatch(kind(), Kind::Int);
    }
}

template <>
unsigned Variant::get<unsigned>() const {
    switch (kind()) {
        case Kind::Int: {
            const int32_t v = std::get<int32_t>(value_);
            // Without this check the cast would wrap, turning -1 into 4294967295.
            if (v < 0) {
                throw ConversionException::make(std::to_string(v), kindName(Kind::Int),
                                                kindName(Kind::UInt));
            }
            return static_cast<unsigned>(v);
        }
        case Kind::UInt:
            return std::get<uint32_t>(value_);
        // The range applies after rounding: -0.4 becomes zero and passes, -0.5 becomes -1 and
        // throws.
        case Kind::Float:
            return static_cast<unsigned>(
                roundChecked(std::get<float>(value_), 0.0, 4294967295.0, Kind::UInt));
        default:
            mismatch(kind(), Kind::UInt);
    }
}

template <>
float Variant::get<float>() const {
    switch (kind()) {
        case Kind::Int:
            // Not range checked, but integers beyond 2^24 in magnitude may lose low digits:
            // 16777217 reads back as 16777216.
            return static_cast<float>(std::get<int32_t>(value_));
        case Kind::UInt:
            return static_cast<float>(std::get<uint32_t>(value_));
        case Kind::Float:
            return std::get<float>(value_);
        default:
            mismatch(kind(), Kind::Float);
    }
}

template <>
std::string Variant::get<std::string>() const {
    // Numbers are not formatted here; toStringImpl gives a text for any kind.
    if (kind() != Kind::Text) mismatch(kind(), Kind::Text);
    return std::get<std::string>(value_);
}

bool Variant::operator==(std::string_view text) const {
    // get_if gives null for other kinds, so an int 5 compared with "5" is false rather than an
    // error.
    const auto* s = std::get_if<std::string>(&value_);
    return s != nullptr && *s == text;
}

std::string Variant::toStringImpl() const {
    switch (kind()) {
        case Kind::Void:
            return "Variant.init";
        case Kind::Int:
            return std::to_string(std::get<int32_t>(value_));
        case Kind::UInt:
            return std::to_string(std::get<uint32_t>(value_));
        case Kind::Float:
            return formatFloat(std::get<float>(value_), 10, 2);
        case Kind::Text:
            return std::get<std::string>(value_);
    }
    return "Variant.init";
}

bool Variant::opEqualsVariant(const Variant& other) const {
    // std::variant compares the alternatives' indexes first, so an int 1 and a uint 1 are unequal,
    // and two void values are equal.
    return value_ == other.value_;
}

int Variant::opCmpVariant(const Variant& other) const {
    // Must come first: the cases below read other.value_ as this value's kind.
    if (kind() != other.kind()) mismatch(kind(), other.kind());
    switch (kind()) {
        case Kind::Void:
            return 0;
        case Kind::Int:
            return compare(std::get<int32_t>(value_), std::get<int32_t>(other.value_));
        case Kind::UInt:
            return compare(std::get<uint32_t>(value_), std::get<uint32_t>(other.value_));
        case Kind::Float:
            return compare(std::get<float>(value_), std::get<float>(other.value_));
        case Kind::Text:
            return compare(std::get<std::string>(value_), std::get<std::string>(other.value_));
    }
    return 0;
}

size_t Variant::toHash() const {
    // decay_t strips the const reference from v's type, as std::hash is specialised for the plain
    // types, std::monostate included. Values equal under opEqualsVariant hash alike.
    return std::visit(
        [](const auto& v) -> size_t { return std::hash<std::decay_t<decltype(v)>>{}(v); }, value_);
}

}  // namespace vorin
