// An owned reference to a Python object: the only way C++ code in this module holds one.
#pragma once

#include <utility>

#include "lib/python.hpp"

namespace korvex::py {

class OwnedRef {
public:
    OwnedRef() = default;
    // Takes over a new reference (as returned by most C-API calls); may be null.
    static OwnedRef steal(PyObject* obj) { return OwnedRef(obj); }
    // Takes a new reference to a borrowed object.
    static OwnedRef borrow(PyObject* obj) {
        Py_XINCREF(obj);
        return OwnedRef(obj);
    }

    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        OwnedRef old(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
        return *this;
    }
    ~OwnedRef() { Py_CLEAR(obj_); }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Hands the reference back to the caller.
    [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }

private:
    explicit OwnedRef(PyObject* obj) : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace korvex::py
