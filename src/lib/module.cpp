// Module initialisation and the ExpressionTree type.
#include "lib/entry.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"

#include <cstring>

// The distribution's version, passed in by CMakeLists.txt.
#ifndef KORVEX_VERSION
#error "KORVEX_VERSION is not defined: build the module through CMakeLists.txt"
#endif

namespace korvex::py {

namespace {

// Describes the ExpressionTree class and the korvex module to the interpreter as C-API tables, and
// builds both when the module is imported. PyInit_korvex creates the module, takes the class from
// tree_type and publishes it. tree_type calls create_type once and keeps the result in a static,
// so later calls get the same class. The tables pair Python names with functions declared in the
// included headers, together with calling flags and doc texts. The entry points defined here run
// their bodies in guarded, so a failure becomes a Python exception and a null result.
constexpr const char* class_doc =
    "ExpressionTree(vals)\n--\n\nAn abstract expression tree with concrete terms. Lazily evaluates arithmetic\n"
    "operations.";

// The text before the "--" line is a signature. The interpreter cuts it off into
// __text_signature__ and shows the rest as __doc__. This works only while the text starts with the
// name used in the method table, directly followed by the parenthesis, so a renamed method needs
// its doc changed too.
constexpr const char* expand_doc =
    "expand()\n--\n\nRecursively evaluate the syntax tree to yield either a single polynomial\n"
    "or a rational with a polynomial numerator and denominator.\n\nReturns\n=======\nFloatExpression";
// The result takes the kind of the values when that is above the tree's own: complex values on a
// float tree give a complex tree. A negative index raises ValueError.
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
// tree_integ negates the orders and then builds the same request as deriv, so integ([1, -2]) asks
// for what deriv([-1, 2]) asks for.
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

// A single polynomial is refused with ValueError too when no NumPy array could have its shape, for
// example when it has more axes than NumPy allows.
constexpr const char* coefficients_doc =
    "coefficients($self)\n--\n\nReturn the coefficients of a tree that is one polynomial, as expand()\n"
    "returns it when no division is involved.\n\n"
    "Entry [i1, ..., id] of the result is the coefficient of x1^i1 ... xd^id.\n"
    "The array is new, owns its data and is in C order; its shape is the\n"
    "tree's shape (an axis of extent 0 included, no axes for a constant) and\n"
    "its dtype int64, float64 or complex128 by the tree's kind.\n"
    "ExpressionTree(t.coefficients()) is an exact copy of t.\n\n"
    "Returns\n=======\nnumpy.ndarray\n\n"
    "Raises\n======\nValueError\n    If the tree is not a single polynomial: expand it first.";
// In the polynomial case the first element is the very object the method was called on, not a new
// one.
constexpr const char* as_numer_denom_doc =
    "as_numer_denom($self)\n--\n\nSplit an expanded tree into numerator and denominator.\n\n"
    "For a tree that is one polynomial, the pair (tree, one), one being the\n"
    "constant 1 of the same kind and dimension; for a quotient of two\n"
    "polynomials, as expand() returns it when a division is involved, the two\n"
    "polynomials. So num, den = t.expand().as_numer_denom() followed by\n"
    "num.coefficients() and den.coefficients() gives the numbers of any tree.\n\n"
    "Returns\n=======\ntuple of two FloatExpression\n\n"
    "Raises\n======\nValueError\n    If the tree is neither: expand it first.";
constexpr const char* repr_pretty_doc =
    "_repr_pretty_($self, p, cycle)\n--\n\nIPython's display of the tree: its text form, as str() gives it.";
constexpr const char* repr_latex_doc =
    "_repr_latex_($self)\n--\n\nJupyter's rich display of the tree: its text form as LaTeX between dollar\n"
    "signs, with x_{1}^{2} for x\u2081\u00b2. None when the text form is longer than 5000\n"
    "characters, so that the notebook shows the plain text instead.";

constexpr const char* reduce_doc =
    "__reduce__($self)\n--\n\nReturn what pickle needs to rebuild the tree: the function\n"
    "korvex._restore and a tuple holding the tree's bytes. Shared subtrees are\n"
    "written once and stay shared in the rebuilt tree.";
constexpr const char* reduce_ex_doc =
    "__reduce_ex__($self, protocol, /)\n--\n\nWhat pickle calls: the same bytes as __reduce__, handed over in parts\n"
    "when the tree has large leaves (korvex._restore_parts and the parts, each\n"
    "large coefficient buffer a part of its own: with protocol 5 a PickleBuffer\n"
    "over the tree's memory, before it a bytes object). Without large leaves it\n"
    "returns what __reduce__ returns.";
constexpr const char* copy_doc =
    "__copy__($self)\n--\n\nReturn the tree itself. Trees are immutable, so a copy could not be told\n"
    "apart from the original.";
constexpr const char* deepcopy_doc =
    "__deepcopy__($self, memo, /)\n--\n\nReturn the tree itself. Trees are immutable and hold no other Python\n"
    "objects, so a deep copy could not be told apart from the original.";
// Pickled data refers to this function by module and name, so renaming it would make existing
// pickles unloadable. The same goes for _restore_parts.
constexpr const char* restore_doc =
    "_restore(data, /)\n--\n\nRebuild an ExpressionTree from the bytes that its __reduce__ method\n"
    "returns; pickle calls this when it loads a tree. The bytes are checked in full\n"
    "before anything is built.\n\nRaises\n======\nValueError\n"
    "    If the bytes are truncated, corrupted or do not describe a valid tree.";
constexpr const char* restore_parts_doc =
    "_restore_parts(*parts)\n--\n\nRebuild an ExpressionTree from bytes handed over in parts, as its\n"
    "__reduce_ex__ method gives them for trees with large leaves; pickle calls this\n"
    "when it loads such a tree. The parts joined in order are the bytes that\n"
    "_restore takes, checked in full before anything is built. A large\n"
    "coefficient buffer that is a bytes object of its own is used where it lies,\n"
    "without a copy.\n\nRaises\n======\nValueError\n"
    "    If the bytes are truncated, corrupted or do not describe a valid tree.";
constexpr const char* getattr_doc =
    "__getattr__(name, /)\n--\n\nThe attributes the module makes on first need: InternalError, the class\n"
    "of the exception that every internal failure raises.";
constexpr const char* dir_doc = "__dir__()\n--\n\nThe module's attributes, InternalError included.";

// Gives functions of different signatures the one pointer type that the method tables hold. The
// step through void (*)() keeps compilers from warning about a cast between unrelated function
// types. Nothing checks the signature after this, so the flags beside each entry must match the
// real parameters.
template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Arguments arrive as a C array and a count, with the values of keyword arguments after the
// positional ones and their names in the tuple kwnames. A function with these flags must therefore
// take self, args, nargsf and kwnames.
constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

// The type's method descriptors point into this table, so it must live as long as the type, and
// the null entry marks its end. With METH_NOARGS the interpreter itself refuses arguments. With
// METH_CLASS the first parameter is the class instead of a tree, and tree_zero and tree_one ignore
// it.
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
    {"coefficients", as_cfunction(tree_coefficients), METH_NOARGS, coefficients_doc},
    {"as_numer_denom", as_cfunction(tree_as_numer_denom), METH_NOARGS, as_numer_denom_doc},
    {"_repr_pretty_", as_cfunction(tree_repr_pretty), fastcall, repr_pretty_doc},
    {"_repr_latex_", as_cfunction(tree_repr_latex), METH_NOARGS, repr_latex_doc},
    // The reflected product as an ordinary method too; METH_COEXIST puts it in place of the
    // wrapper the interpreter would generate from nb_multiply.
    {"__rmul__", as_cfunction(tree_rmul), fastcall | METH_COEXIST, ""},
    {"__reduce__", as_cfunction(tree_reduce), METH_NOARGS, reduce_doc},
    {"__reduce_ex__", as_cfunction(tree_reduce_ex), METH_O, reduce_ex_doc},
    {"__copy__", as_cfunction(tree_copy), METH_NOARGS, copy_doc},
    {"__deepcopy__", as_cfunction(tree_deepcopy), METH_O, deepcopy_doc},
    {nullptr, nullptr, 0, nullptr},
};

// korvex.InternalError: the class that internal failures raise, made now if none has occurred yet.
PyObject* module_getattr(PyObject*, PyObject* name) {
    // Attribute access gets here only after the normal lookup in the module has failed.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Python code can call __getattr__ directly with any object, and the comparison needs a
        // str, so the type is tested first.
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "InternalError") == 0) {
            PyObject* type = check(internal_error_type());
            // internal_error_type lends its reference, while the caller of this function receives
            // one of its own.
            Py_INCREF(type);
            return type;
        }
        // AttributeError is the class that hasattr and getattr with a default expect for a missing
        // name.
        PyErr_Format(PyExc_AttributeError, "module 'korvex' has no attribute %R", name);
        // The exception is already set, so guarded leaves it as it is and returns null.
        throw PythonError{};
    });
}

// Called by dir(korvex) in place of the default listing, which would leave out a name that only
// __getattr__ provides.
PyObject* module_dir(PyObject* module, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // PyDict_Keys makes a new list, so appending and sorting do not touch the module's
        // dictionary.
        OwnedRef names = check(OwnedRef::steal(PyDict_Keys(PyModule_GetDict(module))));
        OwnedRef name = check(OwnedRef::steal(PyUnicode_FromString("InternalError")));
        // The test avoids listing the name twice if someone has stored an InternalError attribute
        // in the module.
        if (PySequence_Contains(names.get(), name.get()) == 0) check(PyList_Append(names.get(), name.get()));
        check(PyList_Sort(names.get()));
        return names.release();
    });
}

// Functions of the module itself. _restore and _restore_parts are what pickle calls to rebuild a
// tree: the class is registered as builtins.ExpressionTree, where pickle cannot find it, but pickle
// finds functions by their module ("korvex") and name. __getattr__ and __dir__ give the module its
// InternalError attribute while the class is still made only when something first needs it.
PyMethodDef module_methods[] = {
    {"_restore", as_cfunction(module_restore), METH_O, restore_doc},
    {"_restore_parts", as_cfunction(module_restore_parts), METH_VARARGS, restore_parts_doc},
    {"__getattr__", as_cfunction(module_getattr), METH_O, getattr_doc},
    {"__dir__", as_cfunction(module_dir), METH_NOARGS, dir_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only. Like the method table, this one must outlive
// the type.
PyGetSetDef getset[] = {
    {"shape", tree_get_shape, nullptr, "The maximum degree of any term in the expression tree", nullptr},
    {"dimension", tree_get_dimension, nullptr, "The number of free parameters in the expression tree", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Returns a new reference, or null with a Python exception set. The slot array may be local
// because it is read only during the PyType_FromSpec call, unlike the static tables it points to.
// The interpreter calls the nb_ functions for reflected operations as well, so in 2 + tree the
// tree is the second operand of tree_add. The spec's name is split at its last dot into __module__
// and __name__.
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
    PyObject* type = PyType_FromSpec(&spec);
#if PY_VERSION_HEX < 0x030A0000 && !defined(PYPY_VERSION)
    // CPython before 3.10 keeps the class's doc without its signature line (__doc__ is made from
    // it), which leaves the class without __text_signature__: the whole text goes back, in memory
    // of the kind the type frees its doc with.
    if (type != nullptr) {
        auto* object = reinterpret_cast<PyTypeObject*>(type);
        // strlen leaves out the terminating null, which the copy needs.
        const std::size_t size = std::strlen(class_doc) + 1;
        auto* doc = static_cast<char*>(PyObject_Malloc(size));
        if (doc == nullptr) {
            // Returning null without this would leak the finished type.
            Py_DECREF(type);
            return PyErr_NoMemory();
        }
        std::memcpy(doc, class_doc, size);
        // The old text is freed only once its replacement exists, so a failed allocation never
        // leaves tp_doc dangling.
        PyObject_Free(const_cast<char*>(object->tp_doc));
        object->tp_doc = doc;
    }
#endif
    return type;
}

// The module keeps a pointer to this definition, so it has to be static. The size 0 declares no
// state per module, which lets the interpreter run PyInit_korvex again for a second module object;
// both then share the class held in tree_type.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "korvex", "Provides the ExpressionTree class", 0, module_methods, nullptr, nullptr,
    nullptr, nullptr,
};

}  // namespace

// Returns a borrowed reference; the static owns the class for the life of the process. The static
// has no lock of its own, so callers must hold the interpreter lock, which creating the type needs
// anyway.
PyTypeObject* tree_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = create_type();
        if (type == nullptr) {
            // Prints the original error and clears it, so the details reach stderr and the
            // internal failure raised next carries no cause.
            PyErr_PrintEx(0);
            internal_failure("An error occurred while initializing class ExpressionTree");
        }
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace korvex::py

// The import system looks for this function by name, PyInit_ followed by the module's name, so the
// two must change together.
PyMODINIT_FUNC PyInit_korvex() {
    using namespace korvex::py;
    return guarded<PyObject*>(nullptr, []() -> PyObject* {
        // The module stays in an OwnedRef until everything is added, so a step that throws gives
        // it up instead of leaking it.
        OwnedRef module = check(OwnedRef::steal(PyModule_Create2(&module_def, 1013)));
        PyObject* type = reinterpret_cast<PyObject*>(tree_type());

        // A new module has no __all__, so this lookup falls through to module_getattr, which
        // raises the AttributeError expected below.
        OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module.get(), "__all__"));
        if (!all) {
            // Only a missing attribute is expected here; any other exception makes the import fail
            // unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
            PyErr_Clear();
            all = check(OwnedRef::steal(PyList_New(0)));
            // The module and the local reference share one list, so the name appended below shows
            // up in the module's __all__.
            check(PyObject_SetAttrString(module.get(), "__all__", all.get()));
        }
        // ExpressionTree is the only name added, so a star import does not bring in InternalError
        // or the restore functions.
        OwnedRef name = check(OwnedRef::steal(PyUnicode_FromString("ExpressionTree")));
        // The list check comes first because an __all__ that was found could be any object, and
        // PyList_Append needs a list.
        if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) != 0) {
            // Without this, a failed append would become the cause of the internal failure.
            PyErr_Clear();
            korvex::internal_failure("could not append __name__ to __all__");
        }
        // The module takes its own reference, so the one held in tree_type stays valid even if the
        // attribute is deleted.
        check(PyObject_SetAttrString(module.get(), "ExpressionTree", type));
        check(PyModule_AddStringConstant(module.get(), "__version__", KORVEX_VERSION));
        // Hands the reference to the interpreter, so it must come after the last step that can
        // throw.
        return module.release();
    });
}
