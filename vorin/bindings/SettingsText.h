// Index settings written as text, "key=value" pairs in the library's parameter names, for the C
// entry point that reaches settings the IndexParameters record has no field for.
#pragma once

#include <string>
#include <string_view>

#include "vorin/nn/Autotune.h"
#include "vorin/util/Params.h"

namespace vorin {

// Pairs are separated by white space, commas or semicolons. Every key must be known, appear once
// and hold a value of its kind (whole number, number or name); "algorithm" is required. Nothing
// is returned unless the whole text is good.
Params parseSettings(std::string_view text);

// What "algorithm=auto" asks for: the automatic choice's own keys (target-precision, k,
// time-budget, build-weight, memory-weight, sample-fraction, kinds) and in `common` the build
// settings every candidate takes besides its own (metric, copy-rows, ...).
struct AutoSettings {
    bool automatic = false;  // the text named algorithm=auto
    ChoiceRequest request;
};

// As parseSettings, and with `choice` also "algorithm=auto" and the choice's keys: the choice's
// request lands in *choice (automatic set) and the rest in its request's common settings; the
// Params returned are then empty. The choice's keys without algorithm=auto are refused.
Params parseSettings(std::string_view text, AutoSettings* choice);

// The build settings of params as settings text that parseSettings reads back to the same
// values, in the table's order, "checks" last: "algorithm=graph graph-degree=32 ... checks=20".
std::string settingsText(const Params& params);

}  // namespace vorin
