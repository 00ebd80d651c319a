// The k-means tree lives in vorin/algo/kmeans/; this is the include path its users know.
#pragma once

#include "vorin/algo/kmeans/KMeansTree.h"
