// Conversions of method arguments to the typed data the core works on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/numpy.hpp"
#include "lib/owned_ref.hpp"
#include "polynomial/error.hpp"
#include "polynomial/kind.hpp"

namespace korvex::py {

// Index vector (`indices` of partial, deriv, integ): anything NumPy turns into a one-dimensional
// array of 64-bit integers, copied in order. Otherwise ValueError "Could not convert type".
std::vector<std::int64_t> index_vector(PyObject* obj);

// Strict index array (`indices` of drop_params), checked while the arguments are taken apart: it
// must already be a one-dimensional NumPy array of 64-bit integers; nothing is converted. Raises
// TypeError "argument '<param>': ..." otherwise. The elements are returned in index order.
std::vector<std::int64_t> strict_index_array(PyObject* obj, const char* param);

// Value vector (`values` of partial) of kind T: a one-dimensional array of the kind after
// conversion, or nothing (the caller tries the next kind). A strided result is refused with
// ValueError "Could not convert values to slice".
struct ValueVector {
    OwnedRef array;  // keeps the data alive
    const void* data;  // native byte order, not necessarily aligned: read with memcpy
    std::uint64_t count;
};
template <Scalar T>
std::optional<ValueVector> value_vector(PyObject* obj);

// Point array (`vals` of a call) of kind T: an array of the kind with at least one axis whose last
// axis has `dimension` entries. Fails with the TreeError variants 2 (element type) and 3 (shape);
// an array without axes is an internal failure.
template <Scalar T>
Result<OwnedRef> point_array(PyObject* obj, std::size_t dimension);

// The complex value of a number, read as PyComplex_AsCComplex reads it: a complex number (or an
// instance of a subclass) directly; otherwise the result of the type's __complex__, which must be a
// complex number; otherwise PyFloat_AsDouble's value (__float__, __index__) with a zero imaginary
// part. Any exception on the way, whatever its class, propagates unchanged (PythonError). Written
// out here because PyPy's PyComplex_AsCComplex replaces the exceptions of __complex__ with
// TypeError, which would turn a KeyboardInterrupt into a refused number.
Complex complex_value(PyObject* obj);

// Dimension argument (`dimension` of zero and one): the interpreter's index protocol into a signed
// 64-bit integer. A non-integer raises TypeError "argument '<param>': <reason>"; a value outside
// the 64-bit range raises OverflowError.
std::int64_t dimension_argument(PyObject* obj, const char* param);

}  // namespace korvex::py
