// Node construction, access and iterative destruction.
#include "polynomial/tree.hpp"

namespace korvex {

// Builds the nodes of an expression tree, reads the operand of one-operand nodes, and takes trees
// apart without deep recursion. Each make_ function for a single node shape pairs the kind tag
// with the matching variant alternative and copies the dimension from the leaf polynomial or the
// first operand, so that operand must not be null. make_inner picks among them by kind, and
// rebuilt feeds it the fields of an existing node. Destruction runs the other way: ~Node and
// release_children pass child references through one explicit stack.
template <Scalar T>
const NodePtr<T>& Node<T>::operand() const {
    switch (kind_) {
        case NodeKind::Scale: return std::get<ScaleData>(data_).operand;
        case NodeKind::Deriv: return std::get<DerivData>(data_).operand;
        case NodeKind::Pow: return std::get<PowData>(data_).operand;
        default: internal_failure("operand() of a node without an operand");
    }
}

// Moving leaves null pointers behind, so when an emptied node later reaches its own destructor the
// null checks push nothing and its loop ends at once. If push_back throws while growing, the child
// has not been moved yet and still belongs to this node.
template <Scalar T>
void Node<T>::release_children(std::vector<NodePtr<T>>& sink) {
    std::visit(
        [&](auto& d) {
            using D = std::decay_t<decltype(d)>;
            // Decided at compile time because the alternatives have different fields: AtomData has
            // no operand member, while the three remaining ones share that name.
            if constexpr (std::is_same_v<D, BinaryData>) {
                if (d.left) sink.push_back(std::move(d.left));
                if (d.right) sink.push_back(std::move(d.right));
            } else if constexpr (!std::is_same_v<D, AtomData>) {
                if (d.operand) sink.push_back(std::move(d.operand));
            }
        },
        data_);
}

template <Scalar T>
Node<T>::~Node() {
    // A leaf has no children, and its polynomial is freed with data_ as usual.
    if (kind_ == NodeKind::Atom) return;
    // Take the children over; a child that no one else holds gives up its own children in turn
    // before it is released, so no destructor below this one ever recurses.
    std::vector<NodePtr<T>> pending;
    // Destructors are noexcept by default, so a std::bad_alloc leaving this one would terminate
    // the program.
    try {
        release_children(pending);
        while (!pending.empty()) {
            // The reference must leave the stack before release_children pushes onto the same
            // vector. For t + t both entries name one node: the first popped sees a count of 2 and
            // is merely dropped, the second sees 1 and hands over the children.
            NodePtr<T> node = std::move(pending.back());
            pending.pop_back();
            // Nodes are built non-const (make_shared<Node>) and only exposed as const; with the last
            // reference in hand, taking its children is safe.
            if (node.use_count() == 1) const_cast<Node&>(*node).release_children(pending);
        }
    } catch (...) {
        // Out of memory for the stack itself: what is left is released by the ordinary
        // (recursive) destructors.
    }
}

template <Scalar T>
NodePtr<T> make_atom(Polynomial<T> poly) {
    // Read before the move below, since the order in which function arguments are evaluated is not
    // fixed.
    const std::size_t dim = poly.dimension();
    return std::make_shared<Node<T>>(NodeKind::Atom, dim, typename Node<T>::Data(
                                                              typename Node<T>::AtomData{std::move(poly)}));
}

template <Scalar T>
NodePtr<T> make_binary(NodeKind kind, NodePtr<T> left, NodePtr<T> right) {
    // Any other tag over BinaryData would make accessors such as factor() throw
    // std::bad_variant_access.
    if (kind != NodeKind::Add && kind != NodeKind::Sub && kind != NodeKind::Mul && kind != NodeKind::Div)
        internal_failure("make_binary with a node kind that has no two operands");
    // Only the left side counts here; a right operand of another dimension goes unnoticed.
    const std::size_t dim = left->dimension();
    return std::make_shared<Node<T>>(
        kind, dim, typename Node<T>::Data(typename Node<T>::BinaryData{std::move(left), std::move(right)}));
}

template <Scalar T>
NodePtr<T> make_scale(T factor, NodePtr<T> operand) {
    const std::size_t dim = operand->dimension();
    return std::make_shared<Node<T>>(NodeKind::Scale, dim,
                                     typename Node<T>::Data(typename Node<T>::ScaleData{factor, std::move(operand)}));
}

template <Scalar T>
NodePtr<T> make_deriv(NodePtr<T> operand, std::vector<std::int64_t> orders) {
    // The length of orders is not compared with this dimension.
    const std::size_t dim = operand->dimension();
    return std::make_shared<Node<T>>(
        NodeKind::Deriv, dim,
        typename Node<T>::Data(typename Node<T>::DerivData{std::move(operand), std::move(orders)}));
}

template <Scalar T>
NodePtr<T> make_pow(NodePtr<T> operand, std::uint64_t exponent) {
    const std::size_t dim = operand->dimension();
    return std::make_shared<Node<T>>(NodeKind::Pow, dim,
                                     typename Node<T>::Data(typename Node<T>::PowData{std::move(operand), exponent}));
}

template <Scalar T>
NodePtr<T> make_inner(NodeKind kind, NodePtr<T> a, NodePtr<T> b, InnerFields<T> fields) {
    // For Scale, Deriv and Pow, b is ignored.
    switch (kind) {
        case NodeKind::Add:
        case NodeKind::Sub:
        case NodeKind::Mul:
        case NodeKind::Div: return make_binary(kind, std::move(a), std::move(b));
        case NodeKind::Scale: return make_scale(fields.factor, std::move(a));
        case NodeKind::Deriv: return make_deriv(std::move(a), std::move(fields.orders));
        case NodeKind::Pow: return make_pow(std::move(a), fields.exponent);
        case NodeKind::Atom: break;
    }
    internal_failure("make_inner of a node kind without operands");
}

template <Scalar To, Scalar From>
    requires converts_to<From, To>
NodePtr<To> rebuilt(const Node<From>& like, NodePtr<To> a, NodePtr<To> b) {
    // Each field is read only under its own kind, because the accessors throw on any other
    // alternative. The dimension is not taken from like but from the new a, so operands with fewer
    // axes give a node with fewer axes.
    InnerFields<To> fields;
    if (like.kind() == NodeKind::Scale) fields.factor = convert_scalar<To>(like.factor());
    if (like.kind() == NodeKind::Deriv) fields.orders = like.orders();
    if (like.kind() == NodeKind::Pow) fields.exponent = like.exponent();
    return make_inner(like.kind(), std::move(a), std::move(b), std::move(fields));
}

// The template bodies live in this source file, so other sources can link only against the scalar
// kinds instantiated here. rebuilt needs a list of its own because it depends on a pair of kinds.
#define KORVEX_INSTANTIATE(T)                                                 \
    template class Node<T>;                                                   \
    template NodePtr<T> make_atom<T>(Polynomial<T>);                          \
    template NodePtr<T> make_binary<T>(NodeKind, NodePtr<T>, NodePtr<T>);     \
    template NodePtr<T> make_scale<T>(T, NodePtr<T>);                         \
    template NodePtr<T> make_deriv<T>(NodePtr<T>, std::vector<std::int64_t>); \
    template NodePtr<T> make_pow<T>(NodePtr<T>, std::uint64_t);               \
    template NodePtr<T> make_inner<T>(NodeKind, NodePtr<T>, NodePtr<T>, InnerFields<T>);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE
#define KORVEX_INSTANTIATE(From, To) \
    template NodePtr<To> rebuilt<To, From>(const Node<From>&, NodePtr<To>, NodePtr<To>);
KORVEX_FOR_EACH_CONVERSION(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
