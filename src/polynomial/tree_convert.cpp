// Conversion of a whole tree to a higher scalar kind.
#include "polynomial/tree_walk.hpp"

namespace korvex {

template <Scalar To, Scalar From>
    requires converts_to<From, To>
NodePtr<To> convert(const NodePtr<From>& tree) {
    if constexpr (std::is_same_v<From, To>) {
        return tree;  // nodes are immutable: the tree itself is its own unchanged copy
    } else {
        // Each distinct node is converted once, so shared subtrees stay shared in the result.
        return fold<NodePtr<To>>(*tree, [](const Node<From>& node, const NodePtr<To>* a,
                                           const NodePtr<To>* b) -> NodePtr<To> {
            switch (node.kind()) {
                case NodeKind::Atom: {
                    const Polynomial<From>& src = node.poly();
                    Polynomial<To> dst = zeros<To>(src.extents());
                    const auto in = src.coeffs.values();
                    const auto out = dst.coeffs.values();
                    for (std::size_t i = 0; i < in.size(); ++i) out[i] = convert_scalar<To>(in[i]);
                    return make_atom(std::move(dst));
                }
                case NodeKind::Add:
                case NodeKind::Sub:
                case NodeKind::Mul:
                case NodeKind::Div: return make_binary(node.kind(), *a, *b);
                case NodeKind::Scale: return make_scale(convert_scalar<To>(node.factor()), *a);
                case NodeKind::Deriv: return make_deriv(*a, node.orders());
                case NodeKind::Pow: return make_pow(*a, node.exponent());
            }
            internal_failure("unknown node kind");
        });
    }
}

template NodePtr<double> convert<double, double>(const NodePtr<double>&);
template NodePtr<Complex> convert<Complex, Complex>(const NodePtr<Complex>&);
template NodePtr<std::int64_t> convert<std::int64_t, std::int64_t>(const NodePtr<std::int64_t>&);
template NodePtr<double> convert<double, std::int64_t>(const NodePtr<std::int64_t>&);
template NodePtr<Complex> convert<Complex, std::int64_t>(const NodePtr<std::int64_t>&);
template NodePtr<Complex> convert<Complex, double>(const NodePtr<double>&);

}  // namespace korvex
