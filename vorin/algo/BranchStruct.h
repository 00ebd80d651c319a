// One pending branch of a tree search: a subtree and its priority, a squared distance.
#pragma once

#include <limits>

namespace vorin {

template <class NodePtr>
struct BranchStruct {
    NodePtr node = nullptr;
    float key = std::numeric_limits<float>::quiet_NaN();

    BranchStruct() = default;
    BranchStruct(NodePtr n, float k) : node(n), key(k) {}

    // Ordered by key alone; any comparison with NaN is neither less nor greater.
    friend bool operator<(const BranchStruct& a, const BranchStruct& b) { return a.key < b.key; }
    friend bool operator>(const BranchStruct& a, const BranchStruct& b) { return a.key > b.key; }
};

}  // namespace vorin
