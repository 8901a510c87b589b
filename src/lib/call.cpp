// tree(vals): evaluation at a batch of points.
//
// The tree is compiled once per evaluation kind and the program kept with the object (KeptPrograms),
// within the memory bound of worth_keeping; a later call only gathers its points and runs it.
//
// Compiling and long evaluations run without the interpreter lock, so other Python threads go on
// meanwhile; between pieces of work the evaluation takes the lock back to run signal handlers, so
// Ctrl-C stops it within a few milliseconds (KeyboardInterrupt, nothing kept). A call whose program
// is kept and whose work takes a few microseconds keeps the lock: releasing it would cost more.
#include <algorithm>
#include <memory>
#include <optional>

#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/entry.hpp"
#include "lib/slots.hpp"
#include "lib/tree_object.hpp"
#include "lib/without_gil.hpp"
#include "polynomial/tree_evaluate.hpp"

namespace korvex::py {

namespace {

// Work (Program::work_per_point times points) that a call with a kept program does with the
// interpreter lock held: a few microseconds.
constexpr std::uint64_t work_under_lock = std::uint64_t{1} << 14;

// The points converted to the common kind of tree and points (the higher of the two): the
// tree's own kind is tried first, then each higher kind while the points' element type is the
// reason for refusing. A wrong number of parameters ends the search at once.
struct Points {
    ScalarKind kind;
    OwnedRef array;
};

// The kind of a NumPy array whose elements are exactly those of a kind, if it is one.
std::optional<ScalarKind> exact_kind(PyObject* vals) {
    ensure_numpy();
    if (!PyArray_Check(vals)) return std::nullopt;
    const int type = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(vals));
    if (type == NPY_DOUBLE) return ScalarKind::F64;
    if (type == NPY_CDOUBLE) return ScalarKind::C64;
    if (is_int64_type(type)) return ScalarKind::I64;
    return std::nullopt;
}

Points convert_points(const AnyTree& tree, PyObject* vals) {
    const std::size_t dimension = with_tree(tree, [](const auto& t) { return t->dimension(); });
    const std::span<const ScalarKind> open = kinds_from(kind_of(tree));
    // An array that already holds the common kind is used as it is: each conversion below would
    // refuse the kinds under its own and hand back the array itself, after NumPy worked that out.
    if (const std::optional<ScalarKind> kind = exact_kind(vals);
        kind && std::find(open.begin(), open.end(), *kind) != open.end()) {
        auto* array = reinterpret_cast<PyArrayObject*>(vals);
        const int nd = PyArray_NDIM(array);
        if (nd == 0) internal_failure("evaluation points must have at least one axis");
        if (static_cast<std::uint64_t>(PyArray_DIM(array, nd - 1)) != dimension)
            throw TreeError(TreeError::Kind::IncompatibleShape);
        return {*kind, OwnedRef::borrow(vals)};
    }
    for (const ScalarKind kind : open) {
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
    view.extents.resize(static_cast<std::size_t>(nd));
    view.strides.resize(static_cast<std::size_t>(nd));
    for (int i = 0; i < nd; ++i) {
        view.extents[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(PyArray_DIM(array, i));
        view.strides[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(PyArray_STRIDE(array, i));
    }
    view.byteswapped = !PyArray_ISNOTSWAPPED(array);
    return view;
}

// The values over kind T: with the program kept for T, after compiling and keeping it if there is
// none yet.
template <Scalar T>
Result<Buffer<T>> evaluate_over(PyObject* self, const AnyTree& tree, const StridedView<T>& view) {
    KeptPrograms& programs = reinterpret_cast<TreeObject*>(self)->programs;
    const std::span<const std::uint64_t> shape(view.extents.data(), view.extents.size() - 1);
    const std::uint64_t count = element_count(shape);
    const Program<T>* program = programs.find<T>();
    if (program != nullptr && count <= work_under_lock / program->work_per_point) return evaluate(*program, view);

    // The object (and with it the tree and its programs) stays alive while the lock is released.
    const OwnedRef alive = OwnedRef::borrow(self);
    return run_interruptible([&](const std::function<bool()>& check) -> Result<Buffer<T>> {
        if (program == nullptr) {
            const NodePtr<T> typed = lifted<T>(tree);
            // Without points the evaluation fails at the first leaf in walk order, if not before:
            // compiled afresh, so that a failure before that leaf comes first.
            if (count == 0) return evaluate(typed, view, check);
            Result<Program<T>> compiled = compile(typed, count);
            if (!compiled.ok()) return compiled.take_error();
            auto made = std::make_unique<Program<T>>(std::move(compiled).value());
            if (!worth_keeping(*made, *typed)) return evaluate(*made, view, check);
            program = &programs.keep(std::move(made));
        }
        return evaluate(*program, view, check);
    });
}

template <Scalar T>
OwnedRef evaluate_points(PyObject* self, const AnyTree& tree, PyArrayObject* array) {
    const StridedView<T> view = view_of<T>(array);
    Buffer<T> values = unwrap(evaluate_over<T>(self, tree, view));
    const std::span<const std::uint64_t> shape(view.extents.data(), view.extents.size() - 1);
    return result_array(std::move(values), shape);
}

}  // namespace

PyObject* tree_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* vals = nullptr;
        if (kwargs == nullptr && PyTuple_GET_SIZE(args) == 1) {
            vals = PyTuple_GET_ITEM(args, 0);
        } else {
            match_arguments({"ExpressionTree.__call__", {"vals"}}, args, kwargs, {&vals, 1});
        }
        const AnyTree& tree = self_tree(self);
        const Points points = convert_points(tree, vals);
        return with_kind(points.kind, [&]<class T>(std::type_identity<T>) {
                   return evaluate_points<T>(self, tree, as_array(points.array));
               }).release();
    });
}

}  // namespace korvex::py
