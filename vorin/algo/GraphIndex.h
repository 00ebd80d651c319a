// The graph index lives in vorin/algo/graph/; this is the include path its users know.
#pragma once

#include "vorin/algo/graph/GraphIndex.h"
