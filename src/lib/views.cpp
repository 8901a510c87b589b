// Read-only views of a tree: shape, dimension and its text.
#include <algorithm>
#include <string>

#include "lib/entry.hpp"
#include "lib/numpy.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"

namespace korvex::py {

PyObject* tree_str(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string text;
        with_tree(self_tree(self), [&]<class T>(const NodePtr<T>& tree) {
            render(text, *tree);
            text += ", dtype = ";
            text += KindTraits<T>::name;
        });
        return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    });
}

PyObject* tree_get_shape(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const std::vector<std::uint64_t> shape =
            with_tree(self_tree(self), [](const auto& tree) { return extents(*tree); });
        const std::uint64_t length = shape.size();
        Buffer<std::uint64_t> buffer = Buffer<std::uint64_t>::zeroed(length);
        std::copy(shape.begin(), shape.end(), buffer.data());
        return result_array(buffer.release(), {&length, 1}, NPY_ULONGLONG, sizeof(std::uint64_t)).release();
    });
}

PyObject* tree_get_dimension(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const std::size_t dim = with_tree(self_tree(self), [](const auto& tree) { return tree->dimension(); });
        return check(PyLong_FromUnsignedLongLong(dim));
    });
}

}  // namespace korvex::py
