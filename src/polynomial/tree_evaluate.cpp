// Running a compiled program over a batch of points (see tree_evaluate.hpp).
#include "polynomial/tree_evaluate.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "polynomial/point_gather.hpp"
#include "polynomial/scratch.hpp"
#include "polynomial/stop.hpp"
#include "polynomial/thread_pool.hpp"
#include "polynomial/tree_budget.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

// The owner of the per-thread space of a piece of work: gathered columns and the program's buffers.
struct PieceScratch;

// Work (terms times points, see Program::work_per_point) from which a batch is shared among the
// processors: below it, waking the workers costs more than they save.
constexpr std::uint64_t parallel_work = std::uint64_t{1} << 19;

// A batch with fewer blocks than this many per processor is cut into finer pieces, so that every
// processor gets some and they finish at about the same time.
// Pieces are whole multiples of the widest register block of a leaf (64 points), or of a run of
// the interpreter when runs are shorter: pieces as fine as that keep the threads' shares even.
constexpr std::uint64_t pieces_per_thread = 8;
constexpr std::uint64_t piece_multiple = 64;

// Gathered coordinates of a single leaf at up to this many values go on the stack.
constexpr std::size_t stack_values = 64;

// Batches of at most lane_batch points evaluate the leaves of a program that has leaves of one
// structure side by side (leaf_lanes.hpp), in runs of at most lane_run points, all leaves of a run
// before the rest of the program, their values held for the run in at most lane_bytes. Beyond
// that, runs of many points fill the vectors of one leaf at a time, which measured faster.
constexpr std::uint64_t lane_batch = 128;
constexpr std::size_t lane_run = 32;
constexpr std::size_t lane_bytes = std::size_t{1} << 20;

template <Scalar T>
struct Batch {
    const Program<T>& program;
    const PointGather<T>& points;
    T* out;
    std::size_t chunk;  // points per run of the interpreter
    bool laned;         // leaves side by side
};

// Points [begin, end) of a program of one leaf: the prepared leaf at all of them at once.
template <Scalar T>
void run_leaf(const Batch<T>& batch, std::uint64_t begin, std::uint64_t end) {
    const std::size_t d = batch.points.dimension();
    const std::size_t n = static_cast<std::size_t>(end - begin);
    // A few coordinates on the stack, more in the thread's scratch space.
    T stack_columns[stack_values];
    const T* stack_pointers[stack_values];
    T* columns = stack_columns;
    const T** pointers = stack_pointers;
    std::optional<Scratch<PieceScratch>> scratch;
    if (n * d > stack_values || d > stack_values) {
        scratch.emplace(d * n * sizeof(T) + d * sizeof(const T*));
        columns = static_cast<T*>(scratch->data());
        pointers = reinterpret_cast<const T**>(columns + d * n);
    }
    batch.points.gather(begin, n, columns, n);
    for (std::size_t k = 0; k < d; ++k) pointers[k] = columns + k * n;
    batch.program.leaves[0].evaluate(pointers, n, batch.out + begin);
}

// Points [begin, end) of any program, in runs of batch.chunk points.
template <Scalar T>
void run_piece(const Batch<T>& batch, std::uint64_t begin, std::uint64_t end, DivisionFailure& failure) {
    const Program<T>& program = batch.program;
    if (program.steps.size() == 1) return run_leaf(batch, begin, end);
    const std::size_t d = batch.points.dimension();
    const std::size_t chunk = batch.chunk;
    const std::size_t leaf_rows = batch.laned ? program.leaves.size() : 0;
    const Scratch<PieceScratch> scratch((d + program.buffers + leaf_rows) * chunk * sizeof(T) + d * sizeof(const T*));
    T* const columns = static_cast<T*>(scratch.data());
    T* const buffers = columns + d * chunk;
    T* const leaf_values = buffers + program.buffers * chunk;
    const T** const pointers = reinterpret_cast<const T**>(leaf_values + leaf_rows * chunk);
    for (std::size_t k = 0; k < d; ++k) pointers[k] = columns + k * chunk;
    RunSpace<T> space{pointers, buffers, chunk, nullptr, batch.laned ? leaf_values : nullptr};
    for (std::uint64_t first = begin; first < end; first += chunk) {
        poll_stop();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - first));
        batch.points.gather(first, n, columns, chunk);
        if (batch.laned) program.lanes.evaluate(program.leaves, pointers, n, leaf_values, chunk);
        space.result = batch.out + first;
        interpret(program, space, first, n, failure);
    }
}

// The values of the program at every point, into out.
template <Scalar T>
void run(const Program<T>& program, const PointGather<T>& points, T* out, const std::function<bool()>& stop) {
    const std::uint64_t count = points.count();
    // Runs of the interpreter small enough that the columns and buffers of a run stay in cache.
    const std::size_t per_point = (program.buffers + points.dimension()) * sizeof(T);
    std::size_t chunk = std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(per_point, 1), 8, 512);
    const std::size_t leaf_bytes = program.leaves.size() * sizeof(T);
    const bool laned = program.lanes.any() && count <= lane_batch && leaf_bytes <= lane_bytes;
    if (laned) chunk = std::min({chunk, lane_run, lane_bytes / leaf_bytes});
    chunk = static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(chunk, count), 1));
    const Batch<T> batch{program, points, out, chunk, laned};

    // Pieces: the whole batch on the calling thread when it is small; blocks when it is large; finer
    // pieces when there are few blocks to share among the threads.
    const std::uint64_t per = program.work_per_point;
    const bool much_work = count >= parallel_work / std::max<std::uint64_t>(per, 1);
    std::uint64_t piece = count;
    ThreadPool* pool = nullptr;
    if (count > evaluation_block || much_work) {
        pool = &ThreadPool::instance();
        piece = evaluation_block;
        const std::uint64_t threads = pool->concurrency();
        if (much_work && threads > 1 && count < evaluation_block * pieces_per_thread * threads) {
            const std::uint64_t share = (count + pieces_per_thread * threads - 1) / (pieces_per_thread * threads);
            const std::uint64_t multiple = std::min<std::uint64_t>(piece_multiple, chunk);
            piece = std::min<std::uint64_t>((share + multiple - 1) / multiple * multiple, evaluation_block);
        }
    }
    const std::uint64_t pieces = (count + piece - 1) / piece;

    DivisionFailure failure;
    if (pieces <= 1) {
        run_piece(batch, 0, count, failure);
    } else {
        std::mutex failure_mutex;
        const bool done = pool->map(
            static_cast<std::size_t>(pieces),
            [&](std::size_t i, std::size_t) {
                DivisionFailure seen;
                const std::uint64_t begin = i * piece;
                run_piece(batch, begin, std::min(count, begin + piece), seen);
                if (seen.any()) {
                    const std::lock_guard lock(failure_mutex);
                    failure.note(seen);
                }
            },
            stop);
        if (!done) throw Interrupted{};
    }
    if (failure.any())
        internal_failure(failure.overflow ? "attempt to divide with overflow" : "attempt to divide by zero");
}

}  // namespace

template <Scalar T>
Result<Buffer<T>> evaluate(const Program<T>& program, const StridedView<T>& points, const std::function<bool()>& stop) {
    if (points.extents.empty()) return TreeError("Failed to get new len");
    const PointGather<T> gather(points);
    if (gather.count() == 0) return TreeError("Failed to concatenate values after eval");
    check_fits(gather.count(), sizeof(T), "the values of the evaluation");
    if (program.dimension > gather.dimension())
        internal_failure("a polynomial with more parameters than the points have");
    Buffer<T> values = Buffer<T>::zeroed(gather.count());
    run(program, gather, values.data(), stop);
    return values;
}

template <Scalar T>
Result<Buffer<T>> evaluate(const NodePtr<T>& tree, const StridedView<T>& points, const std::function<bool()>& stop) {
    if (points.extents.empty()) return TreeError("Failed to get new len");
    // Without points the compilation fails at the first leaf in walk order, if not before.
    Result<Program<T>> compiled = compile(tree, PointGather<T>(points).count());
    if (!compiled.ok()) return compiled.take_error();
    return evaluate(compiled.value(), points, stop);
}

template <Scalar T>
bool worth_keeping(const Program<T>& program, const Node<T>& tree) {
    constexpr std::size_t small = std::size_t{256} << 10;
    constexpr std::size_t multiple = 8;
    const std::size_t bytes = program.bytes();
    if (bytes <= small) return true;
    // Each node as allocated by make_shared (with its control block), its coefficients and orders.
    std::size_t tree_bytes = 0;
    for_each_node(tree, [&](const Node<T>& node) {
        tree_bytes += sizeof(Node<T>) + 16;
        if (node.kind() == NodeKind::Atom)
            tree_bytes += static_cast<std::size_t>(node.poly().coeffs.size()) * sizeof(T) +
                          node.poly().extents().size() * sizeof(std::uint64_t);
        if (node.kind() == NodeKind::Deriv) tree_bytes += node.orders().size() * sizeof(std::int64_t);
    });
    return bytes / multiple <= tree_bytes;
}

#define KORVEX_INSTANTIATE(T)                                                                              \
    template Result<Buffer<T>> evaluate<T>(const NodePtr<T>&, const StridedView<T>&,                       \
                                           const std::function<bool()>&);                                  \
    template Result<Buffer<T>> evaluate<T>(const Program<T>&, const StridedView<T>&,                       \
                                           const std::function<bool()>&);                                  \
    template bool worth_keeping<T>(const Program<T>&, const Node<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
