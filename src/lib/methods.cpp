// The methods of ExpressionTree other than construction, the call and the operators.
#include <algorithm>
#include <cstring>
#include <string>

#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/entry.hpp"
#include "lib/numpy.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"
#include "lib/without_gil.hpp"

namespace korvex::py {

namespace {

// The values of partial converted to the lowest kind that both holds them and is not below the
// tree's kind.
struct Values {
    ScalarKind kind;
    ValueVector vector;
};

Values convert_values(ScalarKind tree_kind, PyObject* obj) {
    for (const ScalarKind kind : kinds_from(tree_kind)) {
        std::optional<ValueVector> values =
            with_kind(kind, [&]<class T>(std::type_identity<T>) { return value_vector<T>(obj); });
        if (values) return {kind, std::move(*values)};
    }
    raise(PyExc_ValueError, "Unsupported data type for evaluation");
}

// The elements of a value vector of kind T (native byte order, maybe unaligned).
template <Scalar T>
std::vector<T> read_values(const ValueVector& values) {
    ensure_allocatable<T>(values.count);
    std::vector<T> out(static_cast<std::size_t>(values.count));
    if (!out.empty()) std::memcpy(out.data(), values.data, out.size() * sizeof(T));
    return out;
}

std::vector<std::uint64_t> as_axes(const std::vector<std::int64_t>& indices) {
    return std::vector<std::uint64_t>(indices.begin(), indices.end());
}

PyObject* python_number(double x) { return check(PyFloat_FromDouble(x)); }
PyObject* python_number(Complex z) { return check(PyComplex_FromDoubles(z.re, z.im)); }
PyObject* python_number(std::int64_t n) { return check(PyLong_FromLong(static_cast<long>(n))); }

// A constant F64 polynomial with `dimension` axes of extent 1.
PyObject* constant_tree(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, const char* name,
                        double value) {
    const std::int64_t dimension =
        dimension_argument(single_argument(name, "dimension", args, nargsf, kwnames), "dimension");
    if (dimension < 0) throw TreeError("Negative dimension is invalid");
    return new_tree_object(make_atom(constant<double>(static_cast<std::size_t>(dimension), value))).release();
}

// Deriv(tree, orders) as a new object, nothing computed yet. Integer trees become float trees first,
// since derivatives and antiderivatives leave the integers.
PyObject* derivative_request(PyObject* self, std::vector<std::int64_t> orders) {
    return with_tree(self_tree(self), [&]<class T>(const NodePtr<T>& tree) {
        if constexpr (std::is_same_v<T, std::int64_t>) {
            return new_tree_object(make_deriv(convert<double>(tree), std::move(orders))).release();
        } else {
            return new_tree_object(make_deriv(tree, std::move(orders))).release();
        }
    });
}

// A new NumPy array, allocated by NumPy so that it owns its data, holding a copy of the polynomial's
// coefficients (row-major like the polynomial).
template <Scalar T>
OwnedRef coefficient_array(const Polynomial<T>& p) {
    const std::vector<std::uint64_t>& shape = p.extents();
    // Only a polynomial that no NumPy array could hold is refused: one of more axes than NumPy allows
    // (ExpressionTree.one(100) has 100), or with an extent beyond NumPy's index type beside an extent 0.
    if (shape.size() > NPY_MAXDIMS)
        throw TreeError("The coefficients have " + std::to_string(shape.size()) +
                        " axes; a NumPy array has at most " + std::to_string(NPY_MAXDIMS));
    constexpr std::uint64_t longest = static_cast<std::uint64_t>(NPY_MAX_INTP);
    if (std::any_of(shape.begin(), shape.end(), [](std::uint64_t e) { return e > longest; }))
        throw TreeError("The coefficients have an extent beyond " + std::to_string(longest) +
                        ", more than a NumPy array can hold");
    ensure_numpy();
    std::vector<npy_intp> dims(shape.begin(), shape.end());
    OwnedRef array = check(OwnedRef::steal(PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), dims.data(),
                                                       type_number<T>(), nullptr, nullptr, 0, 0, nullptr)));
    const std::span<const T> values = p.coeffs.values();
    if (!values.empty()) std::memcpy(PyArray_DATA(as_array(array)), values.data(), values.size() * sizeof(T));
    return array;
}

PyObject* pair(OwnedRef first, OwnedRef second) { return check(PyTuple_Pack(2, first.get(), second.get())); }

}  // namespace

PyObject* tree_expand(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return with_tree(self_tree(self), [](const auto& tree) {
            // A long expansion runs without the interpreter lock and stops on Ctrl-C.
            auto expanded = run_interruptible([&](const auto&) { return unwrap(back_convert(unwrap(expand(tree)))); });
            return new_tree_object(std::move(expanded)).release();
        });
    });
}

PyObject* tree_partial(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* argv[2] = {nullptr, nullptr};
        match_arguments({"ExpressionTree.partial", {"indices", "values"}}, args, nargsf, kwnames, argv);
        const std::vector<std::int64_t> indices = index_vector(argv[0]);
        for (std::int64_t i : indices)
            if (i < 0) throw TreeError("Could not convert data type");
        const Values values = convert_values(kind_of(self_tree(self)), argv[1]);
        const std::vector<std::uint64_t> axes = as_axes(indices);
        // The result has the values' kind: the tree is brought up to it first.
        return with_kind(values.kind, [&]<class T>(std::type_identity<T>) {
            const std::vector<T> fixed = read_values<T>(values.vector);
            const NodePtr<T> tree = lifted<T>(self_tree(self));
            NodePtr<T> result = run_interruptible([&](const auto&) { return unwrap(partial<T>(tree, axes, fixed)); });
            return new_tree_object(std::move(result)).release();
        });
    });
}

PyObject* tree_deriv(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return derivative_request(
            self, index_vector(single_argument("ExpressionTree.deriv", "indices", args, nargsf, kwnames)));
    });
}

PyObject* tree_integ(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::vector<std::int64_t> orders =
            index_vector(single_argument("ExpressionTree.integ", "indices", args, nargsf, kwnames));
        // Two's-complement negation: the most negative order stays as it is.
        for (std::int64_t& k : orders) k = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(k));
        return derivative_request(self, std::move(orders));
    });
}

PyObject* tree_drop_params(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const std::vector<std::int64_t> indices = strict_index_array(
            single_argument("ExpressionTree.drop_params", "indices", args, nargsf, kwnames), "indices");
        for (std::int64_t i : indices)
            if (i < 0) throw TreeError("Negative indices not allowed");
        const std::vector<std::uint64_t> axes = as_axes(indices);
        return with_tree(self_tree(self), [&](const auto& tree) {
            return new_tree_object(unwrap(drop_axes(tree, axes))).release();
        });
    });
}

PyObject* tree_squeeze(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return with_tree(self_tree(self), [](const auto& tree) {
            return new_tree_object(unwrap(squeeze(tree))).release();
        });
    });
}

PyObject* tree_to_constant(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        match_arguments({"ExpressionTree.to_constant", {}}, args, nargsf, kwnames, {});
        return with_tree(self_tree(self), [](const auto& tree) { return python_number(unwrap(to_constant(tree))); });
    });
}

PyObject* tree_zero(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return constant_tree(args, nargsf, kwnames, "ExpressionTree.zero", 0.0);
    });
}

PyObject* tree_one(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return constant_tree(args, nargsf, kwnames, "ExpressionTree.one", 1.0);
    });
}

PyObject* tree_coefficients(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return with_tree(self_tree(self), [](const auto& tree) {
            if (tree->kind() != NodeKind::Atom)
                throw TreeError("Attempted to get coefficients on non-atomic expression. Try expanding?");
            return coefficient_array(tree->poly()).release();
        });
    });
}

PyObject* tree_as_numer_denom(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return with_tree(self_tree(self), [&]<class T>(const NodePtr<T>& tree) {
            // A polynomial is its own numerator over the constant one of its kind.
            if (tree->kind() == NodeKind::Atom)
                return pair(OwnedRef::borrow(self),
                            new_tree_object(make_atom(constant<T>(tree->dimension(), KindTraits<T>::one))));
            // A quotient of two polynomials: its two sides, shared, not copied.
            if (tree->kind() == NodeKind::Div && tree->left()->kind() == NodeKind::Atom &&
                tree->right()->kind() == NodeKind::Atom)
                return pair(new_tree_object(tree->left()), new_tree_object(tree->right()));
            throw TreeError("Attempted to split a non-expanded expression. Try expanding?");
        });
    });
}

}  // namespace korvex::py
