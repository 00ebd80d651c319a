// Translation between the C record of index settings and the parameter dictionary that the index
// kinds and the autotuner read and write.
#pragma once

#include "vorin.h"
#include "vorin/util/Params.h"

namespace vorin {

// The names of the record's numbers (algorithm, centers_init) are the kinds table's.
// An algorithm number outside the table leaves "algorithm" out, so using the dictionary fails on
// the missing key; an unknown centre choice falls back to "random". The weights are not carried.
Params parametersToParams(const IndexParameters& p);

// Each numeric field is read on its own and falls back to its default when missing or not
// convertible; only a missing "algorithm" raises. Weights come back as not-a-number.
IndexParameters paramsToParameters(const Params& params);

}  // namespace vorin
