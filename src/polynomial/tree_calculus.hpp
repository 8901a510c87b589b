// What expansion needs from differentiation beyond differentiate itself.
//
// Some derivative requests have no local rewrite: an antiderivative of a product (and a product
// whose Leibniz expansion would be too large, and some powers) is worked out by expanding the
// subtree and applying the orders to the expanded coefficients. Expansion does that within its own
// walk, sharing the results it already has, instead of starting a second walk from inside
// differentiate; so it rewrites with a DeferredDifferentiation, which leaves such requests as Deriv
// nodes over the subtree, and resolves those itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "polynomial/tree.hpp"

namespace korvex {

// Whether differentiating `node` under `orders` means expanding it first.
template <Scalar T>
bool expanded_before_differentiating(const Node<T>& node, std::span<const std::int64_t> orders);

// differentiate, except that a subtree expanded_before_differentiating is left as Deriv(subtree,
// orders) for the caller. One object remembers every (subtree, orders) it has rewritten across its
// calls, so the rewrites of nested requests share their parts (and expanding those parts once is
// enough).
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

// Integer trees never hold derivative requests: their expansion has nothing to rewrite with.
template <Scalar T>
using RewriterFor = std::conditional_t<std::is_same_v<T, std::int64_t>, std::monostate, DeferredDifferentiation<T>>;

// The orders applied to an expanded subtree: to the polynomial, or to the numerator of a quotient
// whose denominator is constant along every axis with a non-zero order ("Derivatives and integrals
// of rationals are not supported." for any other quotient).
template <Scalar T>
    requires(!std::is_same_v<T, std::int64_t>)
Result<Expanded<T>> apply_orders(Expanded<T> expanded, std::span<const std::int64_t> orders);

}  // namespace korvex
