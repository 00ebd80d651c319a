// The kd-forest lives in vorin/algo/kdtree/; this is the include path its users know.
#pragma once

#include "vorin/algo/kdtree/KDTree.h"
