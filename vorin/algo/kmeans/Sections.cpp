// The k-means tree's file section (see KMeansTree.h): its nodes depth first, then the rows of the
// leaves, and every check a loaded tree must pass before it is searched.
#include <string>
#include <vector>

#include "vorin/algo/kmeans/KMeansTree.h"
#include "vorin/util/BinaryStream.h"

namespace vorin {

namespace {

// A node's fixed fields in the file: radius, variance, size and child count.
constexpr size_t NODE_FIELDS_BYTES = 16;

}  // namespace

// Flattens the tree in two passes: an explicit stack first lists the nodes in depth-first order,
// then each node's fields and centre are written in that order. No child links or leaf positions
// are stored, so loadSections depends on this exact order to rebuild them.
template <class T>
void KMeansTree<T>::saveSections(SectionWriter& out) const {
    if (root == nullptr) throw VORINException("The k-means tree has not been built");
    const size_t cols = static_cast<size_t>(veclen());
    struct Visit {
        const KMeansNodeSt* node;
        int depth;
    };
    std::vector<Visit> stack{{root, 0}};
    std::vector<const KMeansNodeSt*> order;
    while (!stack.empty()) {
        const Visit v = stack.back();
        stack.pop_back();
        // The root has depth 0, and loadSections applies the same limit, so a tree too deep to
        // load is refused here, before a byte of the section is written.
        if (v.depth > MAX_SAVED_DEPTH)
            throw VORINException("The k-means tree is more than " +
                                 std::to_string(MAX_SAVED_DEPTH) +
                                 " levels deep and cannot be saved");
        order.push_back(v.node);
        // Children are pushed last to first so that the first is popped first: A, B, C go on as C,
        // B, A. The test before the decrement also copes with a leaf, whose count is 0.
        for (size_t c = v.node->children.size(); c-- > 0;)
            stack.push_back({v.node->children[c], v.depth + 1});
    }

    ByteWriter w;
    // The 8 bytes are the node count. Three nodes of 4 columns over 10 rows need 8 + 3 * (16 + 16)
    // + 40 = 144 bytes.
    w.reserve(8 + order.size() * (NODE_FIELDS_BYTES + 4 * cols) + pointIndices.size() * 4);
    w.put<uint64_t>(order.size());
    for (const KMeansNodeSt* node : order) {
        w.put<float>(node->radius);
        w.put<float>(node->variance);
        w.put<int32_t>(node->size);
        w.put<uint32_t>(static_cast<uint32_t>(node->children.size()));
        w.putArray(std::span<const float>(node->center, cols));
    }
    w.putArray(std::span<const int>(pointIndices));
    out.writeSection("KMEANS", std::move(w));
}

template <class T>
void KMeansTree<T>::loadSections(SectionReader& in) {
    // Loading fills an empty tree only; nodes of an earlier build are not replaced.
    if (root != nullptr) throw VORINException("The k-means tree is already built");
    ByteReader r = in.readSection("KMEANS");
    const size_t cols = static_cast<size_t>(veclen());
    const int n = size();
    const size_t count =
        r.getCount(r.get<uint64_t>("the node count"), NODE_FIELDS_BYTES + 4 * cols, "nodes");
    if (count == 0) r.fail("holds no nodes");
    // Sized before any node is read, because each leaf keeps a span into this array and a later
    // reallocation would leave those spans dangling. The row numbers themselves are read into the
    // same storage after the nodes.
    pointIndices.assign(static_cast<size_t>(n), 0);

    // Nodes are made in the order the build made them, each inner node's child table right after
    // the node, so that the pool ends up exactly as large as the built tree's.
    size_t made = 0;
    // Rows handed to leaves so far, which is also where the next leaf's span begins.
    int leafRows = 0;
    auto readNode = [&](int depth) {
        if (made == count)
            r.fail("holds more nodes than the " + std::to_string(count) + " it announces");
        if (depth > MAX_SAVED_DEPTH)
            r.fail("describes a tree more than " + std::to_string(MAX_SAVED_DEPTH) +
                   " levels deep");
        ++made;
        KMeansNodeSt* node = newNode();
        return node;
    };
    // Reads one node's fields in the order saveSections wrote them. A leaf takes the next rows of
    // pointIndices; an inner node gets a child table for the main loop to fill.
    auto fillNode = [&](KMeansNodeSt* node, int depth) {
        node->center = newCenter();
        node->radius = r.get<float>("a node radius");
        node->variance = r.get<float>("a node variance");
        node->size = r.get<int32_t>("a node size");
        const uint32_t children = r.get<uint32_t>("a child count");
        r.getArray(std::span<float>(node->center, cols), "a node centre");
        if (node->size < 0) r.fail("holds a node of negative size " + std::to_string(node->size));
        if (children == 0) {
            // Written as a subtraction so that a huge size cannot overflow the sum. With 10 rows
            // and 7 handed out, a leaf may hold at most 3 and gets positions 7 to 9.
            if (node->size > n - leafRows)
                r.fail("has leaves holding more than the dataset's " + std::to_string(n) + " rows");
            node->indices =
                std::span<int>(pointIndices)
                    .subspan(static_cast<size_t>(leafRows), static_cast<size_t>(node->size));
            leafRows += node->size;
            return;
        }
        if (children != branching)
            r.fail("holds a node with " + std::to_string(children) +
                   " children, the branching is " + std::to_string(branching));
        node->children = nodePool.allocateArray<KMeansNodeSt*>(static_cast<int>(branching));
        std::fill(node->children.begin(), node->children.end(), nullptr);
        // Counts levels of inner nodes: an inner root at depth 0 gives 1.
        innerDepth = std::max(innerDepth, depth + 1);
    };

    // An inner node whose children are still being read; the stack is the path from the root to
    // the current one.
    struct Pending {
        KMeansNodeSt* node;
        size_t next;
        int depth;
    };
    std::vector<Pending> stack;
    root = readNode(0);
    fillNode(root, 0);
    if (root->size != n)
        r.fail("has a root of " + std::to_string(root->size) + " rows, the dataset has " +
               std::to_string(n));
    if (!root->children.empty()) stack.push_back({root, 0, 0});
    while (!stack.empty()) {
        Pending& top = stack.back();
        KMeansNodeSt* parent = top.node;
        if (top.next == parent->children.size()) {
            // Summed in 64 bits, since the sizes of several children can exceed an int together.
            long long sum = 0;
            for (const KMeansNodeSt* child : parent->children) sum += child->size;
            if (sum != parent->size)
                r.fail("holds a node of " + std::to_string(parent->size) +
                       " rows whose children hold " + std::to_string(sum));
            stack.pop_back();
            continue;
        }
        // The depth is copied out because the push below can reallocate the stack and invalidate
        // top.
        const int depth = top.depth + 1;
        KMeansNodeSt* child = readNode(depth);
        parent->children[top.next++] = child;
        fillNode(child, depth);
        if (!child->children.empty()) stack.push_back({child, 0, depth});
    }
    if (made != count)
        r.fail("announces " + std::to_string(count) + " nodes, its tree has " +
               std::to_string(made));
    if (leafRows != n)
        r.fail("has leaves holding " + std::to_string(leafRows) + " of the dataset's " +
               std::to_string(n) + " rows");

    r.getArray(std::span<int>(pointIndices), "the rows of the leaves");
    r.expectEnd();
    // The array has n entries, so if all are in range and none repeats, every row belongs to
    // exactly one leaf.
    std::vector<bool> seen(static_cast<size_t>(n), false);
    for (int idx : pointIndices) {
        if (idx < 0 || idx >= n)
            r.fail("names row " + std::to_string(idx) + " of a dataset of " + std::to_string(n));
        if (seen[static_cast<size_t>(idx)]) r.fail("names row " + std::to_string(idx) + " twice");
        seen[static_cast<size_t>(idx)] = true;
    }
    prepareSearch();
}

// The header's extern declarations leave the instantiation of the members defined here to this
// file.
template void KMeansTree<float>::saveSections(SectionWriter&) const;
template void KMeansTree<uint8_t>::saveSections(SectionWriter&) const;
template void KMeansTree<float>::loadSections(SectionReader&);
template void KMeansTree<uint8_t>::loadSections(SectionReader&);

}  // namespace vorin
