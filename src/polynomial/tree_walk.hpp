// Walks over trees.
//
// A tree may share subtrees (it is a DAG), and it may be far deeper than the native stack allows
// recursion. Every walk of the core is therefore iterative and visits each distinct piece of work
// once, and all of them run on one engine, `Walk`: expansion, differentiation, the evaluation
// compiler, partial evaluation, conversion and the text form differ only in their per-node rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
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
//       using Plan = ...;   // at least `needs`, the keys needed in walk order (left before right):
//                           // a std::vector<Key>, or a KeyList<Key> (below) for at most two keys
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
// a handful of values at a time, not one per node. A user that is handed a value owns it and may
// change it (a copy was made for it if others still need the value). A Rule with `keeps_values`
// keeps every value instead, for the life of the Walk: such a walk is a memo that later runs (with
// other roots) share, and each user gets a copy.
//
// The engine's own cost per key is small, since a walk of a long chain pays it at every node: keys
// live in one array and are found through an open-addressing index, each key's needs are resolved
// to array positions once, during discovery, and values sit in a pool whose slots are reused.
template <class Rule>
class Walk {
public:
    using Key = typename Rule::Key;
    using Value = typename Rule::Value;
    using Plan = typename Rule::Plan;

    explicit Walk(Rule& rule) : rule_(rule), s_(spare()) {}
    ~Walk() { keep_spare(std::move(s_)); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // After a failed run the Walk must not be used again: it holds keys planned but not built.
    Result<Value> run(const Key& root) {
        if (failed_) internal_failure("a walk used again after it failed");
        const Id id = find_or_add(root);
        ++s_->entries[id].uses;  // the caller's use: the root's value is never released by a user
        discover(id);
        Result<Value> result = build(id);
        failed_ = !result.ok();
        if (!Rule::keeps_values) s_->clear();
        return result;
    }

private:
    using Id = std::uint32_t;
    static constexpr Id none = static_cast<Id>(-1);

    struct Entry {
        Entry(const Key& k, bool i) : key(k), indexed(i) {}
        Key key;
        Id uses = 0;        // users planned so far that have not yet taken the value
        Id value = none;    // slot in the pool once built
        Id first_need = 0;  // the ids of the needs: needs[first_need, first_need + need_count)
        Id need_count = 0;
        bool indexed;       // found through the index (else reached through its one user)
        bool planned = false;
        std::optional<Plan> plan;
    };

    struct Frame {
        Id id;
        bool entered;
    };

    // Everything a run allocates. A run leaves it empty but keeps its capacity, and a finished walk
    // hands it to the next walk of its kind on the same thread (when it is not too large to keep), so
    // that walks called again and again do not ask the system for fresh memory every time.
    struct Storage {
        std::vector<Entry> entries;
        std::vector<Id> needs;
        std::vector<Id> index;  // open addressing over entries: an id, or none
        unsigned shift = 64;    // index has 2^(64 - shift) places
        std::size_t indexed = 0;
        std::vector<std::optional<Value>> pool;
        std::vector<Id> free;  // pool slots without a value
        std::vector<Id> stack;
        std::vector<Frame> frames;
        std::vector<Value> inputs;

        void clear() {
            entries.clear();
            needs.clear();
            std::fill(index.begin(), index.end(), none);
            indexed = 0;
            pool.clear();
            free.clear();
            stack.clear();
            frames.clear();
            inputs.clear();
        }
        std::size_t bytes() const {
            return entries.capacity() * sizeof(Entry) + (needs.capacity() + index.capacity() + free.capacity() + stack.capacity()) * sizeof(Id) +
                   pool.capacity() * sizeof(std::optional<Value>) + frames.capacity() * sizeof(Frame) + inputs.capacity() * sizeof(Value);
        }
    };

    static constexpr std::size_t kept_bytes = std::size_t{1} << 20;
    static std::unique_ptr<Storage>& spare_slot() {
        static thread_local std::unique_ptr<Storage> slot;
        return slot;
    }
    static std::unique_ptr<Storage> spare() {
        std::unique_ptr<Storage> s = std::move(spare_slot());
        return s ? std::move(s) : std::make_unique<Storage>();
    }
    static void keep_spare(std::unique_ptr<Storage> s) {
        if (!s || spare_slot() || s->bytes() > kept_bytes) return;
        s->clear();
        spare_slot() = std::move(s);
    }

    // The id of a key, added (unplanned, without users) if the walk has not met it yet.
    Id find_or_add(const Key& key) {
        Storage& s = *s_;
        if ((s.indexed + 1) * 2 > s.index.size()) grow_index();
        const std::size_t mask = s.index.size() - 1;
        for (std::size_t at = spread(key, s.shift);; at = (at + 1) & mask) {
            const Id id = s.index[at];
            if (id == none) {
                s.index[at] = add(key, true);
                ++s.indexed;
                return s.index[at];
            }
            if (s.entries[id].key == key) return id;
        }
    }

    // A new entry; one that is not indexed is never looked up, only reached through its one user.
    Id add(const Key& key, bool indexed) {
        if (s_->entries.size() >= none) allocation_failure("a walk over more than 2^32 - 1 keys");
        s_->entries.emplace_back(key, indexed);
        return static_cast<Id>(s_->entries.size() - 1);
    }

    // Whether the plan says that its i-th need is reached through it alone.
    static bool only_user(const Plan& plan, std::size_t i) {
        if constexpr (requires { plan.needs.only_user(i); }) {
            return !Rule::keeps_values && plan.needs.only_user(i);
        } else {
            return false;
        }
    }

    // The home position of a key in an index of 2^(64 - shift) places: the top bits of the key's hash
    // after a mixing step (splitmix64's), since the hashes of node addresses (std::hash passes them on
    // unchanged) differ in a few middle bits, often by steps that a bare multiplicative hash maps onto
    // a few clusters of the index.
    static std::size_t spread(const Key& key, unsigned shift) {
        std::uint64_t h = static_cast<std::uint64_t>(typename Rule::Hash()(key));
        h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::size_t>(h >> shift);
    }

    void grow_index() {
        Storage& s = *s_;
        if (s.index.empty() || (s.indexed + 1) * 2 > s.index.size()) {
            const unsigned shift = s.index.empty() ? std::min(s.shift, 64u - 6) : s.shift - 1;
            s.index.assign(std::size_t{1} << (64 - shift), none);
            s.shift = shift;
        }
        const std::size_t mask = s.index.size() - 1;
        for (Id id = 0; id < s.entries.size(); ++id) {
            if (!s.entries[id].indexed) continue;
            std::size_t at = spread(s.entries[id].key, s.shift);
            while (s.index[at] != none) at = (at + 1) & mask;
            s.index[at] = id;
        }
    }

    void discover(Id root) {
        Storage& s = *s_;
        std::vector<Id>& stack = s.stack;
        stack.assign(1, root);
        unsigned until_poll = 0;
        while (!stack.empty()) {
            const Id id = stack.back();
            stack.pop_back();
            if (s.entries[id].planned || s.entries[id].value != none) continue;
            s.entries[id].planned = true;
            // Discovery of a long chain is long work of its own (plans may rewrite whole subtrees).
            if (until_poll-- == 0) {
                poll_stop();
                until_poll = 15;
            }
            Result<Plan> plan = rule_.plan(s.entries[id].key);
            if (!plan.ok()) {
                plan_error_.emplace(plan.take_error());
                failed_key_ = id;
                return;
            }
            const std::size_t first = s.needs.size();
            const auto& keys = plan.value().needs;
            if (first + keys.size() >= none) allocation_failure("a walk over more than 2^32 - 1 needs");
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const Id need = only_user(plan.value(), i) ? add(keys[i], false) : find_or_add(keys[i]);
                ++s.entries[need].uses;
                s.needs.push_back(need);
            }
            Entry& entry = s.entries[id];
            entry.first_need = static_cast<Id>(first);
            entry.need_count = static_cast<Id>(s.needs.size() - first);
            entry.plan.emplace(std::move(plan).value());
            for (std::size_t i = s.needs.size(); i-- > first;) {
                const Entry& need = s.entries[s.needs[i]];
                if (!need.planned && need.value == none) stack.push_back(s.needs[i]);
            }
        }
    }

    Result<Value> build(Id root) {
        Storage& s = *s_;
        std::vector<Frame>& stack = s.frames;
        stack.assign(1, Frame{root, false});
        std::vector<Value>& inputs = s.inputs;
        unsigned until_poll = 0;
        while (!stack.empty()) {
            Entry& entry = s.entries[stack.back().id];
            if (entry.value != none) {
                stack.pop_back();
                continue;
            }
            if (!stack.back().entered) {
                if (stack.back().id == failed_key_) return std::move(*plan_error_);
                if (!entry.plan) internal_failure("a walk reached a key it had not planned");
                stack.back().entered = true;
                for (Id i = entry.first_need + entry.need_count; i-- > entry.first_need;)
                    if (s.entries[s.needs[i]].value == none) stack.push_back({s.needs[i], false});
                continue;
            }
            stack.pop_back();
            // A stop check reads thread-local state, which costs a call in a shared library: once
            // every few keys is often enough.
            if (until_poll-- == 0) {
                poll_stop();
                until_poll = 15;
            }
            inputs.clear();
            for (Id i = entry.first_need; i < entry.first_need + entry.need_count; ++i) inputs.push_back(take(s.needs[i]));
            Result<Value> value = rule_.build(entry.key, *entry.plan, inputs);
            if (!value.ok()) return value.take_error();
            entry.plan.reset();
            entry.value = store(std::move(value).value());
        }
        if constexpr (Rule::keeps_values) {
            return *s.pool[s.entries[root].value];
        } else {
            return take(root);
        }
    }

    Id store(Value&& value) {
        Storage& s = *s_;
        if (!s.free.empty()) {
            const Id slot = s.free.back();
            s.free.pop_back();
            s.pool[slot].emplace(std::move(value));
            return slot;
        }
        if (s.pool.size() >= none) allocation_failure("a walk holding more than 2^32 - 1 values");
        s.pool.emplace_back(std::move(value));
        return static_cast<Id>(s.pool.size() - 1);
    }

    // A finished value for one of its users: moved to the last one, copied for the others.
    Value take(Id id) {
        Storage& s = *s_;
        Entry& entry = s.entries[id];
        if (entry.value == none) internal_failure("a walk used a value it had not built");
        std::optional<Value>& slot = s.pool[entry.value];
        if constexpr (Rule::keeps_values) {
            return *slot;
        } else {
            if (--entry.uses > 0) return *slot;
            Value value = std::move(*slot);
            slot.reset();
            s.free.push_back(entry.value);
            entry.value = none;
            return value;
        }
    }

    Rule& rule_;
    std::unique_ptr<Storage> s_;
    std::optional<TreeError> plan_error_;
    Id failed_key_ = none;
    bool failed_ = false;
};

// The needs of a plan that never needs more than two keys, held in place. A key may be marked as
// reached through this plan alone (a node whose parent holds the only reference to it): the walk
// then neither looks it up nor indexes it.
template <class Key>
class KeyList {
public:
    KeyList() = default;
    KeyList(std::initializer_list<Key> keys) {
        for (const Key& key : keys) push_back(key);
    }
    void push_back(const Key& key, bool only_user = false) {
        if (count_ == 2) internal_failure("a plan of more than two keys in a KeyList");
        if (only_user) only_user_ |= static_cast<std::uint8_t>(1u << count_);
        keys_[count_++] = key;
    }
    std::size_t size() const { return count_; }
    const Key& operator[](std::size_t i) const { return keys_[i]; }
    const Key* begin() const { return keys_; }
    const Key* end() const { return keys_ + count_; }
    bool only_user(std::size_t i) const { return (only_user_ >> i) & 1u; }

private:
    Key keys_[2] = {};
    std::uint8_t count_ = 0;
    std::uint8_t only_user_ = 0;
};

// A walk keyed by the distinct nodes of a tree, each needing its children.
template <Scalar T>
struct NodeKeys {
    using Key = const Node<T>*;
    using Hash = std::hash<const Node<T>*>;
    struct Plan {
        KeyList<Key> needs;
    };
    // The node's children in walk order. A child whose only reference is the one this node holds
    // is reached through this node alone (the tree is immutable, and every reference within it
    // exists for the whole walk, so the count cannot drop to one while another path leads to it).
    static Plan children(const Node<T>& node) {
        Plan plan;
        const NodePtr<T>* operands[2];
        for (int i = 0, n = node.operands(operands); i < n; ++i)
            plan.needs.push_back(operands[i]->get(), operands[i]->use_count() == 1);
        return plan;
    }
};

// The rule of a walk that rebuilds a tree around a change of its leaves, keyed by node: Derived says
// what becomes of a leaf's polynomial (`leaf`, a Result<Polynomial<T>>) and of a derivative request
// over its operand's result (`request`); every other node is rebuilt over the results of its
// operands, so a shared subtree is rebuilt once and stays shared.
template <Scalar T, class Derived>
struct RebuildRule : NodeKeys<T> {
    using typename NodeKeys<T>::Key;
    using typename NodeKeys<T>::Plan;
    using Value = NodePtr<T>;
    static constexpr bool keeps_values = false;

    Result<Plan> plan(const Key& node) { return NodeKeys<T>::children(*node); }

    Result<Value> build(const Key& node, Plan&, std::vector<Value>& inputs) {
        Derived& self = static_cast<Derived&>(*this);
        if (node->kind() == NodeKind::Atom) {
            Result<Polynomial<T>> p = self.leaf(node->poly());
            if (!p.ok()) return p.take_error();
            return make_atom(std::move(p).value());
        }
        if (node->kind() == NodeKind::Deriv) return self.request(*node, std::move(inputs[0]));
        return rebuilt(*node, std::span(inputs));
    }
};

// Calls f(node) once for every distinct node reachable from root, depth first, left before right.
template <Scalar T, class F>
void for_each_node(const Node<T>& root, F&& f) {
    std::unordered_set<const Node<T>*> seen;
    std::vector<const Node<T>*> stack{&root};
    unsigned until_poll = 0;
    while (!stack.empty()) {
        const Node<T>* node = stack.back();
        stack.pop_back();
        if (!seen.insert(node).second) continue;
        if (until_poll-- == 0) {
            poll_stop();
            until_poll = 15;
        }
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
