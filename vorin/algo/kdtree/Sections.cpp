// The kd-forest's file section (see KDTree.h): every tree's nodes depth first, and every check a
// loaded forest must pass before it is searched.
#include <string>
#include <vector>

#include "vorin/algo/kdtree/KDTree.h"
#include "vorin/util/BinaryStream.h"

namespace vorin {

template <class T>
void KDTree<T>::saveSections(SectionWriter& out) const {
    if (!built) throw VORINException("The kd-tree index has not been built");
    // Every tree holds each row in one leaf, so its size is known before it is walked.
    const size_t n = static_cast<size_t>(size());
    const size_t bytes = 4 + static_cast<size_t>(treeCount) * (n * 4 + (n - 1) * 8);
    ByteWriter w;
    std::byte* at = w.extend(bytes);
    std::byte* const end = at + bytes;
    const auto put = [&](auto value) {
        if (end - at < static_cast<ptrdiff_t>(sizeof value))
            throw VORINException("A kd-tree holds more nodes than its rows allow");
        storeLE(at, &value, 1);
        at += sizeof value;
    };
    put(static_cast<uint32_t>(treeCount));
    std::vector<int32_t> stack;
    for (const int32_t root : roots) {
        stack.assign(1, root);
        while (!stack.empty()) {
            const int32_t code = stack.back();
            stack.pop_back();
            if (code < 0) {
                put(static_cast<int32_t>(~idOf(~code)));
                continue;
            }
            const KDNode& node = nodes[static_cast<size_t>(code)];
            put(node.splitDim);
            put(node.splitValue);
            stack.push_back(node.child[1]);
            stack.push_back(node.child[0]);
        }
    }
    if (at != end) throw VORINException("A kd-tree holds fewer nodes than its rows need");
    out.writeSection("KDTREES", std::move(w));
}

// Splits are stored in the order the build makes them, so a loaded forest is laid out, and
// measured by usedMemory, exactly as the built one.
template <class T>
void KDTree<T>::loadSections(SectionReader& in) {
    if (built) throw VORINException("A kd-tree index can be built only once");
    ByteReader r = in.readSection("KDTREES");
    const uint32_t trees = r.get<uint32_t>("the tree count");
    if (trees != static_cast<uint32_t>(treeCount))
        r.fail("holds " + std::to_string(trees) + " trees, the settings say " +
               std::to_string(treeCount));
    const int n = size();
    const int cols = veclen();
    // The forest is sized from the count before a node is read: every tree takes at least a leaf
    // of the section, and every split 8 bytes of it, so nothing is sized beyond what the section
    // can back.
    r.getCount(trees, 4, "trees");
    const size_t splitsBacked = r.remaining() / 8;
    // Which tree last reached each row, to refuse a row held twice.
    std::vector<int> seenIn(static_cast<size_t>(n), -1);
    // Where a child read next belongs: a root (parent < 0) or a side of a split. Positions,
    // not pointers, as the array of splits may still grow.
    struct Pending {
        int32_t parent;
        int side;
        int depth;
    };
    std::vector<Pending> pending;
    built = true;
    startForest(splitsBacked);
    for (int t = 0; t < treeCount; ++t) {
        int leaves = 0;
        pending.assign(1, {-1, t, 1});
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            maxDepth = std::max(maxDepth, p.depth);
            int32_t& slot = p.parent < 0 ? roots[static_cast<size_t>(p.side)]
                                         : nodes[static_cast<size_t>(p.parent)].child[p.side];
            const int32_t code = r.get<int32_t>("a kd-tree node");
            if (code < 0) {
                const int32_t rowIndex = ~code;
                if (rowIndex >= n)
                    r.fail("names row " + std::to_string(rowIndex) + " of a dataset of " +
                           std::to_string(n));
                if (seenIn[rowIndex] == t)
                    r.fail("names row " + std::to_string(rowIndex) + " twice in tree " +
                           std::to_string(t));
                seenIn[rowIndex] = t;
                slot = code;
                ++leaves;
                continue;
            }
            if (code >= cols)
                r.fail("splits on dimension " + std::to_string(code) + " of " +
                       std::to_string(cols));
            const float value = r.get<float>("a split value");
            if (nodes.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
                r.fail("holds more kd-tree nodes than an index can address");
            const int32_t split = static_cast<int32_t>(nodes.size());
            slot = split;
            // A file may hold more splits than the room set aside for a true forest, and the
            // array then moves: slot, which may lie in it, is not used after this.
            nodes.push_back({code, value, {kNoChild, kNoChild}});
            pending.push_back({split, 1, p.depth + 1});
            pending.push_back({split, 0, p.depth + 1});
        }
        if (leaves != n)
            r.fail("has a tree " + std::to_string(t) + " holding " + std::to_string(leaves) +
                   " of the dataset's " + std::to_string(n) + " rows");
    }
    r.expectEnd();
    prepareSearch();
}

template void KDTree<float>::saveSections(SectionWriter&) const;
template void KDTree<uint8_t>::saveSections(SectionWriter&) const;
template void KDTree<float>::loadSections(SectionReader&);
template void KDTree<uint8_t>::loadSections(SectionReader&);

}  // namespace vorin
