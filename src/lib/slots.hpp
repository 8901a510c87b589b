// The functions the interpreter calls on ExpressionTree, each defined next to the behaviour it
// exposes and registered in module.cpp. Every one of them runs its body through `guarded`.
#pragma once

#include "lib/python.hpp"

namespace korvex::py {

// construct.cpp
PyObject* tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void tree_dealloc(PyObject* self);

// views.cpp
PyObject* tree_str(PyObject* self);
PyObject* tree_get_shape(PyObject* self, void*);
PyObject* tree_get_dimension(PyObject* self, void*);
// In this calling convention args holds the positional values followed by the keyword values,
// whose names are in the tuple kwnames, null when there are none.
PyObject* tree_repr_pretty(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* tree_repr_latex(PyObject* self, PyObject*);

// call.cpp
PyObject* tree_call(PyObject* self, PyObject* args, PyObject* kwargs);

// operators.cpp
PyObject* tree_add(PyObject* left, PyObject* right);
// Operands keep their source order, so 2 - t arrives with the number on the left and raises
// TypeError; a right operand that is not a tree gives NotImplemented.
PyObject* tree_subtract(PyObject* left, PyObject* right);
// Either side may be the tree. An operand that is neither tree nor number raises ValueError
// instead of giving NotImplemented.
PyObject* tree_multiply(PyObject* left, PyObject* right);
// A number divisor becomes a Scale by its reciprocal in double: an I64 tree divided by 2 is
// converted to F64 with factor 0.5.
PyObject* tree_true_divide(PyObject* left, PyObject* right);
PyObject* tree_rmul(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

// methods.cpp
PyObject* tree_expand(PyObject* self, PyObject*);
PyObject* tree_partial(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* tree_deriv(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* tree_integ(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* tree_drop_params(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* tree_squeeze(PyObject* self, PyObject*);
PyObject* tree_to_constant(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* tree_zero(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* tree_one(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* tree_coefficients(PyObject* self, PyObject*);
PyObject* tree_as_numer_denom(PyObject* self, PyObject*);

// pickle.cpp
PyObject* tree_reduce(PyObject* self, PyObject*);
// protocol is a Python int; from 5 up, large coefficient buffers go out as PickleBuffer views when
// pickle has that type, otherwise as bytes objects.
PyObject* tree_reduce_ex(PyObject* self, PyObject* protocol);
PyObject* tree_copy(PyObject* self, PyObject*);
// memo is ignored: the result is self with one more reference.
PyObject* tree_deepcopy(PyObject* self, PyObject* memo);
PyObject* module_restore(PyObject* module, PyObject* data);  // korvex._restore
// parts must be the positional argument tuple itself, since its items are read with unchecked
// tuple macros.
PyObject* module_restore_parts(PyObject* module, PyObject* parts);  // korvex._restore_parts

}  // namespace korvex::py
