// Building trees from trees: combining two trees under a new node, and scaling by a complex factor.
#include "polynomial/tree.hpp"

namespace korvex {

template <Scalar T>
Result<NodePtr<T>> combine(NodeKind kind, NodePtr<T> a, NodePtr<T> b) {
    if (a->dimension() != b->dimension()) return TreeError(TreeError::Kind::IncompatibleComposition);
    return make_binary(kind, std::move(a), std::move(b));
}

template <Scalar T>
NodePtr<Complex> scale(const NodePtr<T>& tree, Complex c) {
    return make_scale(c, convert<Complex>(tree));
}

#define KORVEX_INSTANTIATE(T)                                                     \
    template Result<NodePtr<T>> combine<T>(NodeKind, NodePtr<T>, NodePtr<T>);     \
    template NodePtr<Complex> scale<T>(const NodePtr<T>&, Complex);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
