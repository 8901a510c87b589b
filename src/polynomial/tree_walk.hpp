// Walks over trees.
//
// A tree may share subtrees (it is a DAG), and it may be far deeper than the native stack allows
// recursion. Every walk of the core is therefore iterative and visits each distinct piece of work
// once, and all of them run on one engine, `Walk`: expansion, differentiation, the evaluation
// compiler, partial evaluation, conversion and the text form differ only in their per-node rule.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "polynomial/error.hpp"
#include "polynomial/stop.hpp"
#include "polynomial/tree.hpp"

namespace korvex {

// The post-order engine.
//
// A walk computes the Value of a root Key from the Values of the keys it needs. Keys are whatever
// a walk works on: a node, or a (node, orders) pair when orders are pushed down a tree. The Rule
// says, for each key, which keys it needs (`plan`, called once when the walk first reaches the
// key) and how its value is made from theirs (`build`, called once their values exist):
//
//   struct Rule {
//       using Key = ...;    // copyable, equality-comparable
//       using Hash = ...;   // hash of a Key
//       using Value = ...;  // movable (and copyable when a value has several users)
//       using Plan = ...;   // at least `std::vector<Key> needs`, in walk order (left before right)
//       static constexpr bool keeps_values = ...;  // see below
//       Result<Plan> plan(const Key&);
//       Result<Value> build(const Key&, Plan&, std::vector<Value>& inputs);  // inputs[i]: needs[i]
//   };
//
// A run has two phases. First it discovers every key the root needs, depth first and left first,
// planning each once; a plan may create new keys (a rewritten tree), which are discovered in turn.
// Then it builds the values in post-order, left before right. Failures come out in the order in
// which a recursive walk would meet them: a plan failure when the walk first reaches its key, a
// build failure when the key's inputs are complete. Discovery stops at the first plan failure,
// since nothing after it in walk order is ever reached.
//
// Because discovery is complete before anything is built, every key knows how many users it has.
// A value is handed to its last user (moved, not copied) and released then, so a long chain holds
// a handful of values at a time, not one per node. A Rule with `keeps_values` keeps every value
// instead, for the life of the Walk: such a walk is a memo that later runs (with other roots) share.
template <class Rule>
class Walk {
public:
    using Key = typename Rule::Key;
    using Value = typename Rule::Value;
    using Plan = typename Rule::Plan;

    explicit Walk(Rule& rule) : rule_(rule) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // After a failed run the Walk must not be used again: it holds keys planned but not built.
    Result<Value> run(const Key& root) {
        if (failed_) internal_failure("a walk used again after it failed");
        ++entries_[root].uses;  // the caller's use: the root's value is never released by a user
        discover(root);
        Result<Value> result = build(root);
        failed_ = !result.ok();
        if (!Rule::keeps_values) entries_.clear();
        return result;
    }

private:
    struct Entry {
        std::size_t uses = 0;  // users planned so far that have not yet taken the value
        bool planned = false;
        std::optional<Plan> plan;
        std::optional<TreeError> error;  // the plan failed: the walk stops when it reaches the key
        std::optional<Value> value;
    };

    void discover(const Key& root) {
        std::vector<Key> stack{root};
        while (!stack.empty()) {
            const Key key = std::move(stack.back());
            stack.pop_back();
            Entry& entry = entries_[key];
            if (entry.planned || entry.value) continue;
            entry.planned = true;
            Result<Plan> plan = rule_.plan(key);
            if (!plan.ok()) {
                entry.error = plan.take_error();
                return;
            }
            entry.plan = std::move(plan).value();
            const std::vector<Key>& needs = entry.plan->needs;
            for (auto it = needs.rbegin(); it != needs.rend(); ++it) {
                Entry& need = entries_[*it];
                ++need.uses;
                if (!need.planned && !need.value) stack.push_back(*it);
            }
        }
    }

    Result<Value> build(const Key& root) {
        struct Frame {
            Key key;
            bool entered;
        };
        std::vector<Frame> stack{{root, false}};
        std::vector<Key> pending;
        std::vector<Value> inputs;
        while (!stack.empty()) {
            Entry& entry = entries_.at(stack.back().key);
            if (entry.value) {
                stack.pop_back();
                continue;
            }
            if (!stack.back().entered) {
                if (entry.error) return std::move(*entry.error);
                if (!entry.plan) internal_failure("a walk reached a key it had not planned");
                stack.back().entered = true;
                pending.clear();
                for (const Key& need : entry.plan->needs)
                    if (!entries_.at(need).value) pending.push_back(need);
                for (auto it = pending.rbegin(); it != pending.rend(); ++it) stack.push_back({*it, false});
                continue;
            }
            const Key key = std::move(stack.back().key);
            stack.pop_back();
            poll_stop();
            inputs.clear();
            for (const Key& need : entry.plan->needs) inputs.push_back(take(need));
            Result<Value> value = rule_.build(key, *entry.plan, inputs);
            if (!value.ok()) return value.take_error();
            entry.plan.reset();
            entry.value = std::move(value).value();
        }
        if constexpr (Rule::keeps_values) {
            return *entries_.at(root).value;
        } else {
            return take(root);
        }
    }

    // A finished value for one of its users: moved to the last one, copied for the others.
    Value take(const Key& key) {
        auto it = entries_.find(key);
        if (it == entries_.end() || !it->second.value) internal_failure("a walk used a value it had not built");
        if constexpr (Rule::keeps_values) {
            return *it->second.value;
        } else {
            if (--it->second.uses > 0) return *it->second.value;
            Value value = std::move(*it->second.value);
            entries_.erase(it);
            return value;
        }
    }

    Rule& rule_;
    std::unordered_map<Key, Entry, typename Rule::Hash> entries_;
    bool failed_ = false;
};

// A walk keyed by the distinct nodes of a tree, each needing its children.
template <Scalar T>
struct NodeKeys {
    using Key = const Node<T>*;
    using Hash = std::hash<const Node<T>*>;
    struct Plan {
        std::vector<Key> needs;
    };
    static Plan children(const Node<T>& node) {
        const Node<T>* kids[2];
        const int count = node.children(kids);
        return Plan{std::vector<Key>(kids, kids + count)};
    }
};

// Calls f(node) once for every distinct node reachable from root, depth first, left before right.
template <Scalar T, class F>
void for_each_node(const Node<T>& root, F&& f) {
    std::unordered_set<const Node<T>*> seen;
    std::vector<const Node<T>*> stack{&root};
    while (!stack.empty()) {
        const Node<T>* node = stack.back();
        stack.pop_back();
        if (!seen.insert(node).second) continue;
        f(*node);
        const Node<T>* kids[2];
        for (int i = node->children(kids); i-- > 0;) stack.push_back(kids[i]);
    }
}

namespace detail {
template <class R, Scalar T, class Visit>
struct FoldRule : NodeKeys<T> {
    using typename NodeKeys<T>::Key;
    using typename NodeKeys<T>::Plan;
    using Value = R;
    static constexpr bool keeps_values = false;
    Visit& visit;
    explicit FoldRule(Visit& v) : visit(v) {}
    Result<Plan> plan(const Key& node) { return NodeKeys<T>::children(*node); }
    Result<R> build(const Key& node, Plan&, std::vector<R>& inputs) {
        return visit(*node, inputs.empty() ? nullptr : &inputs[0], inputs.size() < 2 ? nullptr : &inputs[1]);
    }
};
}  // namespace detail

// Post-order fold over the distinct nodes of a tree that cannot fail: visit(node, r0, r1) gets the
// results of the node's children (null where the node has fewer) and returns the node's result.
// Each distinct node is visited once and its result reused wherever it is shared.
template <class R, Scalar T, class Visit>
R fold(const Node<T>& root, Visit&& visit) {
    detail::FoldRule<R, T, std::remove_reference_t<Visit>> rule(visit);
    Result<R> result = Walk<decltype(rule)>(rule).run(&root);
    if (!result.ok()) internal_failure("a fold that cannot fail failed");
    return std::move(result).value();
}

}  // namespace korvex
