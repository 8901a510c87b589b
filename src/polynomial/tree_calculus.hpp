// What the walks that push derivative requests down a tree share: differentiation, expansion,
// partial evaluation and the evaluation compiler.
//
// How a request distributes over a node (the sum rule, the product rule, the Leibniz terms, the
// quotient rule, or expanding the subtree first) is decided here once, by `distribute`; each walk
// stores the decision in its plan and switches on it when it builds, so that evaluation and
// differentiation cannot drift apart. Each keeps its own order of emission where the written order
// of operations requires it, and evaluation refuses quotients and powers under a request whatever
// the decision.
//
// Some requests have no local rewrite: an antiderivative of a product (and a product whose Leibniz
// expansion would be too large, and some powers) is worked out by expanding the subtree and applying
// the orders to the expanded coefficients. Expansion does that within its own walk, sharing the
// results it already has, instead of starting a second walk from inside differentiate; so it
// rewrites with a DeferredDifferentiation, which leaves such requests as Deriv nodes over the
// subtree, and resolves those itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "polynomial/orders.hpp"
#include "polynomial/tree.hpp"

namespace korvex {

// ---- how a request distributes over a node ---------------------------------------------------------

// Powers up to this exponent are differentiated as the product of their factors; beyond it (and for
// the exponent 0) the power is expanded first.
inline constexpr std::uint64_t max_factor_exponent = 64;

enum class Distribution : std::uint8_t {
    Apply,         // Atom: the orders applied to its coefficients
    Termwise,      // Add, Sub, Scale, and Pow under orders that are all zero: the node over its
                   // operands under the same orders
    Merge,         // Deriv: its operand under the node's own orders merged into the request's
    ProductRule,   // Mul under one first derivative along one axis: D(l) r + l D(r)
    Leibniz,       // Mul under other orders >= 0: the Leibniz terms
    ExpandFirst,   // no local rule (Mul under antiderivatives or with too many Leibniz terms, Pow of
                   // exponent 0 or beyond max_factor_exponent): the subtree expanded, then the
                   // orders applied to its coefficients
    Quotient,      // Div: the quotient rule, where the denominator allows it
    PowerRule,     // Pow under one first derivative along one axis: k x^(k-1) D(x)
    PowerFactors,  // Pow of exponent 1 <= k <= max_factor_exponent under other orders: the product of
                   // its k factors (x itself for k = 1)
};

struct OrdersPlan {
    Distribution how = Distribution::Termwise;
    std::vector<LeibnizTerm> terms;  // Leibniz: in the order they are summed
};

// How orders `alpha` distribute over a node of this kind (and exponent, for Pow).
inline OrdersPlan distribute(NodeKind kind, std::uint64_t exponent, const Orders& alpha) {
    switch (kind) {
        case NodeKind::Atom: return {Distribution::Apply, {}};
        case NodeKind::Add:
        case NodeKind::Sub:
        case NodeKind::Scale: return {Distribution::Termwise, {}};
        case NodeKind::Deriv: return {Distribution::Merge, {}};
        case NodeKind::Div: return {Distribution::Quotient, {}};
        case NodeKind::Mul: {
            if (single_first_derivative(alpha)) return {Distribution::ProductRule, {}};
            if (any_negative(alpha)) return {Distribution::ExpandFirst, {}};
            std::optional<std::vector<LeibnizTerm>> terms = leibniz_terms(alpha);
            if (!terms) return {Distribution::ExpandFirst, {}};
            return {Distribution::Leibniz, std::move(*terms)};
        }
        case NodeKind::Pow:
            if (all_zero(alpha)) return {Distribution::Termwise, {}};
            if (single_first_derivative(alpha)) return {Distribution::PowerRule, {}};
            if (exponent >= 1 && exponent <= max_factor_exponent) return {Distribution::PowerFactors, {}};
            return {Distribution::ExpandFirst, {}};
    }
    internal_failure("unknown node kind");
}

template <Scalar T>
OrdersPlan distribute(const Node<T>& node, const Orders& alpha) {
    return distribute(node.kind(), node.kind() == NodeKind::Pow ? node.exponent() : 0, alpha);
}

// A count (a Leibniz coefficient, a power's exponent) as a scalar of the kind: the nearest double.
template <Scalar T>
T count_scalar(std::uint64_t n) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return static_cast<std::int64_t>(n);
    } else {
        return convert_scalar<T>(static_cast<double>(n));
    }
}

// ---- expansion's rewriting -------------------------------------------------------------------------

// differentiate, except that a subtree whose request distributes as ExpandFirst is left as
// Deriv(subtree, orders) for the caller. One object remembers every (subtree, orders) it has
// rewritten across its calls, so the rewrites of nested requests share their parts (and expanding
// those parts once is enough).
template <Scalar T>
class DeferredDifferentiation {
public:
    DeferredDifferentiation();
    ~DeferredDifferentiation();
    // After a failure the object must not be used again.
    Result<NodePtr<T>> operator()(const NodePtr<T>& tree, std::span<const std::int64_t> orders);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The orders applied to an expanded subtree: to the polynomial, or to the numerator of a quotient
// whose denominator is constant along every axis with a non-zero order ("Derivatives and integrals
// of rationals are not supported." for any other quotient).
template <Scalar T>
    requires(!std::is_same_v<T, std::int64_t>)
Result<Expanded<T>> apply_orders(Expanded<T> expanded, std::span<const std::int64_t> orders);

// ---- integer trees -----------------------------------------------------------------------------------

// Integer trees never hold derivative requests: deriv and integ make float trees of them, and a
// payload that puts one in an integer tree is refused. The walks are written once for every kind, so
// the calculus they call exists for integers too, as this one broken invariant.
[[noreturn]] inline void derivative_request_in_integer_tree() {
    internal_failure("derivative request in an integer tree");
}

inline Result<Polynomial<std::int64_t>> apply_orders(const Polynomial<std::int64_t>&, std::span<const std::int64_t>) {
    derivative_request_in_integer_tree();
}
inline Result<Expanded<std::int64_t>> apply_orders(Expanded<std::int64_t>, std::span<const std::int64_t>) {
    derivative_request_in_integer_tree();
}
inline Result<NodePtr<std::int64_t>> differentiate(const NodePtr<std::int64_t>&, std::span<const std::int64_t>) {
    derivative_request_in_integer_tree();
}

template <>
class DeferredDifferentiation<std::int64_t> {
public:
    Result<NodePtr<std::int64_t>> operator()(const NodePtr<std::int64_t>&, std::span<const std::int64_t>) {
        derivative_request_in_integer_tree();
    }
};

}  // namespace korvex
