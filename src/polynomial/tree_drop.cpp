// Removing parameters from a tree: axes that no leaf depends on, taken out of every leaf.
//
// A post-order walk keyed by node rebuilds the tree around leaves with the axes removed, so a
// shared subtree is rebuilt once and stays shared. A Deriv node's orders hold one entry per axis of
// its operand; the entries at the removed positions go with them. An order that is not 0 at a
// removed position asks for a derivative along the parameter (zero, as the leaves are constant along
// it) or an antiderivative (which would depend on it), so such a position cannot be removed.
#include <algorithm>
#include <string>

#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

constexpr const char* pending_request = "Attempted to drop an axis with a pending derivative request";

template <Scalar T>
class DropRule : public RebuildRule<T, DropRule<T>> {
public:
    explicit DropRule(std::span<const std::uint64_t> indices) : indices_(indices) {}

    Result<Polynomial<T>> leaf(const Polynomial<T>& p) const { return drop_axes(p, indices_); }

    Result<NodePtr<T>> request(const Node<T>& node, NodePtr<T> operand) const {
        Result<std::vector<std::int64_t>> orders = remaining_orders(node.orders());
        if (!orders.ok()) return orders.take_error();
        return make_deriv(std::move(operand), std::move(orders).value());
    }

private:
    // The orders without the entries at removed positions. A request whose orders are shorter than
    // its operand's axes has no entry at some positions; nothing is removed there.
    Result<std::vector<std::int64_t>> remaining_orders(const std::vector<std::int64_t>& orders) const {
        std::vector<bool> removed(orders.size(), false);
        for (const std::uint64_t axis : indices_) {
            if (axis >= orders.size()) continue;
            // The leaves allowed the drop (they are built first): what blocks it is the request.
            if (orders[axis] != 0) return TreeError(std::string(pending_request));
            removed[axis] = true;
        }
        std::vector<std::int64_t> kept;
        for (std::size_t axis = 0; axis < orders.size(); ++axis)
            if (!removed[axis]) kept.push_back(orders[axis]);
        return kept;
    }

    std::span<const std::uint64_t> indices_;
};

}  // namespace

template <Scalar T>
Result<NodePtr<T>> drop_axes(const NodePtr<T>& tree, std::span<const std::uint64_t> indices) {
    if (indices.empty()) return tree;  // nothing changes, and nodes are immutable
    DropRule<T> rule(indices);
    return Walk<DropRule<T>>(rule).run(tree.get());
}

template <Scalar T>
Result<NodePtr<T>> squeeze(const NodePtr<T>& tree) {
    const std::vector<std::uint64_t> shape = extents(*tree);
    std::vector<std::uint64_t> axes;
    for (std::size_t axis = 0; axis < shape.size(); ++axis)
        if (shape[axis] == 1) axes.push_back(axis);
    return drop_axes(tree, axes);
}

#define KORVEX_INSTANTIATE(T)                                                                         \
    template Result<NodePtr<T>> drop_axes<T>(const NodePtr<T>&, std::span<const std::uint64_t>);     \
    template Result<NodePtr<T>> squeeze<T>(const NodePtr<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
