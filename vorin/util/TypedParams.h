// Text values read as numbers of a given kind. Params::load keeps every value as text and a text
// is never read as a number, so the settings of a saved file pass through here (by way of the
// kinds table's typeParams, which knows each key's kind) before they can build an index again.
#pragma once

#include <string>

#include "vorin/lib/variant.h"
#include "vorin_export.h"

namespace vorin {

// A text value read in full as kind ("32" as UInt becomes the uint 32; floats also take "nan"
// and "inf"); values that are not text, and Text or Void kinds, come back unchanged. A text that
// is not a value of the kind throws VORINException: Parameter "<key>" has the value "<text>",
// which is not <an integer | an unsigned integer | a floating-point number>.
VORIN_EXPORT Variant typedValue(const std::string& key, Variant::Kind kind, const Variant& value);

}  // namespace vorin
