// The entry wrapper: every function the interpreter calls runs its body through `guarded`, which
// catches everything, so that no C++ exception ever unwinds into the interpreter:
//   PythonError      a Python exception is already set (SystemError when, against the C API's
//                    promise, none is);
//   TreeError        the core's expected failures, raised as ValueError with their message;
//   InternalFailure  a broken invariant: a one-line diagnostic on stderr,
//                    "korvex: internal failure: <message> (<file>:<line>)", and the module's
//                    internal-failure exception korvex.InternalError (derived from BaseException);
//   std::bad_alloc   MemoryError.
#pragma once

#include <new>
#include <source_location>
#include <stdexcept>
#include <string>

#include "lib/owned_ref.hpp"
#include "lib/python.hpp"
#include "polynomial/error.hpp"

namespace korvex::py {

// Thrown after a Python exception has been set.
struct PythonError {};

// Sets the exception and throws PythonError.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// For C-API results: throws PythonError on failure (null / -1).
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw PythonError{};
    return result;
}
inline OwnedRef check(OwnedRef result) {
    if (!result) throw PythonError{};
    return result;
}
inline int check(int status) {
    if (status == -1) throw PythonError{};
    return status;
}

// The value of a core Result, or its TreeError thrown for the entry wrapper.
template <class T>
T unwrap(Result<T>&& result) {
    if (!result.ok()) throw result.take_error();
    return std::move(result).value();
}

// The internal-failure exception class (borrowed; made on first need and kept for the process), or
// null with the error of its creation set.
PyObject* internal_error_type();

// Converts the exception in flight into the current Python exception. Must be called from a catch
// block; never throws.
void set_python_error() noexcept;

template <class R, class F>
R guarded(R error_value, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_python_error();
        return error_value;
    }
}

}  // namespace korvex::py
