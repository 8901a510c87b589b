// Multiplication of polynomials (full convolution) and integer powers.
//
// The product accumulates every result coefficient s as s = (a x b) + s, starting from zero, over
// the pairs (a, b) in the order of a's position in the left operand (row-major), then b's in the
// right one. Only that per-coefficient order is fixed; the order in which different result
// coefficients are worked on is free, which leaves two bit-identical ways to compute it:
//
// - Output tiles (right rows of 8 or more). A tile of W consecutive result coefficients along the
//   last axis stays in registers while every left coefficient that reaches it is applied, in
//   row-major order, against the matching W right coefficients: one load, one multiply and one add
//   per W lanes, and one store per tile. The right operand's rows are padded with zeros so that
//   every lane can take part in every step; a padded step adds (a x 0) = +-0 to a lane, which
//   leaves it unchanged as long as a is finite (a lane is never -0: it starts at +0 and x + y is
//   -0 only when both are). So this path is taken when every left coefficient is finite.
// - Shifted rows (any coefficients). For one left coefficient a, its products with the right
//   operand land on distinct result coefficients, a row of the right operand on a contiguous run
//   of the result: one multiply-add per (a, right row), every lane independent.
#include <algorithm>
#include <cmath>

#include "polynomial/polynomial.hpp"
#include "polynomial/stop.hpp"
#include "polynomial/simd.hpp"

namespace korvex {

namespace {

// Shifted rows: for each row r of the right operand, starting at src_offsets[r] in `right` and
// landing at dst_offsets[r] in `out`: out[dst + t] = (a x right[src + t]) + out[dst + t].
#define KORVEX_MULTIPLY_ADD_ROWS(T)                                                                 \
    void multiply_add_rows(T* out, const T* right, T a, const std::uint64_t* src_offsets,         \
                           const std::uint64_t* dst_offsets, std::size_t rows, std::size_t length) { \
        for (std::size_t r = 0; r < rows; ++r) {                                                   \
            T* const s = out + dst_offsets[r];                                                     \
            const T* const b = right + src_offsets[r];                                             \
            for (std::size_t t = 0; t < length; ++t) s[t] = add(mul(a, b[t]), s[t]);               \
        }                                                                                          \
    }

// Output tiles: for i = begin, ..., end - 1 in this order and every lane w < W:
// acc[w] = (left[i] x right[w - i]) + acc[w], where right points at the tile's first position in a
// zero-padded row of the right operand.
#define KORVEX_ACCUMULATE_TILE(T, W)                                                                  \
    void accumulate_tile(T* __restrict acc, const T* __restrict left, std::size_t begin, std::size_t end, \
                         const T* __restrict right, std::integral_constant<int, W>) {                 \
        T lanes[W];                                                                                   \
        for (int w = 0; w < W; ++w) lanes[w] = acc[w];                                                \
        for (std::size_t i = begin; i < end; ++i) {                                                   \
            const T a = left[i];                                                                      \
            const T* const b = right - i;                                                             \
            for (int w = 0; w < W; ++w) lanes[w] = add(mul(a, b[w]), lanes[w]);                       \
        }                                                                                             \
        for (int w = 0; w < W; ++w) acc[w] = lanes[w];                                                \
    }

// One copy per vector width the processor may offer (simd.hpp); complex loops get no AVX-512 copy.
KORVEX_WIDE KORVEX_MULTIPLY_ADD_ROWS(double)
KORVEX_NARROW KORVEX_MULTIPLY_ADD_ROWS(Complex)
KORVEX_MULTIPLY_ADD_ROWS(std::int64_t)
KORVEX_WIDE KORVEX_ACCUMULATE_TILE(double, 8)
KORVEX_WIDE KORVEX_ACCUMULATE_TILE(double, 32)
KORVEX_NARROW KORVEX_ACCUMULATE_TILE(Complex, 8)
KORVEX_NARROW KORVEX_ACCUMULATE_TILE(Complex, 32)
KORVEX_ACCUMULATE_TILE(std::int64_t, 8)
KORVEX_ACCUMULATE_TILE(std::int64_t, 32)
#undef KORVEX_MULTIPLY_ADD_ROWS
#undef KORVEX_ACCUMULATE_TILE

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
    for_each_row(left.extents(), strides, [&](std::uint64_t src, std::uint64_t dst) {
        for (std::size_t t = 0; t < l_row; ++t) {
            poll_stop();
            multiply_add_rows(out + dst + t, r, l[src + t], src_offsets.data(), dst_offsets.data(),
                              src_offsets.size(), length);
        }
    });
}

// Both operands have at least one axis and at least one coefficient; every left coefficient is
// finite.
template <Scalar T, int W>
void multiply_by_tiles(const Polynomial<T>& left, const Polynomial<T>& right, const std::vector<std::uint64_t>& extents,
                       T* out) {
    const std::size_t lead = left.dimension() - 1;  // axes before the last one
    const std::uint64_t l_len = left.extents().back(), r_len = right.extents().back(), o_len = extents.back();

    // The right operand's rows, each with zeros in front (as many as a tile can reach back) and W
    // zeros behind.
    const std::uint64_t front = std::min<std::uint64_t>(l_len, W) - 1;
    const std::uint64_t padded_len = front + r_len + W;
    const std::uint64_t r_rows = right.coeffs.size() / r_len;
    ensure_allocatable<T>(r_rows * padded_len);
    Buffer<T> padded = Buffer<T>::zeroed(r_rows * padded_len);
    const T* const r = right.coeffs.values().data();
    for (std::uint64_t row = 0; row < r_rows; ++row)
        std::copy(r + row * r_len, r + (row + 1) * r_len, padded.data() + row * padded_len + front);

    // Row strides (in rows) of the leading axes of each operand.
    const std::vector<std::uint64_t> l_strides =
        row_major_strides(std::span<const std::uint64_t>(left.extents()).first(lead));
    const std::vector<std::uint64_t> r_strides =
        row_major_strides(std::span<const std::uint64_t>(right.extents()).first(lead));

    const T* const l = left.coeffs.values().data();
    std::vector<std::uint64_t> k(lead, 0), lo(lead), hi(lead), i(lead);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // (left row, right row) reaching row k
    const std::uint64_t o_rows = element_count(std::span<const std::uint64_t>(extents).first(lead));
    for (std::uint64_t o_row = 0; o_row < o_rows; ++o_row) {
        // The left rows i with k - i a right row, in row-major order: a sub-box of the left rows.
        for (std::size_t a = 0; a < lead; ++a) {
            lo[a] = k[a] + 1 > right.extents()[a] ? k[a] + 1 - right.extents()[a] : 0;
            hi[a] = std::min(k[a], left.extents()[a] - 1);
        }
        pairs.clear();
        i = lo;
        while (true) {
            std::uint64_t l_row = 0, r_row = 0;
            for (std::size_t a = 0; a < lead; ++a) {
                l_row += i[a] * l_strides[a];
                r_row += (k[a] - i[a]) * r_strides[a];
            }
            pairs.emplace_back(l_row, r_row);
            std::size_t a = lead;
            while (a-- > 0) {
                if (++i[a] <= hi[a]) break;
                i[a] = lo[a];
            }
            if (a == static_cast<std::size_t>(-1)) break;
        }

        T* const o = out + o_row * o_len;
        for (std::uint64_t t0 = 0; t0 < o_len; t0 += W) {
            poll_stop();
            T acc[W] = {};
            // Left coefficients that reach some lane of the tile: t0 + w - i within the right row.
            const std::uint64_t begin = t0 + 1 > r_len ? t0 + 1 - r_len : 0;
            const std::uint64_t end = std::min<std::uint64_t>(l_len, t0 + W);
            for (const auto& [l_row, r_row] : pairs)
                accumulate_tile(acc, l + l_row * l_len, begin, end, padded.data() + r_row * padded_len + front + t0,
                                std::integral_constant<int, W>{});
            std::copy(acc, acc + std::min<std::uint64_t>(W, o_len - t0), o + t0);
        }

        for (std::size_t a = lead; a-- > 0;) {
            if (++k[a] < extents[a]) break;
            k[a] = 0;
        }
    }
}

}  // namespace

template <Scalar T>
Result<Polynomial<T>> multiply(const Polynomial<T>& left, const Polynomial<T>& right) {
    if (left.dimension() != right.dimension()) return TreeError(TreeError::Kind::IncompatibleComposition);
    const std::size_t n = left.dimension();
    std::vector<std::uint64_t> extents(n);
    for (std::size_t axis = 0; axis < n; ++axis) {
        // Both extents are below 2^63, so the sum cannot wrap. Where both are 0 there is no
        // coefficient at all and the product keeps extent 0.
        const std::uint64_t sum = left.extents()[axis] + right.extents()[axis];
        extents[axis] = sum == 0 ? 0 : sum - 1;
    }
    Polynomial<T> result = zeros<T>(extents);
    if (left.coeffs.size() == 0 || right.coeffs.size() == 0) return result;

    T* const out = result.coeffs.values().data();
    const auto l = left.coeffs.values();
    // A tile spends W lanes on every left coefficient that reaches it, and each right row is padded
    // by up to 2W - 1 zeros; with right rows much shorter than W most of that would be padding, so
    // short rows take narrower tiles or the shifted-row path.
    const std::uint64_t r_len = n == 0 ? 0 : right.extents().back();
    if (r_len < 8 || !std::all_of(l.begin(), l.end(), [](T a) { return finite(a); })) {
        multiply_by_rows(left, right, row_major_strides(extents), out);
    } else if (extents.back() >= 32 && r_len >= 16) {
        multiply_by_tiles<T, 32>(left, right, extents, out);
    } else {
        multiply_by_tiles<T, 8>(left, right, extents, out);
    }
    return result;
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
    template Polynomial<T> power<T>(const Polynomial<T>&, std::uint64_t);
KORVEX_INSTANTIATE(double)
KORVEX_INSTANTIATE(Complex)
KORVEX_INSTANTIATE(std::int64_t)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
