// The arithmetic operators + - * / and __rmul__.
#include "lib/arguments.hpp"
#include "lib/entry.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"

namespace korvex::py {

namespace {

PyObject* not_implemented() {
    Py_INCREF(Py_NotImplemented);
    return Py_NotImplemented;
}

[[noreturn]] void arithmetic_unavailable() {
    raise(PyExc_NotImplementedError, "arithmetic on ExpressionTree objects is not available yet");
}

// a + b and a - b: a tree on the right, else NotImplemented; a tree on the left, else the
// take-over TypeError (reached for reflected calls such as 2 + t).
PyObject* add_or_subtract(PyObject* left, PyObject* right) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (tree_of(right) == nullptr) return not_implemented();
        (void)take_over(left);
        arithmetic_unavailable();
    });
}

}  // namespace

PyObject* tree_add(PyObject* left, PyObject* right) { return add_or_subtract(left, right); }
PyObject* tree_subtract(PyObject* left, PyObject* right) { return add_or_subtract(left, right); }

PyObject* tree_multiply(PyObject* left, PyObject* right) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (tree_of(left) == nullptr && tree_of(right) == nullptr) return not_implemented();
        arithmetic_unavailable();
    });
}

PyObject* tree_true_divide(PyObject* left, PyObject* right) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        (void)right;
        (void)take_over(left);
        arithmetic_unavailable();
    });
}

PyObject* tree_rmul(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        (void)single_argument("ExpressionTree.__rmul__", "other", args, nargsf, kwnames);
        arithmetic_unavailable();
    });
}

}  // namespace korvex::py
