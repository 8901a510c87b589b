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
//
// Nothing is copied that need not be: a leaf is read where it is (it is no key of the walk; its
// parent reads it), a sum or difference is written into an operand the walk owns when that covers
// the other, and a run of sums of leaves, as a loop of t = t + leaf builds it, is one key whose
// leaves are combined into the sum in turn. The operations and their order are those of the
// node-by-node expansion, so the bits are too.
#include <memory>
#include <optional>

#include "polynomial/orders.hpp"
#include "polynomial/stop.hpp"
#include "polynomial/tree_budget.hpp"
#include "polynomial/tree_calculus.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

template <Scalar T>
using Poly = Polynomial<T>;

// A polynomial that the walk holds: a leaf's, read where the leaf keeps it (a leaf is expanded to
// an equal copy, and the copy is made only where a result must own its coefficients), or one that
// the walk computed, which the holder may change in place since every user of a value gets a copy
// of its own unless it is the last one.
template <Scalar T>
class Held {
public:
    static Held leaf(const Poly<T>& p) { return Held(&p); }
    explicit Held(Poly<T> own) : own_(std::make_unique<Poly<T>>(std::move(own))), p_(own_.get()) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;
    Held(const Held& other) : Held(other.own_ ? Held(*other.own_) : Held(other.p_)) {}

    const Poly<T>& get() const { return *p_; }
    // The polynomial when it is the holder's own, else null.
    Poly<T>* owned() { return own_.get(); }
    Poly<T> take() && { return own_ ? std::move(*own_) : *p_; }

private:
    explicit Held(const Poly<T>* leaf) : p_(leaf) {}
    std::unique_ptr<Poly<T>> own_;
    const Poly<T>* p_;
};

// What a subtree expands to while the walk runs: a polynomial, or a quotient when `denominator`
// is present.
template <Scalar T>
struct Expansion {
    Held<T> numerator;
    std::optional<Held<T>> denominator;
};

// The expansion as a result that owns its coefficients.
template <Scalar T>
Expanded<T> materialized(Expansion<T> value) {
    if (!value.denominator) return std::move(value.numerator).take();
    Poly<T> n = std::move(value.numerator).take();
    return Rational<T>{std::move(n), std::move(*value.denominator).take()};
}

// The value of a polynomial operation, or its error for the caller to return.
template <Scalar T>
Held<T> take(Result<Poly<T>>&& r, std::optional<TreeError>& error) {
    if (!r.ok()) {
        if (!error) error = r.take_error();
        return Held<T>(zeros<T>({}));
    }
    return Held<T>(std::move(r).value());
}

// left +- right (subtracting: -), in one of the operands where it is the walk's own and covers
// the other, else in a new polynomial put in `left`. Returns the operand that holds the result.
template <Scalar T>
Result<Held<T>*> sum(bool subtracting, Held<T>& left, Held<T>& right) {
    const Poly<T>& l = left.get();
    const Poly<T>& r = right.get();
    if (l.dimension() != r.dimension()) return TreeError(TreeError::Kind::IncompatibleComposition);
    if (Poly<T>* own = left.owned(); own && covers(*own, r)) {
        combine_into_left(subtracting, *own, r);
        return &left;
    }
    if (Poly<T>* own = right.owned(); own && covers(*own, l)) {
        combine_into_right(subtracting, l, *own);
        return &right;
    }
    Result<Poly<T>> fresh = subtracting ? subtract(l, r) : add(l, r);
    if (!fresh.ok()) return fresh.take_error();
    left = Held<T>(std::move(fresh).value());
    return &left;
}

// The rows of a two-operand node, in the order they are written: numerator before denominator,
// each operation left to right. A failing operation ends the row with its error. The operands are
// used up.
template <Scalar T>
Result<Expansion<T>> combine_expanded(NodeKind kind, Expansion<T>& left, Expansion<T>& right) {
    std::optional<TreeError> error;
    auto mul = [&](const Held<T>& a, const Held<T>& b) {
        return error ? Held<T>(zeros<T>({})) : take(multiply(a.get(), b.get()), error);
    };
    const bool subtracting = kind == NodeKind::Sub;
    auto add_or_sub = [&](Held<T>& a, Held<T>& b) -> Held<T>& {
        if (error) return a;
        Result<Held<T>*> s = sum(subtracting, a, b);
        if (!s.ok()) {
            error = s.take_error();
            return a;
        }
        return *s.value();
    };
    auto polynomial = [&](Held<T>& p) -> Result<Expansion<T>> {
        if (error) return std::move(*error);
        return Expansion<T>{std::move(p), std::nullopt};
    };
    auto rational = [&](Held<T>& n, Held<T>&& d) -> Result<Expansion<T>> {
        if (error) return std::move(*error);
        return Expansion<T>{std::move(n), std::move(d)};
    };
    Held<T>& ln = left.numerator;
    Held<T>& rn = right.numerator;
    std::optional<Held<T>>& ld = left.denominator;
    std::optional<Held<T>>& rd = right.denominator;

    switch (kind) {
        case NodeKind::Add:
        case NodeKind::Sub:
            if (!ld && !rd) return polynomial(add_or_sub(ln, rn));
            if (ld && rd) {  // ((a x d) +- (c x b)) / (b x d)
                Held<T> ad = mul(ln, *rd);
                Held<T> cb = mul(rn, *ld);
                Held<T>& n = add_or_sub(ad, cb);
                return rational(n, mul(*ld, *rd));
            }
            if (!ld) {  // ((P x d) +- c) / d
                Held<T> pd = mul(ln, *rd);
                return rational(add_or_sub(pd, rn), std::move(*rd));
            }
            // a/b with Q: ((Q x b) + a) / b for a sum, (a - (Q x b)) / b for a difference.
            {
                Held<T> qb = mul(rn, *ld);
                return rational(subtracting ? add_or_sub(ln, qb) : add_or_sub(qb, ln), std::move(*ld));
            }
        case NodeKind::Mul:
            if (!ld && !rd) {
                Held<T> p = mul(ln, rn);
                return polynomial(p);
            }
            if (ld && rd) {  // (a x c) / (b x d)
                Held<T> n = mul(ln, rn);
                return rational(n, mul(*ld, *rd));
            }
            if (!ld) {  // (P x c) / d
                Held<T> n = mul(ln, rn);
                return rational(n, std::move(*rd));
            }
            {  // (Q x a) / b
                Held<T> n = mul(rn, ln);
                return rational(n, std::move(*ld));
            }
        case NodeKind::Div:
            if (!ld && !rd) return rational(ln, std::move(rn));
            if (ld && rd) {  // (a x d) / (b x c)
                Held<T> n = mul(ln, *rd);
                return rational(n, mul(*ld, rn));
            }
            if (!ld) {  // (P x d) / c
                Held<T> n = mul(ln, *rd);
                return rational(n, std::move(rn));
            }
            return rational(ln, mul(*ld, rn));  // a / (b x Q)
        default: break;
    }
    internal_failure("combine_expanded with a node kind that has no two operands");
}

template <Scalar T>
Held<T> scaled_held(Held<T> p, T factor) {
    if (Poly<T>* own = p.owned()) {
        for (T& c : own->coeffs.values()) c = mul(c, factor);  // as scaled() computes each coefficient
        return p;
    }
    return Held<T>(scaled(p.get(), factor));
}

// Expansion as a walk keyed by node. A Deriv node needs the expansion of the tree its request is
// rewritten into, or, where the request is worked out on expanded coefficients, of its operand:
// a request on a leaf (through any chain of requests, their orders merged) applies its orders to
// the leaf's coefficients where they are, which gives the same polynomial as expanding the
// rewritten leaf without first copying the leaf.
template <Scalar T>
class ExpansionRule {
public:
    using Key = const Node<T>*;
    using Hash = std::hash<const Node<T>*>;
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    struct Plan {
        KeyList<Key> needs;
        // Deriv: the orders applied to the expansion of the need (a position in orders_), or none
        std::size_t apply = none;
        // A run of sums (a position in spines_), or none
        std::size_t spine = none;
    };
    using Value = Expansion<T>;
    static constexpr bool keeps_values = false;

    Result<Plan> plan(const Key& node) {
        if (node->kind() != NodeKind::Deriv) {
            // A leaf is read where it is when its parent is built: it is no key of the walk.
            Plan plan;
            auto need = [&](const NodePtr<T>& child) {
                if (child->kind() != NodeKind::Atom) plan.needs.push_back(child.get(), child.use_count() == 1);
            };
            switch (node->kind()) {
                case NodeKind::Atom: break;
                case NodeKind::Add:
                case NodeKind::Sub:
                    if (std::vector<const Node<T>*> spine = run_of_sums(*node); spine.size() > 1) {
                        need(spine.back()->left());
                        spines_.push_back(std::move(spine));
                        plan.spine = spines_.size() - 1;
                        break;
                    }
                    [[fallthrough]];
                case NodeKind::Mul:
                case NodeKind::Div:
                    need(node->left());
                    need(node->right());
                    break;
                default: need(node->operand()); break;
            }
            return plan;
        }
        std::vector<std::int64_t> orders;
        if (const Node<T>* leaf = requested_leaf(*node, orders)) return Plan{{leaf}, keep(std::move(orders))};
        if (distribute(*node->operand(), node->orders()).how == Distribution::ExpandFirst)
            return Plan{{node->operand().get()}, keep(node->orders())};
        Result<NodePtr<T>> derived = rewrite_(node->operand(), node->orders());
        if (!derived.ok()) return derived.take_error();
        // Kept for the whole walk: keys are node addresses, which a freed node would hand on.
        return Plan{{rewritten_.emplace_back(std::move(derived).value()).get()}};
    }

    Result<Value> build(const Key& node, Plan& plan, std::vector<Value>& in) {
        switch (node->kind()) {
            case NodeKind::Atom: return Value{Held<T>::leaf(node->poly()), std::nullopt};
            case NodeKind::Add:
            case NodeKind::Sub:
                if (plan.spine != none) return sum_run(spines_[plan.spine], in);
                [[fallthrough]];
            case NodeKind::Mul:
            case NodeKind::Div: {
                std::size_t next = 0;
                std::optional<Value> leaf_left, leaf_right;
                Value& l = operand(node->left(), in, next, leaf_left);
                Value& r = operand(node->right(), in, next, leaf_right);
                return combine_expanded(node->kind(), l, r);
            }
            case NodeKind::Scale: {
                std::size_t next = 0;
                std::optional<Value> leaf;
                Value& x = operand(node->operand(), in, next, leaf);
                return Value{scaled_held(std::move(x.numerator), node->factor()), std::move(x.denominator)};
            }
            case NodeKind::Pow: {
                std::size_t next = 0;
                std::optional<Value> leaf;
                Value& x = operand(node->operand(), in, next, leaf);
                const std::uint64_t k = node->exponent();
                auto raised = [k](Held<T> p) { return k == 1 ? std::move(p) : Held<T>(power(p.get(), k)); };
                Held<T> n = raised(std::move(x.numerator));
                if (!x.denominator) return Value{std::move(n), std::nullopt};
                return Value{std::move(n), raised(std::move(*x.denominator))};
            }
            case NodeKind::Deriv: {
                if (plan.apply == none) return std::move(in[0]);
                const std::vector<std::int64_t>& orders = orders_[plan.apply];
                if (!in[0].denominator) {
                    Result<Poly<T>> applied = apply_orders(in[0].numerator.get(), orders);
                    if (!applied.ok()) return applied.take_error();
                    return Value{Held<T>(std::move(applied).value()), std::nullopt};
                }
                Result<Expanded<T>> applied = apply_orders(materialized(std::move(in[0])), orders);
                if (!applied.ok()) return applied.take_error();
                auto& q = std::get<Rational<T>>(applied.value());
                return Value{Held<T>(std::move(q.numerator)), Held<T>(std::move(q.denominator))};
            }
        }
        internal_failure("unknown node kind");
    }

private:
    // A run of sums (tree.hpp): its bottom's left operand is expanded first and the leaves are then
    // combined into it in order, bottom up: the same operations in the same order as node by node
    // (a leaf expands without work and cannot fail), but one key of the walk for the whole run.
    Result<Value> sum_run(const std::vector<const Node<T>*>& spine, std::vector<Value>& in) {
        std::size_t next = 0;
        std::optional<Value> bottom_leaf;
        Value acc = std::move(operand(spine.back()->left(), in, next, bottom_leaf));
        for (std::size_t i = spine.size(); i-- > 0;) {
            if (i % 64 == 0) poll_stop();
            const Node<T>& step = *spine[i];
            const Poly<T>& leaf = step.right()->poly();
            const bool subtracting = step.kind() == NodeKind::Sub;
            if (Poly<T>* own = acc.numerator.owned(); own && !acc.denominator && covers(*own, leaf)) {
                combine_into_left(subtracting, *own, leaf);  // the common case, without the general row
                continue;
            }
            Value right{Held<T>::leaf(leaf), std::nullopt};
            Result<Value> combined = combine_expanded(step.kind(), acc, right);
            if (!combined.ok()) return combined.take_error();
            acc = std::move(combined).value();
        }
        return acc;
    }

    // The expansion of a child: a leaf's coefficients where they are, else the next input.
    static Value& operand(const NodePtr<T>& child, std::vector<Value>& in, std::size_t& next, std::optional<Value>& leaf) {
        if (child->kind() != NodeKind::Atom) return in[next++];
        return leaf.emplace(Value{Held<T>::leaf(child->poly()), std::nullopt});
    }

    // The leaf under a chain of requests starting at `request`, with the orders the chain applies to
    // it (each request's orders merged into those of the requests above it), or null when the
    // chain ends elsewhere.
    static const Node<T>* requested_leaf(const Node<T>& request, std::vector<std::int64_t>& orders) {
        orders = request.orders();
        const Node<T>* node = request.operand().get();
        while (node->kind() == NodeKind::Deriv) {
            orders = merge(orders, node->orders());
            node = node->operand().get();
        }
        return node->kind() == NodeKind::Atom ? node : nullptr;
    }

    std::size_t keep(std::vector<std::int64_t> orders) {
        orders_.push_back(std::move(orders));
        return orders_.size() - 1;
    }

    std::vector<NodePtr<T>> rewritten_;
    std::vector<std::vector<std::int64_t>> orders_;
    std::vector<std::vector<const Node<T>*>> spines_;
    DeferredDifferentiation<T> rewrite_;
};

}  // namespace

template <Scalar T>
Result<Expanded<T>> expand(const NodePtr<T>& tree) {
    check_expansion_fits(*tree);  // nothing is started that could never fit
    ExpansionRule<T> rule;
    Result<Expansion<T>> value = Walk<ExpansionRule<T>>(rule).run(tree.get());
    if (!value.ok()) return value.take_error();
    return materialized(std::move(value).value());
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
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
