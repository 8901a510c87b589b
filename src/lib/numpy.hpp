// The NumPy C API for the Python surface: lazy binding, conversions to arrays and result arrays.
//
// NumPy is bound on first need (importing korvex does not import NumPy). Built against the NumPy 2
// headers, which run on NumPy 1.x and 2.x alike.
#pragma once

#include <cstdint>
#include <span>

#include "lib/owned_ref.hpp"
#include "lib/python.hpp"
#include "polynomial/kind.hpp"
#include "polynomial/tensor.hpp"

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#define PY_ARRAY_UNIQUE_SYMBOL korvex_ARRAY_API
#ifndef KORVEX_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace korvex::py {

// Binds NumPy's C API once per process. Failures are internal failures ("Failed to import numpy
// module", "Failed to get numpy capsule API"); the next call tries again.
void ensure_numpy();

// Whether obj is a NumPy array (or subtype). Binds NumPy first.
bool is_array(PyObject* obj);

inline PyArrayObject* as_array(const OwnedRef& ref) { return reinterpret_cast<PyArrayObject*>(ref.get()); }

// NumPy's own conversion of obj to an array whose element type can hold obj and is at least the
// given type: the array itself when it qualifies, else a converted copy. When NumPy refuses, its
// error is printed and the call stops with the internal failure "Python API call failed".
OwnedRef array_with_min_type(PyObject* obj, int min_type);

// Type numbers of the kinds: 12 (float64), 15 (complex128), 7 (int64).
template <Scalar T>
constexpr int type_number() {
    if constexpr (KindTraits<T>::kind == ScalarKind::F64) return NPY_DOUBLE;
    else if constexpr (KindTraits<T>::kind == ScalarKind::C64) return NPY_CDOUBLE;
    else return NPY_LONG;
}

// The minimum element type asked of NumPy when converting to kind T (9, 12 or 15).
template <Scalar T>
constexpr int min_type_number() {
    return KindTraits<T>::kind == ScalarKind::I64 ? NPY_LONGLONG : type_number<T>();
}

// Whether the type number holds a 64-bit signed integer (NumPy's long or long long).
inline bool is_int64_type(int type) { return type == NPY_LONG || type == NPY_LONGLONG; }

// Whether an array's elements have the kind's type number (7 or 9 both count for I64).
template <Scalar T>
bool has_kind(PyArrayObject* array) {
    const int type = PyArray_TYPE(array);
    if constexpr (KindTraits<T>::kind == ScalarKind::I64) return is_int64_type(type);
    else return type == type_number<T>();
}

// Copies every element of an array whose elements are of kind T into dst, in row-major order of
// the multi-index, whatever the array's strides and byte order.
template <Scalar T>
void copy_elements(PyArrayObject* array, T* dst);

// A new writeable NumPy array of the given shape that takes over `data` (malloc'd, row-major) without
// copying it; the memory is freed with the array. `data` is freed here as well if creation fails.
OwnedRef result_array(void* data, std::span<const std::uint64_t> extents, int type, int itemsize);

// A read-only one-dimensional NumPy array of the bytes at `bytes`, which `owner` keeps alive and
// unchanged: the array holds a reference to it.
OwnedRef read_only_bytes_array(std::span<const std::byte> bytes, PyObject* owner);

template <Scalar T>
OwnedRef result_array(Buffer<T> buffer, std::span<const std::uint64_t> extents) {
    return result_array(buffer.release(), extents, type_number<T>(), static_cast<int>(sizeof(T)));
}

}  // namespace korvex::py
