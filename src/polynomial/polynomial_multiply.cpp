// Multiplication of polynomials (full convolution) and integer powers.
//
// The product accumulates every result coefficient s as s = (a x b) + s, starting from zero, over
// the pairs (a, b) in the order of a's position in the left operand (row-major), then b's in the
// right one. Only that per-coefficient order is fixed; the order in which different result
// coefficients are worked on is free, which leaves two bit-identical ways to compute it:
//
// - Output tiles. A tile of R consecutive result rows along the second-last axis and W consecutive
//   coefficients along the last axis stays in registers while every left coefficient that reaches
//   it is applied, in row-major order, against the matching coefficients of R right rows: one
//   load of each right row, one multiply and one add per W lanes, many steps per call of the
//   kernel. The right operand is padded with zeros (along the last axis, and with zero rows along
//   the second-last) so that every lane of every row can take part in every step; a padded step
//   adds (a x 0) = +-0 to a lane, which leaves it unchanged as long as a is finite (a lane is never
//   -0: it starts at +0 and x + y is -0 only when both are). So this path is taken when every left
//   coefficient is finite. A step skips the tile rows that only zero rows would reach (the same
//   bits, less work). The tile's shape is chosen per product from a count of the cycles each shape
//   spends (its padded lanes, the rows its steps run, and its accumulators against the latency of
//   an add), so that short rows are tiled along the second-last axis, in tiles as narrow as 4
//   lanes. Steps run in chunks that stay in the first-level cache while a group of tiles uses them,
//   the tiles' sums set aside between chunks; a large product shares its groups of tiles among the
//   worker pool's threads, each result coefficient computed wholly by one of them.
// - Shifted rows (any coefficients). For one left coefficient a, its products with the right
//   operand land on distinct result coefficients, a row of the right operand on a contiguous run
//   of the result: one multiply-add per (a, right row), every lane independent.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "polynomial/isa.hpp"
#include "polynomial/polynomial.hpp"
#include "polynomial/stop.hpp"
#include "polynomial/thread_pool.hpp"
#include "polynomial/simd.hpp"

namespace korvex {

namespace {

// Shifted rows: for each row r of the right operand, starting at src_offsets[r] in `right` and
// landing at dst_offsets[r] in `out`: out[dst + t] = (a x right[src + t]) + out[dst + t].
#define KORVEX_MULTIPLY_ADD_ROWS(NAME, T)                                                                      \
    void NAME(T* out, const T* right, T a, const std::uint64_t* src_offsets, const std::uint64_t* dst_offsets, \
              std::size_t rows, std::size_t length) {                                                          \
        for (std::size_t r = 0; r < rows; ++r) {                                                               \
            T* const s = out + dst_offsets[r];                                                                 \
            const T* const b = right + src_offsets[r];                                                         \
            for (std::size_t t = 0; t < length; ++t) s[t] = add(mul(a, b[t]), s[t]);                           \
        }                                                                                                      \
    }

// Output tiles: R result rows of W lanes each, held at `sums` (row r at sums + r W), are loaded (or
// start at zero); for
// every step s (a left row, and the first of R right rows, r_stride apart, each zero-padded), in
// order, and every i = begin, ..., end - 1 in order: acc[r][w] = (left[i] x right_r[t0 + w - i]) +
// acc[r][w]; and they are stored back.
//
// The accumulators are written with the compiler's vector types, so that they stay in registers
// across all the steps of a tile; every operation on them is the element-wise operation of the
// scalars. The kernel has one copy per instruction set (isa.hpp), each with vectors of that set's
// width. A complex product lane by lane is (a.re x b.re - a.im x b.im, a.re x b.im + a.im x b.re),
// formed from the products with b and with b's parts swapped; complex tiles get no AVX-512 copy,
// since there GCC fuses such a multiply-add into one rounding (see simd.hpp).
using f64x8 = double __attribute__((vector_size(64)));
using f64x4 = double __attribute__((vector_size(32)));
using f64x2 = double __attribute__((vector_size(16)));
using u64x8 = std::uint64_t __attribute__((vector_size(64)));
using u64x4 = std::uint64_t __attribute__((vector_size(32)));
using u64x2 = std::uint64_t __attribute__((vector_size(16)));
using i64x4 = std::int64_t __attribute__((vector_size(32)));
using i64x2 = std::int64_t __attribute__((vector_size(16)));

// The vector of a kind's parts in the copy for an instruction set: doubles for double and Complex
// (two parts per coefficient), unsigned words for std::int64_t (which then wrap). Isa::Baseline
// stands for the lowest copy of any build: 128-bit vectors (SSE2, or Advanced SIMD on aarch64).
// clang-format off
template <Scalar T, Isa I>
struct VectorOf;
template <>
struct VectorOf<double, Isa::Avx512> { using type = f64x8; };
template <>
struct VectorOf<double, Isa::Avx2> { using type = f64x4; };
template <>
struct VectorOf<double, Isa::Baseline> { using type = f64x2; };
template <>
struct VectorOf<std::int64_t, Isa::Avx512> { using type = u64x8; };
template <>
struct VectorOf<std::int64_t, Isa::Avx2> { using type = u64x4; };
template <>
struct VectorOf<std::int64_t, Isa::Baseline> { using type = u64x2; };
template <>
struct VectorOf<Complex, Isa::Avx2> { using type = f64x4; };
template <>
struct VectorOf<Complex, Isa::Baseline> { using type = f64x2; };
// clang-format on

template <class V>
constexpr int parts_of = static_cast<int>(sizeof(V) / 8);

// The masks of __builtin_shuffle that swap the two parts of every coefficient, and that take the
// real parts from a first vector and the imaginary parts from a second one.
template <class V>
struct ComplexMasks;
template <>
struct ComplexMasks<f64x4> {
    static constexpr i64x4 swap{1, 0, 3, 2}, pick{0, 5, 2, 7};
};
template <>
struct ComplexMasks<f64x2> {
    static constexpr i64x2 swap{1, 0}, pick{0, 3};
};

// The steps of a product come in pairs of runs, each given by its first left row and the first of
// the R right rows of its first step: `rows` steps, step d taking the left row d rows further on
// (l_len apart) and right rows d rows back (r_stride apart). A kernel call runs `count` steps from
// step `first` of this list (pair first / rows, its step first % rows).
struct TileArgs {
    std::size_t first, count, rows, begin, end, t0, l_len, r_stride;
    std::size_t r_len;  // the right operand's extent along the last axis
    bool resume;        // load the sums; else they start at zero
    // Per step of a pair of runs, the rows of the tile it reaches: a span code (see row_span_code).
    const unsigned char* spans;
};

// The left coefficients i that reach some lane of the coefficients t0, ..., t0 + width - 1 of a
// result row (0 <= t0 + w - i < r_len), within begin, ..., end - 1: the first and one past the last.
inline std::pair<std::size_t, std::size_t> reaching(std::size_t begin, std::size_t end, std::size_t t0,
                                                    std::size_t width, std::size_t r_len) {
    const std::size_t first = std::max(begin, t0 + 1 > r_len ? t0 + 1 - r_len : 0);
    return {first, std::max(first, std::min(end, t0 + width))};
}

// The rows of a tile that a step runs: rows first, ..., R - 1 (code first) or rows 0, ..., last
// (code R + last), 0 <= first, last < R; code 0 is every row. A step skips the rows where its right
// rows are all zero padding: there it would add (a x 0) = +-0, which leaves a sum unchanged (a sum
// is never -0), so skipping is bit for bit the same and saves the work.
constexpr int row_span_code(int first, int last, int rows) {
    return first > 0 ? first : last == rows - 1 ? 0 : rows + last;
}

// The vectors J0, ..., J1 - 1 of accumulators acc[F], ..., acc[L - 1] take a step's contributions at
// left coefficients begin, ..., end - 1 in order.
template <Scalar T, int N, int F, int L, int J0, int J1, class V>
[[gnu::always_inline]] inline void tile_lanes(V (&acc)[8][N], const T* __restrict left, const T* __restrict right,
                                              std::size_t begin, std::size_t end, std::size_t r_stride) {
    constexpr bool complex = std::is_same_v<T, Complex>;
    constexpr int per_vector = complex ? parts_of<V> / 2 : parts_of<V>;  // coefficients per vector
#pragma GCC unroll 2
    for (std::size_t i = begin; i < end; ++i) {
        // The left coefficient in every lane (of its real and imaginary parts for a complex one; an
        // integer keeps its bits as a word). x - 0 is x for every x (-0 included): a broadcast,
        // which the compiler emits as one instruction.
        V a, a_im;
        if constexpr (complex) {
            a = left[i].re - V{};
            a_im = left[i].im - V{};
        } else {
            a = static_cast<std::conditional_t<std::is_same_v<T, double>, double, std::uint64_t>>(left[i]) - V{};
        }
#pragma GCC unroll 8
        for (int r = F; r < L; ++r) {
            const T* const b = right + r * r_stride - i;
#pragma GCC unroll 16
            for (int j = J0; j < J1; ++j) {
                V v;
                std::memcpy(&v, b + per_vector * j, sizeof v);
                if constexpr (complex) {
                    const V t1 = a * v, t2 = a_im * __builtin_shuffle(v, ComplexMasks<V>::swap);
                    acc[r][j] = __builtin_shuffle(t1 - t2, t1 + t2, ComplexMasks<V>::pick) + acc[r][j];
                } else {
                    acc[r][j] = a * v + acc[r][j];
                }
            }
        }
    }
}

// The left coefficients that reach each vector of a tile: ranges[j] and ranges[N + j] for vector j.
template <int N>
struct VectorRanges {
    std::size_t bounds[2 * N];
};

// Accumulators acc[F], ..., acc[L - 1] take a step's contributions. A whole tile (Ranged false)
// runs every left coefficient that reaches some lane of the tile against all its vectors; a ranged
// one runs each vector on its own, over the left coefficients that reach it: no vector then takes
// products that only padding would give, and the vectors' sums, independent of each other, advance
// side by side rather than one addition after another when a step reaches few rows.
template <Scalar T, int N, int F, int L, bool Ranged, class V>
[[gnu::always_inline]] inline void tile_rows(V (&acc)[8][N], const T* left, const T* right, const TileArgs& t,
                                             const VectorRanges<N>& ranges) {
    if constexpr (Ranged) {
        [&]<std::size_t... J>(std::index_sequence<J...>) {
            (tile_lanes<T, N, F, L, J, J + 1>(acc, left, right, ranges.bounds[J], ranges.bounds[N + J], t.r_stride),
             ...);
        }(std::make_index_sequence<N>{});
    } else {
        tile_lanes<T, N, F, L, 0, N>(acc, left, right, t.begin, t.end, t.r_stride);
    }
}

// The step of span code C (0 < C < 2R - 1); nothing for a code no R-row tile has.
template <Scalar T, int N, int R, int C, bool Ranged, class V>
[[gnu::always_inline]] inline void tile_span(V (&acc)[8][N], const T* left, const T* right, const TileArgs& t,
                                             const VectorRanges<N>& ranges) {
    if constexpr (C < R) {
        tile_rows<T, N, C, R, Ranged>(acc, left, right, t, ranges);
    } else if constexpr (C < 2 * R - 1) {
        tile_rows<T, N, 0, C - R + 1, Ranged>(acc, left, right, t, ranges);
    }
}

// The step of span code `code` (0 < code < 2R - 1): one jump through a table rather than a
// comparison per code before it.
template <Scalar T, int N, int R, bool Ranged, class V>
[[gnu::always_inline]] inline void tile_partial_rows(int code, V (&acc)[8][N], const T* left, const T* right,
                                                     const TileArgs& t, const VectorRanges<N>& ranges) {
    static_assert(2 * R - 1 <= 15, "span codes beyond the cases below");
#define KORVEX_SPAN_CASE(C) \
    case C: tile_span<T, N, R, C, Ranged>(acc, left, right, t, ranges); break;
    switch (code) {
        KORVEX_SPAN_CASE(1)
        KORVEX_SPAN_CASE(2)
        KORVEX_SPAN_CASE(3)
        KORVEX_SPAN_CASE(4)
        KORVEX_SPAN_CASE(5)
        KORVEX_SPAN_CASE(6)
        KORVEX_SPAN_CASE(7)
        KORVEX_SPAN_CASE(8)
        KORVEX_SPAN_CASE(9)
        KORVEX_SPAN_CASE(10)
        KORVEX_SPAN_CASE(11)
        KORVEX_SPAN_CASE(12)
        KORVEX_SPAN_CASE(13)
        KORVEX_SPAN_CASE(14)
        default: break;
    }
#undef KORVEX_SPAN_CASE
}

template <Scalar T, int W, int R, bool Ranged, class V>
[[gnu::always_inline]] inline void tile_body(T* __restrict sums, const T* const* __restrict steps, const TileArgs& t) {
    constexpr bool complex = std::is_same_v<T, Complex>;
    constexpr int per_vector = complex ? parts_of<V> / 2 : parts_of<V>;  // coefficients per vector
    constexpr int N = W / per_vector;
    static_assert(R <= 8);
    // Rows R and beyond are not used. Each accumulator is set on its own, not the array at once, so
    // that they start out in registers rather than in a block of memory cleared first.
    V acc[8][N];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int j = 0; j < N; ++j) {
            if (t.resume) {
                std::memcpy(&acc[r][j], sums + (r * N + j) * per_vector, sizeof(V));
            } else {
                acc[r][j] = V{};
            }
        }
    }
    const TileArgs args = t;
    VectorRanges<N> ranges{};
    if constexpr (Ranged) {
        for (int j = 0; j < N; ++j)
            std::tie(ranges.bounds[j], ranges.bounds[N + j]) =
                reaching(args.begin, args.end, args.t0 + j * per_vector, per_vector, args.r_len);
    }
    std::size_t pair = args.first / args.rows, d = args.first % args.rows;
    for (std::size_t remaining = args.count; remaining > 0; ++pair, d = 0) {
        const T* left = steps[2 * pair] + d * args.l_len;
        const T* right = steps[2 * pair + 1] + args.t0 - d * args.r_stride;
        const std::size_t end = std::min(args.rows, d + remaining);
        remaining -= end - d;
        for (; d < end; ++d, left += args.l_len, right -= args.r_stride) {
            const int code = args.spans[d];
            if (code == 0) [[likely]] {
                tile_rows<T, N, 0, R, Ranged>(acc, left, right, args, ranges);
            } else {
                tile_partial_rows<T, N, R, Ranged>(code, acc, left, right, args, ranges);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int j = 0; j < N; ++j)
            std::memcpy(static_cast<void*>(sums + (r * N + j) * per_vector), &acc[r][j], sizeof(V));
    }
}

template <Scalar T, int W, int R, bool G>
using TileKernel = void (*)(T*, const T* const*, const TileArgs&);

#if defined(__x86_64__)
// Tiles narrower than a 512-bit vector (4 lanes of 8 bytes) use 256-bit vectors in this copy:
// short rows then waste fewer lanes, and processors that split a 512-bit operation into two
// 256-bit halves do as many lanes per cycle either way.
template <Scalar T, int W, int R, bool G>
[[gnu::target("avx512f,avx512dq,avx512vl")]] void tile_avx512(T* out, const T* const* steps, const TileArgs& t) {
    using V = std::conditional_t<(W * sizeof(T) < 64), typename VectorOf<T, Isa::Avx2>::type,
                                 typename VectorOf<T, Isa::Avx512>::type>;
    tile_body<T, W, R, G, V>(out, steps, t);
}
template <Scalar T, int W, int R, bool G>
[[gnu::target("avx2")]] void tile_avx2(T* out, const T* const* steps, const TileArgs& t) {
    tile_body<T, W, R, G, typename VectorOf<T, Isa::Avx2>::type>(out, steps, t);
}
#endif
// The lowest copy: 128-bit vectors (SSE2 on x86-64, Advanced SIMD on aarch64).
template <Scalar T, int W, int R, bool G>
void tile_portable(T* out, const T* const* steps, const TileArgs& t) {
    tile_body<T, W, R, G, typename VectorOf<T, Isa::Baseline>::type>(out, steps, t);
}

// The tile shapes there are kernels for: W lanes along the last axis, R rows along the second-last,
// and whether each vector of the tile runs on its own (ranged, see tile_rows).
struct TileShape {
    int w, r;
    bool ranged = false;
};
constexpr TileShape tile_shapes[] = {{4, 1},  {4, 2},  {4, 4},  {4, 8},  {8, 1},  {8, 2},        {8, 4},       {8, 8},
                                     {16, 1}, {16, 2}, {16, 4}, {32, 1}, {32, 2}, {16, 8, true}, {24, 8, true}};
constexpr std::size_t tile_shape_total = std::size(tile_shapes);

template <int W, int R, bool G>
constexpr std::size_t shape_index() {
    for (std::size_t s = 0; s < tile_shape_total; ++s)
        if (tile_shapes[s].w == W && tile_shapes[s].r == R && tile_shapes[s].ranged == G) return s;
    return tile_shape_total;
}

// The copies of the tile kernel: for each instruction set, the kernel of every tile shape (in the
// order of tile_shapes), its width the coefficients in one vector register. Complex tiles get no
// AVX-512 copy (see above).
template <Scalar T>
using TileFamily = std::array<void (*)(T*, const T* const*, const TileArgs&), tile_shape_total>;

template <Scalar T, template <class, int, int, bool> class Copy, std::size_t... S>
constexpr TileFamily<T> tile_family(std::index_sequence<S...>) {
    return {Copy<T, tile_shapes[S].w, tile_shapes[S].r, tile_shapes[S].ranged>::kernel...};
}
#if defined(__x86_64__)
template <class T, int W, int R, bool G>
struct TileAvx512 {
    static constexpr TileKernel<T, W, R, G> kernel = tile_avx512<T, W, R, G>;
};
template <class T, int W, int R, bool G>
struct TileAvx2 {
    static constexpr TileKernel<T, W, R, G> kernel = tile_avx2<T, W, R, G>;
};
#endif
template <class T, int W, int R, bool G>
struct TilePortable {
    static constexpr TileKernel<T, W, R, G> kernel = tile_portable<T, W, R, G>;
};

using Shapes = std::make_index_sequence<tile_shape_total>;
template <Scalar T>
struct TileCopies {
    static constexpr TileFamily<T> portable = tile_family<T, TilePortable>(Shapes{});
#if defined(__x86_64__)
    static constexpr TileFamily<T> avx2 = tile_family<T, TileAvx2>(Shapes{});
    static constexpr TileFamily<T> avx512 = tile_family<T, TileAvx512>(Shapes{});
#endif
};
template <Scalar T>
constexpr KernelCopy<const TileFamily<T>*> tile_table[] = {
#if defined(__x86_64__)
    {Isa::Avx512, 64 / sizeof(T), &TileCopies<T>::avx512},
    {Isa::Avx2, 32 / sizeof(T), &TileCopies<T>::avx2},
#endif
    {compiled_isas[0], 16 / sizeof(T), &TileCopies<T>::portable},
};
#if defined(__x86_64__)
template <>
constexpr KernelCopy<const TileFamily<Complex>*> tile_table<Complex>[] = {
    {Isa::Avx2, 32 / sizeof(Complex), &TileCopies<Complex>::avx2},
    {Isa::Baseline, 16 / sizeof(Complex), &TileCopies<Complex>::portable},
};
#endif

// The tile kernels of the copy chosen (isa.hpp).
template <Scalar T>
const KernelCopy<const TileFamily<T>*>& tile_copy() {
    return pick(tile_table<T>);
}

template <Scalar T, int W, int R, bool G>
TileKernel<T, W, R, G> tile_kernel() {
    static_assert(shape_index<W, R, G>() < tile_shape_total, "a tile shape without kernels");
    return (*tile_copy<T>().function)[shape_index<W, R, G>()];
}

// Shifted rows: one copy per instruction set, in a table per kind, best first; complex rows get no
// AVX-512 copy.
template <Scalar T>
using RowsKernel = void (*)(T*, const T*, T, const std::uint64_t*, const std::uint64_t*, std::size_t, std::size_t);
#if defined(__x86_64__)
KORVEX_TARGET_AVX512 KORVEX_MULTIPLY_ADD_ROWS(multiply_add_rows_avx512, double)
KORVEX_TARGET_AVX2 KORVEX_MULTIPLY_ADD_ROWS(multiply_add_rows_avx2, double)
KORVEX_TARGET_AVX2 KORVEX_MULTIPLY_ADD_ROWS(multiply_add_rows_avx2, Complex)
KORVEX_TARGET_AVX512_INTEGER KORVEX_MULTIPLY_ADD_ROWS(multiply_add_rows_avx512, std::int64_t)
KORVEX_TARGET_AVX2 KORVEX_MULTIPLY_ADD_ROWS(multiply_add_rows_avx2, std::int64_t)
#endif
KORVEX_MULTIPLY_ADD_ROWS(multiply_add_rows_portable, double)
KORVEX_MULTIPLY_ADD_ROWS(multiply_add_rows_portable, Complex)
KORVEX_MULTIPLY_ADD_ROWS(multiply_add_rows_portable, std::int64_t)
#undef KORVEX_MULTIPLY_ADD_ROWS

template <Scalar T>
const KernelCopy<RowsKernel<T>> rows_table[] = {
#if defined(__x86_64__)
    {Isa::Avx512, 64 / sizeof(T), multiply_add_rows_avx512},
    {Isa::Avx2, 32 / sizeof(T), multiply_add_rows_avx2},
#endif
    {compiled_isas[0], 16 / sizeof(T), multiply_add_rows_portable},
};
#if defined(__x86_64__)
template <>
const KernelCopy<RowsKernel<Complex>> rows_table<Complex>[] = {
    {Isa::Avx2, 32 / sizeof(Complex), multiply_add_rows_avx2},
    {Isa::Baseline, 16 / sizeof(Complex), multiply_add_rows_portable},
};
#endif

bool finite(double v) { return std::isfinite(v); }
bool finite(Complex v) { return std::isfinite(v.re) && std::isfinite(v.im); }
bool finite(std::int64_t) { return true; }

template <Scalar T>
void multiply_by_rows(const Polynomial<T>& left, const Polynomial<T>& right, const std::vector<std::uint64_t>& strides,
                      T* out) {
    const std::size_t n = left.dimension();
    // Where each row of the right operand lands relative to the position of a left coefficient (the
    // last axis has stride 1, so the left coefficient at row offset t lands t further on).
    std::vector<std::uint64_t> src_offsets, dst_offsets;
    for_each_row(right.extents(), strides, [&](std::uint64_t src, std::uint64_t dst) {
        src_offsets.push_back(src);
        dst_offsets.push_back(dst);
    });
    const std::size_t length = n == 0 ? 1 : right.extents().back();
    const T* const l = left.coeffs.values().data();
    const T* const r = right.coeffs.values().data();
    const std::size_t l_row = n == 0 ? 1 : left.extents().back();
    const RowsKernel<T> multiply_add_rows = pick(rows_table<T>).function;
    for_each_row(left.extents(), strides, [&](std::uint64_t src, std::uint64_t dst) {
        for (std::size_t t = 0; t < l_row; ++t) {
            poll_stop();
            multiply_add_rows(out + dst + t, r, l[src + t], src_offsets.data(), dst_offsets.data(),
                              src_offsets.size(), length);
        }
    });
}

// The sizes a product's tiling depends on: along the last axis, along the second-last (the row
// axis; 1 when the operands have one axis), and the number of pairs of rows and of result rows
// along the axes before those.
struct ProductShape {
    std::uint64_t l_len, r_len, o_len;  // last axis
    std::uint64_t l_rows, r_rows, o_rows;  // row axis
    double outer_pairs = 1, outer_results = 1;
    bool has_row_axis;

    ProductShape(std::span<const std::uint64_t> l, std::span<const std::uint64_t> r, std::span<const std::uint64_t> o)
        : l_len(l.back()), r_len(r.back()), o_len(o.back()), has_row_axis(l.size() >= 2) {
        const std::size_t a = has_row_axis ? l.size() - 2 : 0;
        l_rows = has_row_axis ? l[a] : 1;
        r_rows = has_row_axis ? r[a] : 1;
        o_rows = has_row_axis ? o[a] : 1;
        for (std::size_t i = 0; i < a; ++i) {
            outer_pairs *= static_cast<double>(l[i]) * static_cast<double>(r[i]);
            outer_results *= static_cast<double>(o[i]);
        }
    }

    // Left coefficients of a row that reach the W lanes from t0: t0 + w - i within the right row.
    std::uint64_t begin(std::uint64_t t0) const { return t0 + 1 > r_len ? t0 + 1 - r_len : 0; }
    std::uint64_t end(std::uint64_t t0, int w) const { return std::min<std::uint64_t>(l_len, t0 + w); }
    // Left rows (along the row axis) that reach some of the R result rows from kb.
    std::uint64_t first_row(std::uint64_t kb) const { return kb + 1 > r_rows ? kb + 1 - r_rows : 0; }
    std::uint64_t last_row(std::uint64_t kb, int r) const { return std::min<std::uint64_t>(kb + r - 1, l_rows - 1); }
};

// Coefficients in one vector register of the copy of the kernels that runs here.
template <Scalar T>
unsigned lanes_per_vector() {
    return static_cast<unsigned>(tile_copy<T>().width);
}

// An estimate of the cycles a tile shape spends on a product. Each step of the kernel does one
// vector multiply and add per accumulator register of the rows it reaches: some half a cycle for
// vectors of up to 256 bits (two of each run at once), three quarters for 512-bit ones (between
// processors with two full-width units, where a 512-bit pair took 1.3 times a 256-bit one in a
// loop of nothing else, and those that split it into two halves, where it takes twice as long);
// but an accumulator takes an add's latency (some 3 cycles) before its next add. Padded lanes cost
// as much as useful ones; each call and each step has a small fixed cost.
template <Scalar T>
double tile_cycles(const ProductShape& g, TileShape shape) {
    if (shape.r > 1 && !g.has_row_axis) return std::numeric_limits<double>::infinity();
    const unsigned lanes = std::min<unsigned>(lanes_per_vector<T>(), static_cast<unsigned>(shape.w));
    const double per_row = std::ceil(static_cast<double>(shape.w) / lanes);  // vector registers
    const double registers = shape.r * per_row;
    // A ranged tile keeps more sums in registers (AVX-512 has 32 of them).
    const double most_registers = tile_copy<T>().isa == Isa::Avx512 ? (shape.ranged ? 24 : 16) : 8;
    if (registers > most_registers) return std::numeric_limits<double>::infinity();
    const double ops = std::is_same_v<T, double> ? 1 : 2;  // complex: two multiplies and a shuffle
    const double op_cycles = lanes * sizeof(T) > 32 ? 0.75 : 0.5;
    // Cycles of one left coefficient of a step that reaches every row of the tile, per row: with
    // every vector of a row, or (ranged) with one vector.
    const double vectors = shape.ranged ? 1 : per_row;
    const double per_row_cycles = std::max(shape.r * vectors * ops * op_cycles, 2.5) / shape.r;
    // Left coefficients that a step runs per row of each tile (for a ranged one, with each vector).
    double steps = 0, tiles = 0;
    for (std::uint64_t t0 = 0; t0 < g.o_len; t0 += shape.w, ++tiles) {
        if (shape.ranged) {
            for (std::uint64_t v = t0; v < t0 + static_cast<std::uint64_t>(shape.w); v += lanes) {
                const auto [first, last] = reaching(g.begin(t0), g.end(t0, shape.w), v, lanes, g.r_len);
                steps += static_cast<double>(last - first);
            }
        } else {
            steps += static_cast<double>(g.end(t0, shape.w) - g.begin(t0));
        }
    }
    double rows = 0, blocks = 0;  // steps, and blocks of result rows
    for (std::uint64_t kb = 0; kb < g.o_rows; kb += shape.r, ++blocks)
        rows += static_cast<double>(g.last_row(kb, shape.r) - g.first_row(kb) + 1);
    // Rows run by the steps: each pair of a left row and a right row once, unless a step can miss
    // rows at both ends of the tile (fewer right rows than tile rows), where it runs those after.
    const double rows_run = g.r_rows + 1 >= static_cast<std::uint64_t>(shape.r)
                                ? static_cast<double>(g.l_rows) * static_cast<double>(g.r_rows)
                                : rows * shape.r;
    // A ranged tile's step sets up a loop per vector.
    const double step_cycles = shape.ranged ? 3 + per_row : 4;
    return g.outer_pairs * rows_run * steps * per_row_cycles + g.outer_results * blocks * tiles * (20 + 2 * registers) +
           g.outer_pairs * rows * tiles * step_cycles;
}

// Both operands have at least one axis and at least one coefficient; every left coefficient is
// finite.
template <Scalar T, int W, int R, bool G>
void multiply_by_tiles(const Polynomial<T>& left, const Polynomial<T>& right, const std::vector<std::uint64_t>& extents,
                       T* out, bool parallel) {
    const std::size_t n = left.dimension();
    const ProductShape g(left.extents(), right.extents(), extents);
    const std::size_t outer = g.has_row_axis ? n - 2 : 0;  // axes before the row axis

    // The right operand with every row padded by zeros in front (as many as a tile can reach back)
    // and W behind, and R - 1 zero rows before and after the rows of each run along the row axis.
    const std::uint64_t front = std::min<std::uint64_t>(g.l_len, W) - 1;
    const std::uint64_t padded_len = front + g.r_len + W;
    const std::uint64_t pad_rows = g.r_rows + 2 * (R - 1);
    const std::uint64_t r_runs = element_count(std::span<const std::uint64_t>(right.extents()).first(outer));
    const std::uint64_t padded_size = element_count(std::vector<std::uint64_t>{r_runs, pad_rows, padded_len});
    ensure_allocatable<T>(padded_size);
    Buffer<T> padded = Buffer<T>::zeroed(padded_size);
    const T* const r = right.coeffs.values().data();
    for (std::uint64_t run = 0; run < r_runs; ++run)
        for (std::uint64_t j = 0; j < g.r_rows; ++j)
            std::copy(r + (run * g.r_rows + j) * g.r_len, r + (run * g.r_rows + j + 1) * g.r_len,
                      padded.data() + ((run * pad_rows) + (R - 1) + j) * padded_len + front);

    // Strides (in runs) of the axes before the row axis, for each operand.
    const std::vector<std::uint64_t> l_strides = row_major_strides(std::span<const std::uint64_t>(left.extents()).first(outer));
    const std::vector<std::uint64_t> r_strides = row_major_strides(std::span<const std::uint64_t>(right.extents()).first(outer));

    const TileKernel<T, W, R, G> tile = tile_kernel<T, W, R, G>();
    const std::size_t tiles = static_cast<std::size_t>((g.o_len + W - 1) / W);
    const std::size_t group = std::min<std::size_t>(tiles, 64);  // tiles that share a pass over the steps
    const std::size_t groups = (tiles + group - 1) / group;
    const std::uint64_t blocks = (g.o_rows + R - 1) / R;
    const std::uint64_t o_runs = element_count(std::span<const std::uint64_t>(extents).first(outer));
    // Steps per chunk: some 32 KiB of the rows they read. The steps of one pair of runs read
    // consecutive left rows, and windows of R right rows that move by one row from step to step: c
    // of them read c left rows and c + R - 1 right rows.
    const double chunk_rows =
        static_cast<double>((32u << 10) / sizeof(T)) - static_cast<double>(R - 1) * static_cast<double>(padded_len);
    const std::size_t chunk =
        static_cast<std::size_t>(std::max(1.0, std::floor(chunk_rows / static_cast<double>(g.l_len + padded_len))));
    const T* const l = left.coeffs.values().data();

    // Each item computes a group of tiles of one block of R result rows: every left row that
    // reaches one of the result rows kb, ..., kb + R - 1, in row-major order, is a step (where it
    // reaches none of some result row's right rows, the zero rows stand in). Those of one pair of
    // runs (a run of the left operand and one of the right) are consecutive left rows, the same
    // for every pair, so the kernel takes the pairs. The steps run in chunks whose rows stay in the
    // first-level cache while the group's tiles use them, the tiles' sums waiting in `sums` between
    // chunks. Items write disjoint result coefficients, each of them wholly, so the result does not
    // depend on which thread runs which item.
    struct Scratch {
        std::vector<std::uint64_t> k, i;
        std::vector<const T*> pairs;       // (first left row, first right row) of each pair of runs
        std::vector<unsigned char> codes;  // the rows of the tile each step of a pair reaches
        std::vector<T> sums;               // of the group's tiles, tile after tile
    };
    ThreadPool* const pool = parallel ? &ThreadPool::instance() : nullptr;
    std::vector<Scratch> scratch(pool ? pool->concurrency() : 1);
    const std::uint64_t items = element_count(std::vector<std::uint64_t>{o_runs, blocks, groups});
    const ThreadPool::Work work = [&](std::size_t item, std::size_t slot) {
        Scratch& sc = scratch[slot];
        const std::size_t q0 = (item % groups) * group, q1 = std::min(tiles, q0 + group);
        const std::uint64_t kb = (item / groups) % blocks * R;
        std::uint64_t o_run = item / groups / blocks;
        // The result run's index along the axes before the row axis, and the runs i of the left
        // operand with k - i a run of the right one: a sub-box, in row-major order.
        sc.k.resize(outer);
        for (std::size_t a = outer; a-- > 0;) {
            sc.k[a] = o_run % extents[a];
            o_run /= extents[a];
        }
        sc.i.resize(outer);
        for (std::size_t a = 0; a < outer; ++a)
            sc.i[a] = sc.k[a] + 1 > right.extents()[a] ? sc.k[a] + 1 - right.extents()[a] : 0;
        std::size_t pairs = 1;
        for (std::size_t a = 0; a < outer; ++a)
            pairs *= static_cast<std::size_t>(std::min(sc.k[a], left.extents()[a] - 1) - sc.i[a] + 1);
        const std::uint64_t row0 = g.first_row(kb), row1 = g.last_row(kb, R);
        const std::size_t count = pairs * static_cast<std::size_t>(row1 - row0 + 1);  // steps
        sc.pairs.resize(2 * pairs);
        // The span codes of the rows row0, ..., row1: the same for every pair of runs.
        sc.codes.resize(static_cast<std::size_t>(row1 - row0 + 1));
        for (std::uint64_t row = row0; row <= row1; ++row) {
            // Result rows kb + r with 0 <= kb + r - row < r_rows (the right row exists).
            const std::uint64_t reach_first = row > kb ? row - kb : 0;
            const std::uint64_t reach_last = std::min<std::uint64_t>(R - 1, row + g.r_rows - 1 - kb);
            sc.codes[row - row0] = static_cast<unsigned char>(
                row_span_code(static_cast<int>(reach_first), static_cast<int>(reach_last), R));
        }
        const T** pair = sc.pairs.data();
        while (true) {
            std::uint64_t l_run = 0, r_run = 0;
            for (std::size_t a = 0; a < outer; ++a) {
                l_run += sc.i[a] * l_strides[a];
                r_run += (sc.k[a] - sc.i[a]) * r_strides[a];
            }
            *pair++ = l + (l_run * g.l_rows + row0) * g.l_len;
            *pair++ = padded.data() + (r_run * pad_rows + (R - 1) + kb - row0) * padded_len + front;
            std::size_t a = outer;
            while (a-- > 0) {
                if (++sc.i[a] <= std::min(sc.k[a], left.extents()[a] - 1)) break;
                sc.i[a] = sc.k[a] + 1 > right.extents()[a] ? sc.k[a] + 1 - right.extents()[a] : 0;
            }
            if (a == static_cast<std::size_t>(-1)) break;
        }
        if (pair != sc.pairs.data() + 2 * pairs) internal_failure("a product's pairs of runs miscounted");
        sc.sums.resize(group * R * W);
        for (std::size_t first = 0; first < count; first += chunk) {
            for (std::size_t q = q0; q < q1; ++q) {
                poll_stop();
                const std::uint64_t t0 = q * W;
                const TileArgs args{.first = first,
                                    .count = std::min(chunk, count - first),
                                    .rows = sc.codes.size(),
                                    .begin = g.begin(t0),
                                    .end = g.end(t0, W),
                                    .t0 = t0,
                                    .l_len = g.l_len,
                                    .r_stride = padded_len,
                                    .r_len = g.r_len,
                                    .resume = first > 0,
                                    .spans = sc.codes.data()};
                tile(sc.sums.data() + (q - q0) * R * W, sc.pairs.data(), args);
            }
        }
        T* const o = out + ((item / groups / blocks) * g.o_rows + kb) * g.o_len;
        const std::uint64_t rows = std::min<std::uint64_t>(R, g.o_rows - kb);
        for (std::size_t q = q0; q < q1; ++q) {
            const std::uint64_t t0 = q * W, length = std::min<std::uint64_t>(W, g.o_len - t0);
            const T* const from = sc.sums.data() + (q - q0) * R * W;
            if (length == W) {
                // A whole tile: rows of a size known here, copied without a call.
                for (std::uint64_t r = 0; r < rows; ++r) std::memcpy(o + r * g.o_len + t0, from + r * W, sizeof(T) * W);
            } else {
                for (std::uint64_t r = 0; r < rows; ++r)
                    std::copy(from + r * W, from + r * W + length, o + r * g.o_len + t0);
            }
        }
    };
    if (pool) {
        // The caller's stop check (if any) is asked while it waits; a stop ends every tile in hand.
        if (!pool->map(static_cast<std::size_t>(items), work)) throw Interrupted{};
    } else {
        for (std::uint64_t item = 0; item < items; ++item) work(static_cast<std::size_t>(item), 0);
    }
}

// The driver of every tile shape, in the order of tile_shapes.
template <Scalar T>
using TileDriver = void (*)(const Polynomial<T>&, const Polynomial<T>&, const std::vector<std::uint64_t>&, T*, bool);
template <Scalar T, std::size_t... S>
constexpr std::array<TileDriver<T>, tile_shape_total> tile_drivers(std::index_sequence<S...>) {
    return {multiply_by_tiles<T, tile_shapes[S].w, tile_shapes[S].r, tile_shapes[S].ranged>...};
}

template <Scalar T>
void multiply_by_tile_shape(const Polynomial<T>& left, const Polynomial<T>& right, const std::vector<std::uint64_t>& extents,
                            T* out, std::size_t shape, bool parallel) {
    static constexpr std::array<TileDriver<T>, tile_shape_total> drivers = tile_drivers<T>(Shapes{});
    if (shape >= tile_shape_total) internal_failure("no such tile shape for a product");
    drivers[shape](left, right, extents, out, parallel);
}

// The tile shape that costs least for a product, and its estimated cycles.
template <Scalar T>
std::pair<std::size_t, double> cheapest_tile_shape(const ProductShape& g) {
    std::size_t best = 0;
    double best_cycles = std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < std::size(tile_shapes); ++s) {
        const double c = tile_cycles<T>(g, tile_shapes[s]);
        if (c < best_cycles) {
            best = s;
            best_cycles = c;
        }
    }
    return {best, best_cycles};
}

// Products estimated to take more cycles than this share their tiles among the worker pool's
// threads: some 0.5 ms on one core, well above the cost of waking workers that sleep.
constexpr double parallel_cycles = 1.5e6;

// Result extents of a product of operands with the same number of axes.
template <Scalar T>
std::vector<std::uint64_t> product_extents(const Polynomial<T>& left, const Polynomial<T>& right) {
    std::vector<std::uint64_t> extents(left.dimension());
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        // Both extents are below 2^63, so the sum cannot wrap. Where both are 0 there is no
        // coefficient at all and the product keeps extent 0.
        const std::uint64_t sum = left.extents()[axis] + right.extents()[axis];
        extents[axis] = sum == 0 ? 0 : sum - 1;
    }
    return extents;
}

}  // namespace

template <Scalar T>
Result<Polynomial<T>> multiply(const Polynomial<T>& left, const Polynomial<T>& right) {
    if (left.dimension() != right.dimension()) return TreeError(TreeError::Kind::IncompatibleComposition);
    const std::vector<std::uint64_t> extents = product_extents(left, right);
    const auto l = left.coeffs.values();
    if (l.empty() || right.coeffs.size() == 0 || left.dimension() == 0 ||
        !std::all_of(l.begin(), l.end(), [](T a) { return finite(a); })) {
        Polynomial<T> result = zeros<T>(extents);
        if (!l.empty() && right.coeffs.size() != 0)
            multiply_by_rows(left, right, row_major_strides(extents), result.coeffs.values().data());
        return result;
    }
    // The tiles write every result coefficient: the storage is not zeroed first.
    const ProductShape g(left.extents(), right.extents(), extents);
    const auto [shape, cycles] = cheapest_tile_shape<T>(g);
    return Polynomial<T>{CoeffTensor<T>::written(extents, [&, shape = shape, cycles = cycles](std::span<T> out) {
        multiply_by_tile_shape(left, right, extents, out.data(), shape, cycles > parallel_cycles);
    })};
}

std::size_t tile_shape_count() { return std::size(tile_shapes); }

template <Scalar T>
Polynomial<T> multiply_by_tile_shape(const Polynomial<T>& left, const Polynomial<T>& right, std::size_t shape, bool parallel) {
    const auto l = left.coeffs.values();
    if (left.dimension() != right.dimension() || left.dimension() == 0 || l.empty() || right.coeffs.size() == 0 ||
        !std::all_of(l.begin(), l.end(), [](T a) { return finite(a); }) || shape >= tile_shape_count())
        internal_failure("multiply_by_tile_shape with operands or a shape the tiles do not take");
    const std::vector<std::uint64_t> extents = product_extents(left, right);
    return Polynomial<T>{CoeffTensor<T>::written(
        extents, [&](std::span<T> out) { multiply_by_tile_shape(left, right, extents, out.data(), shape, parallel); })};
}

template <Scalar T>
Polynomial<T> power(const Polynomial<T>& p, std::uint64_t exponent) {
    if (exponent == 0) return constant<T>(p.dimension(), KindTraits<T>::one);
    if (exponent == 1) return p;
    Polynomial<T> result = constant<T>(p.dimension(), KindTraits<T>::one);
    Polynomial<T> base = p;
    for (std::uint64_t bits = exponent;; bits >>= 1) {
        if (bits & 1) result = multiply(result, base).value();
        // The square after the highest set bit would never be used.
        if (bits == 1) break;
        base = multiply(base, base).value();
    }
    return result;
}

#define KORVEX_INSTANTIATE(T)                                                                 \
    template Result<Polynomial<T>> multiply<T>(const Polynomial<T>&, const Polynomial<T>&);   \
    template Polynomial<T> multiply_by_tile_shape<T>(const Polynomial<T>&, const Polynomial<T>&, std::size_t, bool); \
    template Polynomial<T> power<T>(const Polynomial<T>&, std::uint64_t);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
