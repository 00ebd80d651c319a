// A binary min-heap of fixed capacity: the pending branches of a tree search, nearest first.
// Slot 0 is unused so the children of slot i are 2i and 2i + 1. A full heap drops new elements.
#pragma once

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
        value = T();
        if (count == 0) return false;
        std::swap(heapArray[1], heapArray[count]);
        --count;
        heapify(1);
        value = heapArray[count + 1];
        return true;
    }

    int capacity() const { return static_cast<int>(heapArray.size()) - 1; }

    std::vector<T> heapArray;
    int count = 0;

private:
    // On ties the parent stays and the left child wins over the right one.
    void heapify(int i) {
        for (;;) {
            int smallest = i;
            const int l = 2 * i, r = 2 * i + 1;
            if (l <= count && heapArray[i].key > heapArray[l].key) smallest = l;
            if (r <= count && heapArray[smallest].key > heapArray[r].key) smallest = r;
            if (smallest == i) return;
            std::swap(heapArray[i], heapArray[smallest]);
            i = smallest;
        }
    }
};

}  // namespace vorin
