// Partial evaluation of a polynomial: some parameters fixed to values, their axes kept at extent 1.
//
// Each result coefficient sums the sub-tensor S of the coefficients that share its free powers, in
// row-major order of S: term = c x ((v1^j1 x v2^j2) x ... x vm^jm), sum = ((t1 + t2) + t3) + ...
// The powers of each value are tabulated once per exponent, and the product of the powers (the
// factor) once per position in S, keeping the product of the leading axes while only later ones
// move. Every result coefficient then takes the terms of all positions of S, in order: the same
// bits as forming every term afresh, since each power is the same scalar_power, each product the
// same left fold, and each sum receives its terms in the same order.
//
// The free axes after the last fixed one form runs that are contiguous in both P and the result; a
// long run is one vectorised pass per position of S. Where the runs are short (the last axis
// fixed), several result coefficients are summed side by side, so that their sums, which each wait
// for the previous addition, overlap.
#include <algorithm>

#include "polynomial/isa.hpp"
#include "polynomial/polynomial.hpp"
#include "polynomial/scalar_power.hpp"
#include "polynomial/simd.hpp"
#include "polynomial/stop.hpp"

namespace korvex {

namespace {

// For every position s < positions of S, in order: for every block b < blocks and every l < run,
// dst[b run + l] = c x factors[s] for the first position, else dst[b run + l] + (c x factors[s]),
// where c = src[bases[b] + offsets[s] + l stride].
// One copy per instruction set (isa.hpp, simd.hpp).
template <Scalar T>
using FixBlockKernel = void (*)(T* dst, const T* src, const std::uint64_t* bases, std::size_t blocks, std::size_t run,
                                std::size_t stride, const T* factors, const std::uint64_t* offsets,
                                std::size_t positions);

#define KORVEX_FIX_BLOCK(ATTRIBUTE, NAME)                                                                     \
    template <Scalar T>                                                                                       \
    ATTRIBUTE void NAME(T* __restrict dst, const T* __restrict src, const std::uint64_t* __restrict bases,    \
                        std::size_t blocks, std::size_t run, std::size_t stride, const T* __restrict factors, \
                        const std::uint64_t* __restrict offsets, std::size_t positions) {                     \
        for (std::size_t s = 0; s < positions; ++s) {                                                         \
            const T f = factors[s];                                                                           \
            for (std::size_t b = 0; b < blocks; ++b) {                                                        \
                const T* const c = src + bases[b] + offsets[s];                                               \
                T* const d = dst + b * run;                                                                   \
                if (s == 0) {                                                                                 \
                    for (std::size_t l = 0; l < run; ++l) d[l] = mul(c[l * stride], f);                       \
                } else if (stride == 1) {                                                                     \
                    for (std::size_t l = 0; l < run; ++l) d[l] = add(d[l], mul(c[l], f));                     \
                } else {                                                                                      \
                    for (std::size_t l = 0; l < run; ++l) d[l] = add(d[l], mul(c[l * stride], f));            \
                }                                                                                             \
            }                                                                                                 \
        }                                                                                                     \
    }
KORVEX_KERNEL_COPIES(KORVEX_FIX_BLOCK, fix_block)
#undef KORVEX_FIX_BLOCK

// The copies, best first. Complex sums of products take no AVX-512 copy (simd.hpp).
template <Scalar T>
constexpr KernelCopy<FixBlockKernel<T>> fix_block_table[] = {
#if defined(__x86_64__)
    {Isa::Avx512, 64 / sizeof(T), KORVEX_AVX512_COPY(fix_block, T)},
    {Isa::Avx2, 32 / sizeof(T), fix_block_avx2<T>},
#endif
    {compiled_isas[0], 16 / sizeof(T), fix_block_lowest<T>},
};
template <>
constexpr KernelCopy<FixBlockKernel<Complex>> fix_block_table<Complex>[] = {
#if defined(__x86_64__)
    {Isa::Avx2, 32 / sizeof(Complex), fix_block_avx2<Complex>},
#endif
    {compiled_isas[0], 16 / sizeof(Complex), fix_block_lowest<Complex>},
};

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

    // The positions of S in row-major order: the factor of each, and its offset within P.
    const std::uint64_t positions = element_count(run_extent);
    ensure_allocatable<T>(positions);
    ensure_allocatable<std::uint64_t>(positions);
    std::vector<T> factors(static_cast<std::size_t>(positions));
    std::vector<std::uint64_t> offsets(static_cast<std::size_t>(positions));
    {
        std::vector<std::uint64_t> at(m, 0);  // position in S
        std::vector<T> prefix(m);             // prefix[k] = ((v1^j1 x v2^j2) x ... x v(k+1)^j(k+1))
        std::uint64_t offset = 0;
        std::size_t from = 0;  // the first axis of S whose position changed
        for (std::uint64_t s = 0; s < positions; ++s) {
            for (std::size_t k = from; k < m; ++k)
                prefix[k] = k == 0 ? powers[0][at[0]] : mul(prefix[k - 1], powers[k][at[k]]);
            factors[s] = prefix[m - 1];
            offsets[s] = offset;
            std::size_t k = m;
            while (k-- > 0) {
                if (++at[k] < run_extent[k]) {
                    offset += run_stride[k];
                    break;
                }
                offset -= (run_extent[k] - 1) * run_stride[k];
                at[k] = 0;
            }
            from = k == static_cast<std::size_t>(-1) ? 0 : k;
        }
    }

    // The runs: the free axes after the last fixed one, contiguous in P and in the result; or, when
    // the last axis is fixed, the last free axis (strided in P). The free axes before pick the runs.
    const std::size_t last_fixed = fixed_axes.back();
    std::size_t first_run_axis = last_fixed + 1;
    std::uint64_t run = 1, stride = 1;
    for (std::size_t axis = first_run_axis; axis < n; ++axis) run *= extents[axis];
    if (first_run_axis == n) {
        std::size_t axis = last_fixed;
        while (axis-- > 0 && fixed[axis]) {
        }
        if (axis != static_cast<std::size_t>(-1)) {
            first_run_axis = axis;
            run = extents[axis];
            stride = strides[axis];
        }
    }
    std::vector<std::uint64_t> outer_extents, outer_strides;
    for (std::size_t axis = 0; axis < std::min(first_run_axis, last_fixed); ++axis) {
        if (fixed[axis]) continue;
        outer_extents.push_back(extents[axis]);
        outer_strides.push_back(strides[axis]);
    }
    const std::uint64_t runs = result.coeffs.size() / run;
    ensure_allocatable<std::uint64_t>(runs);
    std::vector<std::uint64_t> bases;  // P's offset of each run, fixed axes at 0
    bases.reserve(static_cast<std::size_t>(runs));
    for_each_index(outer_extents, [&](std::span<const std::uint64_t> index, std::uint64_t) {
        std::uint64_t base = 0;
        for (std::size_t i = 0; i < index.size(); ++i) base += index[i] * outer_strides[i];
        bases.push_back(base);
    });

    // Runs summed side by side: enough of them for some 16 sums in flight. A long run is summed in
    // pieces that stay in the first-level cache while every position of S adds to them.
    const std::size_t side = static_cast<std::size_t>(std::clamp<std::uint64_t>(16 / run, 1, runs));
    constexpr std::uint64_t piece = 2048;
    const T* const coeffs = p.coeffs.values().data();
    T* const out = result.coeffs.values().data();
    const FixBlockKernel<T> fix_block = pick(fix_block_table<T>).function;
    for (std::uint64_t first = 0; first < runs; first += side) {
        const std::size_t blocks = static_cast<std::size_t>(std::min<std::uint64_t>(side, runs - first));
        for (std::uint64_t l = 0; l < run; l += piece) {
            poll_stop();
            const std::size_t length = static_cast<std::size_t>(blocks == 1 ? std::min(piece, run - l) : run);
            fix_block(out + first * run + l, coeffs + l * stride, bases.data() + first, blocks, length,
                      static_cast<std::size_t>(stride), factors.data(), offsets.data(), static_cast<std::size_t>(positions));
            if (blocks > 1) break;  // short runs: side > 1 only when run < 16
        }
    }
    return result;
}

#define KORVEX_INSTANTIATE(T)                                                                               \
    template Result<Polynomial<T>> partial<T>(const Polynomial<T>&, std::span<const std::uint64_t>,         \
                                              std::span<const T>);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
