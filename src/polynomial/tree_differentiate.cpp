// Differentiation and integration of trees: derivative requests pushed down to the leaves.
//
// D below is the operator that the whole orders array stands for (order k > 0 on axis i: the k-th
// derivative along x_i; -k: the k-fold antiderivative with zero constants). The rules:
//   Atom(p)      Atom(p with the orders applied to its coefficients)
//   l + r, l - r D(l) + D(r), D(l) - D(r)
//   s * x        s * D(x)
//   Deriv(x, o)  x under the merged orders (entry by entry o + orders, over the shorter length)
//   l * r        the Leibniz rule (below); antiderivatives (and products with too many Leibniz
//                terms): the product expanded, then the orders applied to its coefficients
//   n / d        only where d does not depend on a differentiated axis (below)
//   x ^ k        k * x^(k-1) * D(x) for a first derivative, else as the product of its k factors
// Every subtree the result keeps unchanged is shared with the input, never copied (trees are
// immutable). The walk is iterative and remembers each (node, orders) pair it has rewritten, so a
// shared subtree is rewritten once per distinct orders array and a tree of any depth is safe.
#include <algorithm>
#include <optional>

#include "polynomial/orders.hpp"
#include "polynomial/tree_calculus.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

// Powers up to this exponent are differentiated as the product of their factors; beyond it (and
// for the exponent 0) the power is expanded first.
constexpr std::uint64_t max_factor_exponent = 64;

// Whether a product or power has no local rule under these orders and is expanded first.
template <Scalar T>
bool expands_first(const Node<T>& node, const Orders& alpha) {
    if (node.kind() == NodeKind::Mul)
        return !single_first_derivative(alpha) && (any_negative(alpha) || !leibniz_terms(alpha));
    if (node.kind() == NodeKind::Pow) {
        const std::uint64_t k = node.exponent();
        if (all_zero(alpha) || single_first_derivative(alpha) || k == 1) return false;
        return k < 2 || k > max_factor_exponent;
    }
    return false;
}

// The rewrite as a walk keyed by (subtree, orders): each pair is rewritten once, and the walk keeps
// every result (a memo), so that later requests reuse the rewrites of earlier ones.
template <Scalar T>
class DifferentiationRule {
public:
    struct Key {
        NodePtr<T> node;
        std::size_t orders;
        bool operator==(const Key& other) const { return node == other.node && orders == other.orders; }
    };
    struct Hash {
        std::size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.node.get()) * 31 + std::hash<std::size_t>()(k.orders);
        }
    };
    // One Leibniz term as planned: each factor's rewritten subtree, or none where the factor is
    // kept as it is.
    struct PlannedTerm {
        std::optional<std::size_t> left, right;  // positions in needs
        std::uint64_t coefficient;
    };
    struct Plan {
        std::vector<Key> needs;          // the rewritten subtrees the result is built from, in walk order
        std::vector<PlannedTerm> terms;  // for a product under the Leibniz rule
        bool expand_first = false;       // no local rule applies: expand the subtree, then apply the orders
    };
    using Value = NodePtr<T>;
    static constexpr bool keeps_values = true;

    // With `deferred`, subtrees that must be expanded first are left as Deriv(subtree, orders).
    explicit DifferentiationRule(bool deferred) : deferred_(deferred) {}

    Key root(const NodePtr<T>& tree, Orders orders) { return Key{tree, table_.intern(std::move(orders))}; }

    Result<Plan> plan(const Key& key) {
        Plan plan;
        plan.expand_first = expands_first(*key.node, table_[key.orders]);
        if (!plan.expand_first) rewritten_parts(key, plan);
        return plan;
    }

    Result<Value> build(const Key& key, Plan& plan, std::vector<Value>& in) {
        const NodePtr<T>& node = key.node;
        const Orders& alpha = table_[key.orders];
        if (plan.expand_first) return deferred_ ? make_deriv(node, alpha) : expanded(node, alpha);
        switch (node->kind()) {
            case NodeKind::Atom: {
                Result<Polynomial<T>> p = apply_orders(node->poly(), alpha);
                if (!p.ok()) return p.take_error();
                return make_atom(std::move(p).value());
            }
            case NodeKind::Add:
            case NodeKind::Sub: return make_binary(node->kind(), in[0], in[1]);
            case NodeKind::Scale: return make_scale(node->factor(), in[0]);
            case NodeKind::Deriv: return in[0];
            case NodeKind::Div: return quotient(node, alpha);
            case NodeKind::Mul: {
                if (single_first_derivative(alpha)) {
                    // D(l) r + D(r) l
                    return make_binary(NodeKind::Add, make_binary(NodeKind::Mul, in[0], node->right()),
                                       make_binary(NodeKind::Mul, in[1], node->left()));
                }
                return leibniz(node, plan.terms, in);
            }
            case NodeKind::Pow: {
                const std::uint64_t k = node->exponent();
                if (all_zero(alpha)) return make_pow(in[0], k);
                if (single_first_derivative(alpha)) {
                    // k x^(k-1) D(x); x^1 is written as x itself.
                    const NodePtr<T>& x = node->operand();
                    NodePtr<T> lowered = k == 2 ? x : make_pow(x, k == 0 ? 0 : k - 1);
                    return make_binary(NodeKind::Mul, make_scale(convert_scalar<T>(static_cast<double>(k)), lowered),
                                       in[0]);
                }
                return in[0];  // x itself (k = 1) or the product of the k factors
            }
        }
        internal_failure("unknown node kind");
    }

private:
    // D(x) under orders `own`, or nothing where those orders are all zero and the product's are not
    // (a factor the Leibniz rule leaves alone).
    std::optional<std::size_t> factor(Plan& plan, const NodePtr<T>& x, const Orders& own, const Orders& parent) {
        if (all_zero(own) && !all_zero(parent)) return std::nullopt;
        plan.needs.push_back(Key{x, table_.intern(own)});
        return plan.needs.size() - 1;
    }

    void rewritten_parts(const Key& key, Plan& plan) {
        const NodePtr<T>& node = key.node;
        const Orders alpha = table_[key.orders];
        auto need = [&](const NodePtr<T>& x, std::size_t id) { plan.needs.push_back(Key{x, id}); };
        switch (node->kind()) {
            case NodeKind::Atom:
            case NodeKind::Div: return;
            case NodeKind::Add:
            case NodeKind::Sub:
                need(node->left(), key.orders);
                need(node->right(), key.orders);
                return;
            case NodeKind::Scale: need(node->operand(), key.orders); return;
            case NodeKind::Deriv: need(node->operand(), table_.intern(merge(alpha, node->orders()))); return;
            case NodeKind::Mul: {
                if (single_first_derivative(alpha)) {
                    need(node->left(), key.orders);
                    need(node->right(), key.orders);
                    return;
                }
                const auto terms = leibniz_terms(alpha);  // present: expands_first said so
                for (const LeibnizTerm& term : *terms) {
                    const std::optional<std::size_t> l = factor(plan, node->left(), term.left, alpha);
                    const std::optional<std::size_t> r = factor(plan, node->right(), term.right, alpha);
                    plan.terms.push_back(PlannedTerm{l, r, term.coefficient});
                }
                return;
            }
            case NodeKind::Pow: {
                const std::uint64_t k = node->exponent();
                if (all_zero(alpha) || single_first_derivative(alpha) || k == 1) {
                    need(node->operand(), key.orders);
                    return;
                }
                // 2 <= k <= max_factor_exponent: the product of the k factors.
                NodePtr<T> product = node->operand();
                for (std::uint64_t i = 1; i < k; ++i) product = make_binary(NodeKind::Mul, product, node->operand());
                need(product, key.orders);
                return;
            }
        }
        internal_failure("unknown node kind");
    }

    // The planned terms, each Mul(left factor, right factor) scaled by its coefficient when that is
    // not 1, summed left to right.
    NodePtr<T> leibniz(const NodePtr<T>& node, const std::vector<PlannedTerm>& terms, const std::vector<Value>& in) const {
        NodePtr<T> sum;
        for (const PlannedTerm& term : terms) {
            NodePtr<T> product = make_binary(NodeKind::Mul, term.left ? in[*term.left] : node->left(),
                                             term.right ? in[*term.right] : node->right());
            if (term.coefficient != 1)
                product = make_scale(convert_scalar<T>(static_cast<double>(term.coefficient)), std::move(product));
            sum = sum ? make_binary(NodeKind::Add, std::move(sum), std::move(product)) : std::move(product);
        }
        return sum;
    }

    Result<NodePtr<T>> quotient(const NodePtr<T>& node, const Orders& alpha) {
        const NodePtr<T>& n = node->left();
        const NodePtr<T>& d = node->right();
        // Antiderivatives (and plain copies) have no quotient rule; they exist in closed form only
        // where the denominator is constant along every axis with a non-zero order, and then
        // they apply to the numerator alone. For derivatives the quotient rule needs the
        // denominator constant along the differentiated axes.
        const bool plain_rule = !any_negative(alpha) && !all_zero(alpha);
        for (const std::uint64_t axis : variables(*d)) {
            if (axis >= alpha.size()) break;
            if (plain_rule ? alpha[axis] > 0 : alpha[axis] != 0)
                return TreeError("Can't perform integral/derivative operation if active dofs are in denominator");
        }
        if (!plain_rule) return make_binary(NodeKind::Div, make_deriv(n, alpha), d);
        // (D(n) d - D(d) n) / d^2, the derivatives left as requests for the caller to resolve.
        return make_binary(NodeKind::Div,
                           make_binary(NodeKind::Sub, make_binary(NodeKind::Mul, make_deriv(n, alpha), d),
                                       make_binary(NodeKind::Mul, make_deriv(d, alpha), n)),
                           make_pow(d, 2));
    }

    // The subtree expanded, the orders applied to the coefficients, and the result turned back
    // into a tree: one Atom, or a quotient of two.
    Result<NodePtr<T>> expanded(const NodePtr<T>& node, const Orders& alpha) {
        Result<Expanded<T>> e = expand(node);
        if (!e.ok()) return e.take_error();
        Result<Expanded<T>> applied = apply_orders(std::move(e).value(), alpha);
        if (!applied.ok()) return applied.take_error();
        return back_convert(std::move(applied).value());
    }

    OrdersTable table_;
    bool deferred_;
};

// A rule and the walk over it, kept together for the life of a memo.
template <Scalar T>
struct Differentiation {
    explicit Differentiation(bool deferred) : rule(deferred), walk(rule) {}
    Result<NodePtr<T>> run(const NodePtr<T>& tree, Orders orders) { return walk.run(rule.root(tree, std::move(orders))); }
    DifferentiationRule<T> rule;
    Walk<DifferentiationRule<T>> walk;
};

}  // namespace

template <Scalar T>
std::vector<std::uint64_t> variables(const Node<T>& tree) {
    std::vector<std::uint64_t> axes;
    for_each_node(tree, [&](const Node<T>& node) {
        if (node.kind() != NodeKind::Atom) return;
        const auto& extents = node.poly().extents();
        for (std::size_t axis = 0; axis < extents.size(); ++axis)
            if (extents[axis] >= 2) axes.push_back(axis);
    });
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    return axes;
}

template <Scalar T>
    requires(!std::is_same_v<T, std::int64_t>)
Result<NodePtr<T>> differentiate(const NodePtr<T>& tree, std::span<const std::int64_t> orders) {
    return Differentiation<T>(false).run(tree, Orders(orders.begin(), orders.end()));
}

template <Scalar T>
struct DeferredDifferentiation<T>::State {
    Differentiation<T> walk{true};
};

template <Scalar T>
DeferredDifferentiation<T>::DeferredDifferentiation() : state_(std::make_unique<State>()) {}

template <Scalar T>
DeferredDifferentiation<T>::~DeferredDifferentiation() = default;

template <Scalar T>
Result<NodePtr<T>> DeferredDifferentiation<T>::operator()(const NodePtr<T>& tree, std::span<const std::int64_t> orders) {
    return state_->walk.run(tree, Orders(orders.begin(), orders.end()));
}

template <Scalar T>
bool expanded_before_differentiating(const Node<T>& node, std::span<const std::int64_t> orders) {
    return expands_first(node, Orders(orders.begin(), orders.end()));
}

template <Scalar T>
    requires(!std::is_same_v<T, std::int64_t>)
Result<Expanded<T>> apply_orders(Expanded<T> expanded, std::span<const std::int64_t> orders) {
    if (auto* p = std::get_if<Polynomial<T>>(&expanded)) {
        Result<Polynomial<T>> applied = apply_orders(*p, orders);
        if (!applied.ok()) return applied.take_error();
        return Expanded<T>(std::move(applied).value());
    }
    auto& q = std::get<Rational<T>>(expanded);
    // d constant along every axis it is differentiated or integrated along: D(n / d) = D(n) / d.
    const auto& d_extents = q.denominator.extents();
    for (std::size_t axis = 0; axis < orders.size() && axis < d_extents.size(); ++axis)
        if (orders[axis] != 0 && d_extents[axis] >= 2)
            return TreeError("Derivatives and integrals of rationals are not supported.");
    Result<Polynomial<T>> numerator = apply_orders(q.numerator, orders);
    if (!numerator.ok()) return numerator.take_error();
    return Expanded<T>(Rational<T>{std::move(numerator).value(), std::move(q.denominator)});
}

#define KORVEX_INSTANTIATE(T)                                                                                \
    template Result<NodePtr<T>> differentiate<T>(const NodePtr<T>&, std::span<const std::int64_t>);          \
    template class DeferredDifferentiation<T>;                                                               \
    template Result<Expanded<T>> apply_orders<T>(Expanded<T>, std::span<const std::int64_t>);
KORVEX_FOR_EACH_FLOATING_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE
#define KORVEX_INSTANTIATE(T) template std::vector<std::uint64_t> variables<T>(const Node<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE
#define KORVEX_INSTANTIATE(T) template bool expanded_before_differentiating<T>(const Node<T>&, std::span<const std::int64_t>);
KORVEX_FOR_EACH_FLOATING_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
