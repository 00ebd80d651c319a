// Index settings written as text, "key=value" pairs in the library's parameter names, for the C
// entry point that reaches settings the IndexParameters record has no field for.
#pragma once

#include <string_view>

#include "vorin/util/Params.h"

namespace vorin {

// Pairs are separated by white space, commas or semicolons. Every key must be known, appear once
// and hold a value of its kind (whole number, number or name); "algorithm" is required. Nothing
// is returned unless the whole text is good.
Params parseSettings(std::string_view text);

}  // namespace vorin
