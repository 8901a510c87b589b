// Matching call arguments to parameter names, with the interpreter's usual messages.
//
// Every parameter of this module is required and may be given positionally or by keyword.
// Matching fills `out` with borrowed references, one per parameter, or raises TypeError naming the
// function as "<qualified name>()", for example "ExpressionTree.partial() missing 1 required
// positional argument: 'values'".
#pragma once

#include <initializer_list>
#include <span>

#include "lib/python.hpp"

namespace korvex::py {

struct Signature {
    const char* name;                         // e.g. "ExpressionTree.partial"
    std::initializer_list<const char*> params;  // parameter names in order
};

// METH_FASTCALL | METH_KEYWORDS convention.
void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                     std::span<PyObject*> out);

// The one argument of a METH_FASTCALL | METH_KEYWORDS function with a single parameter (borrowed).
PyObject* single_argument(const char* function, const char* param, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames);

// tp_new / tp_call convention: a tuple and an optional dict.
void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

}  // namespace korvex::py
