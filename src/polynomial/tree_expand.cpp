// Expansion of a tree into one polynomial or a quotient of two, and back into a tree.
//
// The walk is iterative and post-order, left before right, so the first failure it meets is the one
// a recursive expansion would meet first. Each distinct node is expanded once: a shared subtree
// stands for equal copies, and expanding equal copies gives equal bits. A node's result is kept
// only until the last of its parents has used it (the last one takes it over instead of copying),
// so a long chain holds a handful of polynomials at a time, not one per node.
//
// A Deriv node stands for the tree differentiate rewrites it into, which the walk expands in its
// place. That tree shares subtrees of the node's operand (the Leibniz rule keeps factors as they
// are), and a later rewrite may use them again after their known parents are done; the rewrites
// also share one memo, so later rewrites reuse parts of earlier ones. So the results of everything
// below a Deriv node's operand and of every rewritten tree are kept to the end of the walk, or
// nested derivative requests would expand the same subtrees exponentially often. Requests that
// need a subtree expanded first (antiderivatives of products) take that subtree's expansion from
// this same walk.
#include <optional>
#include <unordered_map>

#include <unordered_set>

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

template <Scalar T>
class Expansion {
public:
    Result<Expanded<T>> run(const NodePtr<T>& root) {
        discover(root);
        ++entries_.at(root.get()).uses;  // the caller's use: the root's result is never dropped
        struct Frame {
            const Node<T>* node;
            bool expanded;
        };
        std::vector<Frame> stack{{root.get(), false}};
        while (!stack.empty()) {
            const Frame frame = stack.back();
            if (entries_.at(frame.node).value) {
                stack.pop_back();
                continue;
            }
            if (!frame.expanded) {
                stack.back().expanded = true;
                if (frame.node->kind() == NodeKind::Deriv) {
                    std::optional<TreeError> error = rewrite_derivative(*frame.node);
                    if (error) return std::move(*error);
                }
                const Node<T>* kids[2];
                for (int i = consumed_children(*frame.node, kids); i-- > 0;)
                    if (!entries_.at(kids[i]).value) stack.push_back({kids[i], false});
                continue;
            }
            stack.pop_back();
            Result<Expanded<T>> value = expand_node(*frame.node);
            if (!value.ok()) return value.take_error();
            entries_.at(frame.node).value = std::move(value).value();
        }
        return std::move(*entries_.at(root.get()).value);
    }

private:
    struct Entry {
        std::size_t uses = 0;  // parents that have been found and have not yet used this result
        std::optional<Expanded<T>> value;
        // For a Deriv node: the tree whose expansion it uses, either the rewritten tree, or (when
        // apply is set) its operand, to whose expansion it applies its orders.
        const Node<T>* derived = nullptr;
        bool apply = false;
    };

    // The children whose results a node's expansion uses. A Deriv node uses the expansion of its
    // rewritten tree, not of its operand.
    int consumed_children(const Node<T>& node, const Node<T>* (&out)[2]) const {
        if (node.kind() == NodeKind::Deriv) {
            const Node<T>* derived = entries_.at(&node).derived;
            if (derived == nullptr) return 0;
            out[0] = derived;
            return 1;
        }
        return node.children(out);
    }

    // Registers every node reachable from root that has no entry yet, counting one use for every
    // edge from a newly registered parent.
    void discover(const NodePtr<T>& root) {
        if (entries_.contains(root.get())) return;
        entries_.emplace(root.get(), Entry{});
        std::vector<const Node<T>*> stack{root.get()};
        while (!stack.empty()) {
            const Node<T>* node = stack.back();
            stack.pop_back();
            const Node<T>* kids[2];
            for (int i = consumed_children(*node, kids); i-- > 0;) {
                auto [it, fresh] = entries_.try_emplace(kids[i]);
                ++it->second.uses;
                if (fresh) stack.push_back(kids[i]);
            }
        }
    }

    std::optional<TreeError> rewrite_derivative(const Node<T>& node) {
        if constexpr (std::is_same_v<T, std::int64_t>) {
            internal_failure("derivative request in an integer tree");
        } else {
            pin(node.operand().get());
            const Node<T>* target = node.operand().get();
            const bool apply = expanded_before_differentiating(*node.operand(), node.orders());
            if (!apply) {
                Result<NodePtr<T>> derived = rewrite_(node.operand(), node.orders());
                if (!derived.ok()) return derived.take_error();
                // The memo hands the same rewritten subtrees to later rewrites: they are kept too.
                const NodePtr<T>& tree = rewritten_.emplace_back(std::move(derived).value());
                pin(tree.get());
                discover(tree);
                target = tree.get();
            } else {
                discover(node.operand());
            }
            ++entries_.at(target).uses;
            entries_.at(&node).derived = target;
            entries_.at(&node).apply = apply;
            return std::nullopt;
        }
    }

    // Keeps the results of a subtree to the end of the walk.
    void pin(const Node<T>* root) {
        if (!pinned_.insert(root).second) return;
        std::vector<const Node<T>*> stack{root};
        while (!stack.empty()) {
            const Node<T>* node = stack.back();
            stack.pop_back();
            const Node<T>* kids[2];
            for (int i = node->children(kids); i-- > 0;)
                if (pinned_.insert(kids[i]).second) stack.push_back(kids[i]);
        }
    }

    // The result of a finished child, taken over by its last user and copied for the others.
    Expanded<T> use(const Node<T>* child) {
        auto it = entries_.find(child);
        if (--it->second.uses > 0 || pinned_.contains(child)) return *it->second.value;
        Expanded<T> value = std::move(*it->second.value);
        entries_.erase(it);
        return value;
    }

    Result<Expanded<T>> expand_node(const Node<T>& node) {
        switch (node.kind()) {
            case NodeKind::Atom: return Expanded<T>(node.poly());
            case NodeKind::Add:
            case NodeKind::Sub:
            case NodeKind::Mul:
            case NodeKind::Div: {
                Expanded<T> left = use(node.left().get());
                Expanded<T> right = use(node.right().get());
                return combine_expanded(node.kind(), std::move(left), std::move(right));
            }
            case NodeKind::Scale: {
                Expanded<T> x = use(node.operand().get());
                if (auto* p = std::get_if<Poly<T>>(&x)) return Expanded<T>(scaled(*p, node.factor()));
                auto& q = std::get<Rational<T>>(x);
                return Expanded<T>(Rational<T>{scaled(q.numerator, node.factor()), std::move(q.denominator)});
            }
            case NodeKind::Pow: {
                Expanded<T> x = use(node.operand().get());
                if (auto* p = std::get_if<Poly<T>>(&x)) return Expanded<T>(power(*p, node.exponent()));
                auto& q = std::get<Rational<T>>(x);
                Poly<T> n = power(q.numerator, node.exponent());
                return Expanded<T>(Rational<T>{std::move(n), power(q.denominator, node.exponent())});
            }
            case NodeKind::Deriv: {
                const Entry& entry = entries_.at(&node);
                Expanded<T> value = use(entry.derived);
                if constexpr (std::is_same_v<T, std::int64_t>) {
                    internal_failure("derivative request in an integer tree");
                } else {
                    if (!entry.apply) return value;
                    return apply_orders(std::move(value), node.orders());
                }
            }
        }
        internal_failure("unknown node kind");
    }

    std::unordered_map<const Node<T>*, Entry> entries_;
    // The rewritten trees live as long as the walk: entries are keyed by node address, and a node
    // freed early could hand its address to a new one.
    std::vector<NodePtr<T>> rewritten_;
    std::unordered_set<const Node<T>*> pinned_;
    RewriterFor<T> rewrite_;
};

}  // namespace

template <Scalar T>
Result<Expanded<T>> expand(const NodePtr<T>& tree) {
    return Expansion<T>().run(tree);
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
