// The centre choosers live in vorin/algo/kmeans/; this is the include path their users know.
#pragma once

#include "vorin/algo/kmeans/KMeansCenters.h"
