// Conversion of a whole tree to a higher scalar kind.
#include "polynomial/tree_walk.hpp"

namespace korvex {

template <Scalar To, Scalar From>
    requires converts_to<From, To>
NodePtr<To> convert(const NodePtr<From>& tree) {
    if constexpr (std::is_same_v<From, To>) {
        return tree;  // nodes are immutable: the tree itself is its own unchanged copy
    } else {
        auto converted = [](const Node<From>& node, const NodePtr<To>* a, const NodePtr<To>* b) -> NodePtr<To> {
            if (node.kind() != NodeKind::Atom) return rebuilt<To>(node, *a, b ? *b : nullptr);
            const Polynomial<From>& src = node.poly();
            Polynomial<To> dst = zeros<To>(src.extents());
            const auto in = src.coeffs.values();
            const auto out = dst.coeffs.values();
            for (std::size_t i = 0; i < in.size(); ++i) out[i] = convert_scalar<To>(in[i]);
            return make_atom(std::move(dst));
        };
        // Each distinct node is converted once, so shared subtrees stay shared in the result.
        return fold<NodePtr<To>>(*tree, converted);
    }
}

#define KORVEX_INSTANTIATE(From, To) template NodePtr<To> convert<To, From>(const NodePtr<From>&);
KORVEX_FOR_EACH_CONVERSION(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
