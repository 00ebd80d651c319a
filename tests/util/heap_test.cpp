#include "vorin/util/Heap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vorin/algo/BranchStruct.h"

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

// The heap as first written: the last element swapped to the root and swapped down. Any other
// way of sifting must leave the array exactly as this does, ties and NaN keys included, because
// which of two equal keys comes out first decides which branch a tree search takes.
namespace {
struct SwapHeap {
    std::vector<Branch> a{Branch()};
    int count = 0;
    void insert(Branch v) {
        a.resize(static_cast<size_t>(count) + 2);
        int i = ++count;
        while (i > 1 && a[i / 2].key > v.key) {
            a[i] = a[i / 2];
            i /= 2;
        }
        a[i] = v;
    }
    bool popMin(Branch& v) {
        v = Branch();
        if (count == 0) return false;
        std::swap(a[1], a[count]);
        --count;
        for (int i = 1;;) {
            int smallest = i;
            const int l = 2 * i, r = 2 * i + 1;
            if (l <= count && a[i].key > a[l].key) smallest = l;
            if (r <= count && a[smallest].key > a[r].key) smallest = r;
            if (smallest == i) break;
            std::swap(a[i], a[smallest]);
            i = smallest;
        }
        v = a[count + 1];
        return true;
    }
};
}  // namespace

TEST(Heap, SiftsExactlyAsRepeatedSwapsWithTiesAndNaNs) {
    static int tags[4096];
    for (const int keyRange : {3, 50, 100000}) {
        Heap<Branch> heap(4096);
        SwapHeap reference;
        unsigned s = 777u + static_cast<unsigned>(keyRange);
        for (int step = 0; step < 20000; ++step) {
            s = s * 1103515245u + 12345u;
            // Mostly inserts at first, then mostly pops, so the heap grows deep and drains.
            const bool insert = heap.size() < 4000 && (s >> 16) % 100 < (step < 10000 ? 70u : 30u);
            if (insert) {
                const unsigned draw = (s >> 4) % static_cast<unsigned>(keyRange);
                const float key = draw == 1 ? std::nanf("") : static_cast<float>(draw);
                const Branch b(&tags[step % 4096], key);
                heap.insert(b);
                reference.insert(b);
            } else {
                Branch got, want;
                ASSERT_EQ(heap.popMin(got), reference.popMin(want)) << step;
                ASSERT_EQ(got.node, want.node) << step;
            }
            ASSERT_EQ(heap.size(), reference.count) << step;
            for (int i = 1; i <= reference.count; ++i)
                ASSERT_EQ(heap.heapArray[i].node, reference.a[i].node)
                    << "slot " << i << " after step " << step << ", keys below " << keyRange;
        }
    }
}
