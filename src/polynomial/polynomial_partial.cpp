// Partial evaluation of a polynomial: some parameters fixed to values, their axes kept at extent 1.
//
// Each result coefficient sums the sub-tensor S of the coefficients that share its free powers, in
// row-major order of S: term = c x ((v1^j1 x v2^j2) x ... x vm^jm), sum = ((t1 + t2) + t3) + ...
// The powers of each value are tabulated once per exponent, and the running product of the powers
// of the leading fixed axes is kept while only later axes move: both give the same bits as forming
// every term afresh, since each power is the same scalar_power and each product the same left fold.
#include <algorithm>

#include "polynomial/polynomial.hpp"
#include "polynomial/scalar_power.hpp"

namespace korvex {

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

    const auto coeffs = p.coeffs.values();
    const auto out = result.coeffs.values();
    std::vector<std::uint64_t> at(m);  // position in S
    std::vector<T> prefix(m);          // prefix[k] = ((v1^j1 x v2^j2) x ... x v(k+1)^j(k+1))
    for_each_index(result_extents, [&](std::span<const std::uint64_t> r, std::uint64_t flat) {
        std::uint64_t offset = 0;  // of P's coefficient at (r with every fixed axis at 0)
        for (std::size_t axis = 0; axis < n; ++axis) offset += r[axis] * strides[axis];
        std::fill(at.begin(), at.end(), 0);
        std::size_t from = 0;  // the first axis of S whose position changed
        T sum{};
        bool first = true;
        while (true) {
            for (std::size_t k = from; k < m; ++k)
                prefix[k] = k == 0 ? powers[0][at[0]] : mul(prefix[k - 1], powers[k][at[k]]);
            const T term = mul(coeffs[offset], prefix[m - 1]);
            sum = first ? term : add(sum, term);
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
        out[flat] = sum;
    });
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
