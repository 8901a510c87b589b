// The ExpressionTree object: a Python object holding one typed tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>

#include "lib/owned_ref.hpp"
#include "lib/python.hpp"
#include "polynomial/error.hpp"
#include "polynomial/program.hpp"
#include "polynomial/tree.hpp"

namespace korvex::py {

// The payload: a tree of one scalar kind. The alternative index is the ScalarKind tag
// (F64 = 0, C64 = 1, I64 = 2).
using AnyTree = std::variant<NodePtr<double>, NodePtr<Complex>, NodePtr<std::int64_t>>;

inline ScalarKind kind_of(const AnyTree& tree) { return static_cast<ScalarKind>(tree.index()); }

// The one dispatch on the scalar kind: calls f with the typed tree (a NodePtr<T>).
template <class F>
decltype(auto) with_tree(const AnyTree& tree, F&& f) {
    return std::visit(std::forward<F>(f), tree);
}

// Calls f(std::type_identity<T>{}) for the scalar type of the kind.
template <class F>
decltype(auto) with_kind(ScalarKind kind, F&& f) {
    switch (kind) {
        case ScalarKind::F64: return f(std::type_identity<double>{});
        case ScalarKind::C64: return f(std::type_identity<Complex>{});
        case ScalarKind::I64: break;
    }
    return f(std::type_identity<std::int64_t>{});
}

// The kinds at or above `kind` in promotion order (I64 < F64 < C64), lowest first.
inline std::span<const ScalarKind> kinds_from(ScalarKind kind) {
    static constexpr ScalarKind order[] = {ScalarKind::I64, ScalarKind::F64, ScalarKind::C64};
    const std::size_t first = kind == ScalarKind::I64 ? 0 : kind == ScalarKind::F64 ? 1 : 2;
    return std::span<const ScalarKind>(order).subspan(first);
}

// The tree converted up to kind T, which is never below its own kind.
template <Scalar T>
NodePtr<T> lifted(const AnyTree& tree) {
    return with_tree(tree, []<class U>(const NodePtr<U>& typed) -> NodePtr<T> {
        if constexpr (converts_to<U, T>) return convert<T>(typed);
        else internal_failure("a tree was asked to move down a kind");
    });
}

// The programs compiled for evaluating one tree, one per evaluation kind (a tree is evaluated over
// its own kind, or over a higher one for points of that kind). A tree never changes, so the first
// call that needs a program compiles it and every later call runs it. Evaluation runs without the
// interpreter lock, so two threads may compile the same tree at once: a program is published with a
// compare-exchange, and the thread that comes second frees its copy and runs the one published.
// Published programs are only read, and freed with the object.
class KeptPrograms {
public:
    KeptPrograms() = default;
    KeptPrograms(const KeptPrograms&) = delete;
    KeptPrograms& operator=(const KeptPrograms&) = delete;
    ~KeptPrograms();

    // The program for evaluation over T, or null when none is kept yet.
    template <Scalar T>
    const Program<T>* find() const {
        return static_cast<const Program<T>*>(slot<T>().load(std::memory_order_acquire));
    }

    // Keeps `program` unless another thread has kept one first; returns the one kept.
    template <Scalar T>
    const Program<T>& keep(std::unique_ptr<Program<T>> program);

private:
    template <Scalar T>
    std::atomic<const void*>& slot() const {
        return slots_[static_cast<std::size_t>(KindTraits<T>::kind)];
    }

    mutable std::atomic<const void*> slots_[3] = {};
};

struct TreeObject {
    PyObject_HEAD
    // Set once `tree` and `programs` have been constructed. Allocation zero-fills the object, so an
    // object that never went through new_tree_object reads false: PyPy hands out such objects for
    // object.__new__(ExpressionTree), a call CPython refuses.
    bool constructed;
    AnyTree tree;           // constructed in place after allocation, destroyed in tp_dealloc
    KeptPrograms programs;  // likewise
};

// TypeError "ExpressionTree object is not initialised".
[[noreturn]] void raise_not_initialised();

// The tree held by an ExpressionTree object: the one way in to it for every slot, method and
// operand, so that an object without a tree is refused everywhere with TypeError.
inline const AnyTree& held_tree(PyObject* obj) {
    auto* object = reinterpret_cast<TreeObject*>(obj);
    if (!object->constructed) [[unlikely]]
        raise_not_initialised();
    return object->tree;
}

// The tree of `self` in a slot or method of ExpressionTree.
inline const AnyTree& self_tree(PyObject* self) { return held_tree(self); }

// The ExpressionTree type, created on first need and kept for the life of the process.
PyTypeObject* tree_type();

// The tree of an ExpressionTree object, or null for any other object (TypeError for an
// ExpressionTree without a tree, as held_tree).
const AnyTree* tree_of(PyObject* obj);

// Operand take-over: the tree of an ExpressionTree, or TypeError
// "'<type>' object cannot be converted to 'ExpressionTree'".
const AnyTree& take_over(PyObject* obj);

// A new ExpressionTree object holding the tree.
OwnedRef new_tree_object(PyTypeObject* type, AnyTree tree);
inline OwnedRef new_tree_object(AnyTree tree) { return new_tree_object(tree_type(), std::move(tree)); }

// "'<qualified type name>' object cannot be converted to '<target>'" as a TypeError.
[[noreturn]] void raise_cannot_convert(PyObject* obj, const char* target);

}  // namespace korvex::py
