// Walks over the distinct nodes of a tree.
//
// A tree may share subtrees (it is a DAG), and it may be far deeper than the native stack allows
// recursion: both walks here are iterative and visit every distinct node once.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "polynomial/tree.hpp"

namespace korvex {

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

// Post-order fold over the distinct nodes of a tree: visit(node, r0, r1) gets the results of the
// node's children (null where the node has fewer) and returns the node's result. Each distinct
// node is visited once and its result reused wherever it is shared. Iterative.
template <class R, Scalar T, class Visit>
R fold(const Node<T>& root, Visit&& visit) {
    std::unordered_map<const Node<T>*, R> done;
    struct Frame {
        const Node<T>* node;
        bool expanded;
    };
    std::vector<Frame> stack{{&root, false}};
    while (!stack.empty()) {
        const Frame frame = stack.back();
        if (done.contains(frame.node)) {
            stack.pop_back();
            continue;
        }
        const Node<T>* kids[2];
        const int count = frame.node->children(kids);
        if (!frame.expanded) {
            stack.back().expanded = true;
            for (int i = count; i-- > 0;)
                if (!done.contains(kids[i])) stack.push_back({kids[i], false});
            continue;
        }
        stack.pop_back();
        const R* r0 = count > 0 ? &done.at(kids[0]) : nullptr;
        const R* r1 = count > 1 ? &done.at(kids[1]) : nullptr;
        R result = visit(*frame.node, r0, r1);
        done.emplace(frame.node, std::move(result));
    }
    return std::move(done.at(&root));
}

// Bytes of native stack left below the caller's frame on this thread; SIZE_MAX where the platform
// does not say.
std::size_t stack_left();

// Counts walks that run inside other walks on this thread (an expansion inside a differentiation
// inside an expansion, ...). Each level costs a few native stack frames, so a nested walk is
// refused with NestingTooDeep when the depth passes a cap or when the thread's stack, whatever its
// size, is close to running out.
class NestingGuard {
public:
    static constexpr int limit = 512;
    static constexpr std::size_t stack_reserve = 64 * 1024;
    NestingGuard() {
        if (depth_ >= limit || (depth_ > 0 && stack_left() < stack_reserve)) throw NestingTooDeep();
        ++depth_;
    }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    static inline thread_local int depth_ = 0;
};

}  // namespace korvex
