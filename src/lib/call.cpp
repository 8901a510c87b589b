// tree(vals): evaluation at a batch of points.
//
// The evaluation runs without the interpreter lock, so other Python threads go on meanwhile; between
// blocks it takes the lock back to run signal handlers, so Ctrl-C stops a long evaluation within
// a few milliseconds (KeyboardInterrupt, nothing kept).
#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/entry.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"
#include "lib/without_gil.hpp"
#include "polynomial/tree_evaluate.hpp"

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

// The points as the core's read-only view of the NumPy array's memory (which the array keeps alive
// for the whole call).
template <Scalar T>
StridedView<T> view_of(PyArrayObject* array) {
    StridedView<T> view;
    view.data = reinterpret_cast<const std::byte*>(PyArray_BYTES(array));
    const int nd = PyArray_NDIM(array);
    for (int i = 0; i < nd; ++i) {
        view.extents.push_back(static_cast<std::uint64_t>(PyArray_DIM(array, i)));
        view.strides.push_back(static_cast<std::int64_t>(PyArray_STRIDE(array, i)));
    }
    view.byteswapped = !PyArray_ISNOTSWAPPED(array);
    return view;
}

template <Scalar T>
OwnedRef evaluate_points(const AnyTree& tree, PyArrayObject* array) {
    const NodePtr<T> typed = lifted<T>(tree);
    const StridedView<T> view = view_of<T>(array);
    Result<Buffer<T>> evaluated =
        run_interruptible([&](const std::function<bool()>& check) { return evaluate(typed, view, check); });
    Buffer<T> values = unwrap(std::move(evaluated));
    const std::span<const std::uint64_t> shape(view.extents.data(), view.extents.size() - 1);
    return result_array(std::move(values), shape);
}

}  // namespace

PyObject* tree_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* vals = nullptr;
        match_arguments({"ExpressionTree.__call__", {"vals"}}, args, kwargs, {&vals, 1});
        const AnyTree& tree = self_tree(self);
        const Points points = convert_points(tree, vals);
        return with_kind(points.kind, [&]<class T>(std::type_identity<T>) {
                   return evaluate_points<T>(tree, as_array(points.array));
               }).release();
    });
}

}  // namespace korvex::py
