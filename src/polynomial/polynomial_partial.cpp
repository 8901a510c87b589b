// Partial evaluation of a polynomial: some parameters fixed to values, their axes kept at extent 1.
//
// Each result coefficient sums the sub-tensor S of the coefficients that share its free powers, in
// row-major order of S: term = c x ((v1^j1 x v2^j2) x ... x vm^jm), sum = ((t1 + t2) + t3) + ...
// The powers of each value are tabulated once per exponent, the product of the powers is formed
// once per position in S (keeping the product of the leading axes while only later ones move), and
// every result coefficient takes its term for that position in one pass: the same bits as forming
// every term afresh, since each power is the same scalar_power, each product the same left fold,
// and each sum receives its terms in the same order.
#include <algorithm>

#include "polynomial/polynomial.hpp"
#include "polynomial/scalar_power.hpp"

namespace korvex {

namespace {

// dst[i] = c_i x factor for the first term of each sum, else dst[i] + (c_i x factor), where c_i is
// src[i * stride]. Contiguous coefficients get a loop of their own, which the compiler vectorises.
template <Scalar T>
void accumulate(T* dst, const T* src, std::uint64_t count, std::uint64_t stride, T factor, bool first) {
    if (stride == 1) {
        if (first) {
            for (std::uint64_t i = 0; i < count; ++i) dst[i] = mul(src[i], factor);
        } else {
            for (std::uint64_t i = 0; i < count; ++i) dst[i] = add(dst[i], mul(src[i], factor));
        }
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const T term = mul(src[i * stride], factor);
        dst[i] = first ? term : add(dst[i], term);
    }
}

}  // namespace

template <Scalar T>
Result<Polynomial<T>> partial(const Polynomial<T>& p, std::span<const std::uint64_t> indices,
                              std::span<const T> values) {
    const std::vector<std::uint64_t>& extents = p.extents();
    const std::size_t n = extents.size();

    // Validation, in this order: every index in range, no index twice, one value per index.
    const TreeError incompatible(TreeError::Kind::IncompatibleEvaluation);
    for (const std::uint64_t axis : indices)
        if (axis >= n) return incompatible;
    std::vector<bool> fixed(n, false);
    std::vector<T> value_of(n, KindTraits<T>::zero);
    for (std::size_t j = 0; j < indices.size(); ++j) {
        if (fixed[indices[j]]) return incompatible;
        fixed[indices[j]] = true;
    }
    if (values.size() != indices.size()) return incompatible;
    for (std::size_t j = 0; j < indices.size(); ++j) value_of[indices[j]] = values[j];

    std::vector<std::uint64_t> result_extents = extents;
    std::vector<std::size_t> fixed_axes;  // ascending
    for (std::size_t axis = 0; axis < n; ++axis) {
        if (!fixed[axis]) continue;
        fixed_axes.push_back(axis);
        result_extents[axis] = 1;
    }
    Polynomial<T> result = zeros<T>(result_extents);
    if (result.coeffs.size() == 0) return result;
    const std::size_t m = fixed_axes.size();
    if (m == 0) return TreeError("Outer none on polyval");
    // A fixed axis of extent 0: P has no coefficients, it is the zero polynomial, and so is the
    // result (each sub-tensor is empty, and an empty sum is zero). Differentiation leaves such
    // leaves wherever it takes a polynomial below degree 0 along an axis, as the quotient rule
    // always does along the axes it differentiates; refusing them would refuse those trees.
    for (const std::size_t axis : fixed_axes)
        if (extents[axis] == 0) return result;

    // powers[k][j] = (value of the k-th fixed axis)^j, for every j along that axis.
    const std::vector<std::uint64_t> strides = row_major_strides(extents);
    std::vector<std::vector<T>> powers(m);
    std::vector<std::uint64_t> run_extent(m), run_stride(m);
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t axis = fixed_axes[k];
        run_extent[k] = extents[axis];
        run_stride[k] = strides[axis];
        ensure_allocatable<T>(run_extent[k]);
        powers[k].resize(static_cast<std::size_t>(run_extent[k]));
        for (std::uint64_t j = 0; j < run_extent[k]; ++j) powers[k][j] = scalar_power(value_of[axis], j);
    }

    // The free axes: the last one runs contiguously through the result (every axis after it is
    // fixed, of extent 1 there), the others pick the rows.
    std::uint64_t inner = 1, inner_stride = 0;
    std::vector<std::uint64_t> outer_extents, outer_strides;
    for (std::size_t axis = 0; axis < n; ++axis) {
        if (fixed[axis]) continue;
        outer_extents.push_back(extents[axis]);
        outer_strides.push_back(strides[axis]);
    }
    if (!outer_extents.empty()) {
        inner = outer_extents.back();
        inner_stride = outer_strides.back();
        outer_extents.pop_back();
        outer_strides.pop_back();
    }
    const std::uint64_t rows = result.coeffs.size() / inner;
    ensure_allocatable<std::uint64_t>(rows);
    std::vector<std::uint64_t> row_base;  // P's offset of each row's first coefficient, fixed axes at 0
    row_base.reserve(static_cast<std::size_t>(rows));
    for_each_index(outer_extents, [&](std::span<const std::uint64_t> index, std::uint64_t) {
        std::uint64_t base = 0;
        for (std::size_t i = 0; i < index.size(); ++i) base += index[i] * outer_strides[i];
        row_base.push_back(base);
    });

    // The sub-tensors of all result coefficients are summed together, S's positions in row-major
    // order in the outer loop: each result coefficient still receives its terms in that order.
    const T* const coeffs = p.coeffs.values().data();
    T* const out = result.coeffs.values().data();
    std::vector<std::uint64_t> at(m, 0);  // position in S
    std::vector<T> prefix(m);             // prefix[k] = ((v1^j1 x v2^j2) x ... x v(k+1)^j(k+1))
    std::uint64_t offset = 0;             // of S's position within the sub-tensors
    std::size_t from = 0;                 // the first axis of S whose position changed
    bool first = true;
    while (true) {
        for (std::size_t k = from; k < m; ++k)
            prefix[k] = k == 0 ? powers[0][at[0]] : mul(prefix[k - 1], powers[k][at[k]]);
        const T factor = prefix[m - 1];
        if (rows == 1 && inner == 1) {  // every parameter fixed: one sum
            const T term = mul(coeffs[row_base[0] + offset], factor);
            out[0] = first ? term : add(out[0], term);
        } else {
            for (std::uint64_t row = 0; row < rows; ++row)
                accumulate(out + row * inner, coeffs + row_base[row] + offset, inner, inner_stride, factor, first);
        }
        first = false;
        std::size_t k = m;
        while (k-- > 0) {
            if (++at[k] < run_extent[k]) {
                offset += run_stride[k];
                break;
            }
            offset -= (run_extent[k] - 1) * run_stride[k];
            at[k] = 0;
        }
        if (k == static_cast<std::size_t>(-1)) break;
        from = k;
    }
    return result;
}

#define KORVEX_INSTANTIATE(T)                                                                               \
    template Result<Polynomial<T>> partial<T>(const Polynomial<T>&, std::span<const std::uint64_t>,         \
                                              std::span<const T>);
KORVEX_INSTANTIATE(double)
KORVEX_INSTANTIATE(Complex)
KORVEX_INSTANTIATE(std::int64_t)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
