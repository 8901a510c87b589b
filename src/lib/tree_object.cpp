/*
 * Puts trees into Python objects and lends them back out. new_tree_object allocates the object and
 * builds its C++ members in place; tree_of and take_over give access to the held tree, the first
 * answering null for a foreign object, the second raising TypeError. KeptPrograms stores at most
 * one program per scalar kind, installed by atomic exchange so that racing threads share the
 * winner's.
 */
#include "lib/tree_object.hpp"

#include <new>
#include <string>

#include "lib/entry.hpp"

namespace korvex::py {

// The slots hold untyped pointers, so deletion goes through the typed find to run the right
// destructor.
KeptPrograms::~KeptPrograms() {
    delete find<double>();
    delete find<Complex>();
    delete find<std::int64_t>();
}

template <Scalar T>
const Program<T>& KeptPrograms::keep(std::unique_ptr<Program<T>> program) {
    const void* expected = nullptr;
    // Succeeds only on an empty slot. On failure expected receives the winner's pointer, and the
    // acquire order makes that program's contents visible here.
    if (slot<T>().compare_exchange_strong(expected, program.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire))
        return *program.release();
    return *static_cast<const Program<T>*>(expected);  // another thread's; ours is freed
}

#define KORVEX_INSTANTIATE(T) template const Program<T>& KeptPrograms::keep<T>(std::unique_ptr<Program<T>>);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

void raise_not_initialised() { raise(PyExc_TypeError, "ExpressionTree object is not initialised"); }

const AnyTree* tree_of(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, tree_type())) return nullptr;
    return &held_tree(obj);
}

// For 2 + t the message reads: 'int' object cannot be converted to 'ExpressionTree'.
void raise_cannot_convert(PyObject* obj, const char* target) {
    OwnedRef qualname = check(OwnedRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__")));
    const char* name = PyUnicode_Check(qualname.get()) ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (name == nullptr) throw PythonError{};
    raise(PyExc_TypeError, std::string("'") + name + "' object cannot be converted to '" + target + "'");
}

const AnyTree& take_over(PyObject* obj) {
    const AnyTree* tree = tree_of(obj);
    if (tree == nullptr) raise_cannot_convert(obj, "ExpressionTree");
    return *tree;
}

OwnedRef new_tree_object(PyTypeObject* type, AnyTree tree) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    OwnedRef obj = check(OwnedRef::steal(alloc(type, 0)));
    auto* object = reinterpret_cast<TreeObject*>(obj.get());
    // The allocator runs no C++ constructors, so the members need placement new before anything
    // uses them.
    new (&object->tree) AnyTree(std::move(tree));  // cannot throw
    new (&object->programs) KeptPrograms();
    object->constructed = true;
    return obj;
}

}  // namespace korvex::py
