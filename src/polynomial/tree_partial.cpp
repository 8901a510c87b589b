// Partial evaluation of a tree: every leaf polynomial with some parameters fixed.
//
// One post-order walk keyed by node, so a shared subtree is partially evaluated once and the result
// shares it in the same way. A derivative request cannot be kept above fixed parameters (the
// derivative of the fixed polynomial would be zero along them), so a Deriv node stands for the tree
// differentiate rewrites it into, planned in its place. That tree may hold requests of its own (the
// quotient rule leaves its numerator's and denominator's derivatives as requests); the walk resolves
// them the same way when it reaches them.
#include <unordered_map>

#include "polynomial/tree_calculus.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

template <Scalar T>
class PartialRule : public RebuildRule<T, PartialRule<T>> {
public:
    using typename RebuildRule<T, PartialRule<T>>::Key;
    using typename RebuildRule<T, PartialRule<T>>::Plan;

    PartialRule(std::span<const std::uint64_t> indices, std::span<const T> values)
        : indices_(indices), values_(values) {}

    Result<Plan> plan(const Key& node) {
        if (node->kind() != NodeKind::Deriv) return NodeKeys<T>::children(*node);
        // Requests for the same operand and orders are resolved once. Resolving a request makes
        // new requests (the quotient rule's), and distinct nodes may ask for the same one: with
        // nested requests, once per path to it, which would be exponentially many times.
        auto [it, fresh] = resolved_.try_emplace(Request{node->operand().get(), node->orders()}, nullptr);
        if (fresh) {
            // The tree the request stands for, with no request left but those the quotient rule
            // makes for the walk to resolve in turn.
            Result<NodePtr<T>> derived = differentiate(node->operand(), node->orders());
            if (!derived.ok()) return derived.take_error();
            // Kept to the end of the walk: its nodes are keys (and so are the operands of the
            // requests it holds), and a node freed early could hand its address to a new one.
            it->second = derived_.emplace_back(std::move(derived).value()).get();
        }
        return Plan{{it->second}};
    }

    Result<Polynomial<T>> leaf(const Polynomial<T>& p) const { return partial(p, indices_, values_); }

    // A request stands for the tree it was resolved into.
    Result<NodePtr<T>> request(const Node<T>&, NodePtr<T> resolved) const { return resolved; }

private:
    struct Request {
        const Node<T>* operand;
        std::vector<std::int64_t> orders;
        bool operator==(const Request&) const = default;
    };
    struct RequestHash {
        std::size_t operator()(const Request& r) const {
            std::size_t h = std::hash<const void*>()(r.operand);
            for (const std::int64_t k : r.orders) h = h * 1000003 ^ std::hash<std::int64_t>()(k);
            return h;
        }
    };

    std::span<const std::uint64_t> indices_;
    std::span<const T> values_;
    std::vector<NodePtr<T>> derived_;
    std::unordered_map<Request, const Node<T>*, RequestHash> resolved_;
};

}  // namespace

template <Scalar T>
Result<NodePtr<T>> partial(const NodePtr<T>& tree, std::span<const std::uint64_t> indices, std::span<const T> values) {
    PartialRule<T> rule(indices, values);
    return Walk<PartialRule<T>>(rule).run(tree.get());
}

#define KORVEX_INSTANTIATE(T)                                                                              \
    template Result<NodePtr<T>> partial<T>(const NodePtr<T>&, std::span<const std::uint64_t>, std::span<const T>);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
