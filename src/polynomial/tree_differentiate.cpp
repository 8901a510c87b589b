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
#include <map>
#include <optional>
#include <unordered_map>

#include "polynomial/tree_calculus.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

using Orders = std::vector<std::int64_t>;

bool all_zero(const Orders& orders) {
    return std::all_of(orders.begin(), orders.end(), [](std::int64_t k) { return k == 0; });
}
bool any_negative(const Orders& orders) {
    return std::any_of(orders.begin(), orders.end(), [](std::int64_t k) { return k < 0; });
}
// One first derivative along one axis and nothing else.
bool single_first_derivative(const Orders& orders) {
    return std::count(orders.begin(), orders.end(), 1) == 1 &&
           std::count(orders.begin(), orders.end(), 0) == static_cast<std::ptrdiff_t>(orders.size()) - 1;
}

// A Deriv node's own orders merged into the orders applied to it: entry by entry, over the shorter
// length, with wrap-around on overflow.
Orders merge(const Orders& outer, const Orders& own) {
    Orders merged(std::min(outer.size(), own.size()));
    for (std::size_t i = 0; i < merged.size(); ++i)
        merged[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(outer[i]) + static_cast<std::uint64_t>(own[i]));
    return merged;
}

// The terms of the Leibniz rule for orders alpha >= 0:
//   D^alpha(l r) = sum over gamma <= alpha of C(alpha, gamma) D^(alpha - gamma)(l) D^gamma(r),
// gamma running in row-major order from 0 to alpha (so the first term differentiates only l, the
// last only r), C(alpha, gamma) the product of the binomial coefficients of the entries. Nothing
// when there would be more than max_terms terms or a coefficient beyond 64 bits: the caller then
// expands the product instead.
struct LeibnizTerm {
    Orders left, right;
    std::uint64_t coefficient;
};
constexpr std::uint64_t max_terms = 1024;

std::optional<std::vector<LeibnizTerm>> leibniz_terms(const Orders& alpha) {
    std::uint64_t count = 1;
    for (std::int64_t a : alpha) {
        if (static_cast<std::uint64_t>(a) >= max_terms) return std::nullopt;
        count *= static_cast<std::uint64_t>(a) + 1;
        if (count > max_terms) return std::nullopt;
    }
    // binomial[i][g] = C(alpha_i, g), exact while it fits 64 bits.
    std::vector<std::vector<std::uint64_t>> binomial(alpha.size());
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        const auto n = static_cast<std::uint64_t>(alpha[i]);
        unsigned __int128 c = 1;
        binomial[i].push_back(1);
        for (std::uint64_t g = 1; g <= n; ++g) {
            c = c * (n - g + 1) / g;  // C(n, g) from C(n, g - 1), exact at every step
            if (c >> 64) return std::nullopt;
            binomial[i].push_back(static_cast<std::uint64_t>(c));
        }
    }
    std::vector<LeibnizTerm> terms;
    Orders gamma(alpha.size(), 0);
    for (std::uint64_t t = 0; t < count; ++t) {
        unsigned __int128 c = 1;
        Orders left(alpha.size());
        for (std::size_t i = 0; i < alpha.size(); ++i) {
            c *= binomial[i][static_cast<std::size_t>(gamma[i])];
            if (c >> 64) return std::nullopt;
            left[i] = alpha[i] - gamma[i];
        }
        terms.push_back({std::move(left), gamma, static_cast<std::uint64_t>(c)});
        for (std::size_t i = alpha.size(); i-- > 0;) {
            if (++gamma[i] <= alpha[i]) break;
            gamma[i] = 0;
        }
    }
    return terms;
}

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

template <Scalar T>
class Differentiation {
public:
    // With `deferred`, subtrees that must be expanded first are left as Deriv(subtree, orders).
    explicit Differentiation(bool deferred) : deferred_(deferred) {}

    Result<NodePtr<T>> run(const NodePtr<T>& root, Orders orders) {
        const Key first = task(root, intern(std::move(orders)));
        std::vector<Key> stack{first};
        while (!stack.empty()) {
            const Key key = stack.back();
            Task& t = tasks_.at(key);
            if (t.result) {
                stack.pop_back();
                continue;
            }
            if (!t.planned) {
                t.planned = true;
                plan(key);
                const std::vector<Key>& needs = tasks_.at(key).needs;
                for (auto it = needs.rbegin(); it != needs.rend(); ++it)
                    if (!tasks_.at(*it).result) stack.push_back(*it);
                continue;
            }
            stack.pop_back();
            Result<NodePtr<T>> result = build(key);
            if (!result.ok()) return result.take_error();
            tasks_.at(key).result = std::move(result).value();
        }
        return tasks_.at(first).result;
    }

private:
    struct Key {
        const Node<T>* node;
        std::size_t orders;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.node) * 31 + std::hash<std::size_t>()(k.orders);
        }
    };
    // One Leibniz term as planned: each factor's rewritten subtree, or none where the factor is
    // kept as it is.
    struct PlannedTerm {
        std::optional<Key> left, right;
        std::uint64_t coefficient;
    };
    struct Task {
        NodePtr<T> node;
        bool planned = false;
        std::vector<Key> needs;  // the rewritten subtrees the result is built from, in walk order
        std::vector<PlannedTerm> terms;  // for a product under the Leibniz rule
        bool expand_first = false;  // no local rule applies: expand the subtree, then apply the orders
        NodePtr<T> result;
    };

    std::size_t intern(Orders orders) {
        auto [it, fresh] = ids_.try_emplace(std::move(orders), by_id_.size());
        if (fresh) by_id_.push_back(&it->first);
        return it->second;
    }
    const Orders& orders(std::size_t id) const { return *by_id_[id]; }

    Key task(const NodePtr<T>& node, std::size_t id) {
        const Key key{node.get(), id};
        auto [it, fresh] = tasks_.try_emplace(key);
        if (fresh) it->second.node = node;
        return key;
    }

    // D(x) under orders `id`, or x itself where those orders are all zero and the node's own are
    // not (a factor the Leibniz rule leaves alone).
    std::optional<Key> factor(const NodePtr<T>& x, const Orders& own, std::size_t parent_orders) {
        if (all_zero(own) && !all_zero(orders(parent_orders))) return std::nullopt;
        return task(x, intern(own));
    }

    // Decides how the node is rewritten: expanded first, or from which rewritten subtrees.
    void plan(const Key& key) {
        const NodePtr<T> node = tasks_.at(key).node;  // a copy: task() below may rehash the table
        const bool expand_first = expands_first(*node, orders(key.orders));
        std::vector<PlannedTerm> terms;
        std::vector<Key> needs = expand_first ? std::vector<Key>{} : rewritten_parts(node, key.orders, terms);
        Task& t = tasks_.at(key);
        t.needs = std::move(needs);
        t.terms = std::move(terms);
        t.expand_first = expand_first;
    }

    std::vector<Key> rewritten_parts(const NodePtr<T>& node, std::size_t id, std::vector<PlannedTerm>& planned) {
        const Orders& alpha = orders(id);
        switch (node->kind()) {
            case NodeKind::Atom:
            case NodeKind::Div: return {};
            case NodeKind::Add:
            case NodeKind::Sub: return {task(node->left(), id), task(node->right(), id)};
            case NodeKind::Scale: return {task(node->operand(), id)};
            case NodeKind::Deriv: return {task(node->operand(), intern(merge(alpha, node->orders())))};
            case NodeKind::Mul: {
                if (single_first_derivative(alpha)) return {task(node->left(), id), task(node->right(), id)};
                std::vector<Key> needs;
                const auto terms = leibniz_terms(alpha);  // present: expands_first said so
                for (const LeibnizTerm& term : *terms) {
                    PlannedTerm& p = planned.emplace_back(
                        PlannedTerm{factor(node->left(), term.left, id), factor(node->right(), term.right, id),
                                    term.coefficient});
                    for (const std::optional<Key>& k : {p.left, p.right})
                        if (k) needs.push_back(*k);
                }
                return needs;
            }
            case NodeKind::Pow: {
                const std::uint64_t k = node->exponent();
                if (all_zero(alpha) || single_first_derivative(alpha) || k == 1) return {task(node->operand(), id)};
                // 2 <= k <= max_factor_exponent: the product of the k factors.
                NodePtr<T> product = node->operand();
                for (std::uint64_t i = 1; i < k; ++i) product = make_binary(NodeKind::Mul, product, node->operand());
                return {task(kept(std::move(product)), id)};
            }
        }
        internal_failure("unknown node kind");
    }

    const NodePtr<T>& kept(NodePtr<T> tree) { return kept_.emplace_back(std::move(tree)); }

    const NodePtr<T>& done(const Key& key) const { return tasks_.at(key).result; }

    Result<NodePtr<T>> build(const Key& key) {
        const Task& t = tasks_.at(key);
        const NodePtr<T>& node = t.node;
        const Orders& alpha = orders(key.orders);
        if (t.expand_first) return deferred_ ? make_deriv(node, alpha) : expanded(node, alpha);
        switch (node->kind()) {
            case NodeKind::Atom: {
                Result<Polynomial<T>> p = apply_orders(node->poly(), alpha);
                if (!p.ok()) return p.take_error();
                return make_atom(std::move(p).value());
            }
            case NodeKind::Add:
            case NodeKind::Sub: return make_binary(node->kind(), done(t.needs[0]), done(t.needs[1]));
            case NodeKind::Scale: return make_scale(node->factor(), done(t.needs[0]));
            case NodeKind::Deriv: return done(t.needs[0]);
            case NodeKind::Div: return quotient(node, alpha);
            case NodeKind::Mul: {
                if (single_first_derivative(alpha)) {
                    // D(l) r + D(r) l
                    return make_binary(NodeKind::Add, make_binary(NodeKind::Mul, done(t.needs[0]), node->right()),
                                       make_binary(NodeKind::Mul, done(t.needs[1]), node->left()));
                }
                return leibniz(node, t.terms);
            }
            case NodeKind::Pow: {
                const std::uint64_t k = node->exponent();
                if (all_zero(alpha)) return make_pow(done(t.needs[0]), k);
                if (single_first_derivative(alpha)) {
                    // k x^(k-1) D(x); x^1 is written as x itself.
                    const NodePtr<T>& x = node->operand();
                    NodePtr<T> lowered = k == 2 ? x : make_pow(x, k == 0 ? 0 : k - 1);
                    return make_binary(NodeKind::Mul, make_scale(convert_scalar<T>(static_cast<double>(k)), lowered),
                                       done(t.needs[0]));
                }
                return done(t.needs[0]);  // x itself (k = 1) or the product of the k factors
            }
        }
        internal_failure("unknown node kind");
    }

    // The planned terms, each Mul(left factor, right factor) scaled by its coefficient when that is
    // not 1, summed left to right.
    NodePtr<T> leibniz(const NodePtr<T>& node, const std::vector<PlannedTerm>& terms) const {
        NodePtr<T> sum;
        for (const PlannedTerm& term : terms) {
            NodePtr<T> product = make_binary(NodeKind::Mul, term.left ? done(*term.left) : node->left(),
                                             term.right ? done(*term.right) : node->right());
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

    std::map<Orders, std::size_t> ids_;
    std::vector<const Orders*> by_id_;
    std::unordered_map<Key, Task, KeyHash> tasks_;
    // Trees made during the walk (the products that powers stand for) live as long as the walk:
    // tasks are keyed by node address.
    std::vector<NodePtr<T>> kept_;
    bool deferred_;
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
    bool failed = false;  // a failed walk leaves tasks planned but unfinished
};

template <Scalar T>
DeferredDifferentiation<T>::DeferredDifferentiation() : state_(std::make_unique<State>()) {}

template <Scalar T>
DeferredDifferentiation<T>::~DeferredDifferentiation() = default;

template <Scalar T>
Result<NodePtr<T>> DeferredDifferentiation<T>::operator()(const NodePtr<T>& tree, std::span<const std::int64_t> orders) {
    if (state_->failed) internal_failure("a differentiation memo used again after a failure");
    Result<NodePtr<T>> result = state_->walk.run(tree, Orders(orders.begin(), orders.end()));
    state_->failed = !result.ok();
    return result;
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
KORVEX_INSTANTIATE(double)
KORVEX_INSTANTIATE(Complex)
#undef KORVEX_INSTANTIATE
template std::vector<std::uint64_t> variables<double>(const Node<double>&);
template std::vector<std::uint64_t> variables<Complex>(const Node<Complex>&);
template std::vector<std::uint64_t> variables<std::int64_t>(const Node<std::int64_t>&);
template bool expanded_before_differentiating<double>(const Node<double>&, std::span<const std::int64_t>);
template bool expanded_before_differentiating<Complex>(const Node<Complex>&, std::span<const std::int64_t>);

}  // namespace korvex
