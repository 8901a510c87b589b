// The methods of ExpressionTree other than construction, the call and the operators.
#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/entry.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"

namespace korvex::py {

namespace {

[[noreturn]] void unavailable(const char* method) {
    raise(PyExc_NotImplementedError, std::string("ExpressionTree.") + method + " is not available yet");
}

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

}  // namespace

PyObject* tree_expand(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return with_tree(self_tree(self), [](const auto& tree) {
            return new_tree_object(unwrap(back_convert(unwrap(expand(tree))))).release();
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
        (void)values;
        unavailable("partial");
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

PyObject* tree_drop_params(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const std::vector<std::int64_t> indices = strict_index_array(
            single_argument("ExpressionTree.drop_params", "indices", args, nargsf, kwnames), "indices");
        for (std::int64_t i : indices)
            if (i < 0) throw TreeError("Negative indices not allowed");
        unavailable("drop_params");
    });
}

PyObject* tree_squeeze(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, []() -> PyObject* { unavailable("squeeze"); });
}

PyObject* tree_to_constant(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        match_arguments({"ExpressionTree.to_constant", {}}, args, nargsf, kwnames, {});
        unavailable("to_constant");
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

}  // namespace korvex::py
