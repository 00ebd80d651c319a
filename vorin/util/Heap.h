// A binary min-heap of fixed capacity: the pending branches of a tree search, nearest first.
// Slot 0 is unused so the children of slot i are 2i and 2i + 1. A full heap drops new elements.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vorin {

template <class T>
class Heap {
  public:
    explicit Heap(int capacity) : heapArray(static_cast<size_t>(capacity < 0 ? 0 : capacity) + 1) {}
    virtual ~Heap() = default;

    virtual int size() { return count; }
    virtual bool empty() { return count == 0; }
    virtual void clear() { count = 0; }

    // Adds value, or drops it when the heap already holds its capacity.
    virtual void insert(T value) {
        if (count == capacity()) return;
        int i = ++count;
        while (i > 1 && heapArray[i / 2].key > value.key) {
            heapArray[i] = heapArray[i / 2];
            i /= 2;
        }
        heapArray[i] = value;
    }

    // Removes the smallest element into value; false (and a default value) when empty.
    virtual bool popMin(T& value) {
        if (count == 0) {
            value = T();
            return false;
        }
        value = heapArray[1];
        const T last = heapArray[count];
        heapArray[count] = value;
        --count;
        siftDown(last);
        return true;
    }

    int capacity() const { return static_cast<int>(heapArray.size()) - 1; }

    std::vector<T> heapArray;
    int count = 0;

  private:
    // Puts moving into the hole at the root and lets it sink: each step compares it with the left
    // child, then the smaller of the two with the right child, and stops when neither is smaller.
    // On ties the parent stays and the left child wins over the right one. Children move up into
    // the hole instead of being swapped with moving, which leaves the array as repeated swaps
    // would. The choice of child is computed rather than branched on: which child is smaller is
    // a coin toss that a branch would mispredict half the time.
    void siftDown(const T& moving) {
        const auto mine = moving.key;
        int i = 1;
        for (int l = 2; l <= count; l = 2 * i) {
            const int r = l + 1;
            const auto leftKey = heapArray[l].key;
            // Without a right child this reads the left one again and then ignores it.
            const auto rightKey = heapArray[r <= count ? r : l].key;
            const bool left = mine > leftKey;
            const auto smaller = leftKey < mine ? leftKey : mine;
            const bool right = (r <= count) & (smaller > rightKey);
            int child = l & -static_cast<int>(left);
            child += (r - child) & -static_cast<int>(right);
            if (child == 0) break;
            heapArray[i] = heapArray[child];
            i = child;
        }
        heapArray[i] = moving;
    }
};

}  // namespace vorin
