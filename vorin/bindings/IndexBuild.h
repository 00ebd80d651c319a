// Building an index for a C caller: the manual and automatic builds (the factory lookup,
// createIndex, is public: vorin.hpp).
#pragma once

#include <memory>

#include "vorin.h"
#include "vorin.hpp"
#include "vorin/algo/NNIndex.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/util/Params.h"

namespace vorin {

enum class Caller { BuildIndex, FindNeighbors };

// A built index. p.target_precision < 0 builds with p's settings; >= 0 or NaN lets the autotuner
// choose and writes its choice back into p. Only for Caller::BuildIndex is the manual build timed
// and logged, and are the caller's precision and weights restored and *speedup (when not NULL)
// set after an automatic build.
std::unique_ptr<NNIndex> buildForCaller(Dataset<float>& data, IndexParameters& p, float* speedup,
                                        Caller caller);

}  // namespace vorin
