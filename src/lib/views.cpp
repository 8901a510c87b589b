// Read-only views of a tree: shape, dimension, its text, and its displays in IPython and Jupyter.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "lib/arguments.hpp"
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
std::string kind_suffix() {
    std::string suffix = ", dtype = ";
    suffix += KindTraits<T>::name;
    return suffix;
}

template <Scalar T>
OwnedRef text_of(const Node<T>& tree) {
    const std::string suffix = kind_suffix<T>();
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

// The longest text form that _repr_latex_ turns into LaTeX; a notebook shows a longer one as plain
// text.
constexpr std::uint64_t latex_characters = 5000;

// The digit of a superscript character (U+2070, U+00B9, U+00B2, U+00B3, U+2074 to U+2079), or -1.
int superscript_digit(std::uint32_t c) {
    switch (c) {
        case 0x2070: return 0;
        case 0x00B9: return 1;
        case 0x00B2: return 2;
        case 0x00B3: return 3;
        default: return c >= 0x2074 && c <= 0x2079 ? static_cast<int>(c - 0x2070) : -1;
    }
}

// A text form (without its kind) as LaTeX: each run of subscript digits becomes _{digits} and each
// run of superscript digits ^{digits} (x₁² is x_{1}^{2}); * becomes \cdot, deriv and pow operator
// names, NaN upright and inf {\infty}. Everything else is kept as it is.
std::string latex_of_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    char open = 0;  // '_' or '^' while a run of digits is open
    auto close = [&] {
        if (open != 0) out.push_back('}');
        open = 0;
    };
    constexpr std::pair<std::string_view, std::string_view> words[] = {
        {"deriv(", "\\operatorname{deriv}("}, {"pow(", "\\operatorname{pow}("}, {"NaN", "\\mathrm{NaN}"},
        {"inf", "{\\infty}"}, {"*", "\\cdot"},
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0x80) {
            // The text form's only characters beyond ASCII are subscript and superscript digits.
            const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::string_view character = text.substr(i, length);
            std::uint32_t c = 0;
            for_each_code_point(character, [&](std::uint32_t code) { c = code; });
            const int digit = c >= 0x2080 && c <= 0x2089 ? static_cast<int>(c - 0x2080) : superscript_digit(c);
            const char mark = c >= 0x2080 && c <= 0x2089 ? '_' : '^';
            if (digit < 0) {
                close();
                out += character;
            } else {
                if (open != mark) {
                    close();
                    out.push_back(mark);
                    out.push_back('{');
                    open = mark;
                }
                out.push_back(static_cast<char>('0' + digit));
            }
            i += length;
            continue;
        }
        close();
        const auto word = std::find_if(std::begin(words), std::end(words),
                                       [&](const auto& w) { return text.substr(i).starts_with(w.first); });
        if (word != std::end(words)) {
            out += word->second;
            i += word->first.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    close();
    return out;
}

// The text form as LaTeX for Jupyter, "$...$", or None when the text form is longer than
// latex_characters: that is known from the size of its pieces before any of them is written.
template <Scalar T>
OwnedRef latex_of(const Node<T>& tree) {
    struct TooLong {};
    const std::string suffix = kind_suffix<T>();
    std::string text;
    try {
        render_pieces(
            tree,
            [&](const TextSize& size) {
                if (size.characters > latex_characters - suffix.size()) throw TooLong{};
                text.reserve(size.bytes);
            },
            [&](std::string_view piece) { text += piece; });
    } catch (const TooLong&) {
        Py_INCREF(Py_None);
        return OwnedRef::steal(Py_None);
    }
    std::string latex(1, '$');
    latex += latex_of_text(text);
    latex += "\\text{";
    latex += suffix;
    latex += "}$";
    return check(OwnedRef::steal(PyUnicode_FromStringAndSize(latex.data(), static_cast<Py_ssize_t>(latex.size()))));
}

}  // namespace

PyObject* tree_repr_pretty(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* argv[2] = {nullptr, nullptr};
        match_arguments({"ExpressionTree._repr_pretty_", {"p", "cycle"}}, args, nargsf, kwnames, argv);
        // A tree holds no Python objects, so it is never part of a cycle: `cycle` is not consulted.
        OwnedRef text = with_tree(self_tree(self), [](const auto& tree) { return text_of(*tree); });
        OwnedRef method = check(OwnedRef::steal(PyUnicode_FromString("text")));
        OwnedRef done =
            check(OwnedRef::steal(PyObject_CallMethodObjArgs(argv[0], method.get(), text.get(), nullptr)));
        Py_INCREF(Py_None);
        return Py_None;
    });
}

PyObject* tree_repr_latex(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return with_tree(self_tree(self), [](const auto& tree) { return latex_of(*tree); }).release();
    });
}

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
