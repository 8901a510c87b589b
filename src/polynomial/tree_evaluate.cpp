// Running a compiled program over a batch of points (see tree_evaluate.hpp).
#include "polynomial/tree_evaluate.hpp"

#include <algorithm>
#include <limits>

#include "polynomial/scalar_power.hpp"
#include "polynomial/thread_pool.hpp"

namespace korvex {

namespace {

constexpr std::uint32_t result_buffer = std::numeric_limits<std::uint32_t>::max();

// The first failure of integer division a thread has seen: the earliest step in walk order, and in
// it the earliest point, is the one a recursive evaluation would have stopped at.
struct DivisionFailure {
    std::uint32_t step = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t point = std::numeric_limits<std::uint64_t>::max();
    bool overflow = false;

    void note(std::uint32_t s, std::uint64_t p, bool o) {
        if (s < step || (s == step && p < point)) *this = {s, p, o};
    }
    bool any() const { return step != std::numeric_limits<std::uint32_t>::max(); }
};

template <Scalar T>
class Runner {
public:
    Runner(const Program<T>& program, const StridedView<T>& points, std::uint64_t point_count, T* result)
        : program_(program), points_(points), result_(result) {
        const std::size_t q = points.extents.size();
        dimension_ = static_cast<std::size_t>(points.extents[q - 1]);
        parameter_stride_ = points.strides[q - 1];
        lead_extents_.assign(points.extents.begin(), points.extents.end() - 1);
        lead_strides_.assign(points.strides.begin(), points.strides.end() - 1);
        // Leading axes that step through memory uniformly (each stride the next one's times its
        // extent, axes of extent 1 aside) collapse into one stride from point to point.
        std::vector<std::size_t> moving;
        for (std::size_t i = 0; i < lead_extents_.size(); ++i)
            if (lead_extents_[i] != 1) moving.push_back(i);
        for (std::size_t m = 0; m + 1 < moving.size(); ++m)
            if (lead_strides_[moving[m]] !=
                lead_strides_[moving[m + 1]] * static_cast<std::int64_t>(lead_extents_[moving[m + 1]]))
                uniform_ = false;
        point_stride_ = moving.empty() ? 0 : lead_strides_[moving.back()];
        // Chunks small enough that the buffers of a chunk stay in cache.
        const std::size_t per_point = (program.buffers + dimension_) * sizeof(T);
        chunk_ = std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(per_point, 1), 8, 512);
        chunk_ = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, point_count));
        chunk_ = std::max<std::size_t>(chunk_, 1);
    }

    std::size_t chunk() const { return chunk_; }

    struct Workspace {
        std::vector<T> columns, buffers;
        std::vector<const T*> column_pointers;
        DivisionFailure failure;
    };

    void prepare(Workspace& w) const {
        if (!w.columns.empty() || !w.buffers.empty() || !w.column_pointers.empty()) return;
        w.columns.resize(dimension_ * chunk_);
        w.buffers.resize(static_cast<std::size_t>(program_.buffers) * chunk_);
        w.column_pointers.resize(dimension_);
        for (std::size_t k = 0; k < dimension_; ++k) w.column_pointers[k] = w.columns.data() + k * chunk_;
    }

    // Points [first, first + n) of the batch, n <= chunk().
    void run(Workspace& w, std::uint64_t first, std::size_t n) const {
        gather(w, first, n);
        using Op = typename Program<T>::Op;
        auto buffer = [&](std::uint32_t step) -> T* {
            const std::uint32_t b = program_.buffer_of[step];
            return b == result_buffer ? result_ + first : w.buffers.data() + static_cast<std::size_t>(b) * chunk_;
        };
        for (const std::uint32_t i : program_.order) {
            const auto& s = program_.steps[i];
            T* const out = buffer(i);
            switch (s.op) {
                case Op::Leaf: program_.leaves[s.leaf].evaluate(w.column_pointers.data(), n, out); break;
                case Op::Add: {
                    const T* a = buffer(s.a);
                    const T* b = buffer(s.b);
                    for (std::size_t j = 0; j < n; ++j) out[j] = add(a[j], b[j]);
                    break;
                }
                case Op::Sub: {
                    const T* a = buffer(s.a);
                    const T* b = buffer(s.b);
                    for (std::size_t j = 0; j < n; ++j) out[j] = sub(a[j], b[j]);
                    break;
                }
                case Op::Mul: {
                    const T* a = buffer(s.a);
                    const T* b = buffer(s.b);
                    for (std::size_t j = 0; j < n; ++j) out[j] = mul(a[j], b[j]);
                    break;
                }
                case Op::Div: divide(w, i, buffer(s.a), buffer(s.b), out, first, n); break;
                case Op::Scale: {
                    const T* a = buffer(s.a);
                    const T f = s.factor;
                    for (std::size_t j = 0; j < n; ++j) out[j] = mul(a[j], f);
                    break;
                }
                case Op::Pow: {
                    const T* a = buffer(s.a);
                    const std::uint64_t e = s.exponent;
                    if (e == 2) {
                        for (std::size_t j = 0; j < n; ++j) out[j] = mul(a[j], a[j]);
                    } else if (e == 1) {
                        if (out != a) std::copy(a, a + n, out);
                    } else {
                        for (std::size_t j = 0; j < n; ++j) out[j] = power_by_squaring(a[j], e);
                    }
                    break;
                }
            }
        }
    }

private:
    void divide(Workspace& w, std::uint32_t step, const T* a, const T* b, T* out, std::uint64_t first,
                std::size_t n) const {
        if constexpr (std::is_same_v<T, std::int64_t>) {
            // Truncating division; a zero divisor and the one quotient that overflows are failures
            // of the whole evaluation, noted here and reported once every block is done.
            constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
            for (std::size_t j = 0; j < n; ++j) {
                const std::int64_t x = a[j], y = b[j];
                if (y == 0 || (x == lowest && y == -1)) {
                    w.failure.note(step, first + j, y != 0);
                    out[j] = 0;
                } else {
                    out[j] = x / y;
                }
            }
        } else {
            (void)w;
            (void)step;
            (void)first;
            for (std::size_t j = 0; j < n; ++j) out[j] = div(a[j], b[j]);
        }
    }

    // Copies the parameters of points [first, first + n) into one contiguous column per parameter.
    void gather(Workspace& w, std::uint64_t first, std::size_t n) const {
        if (dimension_ == 0) return;
        T* const columns = w.columns.data();
        if (uniform_) {
            std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(first) * point_stride_;
            for (std::size_t j = 0; j < n; ++j, offset += point_stride_)
                for (std::size_t k = 0; k < dimension_; ++k)
                    columns[k * chunk_ + j] = points_.load(offset + static_cast<std::ptrdiff_t>(k) * parameter_stride_);
            return;
        }
        // The multi-index of point `first`, then an odometer over the leading axes.
        std::vector<std::uint64_t> index(lead_extents_.size(), 0);
        std::ptrdiff_t offset = 0;
        std::uint64_t rest = first;
        for (std::size_t i = lead_extents_.size(); i-- > 0;) {
            index[i] = rest % lead_extents_[i];
            rest /= lead_extents_[i];
            offset += static_cast<std::ptrdiff_t>(index[i]) * lead_strides_[i];
        }
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = 0; k < dimension_; ++k)
                columns[k * chunk_ + j] = points_.load(offset + static_cast<std::ptrdiff_t>(k) * parameter_stride_);
            for (std::size_t i = lead_extents_.size(); i-- > 0;) {
                offset += lead_strides_[i];
                if (++index[i] < lead_extents_[i]) break;
                offset -= static_cast<std::ptrdiff_t>(index[i]) * lead_strides_[i];
                index[i] = 0;
            }
        }
    }

    const Program<T>& program_;
    const StridedView<T>& points_;
    T* result_;
    std::size_t dimension_ = 0;
    std::ptrdiff_t parameter_stride_ = 0;
    std::vector<std::uint64_t> lead_extents_;
    std::vector<std::int64_t> lead_strides_;
    bool uniform_ = true;
    std::ptrdiff_t point_stride_ = 0;
    std::size_t chunk_ = 1;
};

}  // namespace

template <Scalar T>
Result<Buffer<T>> evaluate(const NodePtr<T>& tree, const StridedView<T>& points, const std::function<bool()>& stop) {
    if (points.extents.empty()) return TreeError("Failed to get new len");
    if (points.strides.size() != points.extents.size()) internal_failure("a points view with a stride missing");
    const std::size_t dimension = static_cast<std::size_t>(points.extents.back());
    const std::uint64_t count = element_count(std::span<const std::uint64_t>(points.extents).first(points.extents.size() - 1));
    // One point of one polynomial (the most frequent small call): no program, no buffers.
    if (count == 1 && tree->kind() == NodeKind::Atom && tree->dimension() <= dimension && dimension <= 16) {
        const PreparedPolynomial<T> leaf(tree->poly());
        T coordinates[16];
        const T* columns[16];
        for (std::size_t k = 0; k < dimension; ++k) {
            coordinates[k] = points.load(static_cast<std::ptrdiff_t>(k) * points.strides.back());
            columns[k] = &coordinates[k];
        }
        Buffer<T> value = Buffer<T>::zeroed(1);
        leaf.evaluate(columns, 1, value.data());
        return value;
    }
    Result<Program<T>> compiled = compile(tree, count);
    if (!compiled.ok()) return compiled.take_error();
    const Program<T>& program = compiled.value();
    for (const PreparedPolynomial<T>& leaf : program.leaves)
        if (leaf.dimension() > dimension) internal_failure("a polynomial with more parameters than the points have");

    Buffer<T> values = Buffer<T>::zeroed(count);
    const Runner<T> runner(program, points, count, values.data());
    const std::uint64_t blocks = (count + evaluation_block - 1) / evaluation_block;
    using Workspace = typename Runner<T>::Workspace;
    auto run_block = [&](Workspace& w, std::uint64_t block) {
        runner.prepare(w);
        const std::uint64_t begin = block * evaluation_block;
        const std::uint64_t end = std::min(count, begin + evaluation_block);
        for (std::uint64_t first = begin; first < end; first += runner.chunk())
            runner.run(w, first, static_cast<std::size_t>(std::min<std::uint64_t>(runner.chunk(), end - first)));
    };

    DivisionFailure failure;
    if (blocks <= 1) {
        Workspace w;
        if (blocks == 1) run_block(w, 0);
        failure = w.failure;
    } else {
        ThreadPool& pool = ThreadPool::instance();
        std::vector<Workspace> workspaces(pool.concurrency());
        const bool done = pool.map(
            static_cast<std::size_t>(blocks),
            [&](std::size_t block, std::size_t slot) { run_block(workspaces[slot], block); }, stop);
        if (!done) throw Interrupted{};
        for (const Workspace& w : workspaces)
            if (w.failure.any()) failure.note(w.failure.step, w.failure.point, w.failure.overflow);
    }
    if (failure.any())
        internal_failure(failure.overflow ? "attempt to divide with overflow" : "attempt to divide by zero");
    return values;
}

template Result<Buffer<double>> evaluate<double>(const NodePtr<double>&, const StridedView<double>&,
                                                 const std::function<bool()>&);
template Result<Buffer<Complex>> evaluate<Complex>(const NodePtr<Complex>&, const StridedView<Complex>&,
                                                   const std::function<bool()>&);
template Result<Buffer<std::int64_t>> evaluate<std::int64_t>(const NodePtr<std::int64_t>&,
                                                             const StridedView<std::int64_t>&,
                                                             const std::function<bool()>&);

}  // namespace korvex
