// Pickling and copying: __reduce__ hands pickle the function korvex._restore and the tree's bytes;
// __copy__ and __deepcopy__ return the tree itself, since trees are immutable.
//
// Pickle itself calls __reduce_ex__, which hands over the same bytes in parts when the tree has
// large leaves: korvex._restore_parts and the stretches of the payload, each large coefficient
// buffer a part of its own. With protocol 5 such a buffer is a PickleBuffer over the tree's own
// memory, which pickle writes out as it lies (or hands to a buffer callback); with older protocols
// it is a bytes object. On loading, a part that pickle made as a bytes object is immutable, so a
// large buffer that fills it is borrowed where it lies instead of copied: either way, a large leaf
// costs one copy each way, as a NumPy array does.
#include <memory>
#include <span>
#include <vector>

#include "lib/entry.hpp"
#include "lib/numpy.hpp"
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

// Holds a reference to an immutable Python object for tensors that borrow its memory. They may let
// go of it on any thread, with or without the interpreter lock, so the release takes the lock.
std::shared_ptr<const void> python_keeper(PyObject* obj) {
    Py_INCREF(obj);
    return std::shared_ptr<const void>(obj, [](const void* held) {
        const PyGILState_STATE state = PyGILState_Ensure();
        Py_DECREF(static_cast<PyObject*>(const_cast<void*>(held)));
        PyGILState_Release(state);
    });
}

// A part of a payload read from a Python object: an exact bytes object is immutable and may be
// borrowed; anything else is read through its buffer during the call only.
class PartView {
public:
    explicit PartView(PyObject* obj) {
        if (PyBytes_CheckExact(obj)) {
            part_.bytes = {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(obj)),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
            part_.keeper = python_keeper(obj);
        } else {
            view_ = std::make_unique<BufferView>(obj);
            part_.bytes = view_->bytes();
        }
    }

    const PayloadPart& part() const { return part_; }

private:
    std::unique_ptr<BufferView> view_;
    PayloadPart part_;
};

// The tree a payload in these parts describes (the lock is kept while they are read, as they
// belong to Python objects).
PyObject* restored(std::span<PyObject* const> objects) {
    std::vector<PartView> views;
    views.reserve(objects.size());
    std::vector<PayloadPart> parts;
    parts.reserve(objects.size());
    for (PyObject* obj : objects) parts.push_back(views.emplace_back(obj).part());
    auto tree = run_interruptible_with_lock([&](const auto&) { return unwrap(deserialize(parts)); });
    return new_tree_object(std::move(tree)).release();
}

// korvex.<name>, looked up where pickle will look for it, so that pickle finds the very object it
// is given.
OwnedRef module_function(const char* name) {
    OwnedRef module = check(OwnedRef::steal(PyImport_ImportModule("korvex")));
    return check(OwnedRef::steal(PyObject_GetAttrString(module.get(), name)));
}

// pickle.PickleBuffer, or null where pickle has none.
OwnedRef pickle_buffer_type() {
    OwnedRef pickle = check(OwnedRef::steal(PyImport_ImportModule("pickle")));
    OwnedRef type = OwnedRef::steal(PyObject_GetAttrString(pickle.get(), "PickleBuffer"));
    if (!type) PyErr_Clear();
    return type;
}

// A new bytes object of `size` bytes, appended to `parts`; its storage, to be written. The parts
// go into a Python container only once they are written: PyPy takes a copy of a bytes object's
// contents when it is first handed to Python.
std::byte* appended_bytes(std::vector<OwnedRef>& parts, std::size_t size) {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    OwnedRef data = check(OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
    char* const storage = PyBytes_AsString(data.get());
    if (storage == nullptr) throw PythonError{};
    parts.push_back(std::move(data));
    return reinterpret_cast<std::byte*>(storage);
}

// What pickle needs to rebuild the tree: the payload written straight into bytes objects of their
// sizes, in one (korvex._restore and the bytes) or, `in_parts`, with large coefficient buffers apart
// (korvex._restore_parts and the parts; a buffer is a `buffer_type` (PickleBuffer) over the tree's
// memory when one is given, else a bytes object). Writing a huge tree takes a while: Ctrl-C ends it
// (the lock is held, for the Python objects).
OwnedRef reduced(PyObject* self, bool in_parts, const OwnedRef& buffer_type = {}) {
    std::vector<OwnedRef> parts;
    const auto allocate = [&](std::size_t size) { return appended_bytes(parts, size); };
    run_interruptible_with_lock([&](const auto&) {
        with_tree(self_tree(self), [&](const auto& tree) {
            if (!in_parts) return serialize(*tree, allocate);
            serialize(*tree, allocate, [&](std::span<const std::byte> coefficients) -> std::byte* {
                if (!buffer_type) return appended_bytes(parts, coefficients.size());
                // The tree object keeps its leaves, so the view keeps the object.
                OwnedRef view = read_only_bytes_array(coefficients, self);
                parts.push_back(
                    check(OwnedRef::steal(PyObject_CallFunctionObjArgs(buffer_type.get(), view.get(), nullptr))));
                return nullptr;
            });
        });
    });
    // A tree without large leaves is one part: exactly what __reduce__ gives.
    OwnedRef restore = module_function(parts.size() == 1 ? "_restore" : "_restore_parts");
    OwnedRef args = check(OwnedRef::steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size()))));
    for (std::size_t i = 0; i < parts.size(); ++i)
        PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), parts[i].release());  // steals the part
    return check(OwnedRef::steal(PyTuple_Pack(2, restore.get(), args.get())));
}

}  // namespace

PyObject* tree_reduce(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return reduced(self, false).release(); });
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

PyObject* tree_reduce_ex(PyObject* self, PyObject* protocol_arg) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const long protocol = PyLong_AsLong(protocol_arg);
        if (protocol == -1 && PyErr_Occurred()) throw PythonError{};
        return reduced(self, true, protocol >= 5 ? pickle_buffer_type() : OwnedRef{}).release();
    });
}

PyObject* module_restore(PyObject*, PyObject* data) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return restored({&data, 1}); });
}

PyObject* module_restore_parts(PyObject*, PyObject* args) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::vector<PyObject*> parts(static_cast<std::size_t>(PyTuple_GET_SIZE(args)));
        for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
        return restored(parts);
    });
}

}  // namespace korvex::py
