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

}  // namespace korvex
