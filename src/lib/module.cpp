// Module initialisation and the ExpressionTree type.
#include "lib/entry.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"

// The distribution's version, passed in by CMakeLists.txt.
#ifndef KORVEX_VERSION
#error "KORVEX_VERSION is not defined: build the module through CMakeLists.txt"
#endif

namespace korvex::py {

namespace {

constexpr const char* class_doc =
    "ExpressionTree(vals)\n--\n\nAn abstract expression tree with concrete terms. Lazily evaluates arithmetic\n"
    "operations.";

constexpr const char* expand_doc =
    "expand()\n--\n\nRecursively evaluate the syntax tree to yield either a single polynomial\n"
    "or a rational with a polynomial numerator and denominator.\n\nReturns\n=======\nFloatExpression";
constexpr const char* partial_doc =
    "partial(indices, values)\n--\n\nEvaluate the expression tree on a subset of provided terms and return a\n"
    "new expression tree.\n\nParameters\n==========\nindicies : array_like\n    (n,) shaped array of "
    "integers. This argument specifies which terms in the\n    expression are to be evaluated.\nvalues : "
    "array_like\n    (n,) shaped array of floats. This argument specifies the values to use in\n    the "
    "expression.\n\nReturns\n=======\nFloatExpression";
constexpr const char* deriv_doc =
    "deriv(indices)\n--\n\nTakes the derivative of the expression with respect to multiple\nparameters. Zero "
    "is a no-op. Negative numbers integrate.\n\nParameters\n==========\nindices: array_like of int\n    shape "
    "(n,) where n is the dimension of the expression.\n\nReturns\n=======\nFloatExpression";
constexpr const char* integ_doc =
    "integ(indices)\n--\n\nTakes the antiderivative of the expression with respect to multiple\nparameters. "
    "Zero is a no-op. Negative numbers differentiate.\n\nParameters\n==========\nindices: array_like of int\n"
    "    shape (n,) where n is the dimension of the expression.\n\nReturns\n=======\nFloatExpression";
constexpr const char* drop_params_doc =
    "drop_params(indices)\n--\n\nTry to drop parameters and reduce the dimensionality.\n\nParameters\n"
    "==========\nindices: array_like of int\n    shape (m,), specifies degrees of freedom to drop.\n\n"
    "Returns\n=======\nFloatExpression\n\nRaises\n======\nValueError\n    If non-empty or invalid degrees of "
    "freedom are specified.";
constexpr const char* squeeze_doc =
    "squeeze()\n--\n\nAutomatically drop empty degrees of freedom\n\nReturns\n=======\nFloatExpression";
constexpr const char* to_constant_doc =
    "to_constant()\n--\n\nTry to evaluate the expression and return a constant\n\nRaises\n======\n\n"
    "ValueError\n    If some degrees of freedom still exist";
constexpr const char* zero_doc =
    "zero()\n--\n\nConstruct a polynomial of the desired dimension equal to the constant 0.\n\nReturns\n"
    "=======\nFloatExpression";
constexpr const char* one_doc =
    "one()\n--\n\nConstruct a polynomial of the desired dimension equal to the constant 1.\n\nReturns\n"
    "=======\nFloatExpression";

constexpr const char* reduce_doc =
    "__reduce__($self)\n--\n\nReturn what pickle needs to rebuild the tree: the function\n"
    "korvex._restore and a tuple holding the tree's bytes. Shared subtrees are\n"
    "written once and stay shared in the rebuilt tree.";
constexpr const char* copy_doc =
    "__copy__($self)\n--\n\nReturn the tree itself. Trees are immutable, so a copy could not be told\n"
    "apart from the original.";
constexpr const char* deepcopy_doc =
    "__deepcopy__($self, memo, /)\n--\n\nReturn the tree itself. Trees are immutable and hold no other Python\n"
    "objects, so a deep copy could not be told apart from the original.";
constexpr const char* restore_doc =
    "_restore(data, /)\n--\n\nRebuild an ExpressionTree from the bytes that its __reduce__ method\n"
    "returns; pickle calls this when it loads a tree. The bytes are checked in full\n"
    "before anything is built.\n\nRaises\n======\nValueError\n"
    "    If the bytes are truncated, corrupted or do not describe a valid tree.";

template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"expand", as_cfunction(tree_expand), METH_NOARGS, expand_doc},
    {"partial", as_cfunction(tree_partial), fastcall, partial_doc},
    {"deriv", as_cfunction(tree_deriv), fastcall, deriv_doc},
    {"integ", as_cfunction(tree_integ), fastcall, integ_doc},
    {"drop_params", as_cfunction(tree_drop_params), fastcall, drop_params_doc},
    {"squeeze", as_cfunction(tree_squeeze), METH_NOARGS, squeeze_doc},
    {"to_constant", as_cfunction(tree_to_constant), fastcall, to_constant_doc},
    {"zero", as_cfunction(tree_zero), fastcall | METH_CLASS, zero_doc},
    {"one", as_cfunction(tree_one), fastcall | METH_CLASS, one_doc},
    // The reflected product as an ordinary method too; METH_COEXIST puts it in place of the
    // wrapper the interpreter would generate from nb_multiply.
    {"__rmul__", as_cfunction(tree_rmul), fastcall | METH_COEXIST, ""},
    {"__reduce__", as_cfunction(tree_reduce), METH_NOARGS, reduce_doc},
    {"__copy__", as_cfunction(tree_copy), METH_NOARGS, copy_doc},
    {"__deepcopy__", as_cfunction(tree_deepcopy), METH_O, deepcopy_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Functions of the module itself. _restore is what pickle calls to rebuild a tree: the class is
// registered as builtins.ExpressionTree, where pickle cannot find it, but pickle finds functions
// by their module ("korvex") and name.
PyMethodDef module_methods[] = {
    {"_restore", as_cfunction(module_restore), METH_O, restore_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"shape", tree_get_shape, nullptr, "The maximum degree of any term in the expression tree", nullptr},
    {"dimension", tree_get_dimension, nullptr, "The number of free parameters in the expression tree", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* create_type() {
    PyType_Slot slots[] = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_doc, const_cast<char*>(class_doc)},
        {Py_tp_new, reinterpret_cast<void*>(tree_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(tree_dealloc)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_call, reinterpret_cast<void*>(tree_call)},
        {Py_nb_add, reinterpret_cast<void*>(tree_add)},
        {Py_nb_subtract, reinterpret_cast<void*>(tree_subtract)},
        {Py_nb_multiply, reinterpret_cast<void*>(tree_multiply)},
        {Py_nb_true_divide, reinterpret_cast<void*>(tree_true_divide)},
        {Py_tp_str, reinterpret_cast<void*>(tree_str)},
        {0, nullptr},
    };
    // Default flags only: not a base type, no cyclic GC (a tree holds no Python objects).
    PyType_Spec spec = {"builtins.ExpressionTree", static_cast<int>(sizeof(TreeObject)), 0, Py_TPFLAGS_DEFAULT,
                        slots};
    return PyType_FromSpec(&spec);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "korvex", "Provides the ExpressionTree class", 0, module_methods, nullptr, nullptr,
    nullptr, nullptr,
};

}  // namespace

PyTypeObject* tree_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = create_type();
        if (type == nullptr) {
            PyErr_PrintEx(0);
            internal_failure("An error occurred while initializing class ExpressionTree");
        }
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace korvex::py

PyMODINIT_FUNC PyInit_korvex() {
    using namespace korvex::py;
    return guarded<PyObject*>(nullptr, []() -> PyObject* {
        OwnedRef module = check(OwnedRef::steal(PyModule_Create2(&module_def, 1013)));
        PyObject* type = reinterpret_cast<PyObject*>(tree_type());

        OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module.get(), "__all__"));
        if (!all) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
            PyErr_Clear();
            all = check(OwnedRef::steal(PyList_New(0)));
            check(PyObject_SetAttrString(module.get(), "__all__", all.get()));
        }
        OwnedRef name = check(OwnedRef::steal(PyUnicode_FromString("ExpressionTree")));
        if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) != 0) {
            PyErr_Clear();
            korvex::internal_failure("could not append __name__ to __all__");
        }
        check(PyObject_SetAttrString(module.get(), "ExpressionTree", type));
        check(PyModule_AddStringConstant(module.get(), "__version__", KORVEX_VERSION));
        return module.release();
    });
}
