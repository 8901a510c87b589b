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
    struct Plan {
        std::vector<Key> needs;  // the rewritten subtrees the result is built from, in walk order
        OrdersPlan orders;       // how the request distributes over the node
    };
    using Value = NodePtr<T>;
    static constexpr bool keeps_values = true;

    // With `deferred`, subtrees that must be expanded first are left as Deriv(subtree, orders).
    explicit DifferentiationRule(bool deferred) : deferred_(deferred) {}

    Key root(const NodePtr<T>& tree, Orders orders) { return Key{tree, table_.intern(std::move(orders))}; }

    Result<Plan> plan(const Key& key) {
        const NodePtr<T>& node = key.node;
        const Orders& alpha = table_[key.orders];
        Plan plan{{}, distribute(*node, alpha)};
        auto need = [&](const NodePtr<T>& x, std::size_t id) { plan.needs.push_back(Key{x, id}); };
        switch (plan.orders.how) {
            case Distribution::Apply:
            case Distribution::Quotient:
            case Distribution::ExpandFirst: break;
            case Distribution::Termwise:
                if (node->kind() == NodeKind::Add || node->kind() == NodeKind::Sub) {
                    need(node->left(), key.orders);
                    need(node->right(), key.orders);
                } else {
                    need(node->operand(), key.orders);
                }
                break;
            case Distribution::Merge: need(node->operand(), table_.intern(merge(alpha, node->orders()))); break;
            case Distribution::ProductRule:
                need(node->left(), key.orders);
                need(node->right(), key.orders);
                break;
            case Distribution::Leibniz:
                for (const LeibnizTerm& term : plan.orders.terms) {
                    if (!term.left_plain) need(node->left(), table_.intern(term.left));
                    if (!term.right_plain) need(node->right(), table_.intern(term.right));
                }
                break;
            case Distribution::PowerRule: need(node->operand(), key.orders); break;
            case Distribution::PowerFactors: {
                // The product of the k factors (x itself for k = 1).
                NodePtr<T> product = node->operand();
                for (std::uint64_t i = 1; i < node->exponent(); ++i)
                    product = make_binary(NodeKind::Mul, product, node->operand());
                need(product, key.orders);
                break;
            }
        }
        return plan;
    }

    Result<Value> build(const Key& key, Plan& plan, std::vector<Value>& in) {
        const NodePtr<T>& node = key.node;
        const Orders& alpha = table_[key.orders];
        switch (plan.orders.how) {
            case Distribution::Apply: {
                Result<Polynomial<T>> p = apply_orders(node->poly(), alpha);
                if (!p.ok()) return p.take_error();
                return make_atom(std::move(p).value());
            }
            case Distribution::Termwise: return rebuilt(*node, std::span(in));
            case Distribution::Merge:
            case Distribution::PowerFactors: return in[0];
            case Distribution::ProductRule:
                // D(l) r + D(r) l
                return make_binary(NodeKind::Add, make_binary(NodeKind::Mul, in[0], node->right()),
                                   make_binary(NodeKind::Mul, in[1], node->left()));
            case Distribution::Leibniz: return leibniz(*node, plan.orders.terms, in);
            case Distribution::ExpandFirst: return deferred_ ? make_deriv(node, alpha) : expanded(node, alpha);
            case Distribution::Quotient: return quotient(node, alpha);
            case Distribution::PowerRule: {
                // k x^(k-1) D(x); x^1 is written as x itself.
                const std::uint64_t k = node->exponent();
                const NodePtr<T>& x = node->operand();
                NodePtr<T> lowered = k == 2 ? x : make_pow(x, k == 0 ? 0 : k - 1);
                return make_binary(NodeKind::Mul, make_scale(count_scalar<T>(k), lowered), in[0]);
            }
        }
        internal_failure("unknown distribution of orders");
    }

private:
    // The planned terms, each Mul(left factor, right factor) scaled by its coefficient when that is
    // not 1, summed left to right. A plain factor is the product's own operand.
    NodePtr<T> leibniz(const Node<T>& node, const std::vector<LeibnizTerm>& terms, const std::vector<Value>& in) const {
        NodePtr<T> sum;
        std::size_t next = 0;
        for (const LeibnizTerm& term : terms) {
            const NodePtr<T>& left = term.left_plain ? node.left() : in[next++];
            const NodePtr<T>& right = term.right_plain ? node.right() : in[next++];
            NodePtr<T> product = make_binary(NodeKind::Mul, left, right);
            if (term.coefficient != 1) product = make_scale(count_scalar<T>(term.coefficient), std::move(product));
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

}  // namespace korvex
