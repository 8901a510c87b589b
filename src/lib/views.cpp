// Read-only views of a tree: shape, dimension and its text.
#include <algorithm>
#include <string>

#include "lib/entry.hpp"
#include "lib/numpy.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"
#include "polynomial/number_text.hpp"

namespace korvex::py {

namespace {

// The text form followed by ", dtype = <kind>", written straight into a new Python string of the
// right size and width: a text of a gigabyte never exists a second time as UTF-8 bytes.
template <Scalar T>
OwnedRef text_of(const Node<T>& tree) {
    std::string suffix = ", dtype = ";
    suffix += KindTraits<T>::name;
#ifdef PYPY_VERSION
    std::string text;
    render(text, tree);
    text += suffix;
    return check(OwnedRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)));
#else
    OwnedRef str;
    void* data = nullptr;
    int kind = 0;
    Py_ssize_t position = 0;
    auto write = [&](std::string_view piece) {
        for_each_code_point(piece, [&](std::uint32_t c) { PyUnicode_WRITE(kind, data, position++, c); });
    };
    render_pieces(
        tree,
        [&](const TextSize& size) {
            constexpr std::uint64_t limit = PY_SSIZE_T_MAX;
            if (size.characters > limit - suffix.size())
                allocation_failure("cannot allocate the text of the tree: " + std::to_string(size.characters) +
                                   " characters");
            str = check(OwnedRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(size.characters + suffix.size()),
                                                      std::max<std::uint32_t>(size.max_code_point, 127))));
            kind = PyUnicode_KIND(str.get());
            data = PyUnicode_DATA(str.get());
        },
        write);
    write(suffix);
    return str;
#endif
}

}  // namespace

PyObject* tree_str(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return with_tree(self_tree(self), [](const auto& tree) { return text_of(*tree); }).release();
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
