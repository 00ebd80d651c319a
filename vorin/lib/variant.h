// One parameter value: an int, a uint, a float or a text, or nothing. Reading it as another
// numeric kind converts with range checks; reading it as an unrelated kind is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "vorin_export.h"

namespace vorin {

class VORIN_EXPORT Variant {
  public:
    // Same order as the alternatives of `value_`.
    enum class Kind { Void, Int, UInt, Float, Text };

    Variant() = default;
    Variant(int v) : value_(static_cast<int32_t>(v)) {}
    Variant(unsigned v) : value_(static_cast<uint32_t>(v)) {}
    Variant(float v) : value_(v) {}
    Variant(double v) : value_(static_cast<float>(v)) {}
    Variant(const char* v) : value_(std::string(v ? v : "")) {}
    Variant(std::string v) : value_(std::move(v)) {}

    Variant& operator=(int v) { return *this = Variant(v); }
    Variant& operator=(unsigned v) { return *this = Variant(v); }
    Variant& operator=(float v) { return *this = Variant(v); }
    Variant& operator=(double v) { return *this = Variant(v); }
    Variant& operator=(const char* v) { return *this = Variant(v); }
    Variant& operator=(std::string v) { return *this = Variant(std::move(v)); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    static const char* kindName(Kind k);

    // T is one of int, unsigned, float, std::string.
    template <class T>
    T get() const;

    template <class T>
    bool isA() const {
        if constexpr (std::is_same_v<T, int>) {
            return kind() == Kind::Int;
        } else if constexpr (std::is_same_v<T, unsigned>) {
            return kind() == Kind::UInt;
        } else if constexpr (std::is_same_v<T, float>) {
            return kind() == Kind::Float;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return kind() == Kind::Text;
        } else {
            static_assert(sizeof(T) == 0, "Variant holds only int, unsigned, float or text");
        }
    }

    // True when the value is a text equal to `text` byte for byte.
    bool operator==(std::string_view text) const;

    std::string toStringImpl() const;
    bool opEqualsVariant(const Variant& other) const;
    // -1, 0 or 1 for two values of the same kind; VariantTypeMismatchException otherwise.
    int opCmpVariant(const Variant& other) const;
    size_t toHash() const;

  private:
    std::variant<std::monostate, int32_t, uint32_t, float, std::string> value_;
};

template <>
int Variant::get<int>() const;
template <>
unsigned Variant::get<unsigned>() const;
template <>
float Variant::get<float>() const;
template <>
std::string Variant::get<std::string>() const;

}  // namespace vorin
