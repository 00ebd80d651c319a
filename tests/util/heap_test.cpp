#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vorin/algo/BranchStruct.h"
#include "vorin/util/Heap.h"

using namespace vorin;

namespace {
using Branch = BranchStruct<const int*>;
const int nodes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
}  // namespace

TEST(Heap, PopsInKeyOrderThenReportsEmpty) {
    Heap<Branch> heap(8);
    heap.insert(Branch(&nodes[3], 3.f));
    heap.insert(Branch(&nodes[1], 1.f));
    heap.insert(Branch(&nodes[2], 2.f));
    Branch b;
    for (float want : {1.f, 2.f, 3.f}) {
        ASSERT_TRUE(heap.popMin(b));
        EXPECT_EQ(b.key, want);
        EXPECT_EQ(*b.node, static_cast<int>(want));
    }
    EXPECT_FALSE(heap.popMin(b));
    EXPECT_EQ(b.node, nullptr);
    EXPECT_TRUE(std::isnan(b.key));
    EXPECT_TRUE(heap.empty());
}

TEST(Heap, FullHeapDropsEvenASmallerKey) {
    Heap<Branch> heap(2);
    heap.insert(Branch(&nodes[5], 5.f));
    heap.insert(Branch(&nodes[6], 6.f));
    heap.insert(Branch(&nodes[1], 1.f));
    EXPECT_EQ(heap.size(), 2);
    Branch b;
    ASSERT_TRUE(heap.popMin(b));
    EXPECT_EQ(b.key, 5.f);
    heap.clear();
    EXPECT_FALSE(heap.popMin(b));
}

TEST(Heap, EqualKeysComeOutInTheSiftOrder) {
    // Keys equal to the parent do not move it, and the left child wins a tie with the right:
    // popping equal keys walks the array in a fixed, reproducible order.
    Heap<Branch> heap(4);
    for (int i = 0; i < 4; ++i) heap.insert(Branch(&nodes[i], 1.f));
    std::vector<int> order;
    Branch b;
    while (heap.popMin(b)) order.push_back(*b.node);
    // Slots [0,1,2,3]; pop swaps the last into slot 1 and never sifts it down on ties.
    EXPECT_EQ(order, (std::vector<int>{0, 3, 2, 1}));
}

TEST(Heap, ManyRandomKeysComeOutSorted) {
    Heap<Branch> heap(100);
    unsigned s = 12345;
    for (int i = 0; i < 100; ++i) {
        s = s * 1103515245u + 12345u;
        heap.insert(Branch(nullptr, static_cast<float>((s >> 8) % 1000)));
    }
    Branch b;
    float last = -1.f;
    int n = 0;
    while (heap.popMin(b)) {
        EXPECT_LE(last, b.key);
        last = b.key;
        ++n;
    }
    EXPECT_EQ(n, 100);
}
