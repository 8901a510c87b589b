// The arithmetic operators + - * / and __rmul__.
//
// Every operator builds one new node over its operands and computes nothing. Operands of different
// scalar kinds meet at the higher kind (I64 < F64 < C64): the lower one is converted up, never the
// other way. A number operand becomes the factor of a Scale node, its kind taking part in the
// promotion like a tree's would.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/entry.hpp"
#include "lib/numpy.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"

namespace korvex::py {

namespace {

// A number operand, as the first kind that takes it. The alternative index is the ScalarKind tag,
// as for AnyTree.
using Number = std::variant<double, Complex, std::int64_t>;

ScalarKind number_kind(const Number& number) { return static_cast<ScalarKind>(number.index()); }

int rank(ScalarKind kind) { return kind == ScalarKind::I64 ? 0 : kind == ScalarKind::F64 ? 1 : 2; }

ScalarKind higher(ScalarKind a, ScalarKind b) { return rank(a) >= rank(b) ? a : b; }

// The number converted up to kind T, which is never below its own kind.
template <Scalar T>
T lifted(const Number& number) {
    return std::visit([]<class U>(U value) -> T {
        if constexpr (converts_to<U, T>) return convert_scalar<T>(value);
        else internal_failure("a number was asked to move down a kind");
    }, number);
}
using py::lifted;  // and trees, as tree_object.hpp converts them

// ---- number operands -----------------------------------------------------------------------------

// A classification attempt failed: its error is dropped so the next attempt can run. Exhausted memory
// and exceptions that are not errors (KeyboardInterrupt, SystemExit) raised by a user's __index__,
// __float__ or __complex__ are not a refusal of the value, and pass through unchanged.
void drop_failed_attempt() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
        throw PythonError{};
    PyErr_Clear();
}

std::optional<std::int64_t> as_integer(PyObject* obj) {
    if (!PyIndex_Check(obj)) return std::nullopt;
    OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
    if (index) {
        const long long n = PyLong_AsLongLong(index.get());  // OverflowError outside int64
        if (!(n == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(n);
    }
    drop_failed_attempt();
    return std::nullopt;
}

// NumPy's complex scalars define __float__, which drops the imaginary part (with a warning): a
// complex number must reach the complex attempt instead. NumPy is asked only about objects whose
// type has __complex__, so a plain int or float never binds it.
bool is_complex_number(PyObject* obj) {
    if (PyComplex_Check(obj)) return true;
    if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__complex__")) return false;
    ensure_numpy();
    return PyArray_IsScalar(obj, ComplexFloating);
}

std::optional<double> as_float(PyObject* obj) {
    if (is_complex_number(obj)) return std::nullopt;
    const double x = PyFloat_AsDouble(obj);
    if (x == -1.0 && PyErr_Occurred()) {
        drop_failed_attempt();
        return std::nullopt;
    }
    return x;
}

// Complex numbers, objects with __complex__ and, failing that, anything with __float__ or
// __index__.
std::optional<Complex> as_complex(PyObject* obj) {
    try {
        return complex_value(obj);
    } catch (const PythonError&) {
        drop_failed_attempt();
        return std::nullopt;
    }
}

// The first of integer, float and complex that takes the object, or nothing.
std::optional<Number> classify(PyObject* obj) {
    if (const auto n = as_integer(obj)) return Number(std::in_place_type<std::int64_t>, *n);
    if (const auto x = as_float(obj)) return Number(std::in_place_type<double>, *x);
    if (const auto z = as_complex(obj)) return Number(std::in_place_type<Complex>, *z);
    return std::nullopt;
}

// The factor that divides by the number, computed in double: an integer divisor gives a float.
Number reciprocal(const Number& number) {
    return std::visit([](auto value) -> Number {
        if constexpr (std::is_same_v<decltype(value), Complex>) {
            const double s = value.re * value.re + value.im * value.im;
            return Complex{value.re / s, 0.0 - value.im / s};
        } else {
            return 1.0 / static_cast<double>(value);
        }
    }, number);
}

// ---- building the node ---------------------------------------------------------------------------

// The node `kind` over two trees, at the higher of their kinds. Add and Mul put the operand of the
// higher kind on the left whichever side it came from; Sub and Div keep the sides, so the node
// always means left minus (or divided by) right.
AnyTree combined(NodeKind kind, const AnyTree& left, const AnyTree& right) {
    const ScalarKind result = higher(kind_of(left), kind_of(right));
    const bool swap = (kind == NodeKind::Add || kind == NodeKind::Mul) && kind_of(left) != result;
    return with_kind(result, [&]<class T>(std::type_identity<T>) -> AnyTree {
        NodePtr<T> a = lifted<T>(left);
        NodePtr<T> b = lifted<T>(right);
        if (swap) std::swap(a, b);
        return unwrap(combine(kind, std::move(a), std::move(b)));
    });
}

// Scale(factor, tree), both at the higher of their kinds: an I64 tree stays I64 only for an
// integer factor.
AnyTree scaled(const AnyTree& tree, const Number& factor) {
    return with_kind(higher(kind_of(tree), number_kind(factor)), [&]<class T>(std::type_identity<T>) -> AnyTree {
        return make_scale(lifted<T>(factor), lifted<T>(tree));
    });
}

// The tree times any object: another tree, or a number.
AnyTree product(const AnyTree& tree, PyObject* other) {
    if (const AnyTree* other_tree = tree_of(other)) return combined(NodeKind::Mul, tree, *other_tree);
    const std::optional<Number> factor = classify(other);
    if (!factor) raise(PyExc_ValueError, "Invalid type provided for multiplication");
    return scaled(tree, *factor);
}

PyObject* new_object(AnyTree tree) { return new_tree_object(std::move(tree)).release(); }

PyObject* not_implemented() {
    Py_INCREF(Py_NotImplemented);
    return Py_NotImplemented;
}

// a + b and a - b: a tree on the right, else NotImplemented; a tree on the left, else the
// take-over TypeError (reached for reflected calls such as 2 + t).
PyObject* add_or_subtract(NodeKind kind, PyObject* left, PyObject* right) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const AnyTree* right_tree = tree_of(right);
        if (right_tree == nullptr) return not_implemented();
        return new_object(combined(kind, take_over(left), *right_tree));
    });
}

}  // namespace

PyObject* tree_add(PyObject* left, PyObject* right) { return add_or_subtract(NodeKind::Add, left, right); }
PyObject* tree_subtract(PyObject* left, PyObject* right) { return add_or_subtract(NodeKind::Sub, left, right); }

// a * b with a tree on either side; 2 * t builds the same tree as t * 2.
PyObject* tree_multiply(PyObject* left, PyObject* right) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (const AnyTree* tree = tree_of(left)) return new_object(product(*tree, right));
        if (const AnyTree* tree = tree_of(right)) return new_object(product(*tree, left));
        return not_implemented();
    });
}

PyObject* tree_true_divide(PyObject* left, PyObject* right) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const AnyTree& tree = take_over(left);
        if (const AnyTree* right_tree = tree_of(right)) return new_object(combined(NodeKind::Div, tree, *right_tree));
        const std::optional<Number> divisor = classify(right);
        if (!divisor) raise(PyExc_ValueError, "Invalid type provided for division");
        return new_object(scaled(tree, reciprocal(*divisor)));
    });
}

PyObject* tree_rmul(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* other = single_argument("ExpressionTree.__rmul__", "other", args, nargsf, kwnames);
        return new_object(product(self_tree(self), other));
    });
}

}  // namespace korvex::py
