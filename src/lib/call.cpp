// tree(vals): evaluation at a batch of points.
#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/entry.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"

namespace korvex::py {

namespace {

// The points converted to the common kind of tree and points (the higher of the two): the
// tree's own kind is tried first, then each higher kind while the points' element type is the
// reason for refusing. A wrong number of parameters ends the search at once.
struct Points {
    ScalarKind kind;
    OwnedRef array;
};

Points convert_points(const AnyTree& tree, PyObject* vals) {
    const std::size_t dimension = with_tree(tree, [](const auto& t) { return t->dimension(); });
    for (const ScalarKind kind : kinds_from(kind_of(tree))) {
        Result<OwnedRef> points =
            with_kind(kind, [&]<class T>(std::type_identity<T>) { return point_array<T>(vals, dimension); });
        if (points.ok()) return {kind, std::move(points).value()};
        if (points.error().kind() != TreeError::Kind::UnsupportedType) throw points.take_error();
    }
    raise(PyExc_ValueError, "Unsupported data type for evaluation");
}

}  // namespace

PyObject* tree_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* vals = nullptr;
        match_arguments({"ExpressionTree.__call__", {"vals"}}, args, kwargs, {&vals, 1});
        const Points points = convert_points(self_tree(self), vals);
        (void)points;
        raise(PyExc_NotImplementedError, "evaluating an ExpressionTree is not available yet");
    });
}

}  // namespace korvex::py
