// ExpressionTree(vals): a one-leaf tree from anything NumPy can turn into an array; and the
// destruction of tree objects.
#include "lib/arguments.hpp"
#include "lib/entry.hpp"
#include "lib/numpy.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"

namespace korvex::py {

namespace {

// Copies the NumPy array's coefficients, whatever its strides, into a new leaf of kind T.
template <Scalar T>
AnyTree leaf_from_array(PyArrayObject* array) {
    const int nd = PyArray_NDIM(array);
    std::vector<std::uint64_t> extents(static_cast<std::size_t>(nd));
    for (int axis = 0; axis < nd; ++axis) extents[static_cast<std::size_t>(axis)] = PyArray_DIM(array, axis);
    Polynomial<T> poly = zeros<T>(std::move(extents));
    copy_elements(array, poly.coeffs.values().data());
    return make_atom(std::move(poly));
}

// Promotion in three attempts: the smallest of int64, float64 and complex128 that NumPy finds
// can hold the value (booleans and integers up to 64 bits signed -> int64; unsigned 64-bit and
// floats -> float64; complex -> complex128).
AnyTree tree_from_value(PyObject* vals) {
    OwnedRef as_int = array_with_min_type(vals, NPY_LONGLONG);
    if (PyArray_Check(as_int.get()) && is_int64_type(PyArray_TYPE(as_array(as_int))))
        return leaf_from_array<std::int64_t>(as_array(as_int));
    OwnedRef as_float = array_with_min_type(as_int.get(), NPY_DOUBLE);
    if (PyArray_Check(as_float.get()) && PyArray_TYPE(as_array(as_float)) == NPY_DOUBLE)
        return leaf_from_array<double>(as_array(as_float));
    OwnedRef as_complex = array_with_min_type(as_float.get(), NPY_CDOUBLE);
    if (PyArray_Check(as_complex.get()) && PyArray_TYPE(as_array(as_complex)) == NPY_CDOUBLE)
        return leaf_from_array<Complex>(as_array(as_complex));
    raise(PyExc_ValueError, "Unsupported data type returned");
}

}  // namespace

PyObject* tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* vals = nullptr;
        match_arguments({"ExpressionTree.__new__", {"vals"}}, args, kwargs, {&vals, 1});
        return new_tree_object(type, tree_from_value(vals)).release();
    });
}

void tree_dealloc(PyObject* self) {
    guarded<int>(0, [&] {
        PyTypeObject* type = Py_TYPE(self);
        // Releasing the tree frees every node no other tree shares, iteratively however deep; the
        // programs kept for evaluating it go with it.
        auto* object = reinterpret_cast<TreeObject*>(self);
        if (object->constructed) {
            std::destroy_at(&object->programs);
            std::destroy_at(&object->tree);
        }
        auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_object(self);
        Py_DECREF(type);  // instances of heap types hold a reference to their type
        return 0;
    });
}

}  // namespace korvex::py
