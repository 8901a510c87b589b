// Pickling and copying: __reduce__ hands pickle the function korvex._restore and the tree's bytes;
// __copy__ and __deepcopy__ return the tree itself, since trees are immutable.
#include "lib/entry.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"
#include "lib/without_gil.hpp"
#include "polynomial/tree_serialize.hpp"

namespace korvex::py {

namespace {

// A contiguous read-only view of a bytes-like object, released with the object.
class BufferView {
public:
    explicit BufferView(PyObject* obj) {
        check(PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE));
        // PyPy grants a simple request for a strided memoryview, strides and all, where CPython
        // refuses it; reading `len` bytes from `buf` would then read the wrong ones.
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            PyBuffer_Release(&view_);
            raise(PyExc_BufferError, "memoryview: underlying buffer is not C-contiguous");
        }
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view_); }

    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

}  // namespace

PyObject* tree_reduce(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The function is looked up where pickle will look for it, so that pickle finds the very
        // object it is given.
        OwnedRef module = check(OwnedRef::steal(PyImport_ImportModule("korvex")));
        OwnedRef restore = check(OwnedRef::steal(PyObject_GetAttrString(module.get(), "_restore")));
        // The tree is written straight into a bytes object of its size.
        OwnedRef data;
        // Writing a huge tree takes a while: Ctrl-C ends it (the lock is held, for the bytes object).
        run_interruptible_with_lock([&](const auto&) {
            with_tree(self_tree(self), [&](const auto& tree) {
                serialize(*tree, [&](std::size_t size) {
                    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
                    data = check(OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
                    char* const storage = PyBytes_AsString(data.get());
                    if (storage == nullptr) throw PythonError{};
                    return reinterpret_cast<std::byte*>(storage);
                });
            });
        });
        OwnedRef args = check(OwnedRef::steal(PyTuple_Pack(1, data.get())));
        return check(PyTuple_Pack(2, restore.get(), args.get()));
    });
}

namespace {

// The object itself, once it is known to hold a tree.
PyObject* same_tree(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        (void)self_tree(self);
        Py_INCREF(self);
        return self;
    });
}

}  // namespace

PyObject* tree_copy(PyObject* self, PyObject*) { return same_tree(self); }

PyObject* tree_deepcopy(PyObject* self, PyObject*) { return same_tree(self); }

PyObject* module_restore(PyObject*, PyObject* data) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const BufferView view(data);
        // The payload's buffer belongs to a Python object: the lock is kept while it is read.
        auto tree = run_interruptible_with_lock([&](const auto&) { return unwrap(deserialize(view.bytes())); });
        return new_tree_object(std::move(tree)).release();
    });
}

}  // namespace korvex::py
