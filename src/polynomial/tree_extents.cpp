// Axis lengths of a tree (the `shape` of an expression).
#include <algorithm>

#include "polynomial/tree_walk.hpp"

namespace korvex {

// Entry-wise maximum over the shorter list, applied at every two-operand node, is the same as: over
// all leaves, the maximum per axis, cut to the shortest leaf. So only the distinct leaves are
// visited, however much of the tree is shared.
template <Scalar T>
std::vector<std::uint64_t> extents(const Node<T>& tree) {
    std::vector<std::uint64_t> result;
    bool first = true;
    for_each_node(tree, [&](const Node<T>& node) {
        if (node.kind() != NodeKind::Atom) return;
        const auto& leaf = node.poly().extents();
        if (first) {
            result = leaf;
            first = false;
            return;
        }
        if (leaf.size() < result.size()) result.resize(leaf.size());
        for (std::size_t i = 0; i < result.size(); ++i) result[i] = std::max(result[i], leaf[i]);
    });
    return result;
}

#define KORVEX_INSTANTIATE(T) template std::vector<std::uint64_t> extents<T>(const Node<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
