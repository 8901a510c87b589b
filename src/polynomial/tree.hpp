// The expression tree: a lazily evaluated arithmetic expression over polynomial leaves.
//
// Nodes are immutable once built, so a subtree is shared instead of deep-copied: `a + b` makes one
// new node pointing at the nodes of a and b, in O(1). Nothing a user can observe tells a shared
// subtree from a copy. A tree may therefore be a DAG (t = t + t doubles the size of the tree it
// stands for while adding one node), and every walk over it is written for that: iterative, each
// distinct node visited once where the result allows it.
//
// Destroying a long chain must not recurse once per level: ~Node releases its descendants with an
// explicit stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "polynomial/error.hpp"
#include "polynomial/kind.hpp"
#include "polynomial/polynomial.hpp"

namespace korvex {

// Node kinds in tag order.
enum class NodeKind : std::uint64_t { Atom = 0, Add = 1, Sub = 2, Mul = 3, Div = 4, Scale = 5, Deriv = 6, Pow = 7 };

template <Scalar T>
class Node;

template <Scalar T>
using NodePtr = std::shared_ptr<const Node<T>>;

template <Scalar T>
class Node {
public:
    struct AtomData {
        Polynomial<T> poly;
    };
    struct BinaryData {  // Add, Sub, Mul, Div
        NodePtr<T> left, right;
    };
    struct ScaleData {
        T factor;
        NodePtr<T> operand;
    };
    struct DerivData {  // orders[i] > 0: derivative along axis i; < 0: antiderivative
        NodePtr<T> operand;
        std::vector<std::int64_t> orders;
    };
    struct PowData {
        NodePtr<T> operand;
        std::uint64_t exponent;
    };
    using Data = std::variant<AtomData, BinaryData, ScaleData, DerivData, PowData>;

    // Use the make_* functions below; they keep the cached dimension right.
    Node(NodeKind kind, std::size_t dimension, Data data)
        : kind_(kind), dimension_(dimension), data_(std::move(data)) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();

    NodeKind kind() const { return kind_; }

    // Number of axes of the leftmost leaf (following left / operand). Cached at construction, so
    // it costs O(1) however deep the tree.
    std::size_t dimension() const { return dimension_; }

    const Polynomial<T>& poly() const { return std::get<AtomData>(data_).poly; }
    const NodePtr<T>& left() const { return std::get<BinaryData>(data_).left; }
    const NodePtr<T>& right() const { return std::get<BinaryData>(data_).right; }
    const T& factor() const { return std::get<ScaleData>(data_).factor; }
    const std::vector<std::int64_t>& orders() const { return std::get<DerivData>(data_).orders; }
    std::uint64_t exponent() const { return std::get<PowData>(data_).exponent; }
    const NodePtr<T>& operand() const;

    // The operands in walk order (left before right), as the references this node holds; returns
    // how many were written. Inline: every walk asks it at every node.
    int operands(const NodePtr<T>* (&out)[2]) const {
        if (const auto* b = std::get_if<BinaryData>(&data_)) {
            out[0] = &b->left;
            out[1] = &b->right;
            return 2;
        }
        if (kind_ == NodeKind::Atom) return 0;
        out[0] = &operand();
        return 1;
    }

    // The same as plain pointers.
    int children(const Node* (&out)[2]) const {
        const NodePtr<T>* refs[2];
        const int n = operands(refs);
        for (int i = 0; i < n; ++i) out[i] = refs[i]->get();
        return n;
    }

private:
    // Moves this node's children into `sink` (used by the destructor to flatten the release).
    void release_children(std::vector<NodePtr<T>>& sink);

    NodeKind kind_;
    std::size_t dimension_;
    Data data_;
};

template <Scalar T>
NodePtr<T> make_atom(Polynomial<T> poly);
// kind is one of Add, Sub, Mul, Div. No dimension check: use combine for that.
template <Scalar T>
NodePtr<T> make_binary(NodeKind kind, NodePtr<T> left, NodePtr<T> right);
template <Scalar T>
NodePtr<T> make_scale(T factor, NodePtr<T> operand);
template <Scalar T>
NodePtr<T> make_deriv(NodePtr<T> operand, std::vector<std::int64_t> orders);
template <Scalar T>
NodePtr<T> make_pow(NodePtr<T> operand, std::uint64_t exponent);

// What an inner node holds besides its operands: the factor of a Scale, the orders of a Deriv, the
// exponent of a Pow (the other kinds hold nothing else, and ignore these).
template <Scalar T>
struct InnerFields {
    T factor{};
    std::vector<std::int64_t> orders;
    std::uint64_t exponent = 0;
};

// The inner node `kind` (not Atom) over a, and b for the kinds with two operands (else null).
template <Scalar T>
NodePtr<T> make_inner(NodeKind kind, NodePtr<T> a, NodePtr<T> b, InnerFields<T> fields);

// The same node as `like` (its kind and fields, a factor converted to the kind of To) over new
// operands: a and b for a node of two operands, a alone for Scale, Deriv and Pow. Walks that rebuild
// a tree around some change (at its leaves, of its kind) rebuild every other node with it.
template <Scalar To, Scalar From>
    requires converts_to<From, To>
NodePtr<To> rebuilt(const Node<From>& like, NodePtr<To> a, NodePtr<To> b = nullptr);

// The same, with the operands taken (moved) from a walk's inputs, in order.
template <Scalar To, Scalar From>
    requires converts_to<From, To>
NodePtr<To> rebuilt(const Node<From>& like, std::span<NodePtr<To>> operands) {
    return rebuilt<To>(like, std::move(operands[0]), operands.size() > 1 ? std::move(operands[1]) : nullptr);
}

// ---- operations on whole trees -----------------------------------------------------------------

// Axis lengths of the tree: for an Atom those of its tensor; for a two-operand node the entry-wise
// maximum of both sides over the shorter list; for Scale, Deriv and Pow those of the operand.
template <Scalar T>
std::vector<std::uint64_t> extents(const Node<T>& tree);

// The node `kind` (Add, Sub, Mul or Div) over a and b, which must have the same dimension.
template <Scalar T>
Result<NodePtr<T>> combine(NodeKind kind, NodePtr<T> a, NodePtr<T> b);

// The same tree over a higher kind (I64 -> F64 -> C64, or unchanged). Sharing inside the tree is
// kept; converting to the same kind returns the tree itself.
template <Scalar To, Scalar From>
    requires converts_to<From, To>
NodePtr<To> convert(const NodePtr<From>& tree);

// Scale(c, tree converted to C64).
template <Scalar T>
NodePtr<Complex> scale(const NodePtr<T>& tree, Complex c);

// ---- expansion and calculus --------------------------------------------------------------------

// numerator / denominator, never reduced.
template <Scalar T>
struct Rational {
    Polynomial<T> numerator;
    Polynomial<T> denominator;
};

// What a tree expands to: one polynomial, or a quotient of two.
template <Scalar T>
using Expanded = std::variant<Polynomial<T>, Rational<T>>;

// Collapses the tree into explicit coefficients. Sums, differences and products are formed by the
// polynomial arithmetic; a quotient only moves factors between numerator and denominator, and
// fractions are combined by cross-multiplication without cancelling anything. Derivative requests
// are rewritten by differentiate and the result expanded in their place.
template <Scalar T>
Result<Expanded<T>> expand(const NodePtr<T>& tree);

// Atom(p) for a polynomial, Div(Atom(n), Atom(d)) for a quotient whose two parts have the same
// number of axes ("Incompatible dimensions for composition" otherwise).
template <Scalar T>
Result<NodePtr<T>> back_convert(Expanded<T> expanded);

// The axes the tree may depend on: every axis along which some leaf has extent 2 or more. Sorted.
template <Scalar T>
std::vector<std::uint64_t> variables(const Node<T>& tree);

// A tree standing for the derivatives (positive orders) and antiderivatives (negative orders) of
// `tree`, one order per axis, pushed down to the leaves: sums and scalings term by term, products
// by the Leibniz rule (antiderivatives of products by expanding them first), quotients only where
// the denominator does not depend on a differentiated axis. Integer trees never hold derivative
// requests.
template <Scalar T>
    requires(!std::is_same_v<T, std::int64_t>)
Result<NodePtr<T>> differentiate(const NodePtr<T>& tree, std::span<const std::int64_t> orders);

// Appends the text form of the tree. Throws std::bad_alloc when the text would not fit in memory
// (a small DAG can stand for an astronomically large tree).
template <Scalar T>
void render(std::string& out, const Node<T>& tree);

// The size of a text: the bytes of its UTF-8 form, its characters, and the largest code point.
struct TextSize {
    std::uint64_t bytes = 0;
    std::uint64_t characters = 0;
    std::uint32_t max_code_point = 0;
};

// The text form of the tree in pieces, never whole: sized(size) once the size of the whole text is
// known (it may throw to refuse it), then piece(text) for each piece, in order. For a caller that
// builds the text in a form of its own (a Python string) without a second copy of it.
template <Scalar T>
void render_pieces(const Node<T>& tree, const std::function<void(const TextSize&)>& sized,
                   const std::function<void(std::string_view)>& piece);

// ---- fixing and removing parameters, constants ---------------------------------------------------

// The tree with parameter indices[j] fixed to values[j] in every leaf (partial of each polynomial,
// polynomial.hpp). The structure is kept, except that derivative requests are resolved first: a
// Deriv node stands for differentiate of its operand, which is then partially evaluated in its
// place, so the result holds no Deriv node. The first failure in left-first order is returned: a
// leaf's refusal of the indices or values, or a refusal of differentiate.
template <Scalar T>
Result<NodePtr<T>> partial(const NodePtr<T>& tree, std::span<const std::uint64_t> indices, std::span<const T> values);

// A run of sums: `node` (a sum or difference whose right operand is a leaf) and the sums below it
// along the left operands, each a sum or difference of a leaf that only its parent holds, top first;
// empty when `node` is no such sum. t = t + leaf in a loop builds one. Expansion takes a run as one
// step (and its memory budget follows it).
template <Scalar T>
std::vector<const Node<T>*> run_of_sums(const Node<T>& node) {
    std::vector<const Node<T>*> spine;
    auto is_step = [](const Node<T>& n) {
        return (n.kind() == NodeKind::Add || n.kind() == NodeKind::Sub) && n.right()->kind() == NodeKind::Atom;
    };
    if (!is_step(node)) return spine;
    spine.push_back(&node);
    for (const NodePtr<T>* below = &node.left(); below->use_count() == 1 && is_step(**below); below = &(*below)->left())
        spine.push_back(below->get());
    return spine;
}

// The tree with the listed axes removed from every leaf (drop_axes of each polynomial). A Deriv
// node loses the orders at the removed positions, so that it keeps one order per remaining axis; a
// removed position whose order is not 0 fails with "Attempted to drop an axis with a pending
// derivative request" (once the leaves below allowed the drop).
template <Scalar T>
Result<NodePtr<T>> drop_axes(const NodePtr<T>& tree, std::span<const std::uint64_t> indices);

// drop_axes of every axis along which extents(tree) is exactly 1.
template <Scalar T>
Result<NodePtr<T>> squeeze(const NodePtr<T>& tree);

// The number a tree of constants stands for: an Atom's coefficient at (0, ..., 0) (the zero of the
// kind for a leaf without coefficients; "Polynomial has non-constant terms" if any other coefficient
// is non-zero), and the quotients, scalings and powers of such numbers. Sums, differences, products
// and derivative requests fail with "Attempted to get constant value on non-atomic expression. Try
// expanding?". Integer division truncates; a zero divisor or the most negative value divided by -1
// is an internal failure.
template <Scalar T>
Result<T> to_constant(const NodePtr<T>& tree);

}  // namespace korvex
