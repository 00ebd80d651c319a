/*
 * Compares each argument with its limit and, on failure, puts the argument's name or the offending
 * numbers into the exception's text; a check that passes has no effect.
 */
#include "vorin/bindings/Arguments.h"

#include <climits>
#include <cstdint>
#include <string>

#include "vorin/util/defines.h"

namespace vorin {

void requireNonNull(const void* pointer, const char* name) {
    if (pointer == nullptr)
        throw VORINException(std::string("The ") + name + " argument must be non-null");
}

void requireAtLeast(int value, int minimum, const char* what) {
    if (value < minimum)
        throw VORINException(std::string("The ") + what + " must be at least " +
                             std::to_string(minimum) + ", got " + std::to_string(value));
}

void requireProductFits(int a, int b, const char* what) {
    // Widening a first keeps the multiplication in 64 bits: 50000 x 50000 gives 2500000000, which
    // is above INT_MAX and would overflow in int arithmetic.
    if (static_cast<int64_t>(a) * b > INT_MAX)
        throw VORINException(std::string("The ") + what + " " + std::to_string(a) + " x " +
                             std::to_string(b) + " is too large (more than " +
                             std::to_string(INT_MAX) + " elements)");
}

}  // namespace vorin
