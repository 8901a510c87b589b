// Expansion of a tree into one polynomial or a quotient of two, and back into a tree.
//
// The walk is iterative and post-order, left before right, so the first failure it meets is the one
// a recursive expansion would meet first. Each distinct node is expanded once: a shared subtree
// stands for equal copies, and expanding equal copies gives equal bits.
//
// A Deriv node stands for the tree differentiate rewrites it into, which the walk expands in its
// place. That tree shares subtrees with the node's operand (the Leibniz rule keeps factors as they
// are), and the rewrites of nested requests share one memo, so they share parts of each other too:
// the walk finds every user of a result, in the original tree and in every rewritten one, before it
// expands anything, and releases each result right after its last user has taken it. A long chain
// under a derivative request thus holds a handful of polynomials at a time, and nested requests
// expand each shared part once. Requests that need a subtree expanded first (antiderivatives of
// products) take that subtree's expansion from this same walk.
#include <optional>

#include "polynomial/tree_calculus.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

template <Scalar T>
using Poly = Polynomial<T>;

// The value of a polynomial operation, or its error for the caller to return.
template <Scalar T>
Poly<T> take(Result<Poly<T>>&& r, std::optional<TreeError>& error) {
    if (!r.ok()) {
        if (!error) error = r.take_error();
        return zeros<T>({});
    }
    return std::move(r).value();
}

// The rows of a two-operand node, in the order they are written: numerator before denominator,
// each operation left to right. A failing operation ends the row with its error.
template <Scalar T>
Result<Expanded<T>> combine_expanded(NodeKind kind, Expanded<T> left, Expanded<T> right) {
    std::optional<TreeError> error;
    auto mul = [&](const Poly<T>& a, const Poly<T>& b) { return error ? zeros<T>({}) : take(multiply(a, b), error); };
    auto sum = [&](const Poly<T>& a, const Poly<T>& b) {
        if (error) return zeros<T>({});
        return take(kind == NodeKind::Add ? add(a, b) : subtract(a, b), error);
    };
    auto polynomial = [&](Poly<T> p) -> Result<Expanded<T>> {
        if (error) return std::move(*error);
        return Expanded<T>(std::move(p));
    };
    auto rational = [&](Poly<T> n, Poly<T> d) -> Result<Expanded<T>> {
        if (error) return std::move(*error);
        return Expanded<T>(Rational<T>{std::move(n), std::move(d)});
    };
    auto* lp = std::get_if<Poly<T>>(&left);
    auto* rp = std::get_if<Poly<T>>(&right);
    auto* lq = std::get_if<Rational<T>>(&left);
    auto* rq = std::get_if<Rational<T>>(&right);

    switch (kind) {
        case NodeKind::Add:
        case NodeKind::Sub:
            if (lp && rp) return polynomial(sum(*lp, *rp));
            if (lq && rq) {  // ((a x d) +- (c x b)) / (b x d)
                Poly<T> ad = mul(lq->numerator, rq->denominator);
                Poly<T> cb = mul(rq->numerator, lq->denominator);
                Poly<T> n = sum(ad, cb);
                return rational(std::move(n), mul(lq->denominator, rq->denominator));
            }
            if (lp) {  // ((P x d) +- c) / d
                Poly<T> pd = mul(*lp, rq->denominator);
                Poly<T> n = sum(pd, rq->numerator);
                return rational(std::move(n), std::move(rq->denominator));
            }
            // a/b with Q: ((Q x b) + a) / b for a sum, (a - (Q x b)) / b for a difference.
            {
                Poly<T> qb = mul(*rp, lq->denominator);
                Poly<T> n = kind == NodeKind::Add ? sum(qb, lq->numerator) : sum(lq->numerator, qb);
                return rational(std::move(n), std::move(lq->denominator));
            }
        case NodeKind::Mul:
            if (lp && rp) return polynomial(mul(*lp, *rp));
            if (lq && rq) {  // (a x c) / (b x d)
                Poly<T> n = mul(lq->numerator, rq->numerator);
                return rational(std::move(n), mul(lq->denominator, rq->denominator));
            }
            if (lp) return rational(mul(*lp, rq->numerator), std::move(rq->denominator));  // (P x c) / d
            return rational(mul(*rp, lq->numerator), std::move(lq->denominator));          // (Q x a) / b
        case NodeKind::Div:
            if (lp && rp) return Expanded<T>(Rational<T>{std::move(*lp), std::move(*rp)});
            if (lq && rq) {  // (a x d) / (b x c)
                Poly<T> n = mul(lq->numerator, rq->denominator);
                return rational(std::move(n), mul(lq->denominator, rq->numerator));
            }
            if (lp) {  // (P x d) / c
                Poly<T> n = mul(*lp, rq->denominator);
                return rational(std::move(n), std::move(rq->numerator));
            }
            return rational(std::move(lq->numerator), mul(lq->denominator, *rp));  // a / (b x Q)
        default: break;
    }
    internal_failure("combine_expanded with a node kind that has no two operands");
}

// Expansion as a walk keyed by node. A Deriv node needs the expansion of the tree its request is
// rewritten into (or, where the request is worked out on expanded coefficients, of its operand).
template <Scalar T>
class ExpansionRule : public NodeKeys<T> {
public:
    using typename NodeKeys<T>::Key;
    struct Plan {
        std::vector<Key> needs;
        bool apply = false;  // Deriv: apply the orders to the expansion of the operand
    };
    using Value = Expanded<T>;
    static constexpr bool keeps_values = false;

    Result<Plan> plan(const Key& node) {
        if (node->kind() != NodeKind::Deriv) return Plan{NodeKeys<T>::children(*node).needs};
        if constexpr (std::is_same_v<T, std::int64_t>) {
            internal_failure("derivative request in an integer tree");
        } else {
            if (expanded_before_differentiating(*node->operand(), node->orders()))
                return Plan{{node->operand().get()}, true};
            Result<NodePtr<T>> derived = rewrite_(node->operand(), node->orders());
            if (!derived.ok()) return derived.take_error();
            // Kept for the whole walk: keys are node addresses, which a freed node would hand on.
            return Plan{{rewritten_.emplace_back(std::move(derived).value()).get()}, false};
        }
    }

    Result<Value> build(const Key& node, Plan& plan, std::vector<Value>& in) {
        switch (node->kind()) {
            case NodeKind::Atom: return Expanded<T>(node->poly());
            case NodeKind::Add:
            case NodeKind::Sub:
            case NodeKind::Mul:
            case NodeKind::Div: return combine_expanded(node->kind(), std::move(in[0]), std::move(in[1]));
            case NodeKind::Scale: {
                Expanded<T>& x = in[0];
                if (auto* p = std::get_if<Poly<T>>(&x)) return Expanded<T>(scaled(*p, node->factor()));
                auto& q = std::get<Rational<T>>(x);
                return Expanded<T>(Rational<T>{scaled(q.numerator, node->factor()), std::move(q.denominator)});
            }
            case NodeKind::Pow: {
                Expanded<T>& x = in[0];
                if (auto* p = std::get_if<Poly<T>>(&x)) return Expanded<T>(power(*p, node->exponent()));
                auto& q = std::get<Rational<T>>(x);
                Poly<T> n = power(q.numerator, node->exponent());
                return Expanded<T>(Rational<T>{std::move(n), power(q.denominator, node->exponent())});
            }
            case NodeKind::Deriv: {
                if constexpr (std::is_same_v<T, std::int64_t>) {
                    internal_failure("derivative request in an integer tree");
                } else {
                    if (!plan.apply) return std::move(in[0]);
                    return apply_orders(std::move(in[0]), node->orders());
                }
            }
        }
        internal_failure("unknown node kind");
    }

private:
    std::vector<NodePtr<T>> rewritten_;
    RewriterFor<T> rewrite_;
};

}  // namespace

template <Scalar T>
Result<Expanded<T>> expand(const NodePtr<T>& tree) {
    ExpansionRule<T> rule;
    return Walk<ExpansionRule<T>>(rule).run(tree.get());
}

template <Scalar T>
Result<NodePtr<T>> back_convert(Expanded<T> expanded) {
    if (auto* p = std::get_if<Polynomial<T>>(&expanded)) return make_atom(std::move(*p));
    auto& q = std::get<Rational<T>>(expanded);
    if (q.numerator.dimension() != q.denominator.dimension())
        return TreeError(TreeError::Kind::IncompatibleComposition);
    return make_binary(NodeKind::Div, make_atom(std::move(q.numerator)), make_atom(std::move(q.denominator)));
}

#define KORVEX_INSTANTIATE(T)                                          \
    template Result<Expanded<T>> expand<T>(const NodePtr<T>&);         \
    template Result<NodePtr<T>> back_convert<T>(Expanded<T>);
KORVEX_INSTANTIATE(double)
KORVEX_INSTANTIATE(Complex)
KORVEX_INSTANTIATE(std::int64_t)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
