#define KORVEX_NUMPY_API_OWNER
#include "lib/numpy.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "lib/entry.hpp"

namespace korvex::py {

void ensure_numpy() {
    if (PyArray_API != nullptr) return;
    OwnedRef numpy = OwnedRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) internal_failure("Failed to import numpy module");
    if (_import_array() < 0) {
        PyArray_API = nullptr;
        internal_failure("Failed to get numpy capsule API");
    }
}

bool is_array(PyObject* obj) {
    ensure_numpy();
    return PyArray_Check(obj);
}

namespace {

// NumPy refused a conversion: its error goes to stderr, and the call cannot go on. Exhausted
// memory and exceptions that are not errors (KeyboardInterrupt, SystemExit) pass through unchanged:
// printing would swallow them, and for SystemExit it would end the process.
[[noreturn]] void numpy_failed(std::source_location where = std::source_location::current()) {
    if (PyErr_Occurred() &&
        (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)))
        throw PythonError{};
    if (PyErr_Occurred()) PyErr_PrintEx(0);
    internal_failure("Python API call failed", where);
}

}  // namespace

OwnedRef array_with_min_type(PyObject* obj, int min_type) {
    ensure_numpy();
    PyArray_Descr* minimum = PyArray_DescrFromType(min_type);
    if (minimum == nullptr) numpy_failed();
    PyArray_Descr* descr = PyArray_DescrFromObject(obj, minimum);
    Py_DECREF(minimum);
    if (descr == nullptr) numpy_failed();
    OwnedRef array = OwnedRef::steal(PyArray_FromAny(obj, descr, 0, 32, 0, nullptr));  // steals descr
    if (!array) numpy_failed();
    return array;
}

template <Scalar T>
void copy_elements(PyArrayObject* array, T* dst) {
    const int nd = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const char* base = PyArray_BYTES(array);
    const bool swapped = PyArray_ISBYTESWAPPED(array);

    auto read = [swapped](const char* src, T* out) {
        std::memcpy(static_cast<void*>(out), src, sizeof(T));
        if (swapped) {
            // Each 8-byte part (the value, or the real and imaginary parts) is reversed on its own.
            auto* bytes = reinterpret_cast<unsigned char*>(out);
            for (std::size_t word = 0; word < sizeof(T); word += 8)
                for (std::size_t i = 0; i < 4; ++i) std::swap(bytes[word + i], bytes[word + 7 - i]);
        }
    };

    if (nd == 0) {
        read(base, dst);
        return;
    }
    for (int axis = 0; axis < nd; ++axis)
        if (dims[axis] == 0) return;

    // Row-major walk over the leading axes, the last axis as the inner loop.
    std::vector<npy_intp> index(static_cast<std::size_t>(nd), 0);
    const npy_intp inner = dims[nd - 1];
    const npy_intp inner_stride = strides[nd - 1];
    for (;;) {
        const char* row = base;
        for (int axis = 0; axis + 1 < nd; ++axis) row += index[static_cast<std::size_t>(axis)] * strides[axis];
        for (npy_intp j = 0; j < inner; ++j) read(row + j * inner_stride, dst++);
        int axis = nd - 2;
        for (; axis >= 0; --axis) {
            if (++index[static_cast<std::size_t>(axis)] < dims[axis]) break;
            index[static_cast<std::size_t>(axis)] = 0;
        }
        if (axis < 0) return;
    }
}

#define KORVEX_INSTANTIATE(T) template void copy_elements<T>(PyArrayObject*, T*);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

namespace {

constexpr const char* buffer_capsule_name = "korvex.buffer";

void free_buffer(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, buffer_capsule_name)); }

}  // namespace

OwnedRef result_array(void* data, std::span<const std::uint64_t> extents, int type, int itemsize) {
    std::unique_ptr<void, decltype(&std::free)> owned(data, &std::free);
    ensure_numpy();
    const std::size_t nd = extents.size();
    if (nd > NPY_MAXDIMS) internal_failure("result array has more axes than NumPy supports");
    std::vector<npy_intp> dims(nd), strides(nd);
    npy_intp stride = itemsize;
    for (std::size_t axis = nd; axis-- > 0;) {
        if (extents[axis] > static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max()))
            internal_failure("result array extent does not fit NumPy's index type");
        dims[axis] = static_cast<npy_intp>(extents[axis]);
        strides[axis] = stride;
        // The buffer exists, so its byte size (and with it every stride) fits npy_intp.
        stride *= dims[axis] == 0 ? 1 : dims[axis];
    }
    // The capsule owns the buffer from here on and frees it when the array lets go of it.
    OwnedRef base = check(OwnedRef::steal(PyCapsule_New(data, buffer_capsule_name, free_buffer)));
    (void)owned.release();
    OwnedRef array = check(OwnedRef::steal(PyArray_New(&PyArray_Type, static_cast<int>(nd), dims.data(), type,
                                                       strides.data(), data, itemsize, NPY_ARRAY_WRITEABLE,
                                                       nullptr)));
    check(PyArray_SetBaseObject(as_array(array), base.release()));  // steals the capsule
    return array;
}

OwnedRef read_only_bytes_array(std::span<const std::byte> bytes, PyObject* owner) {
    ensure_numpy();
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<npy_intp>::max()))
        internal_failure("a buffer larger than NumPy's index type");
    npy_intp length = static_cast<npy_intp>(bytes.size());
    OwnedRef array = check(OwnedRef::steal(PyArray_New(&PyArray_Type, 1, &length, NPY_UINT8, nullptr,
                                                       const_cast<std::byte*>(bytes.data()), 1, 0, nullptr)));
    Py_INCREF(owner);
    check(PyArray_SetBaseObject(as_array(array), owner));  // steals the reference
    return array;
}

}  // namespace korvex::py
