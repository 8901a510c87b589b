/*
 * Turns Python objects into the index vectors, coefficient values, evaluation points and scalars
 * that the core works with. The array functions mostly let NumPy convert first and then test the
 * number of axes and the element type of what came back; strict_index_array converts nothing.
 * Failures leave in two ways: as Python exceptions, or as a TreeError or empty optional that
 * leaves the decision to the caller. The scalar functions follow the interpreter's own number
 * protocols and pass on the exceptions these set.
 */
#include "lib/conversions.hpp"

#include <string>

#include "lib/entry.hpp"
#include "lib/tree_object.hpp"

namespace korvex::py {

namespace {

// Re-raises a pending TypeError as TypeError "argument '<param>': <its text>"; any other pending
// exception is left as it is.
[[noreturn]] void reraise_with_argument_prefix(const char* param) {
    // Has to be called with an exception pending. An OverflowError, for example, goes through
    // without the prefix.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        // Fetching clears the pending exception and hands over its three references. The value may
        // not yet be an exception instance, so it is normalized before its text is taken.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        OwnedRef type_ref = OwnedRef::steal(type), value_ref = OwnedRef::steal(value),
                 tb_ref = OwnedRef::steal(traceback);
        std::string text;
        if (value_ref) {
            OwnedRef str = OwnedRef::steal(PyObject_Str(value_ref.get()));
            const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
            if (utf8 != nullptr) text = utf8;
            // If the text could not be obtained, that second error is dropped and the message ends
            // after the prefix.
            PyErr_Clear();
        }
        raise(PyExc_TypeError, std::string("argument '") + param + "': " + text);
    }
    throw PythonError{};
}

// Element type names used in "Shape Mismatch" messages.
const char* element_type_name(int type) {
    // The cases are NumPy type numbers. C long (7) and long long (9) share a name, as do their
    // unsigned forms (8 and 10). The complex names count the bits of one component, so NumPy's
    // complex64 (14) reads "Complex32".
    switch (type) {
        case 0: return "Bool";
        case 1: return "Int8";
        case 2: return "Uint8";
        case 3: return "Int16";
        case 4: return "Uint16";
        case 5: return "Int32";
        case 6: return "Uint32";
        case 7: return "Int64";
        case 8: return "Uint64";
        case 9: return "Int64";
        case 10: return "Uint64";
        case 11: return "Float32";
        case 12: return "Float64";
        case 14: return "Complex32";
        case 15: return "Complex64";
        case 17: return "Object";
        default: return "Unknown";
    }
}

// The callers have already made sure that the array has one axis and 64-bit integer elements.
std::vector<std::int64_t> read_int64_vector(PyArrayObject* array) {
    std::vector<std::int64_t> values(static_cast<std::size_t>(PyArray_DIM(array, 0)));
    copy_elements(array, values.data());
    return values;
}

}  // namespace

// Accepts lists and other sequences as well as arrays. Values that need a wider type are refused,
// not rounded: [0, 1.5] becomes a float64 array and fails the type test.
std::vector<std::int64_t> index_vector(PyObject* obj) {
    OwnedRef converted = array_with_min_type(obj, NPY_LONGLONG);
    PyArrayObject* array = as_array(converted);
    if (!PyArray_Check(converted.get()) || PyArray_NDIM(array) != 1 || !is_int64_type(PyArray_TYPE(array)))
        throw TreeError("Could not convert type");
    return read_int64_vector(array);
}

std::vector<std::int64_t> strict_index_array(PyObject* obj, const char* param) {
    const std::string prefix = std::string("argument '") + param + "': ";
    // A list is refused here even if it holds only integers. The error is raised inside the try so
    // that the handler can put the argument's name in front of it.
    if (!is_array(obj)) {
        try {
            raise_cannot_convert(obj, "numpy.ndarray[int64]");
        } catch (const PythonError&) {
            reraise_with_argument_prefix(param);
        }
    }
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(obj);
    const int nd = PyArray_NDIM(array);
    const int type = PyArray_TYPE(array);
    // An int32 array with one axis gives "from=(dim=1, dtype=Int32), to=(dim=1, dtype=Int64)".
    if (nd != 1 || !is_int64_type(type))
        raise(PyExc_TypeError, prefix + "Shape Mismatch:\n from=(dim=" + std::to_string(nd) +
                                   ", dtype=" + element_type_name(type) + "), to=(dim=1, dtype=Int64)");
    return read_int64_vector(array);
}

// An empty optional means the wrong number of axes or element type; a TreeError means that these
// fit but the memory cannot be read as one plain run of T.
template <Scalar T>
std::optional<ValueVector> value_vector(PyObject* obj) {
    OwnedRef converted = array_with_min_type(obj, min_type_number<T>());
    PyArrayObject* array = as_array(converted);
    if (!PyArray_Check(converted.get()) || PyArray_NDIM(array) != 1 || !has_kind<T>(array)) return std::nullopt;
    // An array that already has the right type can arrive here unconverted, so a stepped view such
    // as a[::2] may still have gaps between its elements.
    if (!(PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array)) || PyArray_DATA(array) == nullptr ||
        PyArray_ISBYTESWAPPED(array))
        throw TreeError("Could not convert values to slice");
    const void* data = PyArray_DATA(array);
    const auto count = static_cast<std::uint64_t>(PyArray_SIZE(array));
    // `data` points into the array's memory, so the reference is stored beside it to keep that
    // memory alive.
    return ValueVector{std::move(converted), data, count};
}

// The element type is tested before the shape because convert_points goes on to the next higher
// kind only after UnsupportedType; IncompatibleShape ends its search. With dimension 3, the shapes
// (3,) and (10, 3) pass and (3, 10) does not. Strides and byte order are not tested, as view_of
// hands both on to the evaluation.
template <Scalar T>
Result<OwnedRef> point_array(PyObject* obj, std::size_t dimension) {
    OwnedRef converted = array_with_min_type(obj, min_type_number<T>());
    PyArrayObject* array = as_array(converted);
    if (!PyArray_Check(converted.get()) || !has_kind<T>(array)) return TreeError(TreeError::Kind::UnsupportedType);
    const int nd = PyArray_NDIM(array);
    if (nd == 0) internal_failure("evaluation points must have at least one axis");
    if (static_cast<std::uint64_t>(PyArray_DIM(array, nd - 1)) != dimension)
        return TreeError(TreeError::Kind::IncompatibleShape);
    return converted;
}

namespace {

// The object's __complex__ method, found as the interpreter finds special methods: in the
// dictionaries of the classes of the type's MRO, never in the instance or the metaclass, and bound
// to the object where it is a descriptor. Null, with no exception set, if no class of the MRO
// defines it.
OwnedRef complex_method(PyObject* obj) {
    static PyObject* name = nullptr;  // kept for the process
    // If the string cannot be created, `name` stays null and the next call tries again.
    if (name == nullptr && (name = PyUnicode_InternFromString("__complex__")) == nullptr) throw PythonError{};
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    OwnedRef mro = check(OwnedRef::steal(PyObject_GetAttrString(type, "__mro__")));
    if (!PyTuple_Check(mro.get())) internal_failure("a type's __mro__ is not a tuple");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        // A class's __dict__ is a read-only proxy and not a dict, so it is read through the
        // generic protocols. The first class in MRO order that has the name wins, which lets a
        // subclass override its bases.
        OwnedRef dict = check(OwnedRef::steal(PyObject_GetAttrString(PyTuple_GET_ITEM(mro.get(), i), "__dict__")));
        if (check(PySequence_Contains(dict.get(), name)) == 0) continue;
        OwnedRef found = check(OwnedRef::steal(PyObject_GetItem(dict.get(), name)));
        // A descriptor's type has __get__ (functions do, so a method comes back bound).
        OwnedRef get = OwnedRef::steal(
            PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(found.get())), "__get__"));
        if (!get) {
            // Only a missing __get__ marks a plain attribute, which is returned unbound; any other
            // error is passed on.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
            PyErr_Clear();
            return found;
        }
        // `get` was looked up on the descriptor's type and so is not bound: the descriptor itself
        // goes first, then the object and its type.
        return check(OwnedRef::steal(PyObject_CallFunctionObjArgs(get.get(), found.get(), obj, type, nullptr)));
    }
    return OwnedRef();
}

}  // namespace

// Tries three sources in turn: a complex object, subclasses included, is read directly without
// calling its __complex__; then comes the __complex__ method; last the conversion to float, which
// gives an imaginary part of 0.
Complex complex_value(PyObject* obj) {
    if (PyComplex_Check(obj)) return Complex{PyComplex_RealAsDouble(obj), PyComplex_ImagAsDouble(obj)};
    if (OwnedRef method = complex_method(obj)) {
        OwnedRef result = check(OwnedRef::steal(PyObject_CallNoArgs(method.get())));
        if (!PyComplex_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__complex__ returned non-complex (type %.200s)",
                         Py_TYPE(result.get())->tp_name);
            throw PythonError{};
        }
        // The warning becomes an exception when the warning filters turn it into an error, and the
        // call then fails here.
        if (!PyComplex_CheckExact(result.get()))
            check(PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                   "__complex__ returned non-complex (type %.200s).  The ability to return an "
                                   "instance of a strict subclass of complex is deprecated, and may be removed "
                                   "in a future version of Python.",
                                   Py_TYPE(result.get())->tp_name));
        return Complex{PyComplex_RealAsDouble(result.get()), PyComplex_ImagAsDouble(result.get())};
    }
    const double re = PyFloat_AsDouble(obj);
    // -1.0 is also a legitimate value, so only a pending exception tells failure apart.
    if (re == -1.0 && PyErr_Occurred()) throw PythonError{};
    return Complex{re, 0.0};
}

// Takes integers and objects with __index__; a float such as 2.0 raises a TypeError that gets the
// argument's name. A value beyond 64 bits, such as 2**63, raises OverflowError, which keeps its
// own text. Negative values are returned as they are, so the range is for the caller to check.
std::int64_t dimension_argument(PyObject* obj, const char* param) {
    OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
    if (!index) reraise_with_argument_prefix(param);
    const long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred()) reraise_with_argument_prefix(param);
    static_assert(sizeof(long) == sizeof(std::int64_t), "a C long of 64 bits is assumed");
    return value;
}

#define KORVEX_INSTANTIATE(T)                                                      \
    template std::optional<ValueVector> value_vector<T>(PyObject*);                \
    template Result<OwnedRef> point_array<T>(PyObject*, std::size_t);
// The two templates are defined in this source file, so other sources can link only against the
// kinds instantiated here.
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex::py
