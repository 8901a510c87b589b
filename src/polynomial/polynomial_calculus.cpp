// Derivatives and antiderivatives of polynomials along several axes at once.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "polynomial/isa.hpp"
#include "polynomial/polynomial.hpp"
#include "polynomial/simd.hpp"
#include "polynomial/stop.hpp"
#include "polynomial/tree_budget.hpp"

namespace korvex {

namespace {

// first x (first + 1) x ... x (first + count - 1), the exact integer rounded once to the nearest
// double (ties to even); infinity when it rounds beyond the largest double. first >= 1.
//
// The product is formed in 64 bits while it fits and in a multi-word integer beyond, so large
// factors are exact before their one rounding instead of wrapping modulo 2^64.
double rising_product(std::uint64_t first, std::uint64_t count) {
    std::uint64_t small = 1;
    std::uint64_t k = 0;
    for (; k < count; ++k) {
        const unsigned __int128 next = static_cast<unsigned __int128>(small) * (first + k);
        if (next >> 64) break;
        small = static_cast<std::uint64_t>(next);
    }
    if (k == count) return static_cast<double>(small);

    std::vector<std::uint64_t> big{small};  // little-endian 64-bit words
    auto bit_length = [&] { return 64 * (big.size() - 1) + std::bit_width(big.back()); };
    for (; k < count; ++k) {
        // Every remaining factor is at least 1, so once past the double range the result stays
        // infinite.
        if (bit_length() > 1100) return std::numeric_limits<double>::infinity();
        const std::uint64_t factor = first + k;
        unsigned __int128 carry = 0;
        for (std::uint64_t& word : big) {
            const unsigned __int128 t = static_cast<unsigned __int128>(word) * factor + carry;
            word = static_cast<std::uint64_t>(t);
            carry = t >> 64;
        }
        if (carry != 0) big.push_back(static_cast<std::uint64_t>(carry));
    }
    // The top 64 bits, with every lower bit folded into the lowest one (a sticky bit 11 places below
    // the rounding position), round exactly as the whole number does.
    const std::size_t bits = bit_length();
    const std::size_t shift = bits - 64;
    const std::size_t word = shift / 64, offset = shift % 64;
    std::uint64_t top = big[word] >> offset;
    if (offset != 0 && word + 1 < big.size()) top |= big[word + 1] << (64 - offset);
    bool sticky = offset != 0 && (big[word] << (64 - offset)) != 0;
    for (std::size_t w = 0; w < word && !sticky; ++w) sticky = big[w] != 0;
    return std::ldexp(static_cast<double>(top | (sticky ? 1 : 0)), static_cast<int>(shift));
}

// The factor a coefficient at power p along one axis is multiplied by under order k (where the
// target power p - k is not negative): p!/(p-k)! for a derivative, 1/((p+k)!/p!) for an
// antiderivative, 1 for order 0.
double axis_factor(std::uint64_t p, std::int64_t k) {
    if (k == 0) return 1.0;
    if (k == 1) return static_cast<double>(p);
    if (k > 1) return rising_product(p - static_cast<std::uint64_t>(k) + 1, static_cast<std::uint64_t>(k));
    const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(k);
    if (magnitude == 1) return 1.0 / static_cast<double>(p + 1);
    return 1.0 / rising_product(p + 1, magnitude);
}

template <Scalar T>
T times_factor(double f, T c) {
    if constexpr (std::is_same_v<T, Complex>) {
        return mul(Complex{f, 0.0}, c);
    } else {
        return mul(f, c);
    }
}

// One row along the last axis: out[t] = f_t x in[t], with f_t = prefix x last[t] (the running
// product of the factors in axis order, the last axis's factor last), or f_t = last[t] alone when
// the last axis is the only one. One copy per instruction set (isa.hpp, simd.hpp).
template <Scalar T>
using ApplyRowKernel = void (*)(T* out, const T* in, const double* last, double prefix, bool only_axis,
                                std::size_t count);

#define KORVEX_APPLY_ROW(ATTRIBUTE, NAME)                                                                        \
    template <Scalar T>                                                                                          \
    ATTRIBUTE void NAME(T* __restrict out, const T* __restrict in, const double* __restrict last, double prefix, \
                        bool only_axis, std::size_t count) {                                                     \
        if (only_axis) {                                                                                         \
            for (std::size_t t = 0; t < count; ++t) out[t] = times_factor(last[t], in[t]);                       \
        } else {                                                                                                 \
            for (std::size_t t = 0; t < count; ++t) out[t] = times_factor(prefix * last[t], in[t]);              \
        }                                                                                                        \
    }
KORVEX_KERNEL_COPIES(KORVEX_APPLY_ROW, apply_row)
#undef KORVEX_APPLY_ROW

// The copies, best first. C64 rows multiply (re, im) pairs, which take no AVX-512 copy (simd.hpp).
template <Scalar T>
constexpr KernelCopy<ApplyRowKernel<T>> apply_row_table[] = {
#if defined(__x86_64__)
    {Isa::Avx512, 64 / sizeof(double), KORVEX_AVX512_COPY(apply_row, T)},
    {Isa::Avx2, 32 / sizeof(double), apply_row_avx2<T>},
#endif
    {compiled_isas[0], 16 / sizeof(double), apply_row_lowest<T>},
};
template <>
constexpr KernelCopy<ApplyRowKernel<Complex>> apply_row_table<Complex>[] = {
#if defined(__x86_64__)
    {Isa::Avx2, 32 / sizeof(double), apply_row_avx2<Complex>},
#endif
    {compiled_isas[0], 16 / sizeof(double), apply_row_lowest<Complex>},
};

}  // namespace

std::vector<std::uint64_t> orders_extents(std::span<const std::uint64_t> from, std::span<const std::int64_t> orders,
                                          std::size_t value_size) {
    // Target extents e - k, never below 0. An antiderivative of huge order asks for an extent (or
    // a tensor) that cannot exist: that is an allocation failure, not an overflow.
    constexpr __int128 max_extent = std::numeric_limits<std::int64_t>::max();
    const std::size_t n = std::min(from.size(), orders.size());
    std::vector<std::uint64_t> extents(n);
    unsigned __int128 count = 1;
    for (std::size_t axis = 0; axis < n; ++axis) {
        const __int128 e = static_cast<__int128>(from[axis]) - orders[axis];
        if (e > max_extent)
            allocation_failure("cannot allocate the antiderivative of order " + std::to_string(0 - static_cast<std::uint64_t>(orders[axis])) +
                               ": its extent along axis " + std::to_string(axis) + " would exceed 2^63 - 1");
        extents[axis] = e < 0 ? 0 : static_cast<std::uint64_t>(e);
        if (extents[axis] != 0) count *= extents[axis];
        if (count > static_cast<unsigned __int128>(max_extent))
            allocation_failure("cannot allocate the result of these derivative orders: a tensor of more than 2^63 - 1 elements");
    }
    const bool empty = std::find(extents.begin(), extents.end(), 0) != extents.end();
    check_fits(empty ? 0 : static_cast<std::uint64_t>(count), value_size, "the result of these derivative orders");
    return extents;
}

template <Scalar T>
    requires(!std::is_same_v<T, std::int64_t>)
Result<Polynomial<T>> apply_orders(const Polynomial<T>& p, std::span<const std::int64_t> orders) {
    const std::size_t n = p.dimension();
    if (orders.size() != n) return TreeError(TreeError::Kind::IncompatibleComposition);

    std::vector<std::uint64_t> extents = orders_extents(p.extents(), orders, sizeof(T));
    const std::vector<std::uint64_t> strides = row_major_strides(extents);
    Polynomial<T> result = zeros<T>(std::move(extents));
    if (p.coeffs.size() == 0 || result.coeffs.size() == 0) return result;  // nothing moves
    const T* const in = p.coeffs.values().data();
    T* const out = result.coeffs.values().data();
    if (n == 0) {
        out[0] = times_factor(1.0, in[0]);
        return result;
    }

    // The per-axis factor of every source power that lands, and where it lands (-1: nowhere, the
    // derivative's order exceeds the power). Every source extent is at least 1 here.
    std::vector<std::vector<double>> factors(n);
    std::vector<std::vector<std::int64_t>> targets(n);
    for (std::size_t axis = 0; axis < n; ++axis) {
        const std::int64_t k = orders[axis];
        const std::uint64_t e = p.extents()[axis];
        ensure_allocatable<double>(e);
        factors[axis].resize(static_cast<std::size_t>(e));
        targets[axis].resize(static_cast<std::size_t>(e));
        for (std::uint64_t power = 0; power < e; ++power) {
            const __int128 t = static_cast<__int128>(power) - k;
            const bool lands = t >= 0 && t < static_cast<__int128>(result.extents()[axis]);
            targets[axis][power] = lands ? static_cast<std::int64_t>(t) : -1;
            factors[axis][power] = lands ? axis_factor(power, k) : 0.0;
        }
    }

    // The rows along the last axis: the powers there that land run from `first` (the order, for a
    // derivative; 0 for an antiderivative) to the end, onto consecutive targets.
    const std::size_t last = n - 1;
    const std::uint64_t row = p.extents()[last];
    const std::uint64_t first = orders[last] > 0 ? static_cast<std::uint64_t>(orders[last]) : 0;
    const std::uint64_t length = row - first;  // at least 1: the result has coefficients
    const double* const last_factors = factors[last].data() + first;
    const std::uint64_t last_target = static_cast<std::uint64_t>(targets[last][first]);

    // Rows in row-major order of their leading index; prefix[a] is the running product of the
    // factors of axes 0..a, redone from the first axis whose index changed.
    std::vector<std::uint64_t> index(last, 0);
    std::vector<double> prefix(last, 1.0);
    std::size_t changed = 0;
    const ApplyRowKernel<T> apply_row = pick(apply_row_table<T>).function;
    std::uint64_t src = 0;
    const std::uint64_t rows = p.coeffs.size() / row;
    for (std::uint64_t r = 0; r < rows; ++r, src += row) {
        bool lands = true;
        std::uint64_t dst = last_target;
        for (std::size_t a = 0; a < last; ++a) {
            const std::int64_t t = targets[a][index[a]];
            lands = lands && t >= 0;
            dst += static_cast<std::uint64_t>(t) * strides[a];
        }
        if (lands) {
            for (std::size_t a = changed; a < last; ++a)
                prefix[a] = a == 0 ? factors[0][index[0]] : prefix[a - 1] * factors[a][index[a]];
            changed = last;
            poll_stop();
            apply_row(out + dst, in + src + first, last_factors, last == 0 ? 1.0 : prefix[last - 1], last == 0, length);
        }
        std::size_t a = last;
        while (a-- > 0) {
            if (++index[a] < p.extents()[a]) break;
            index[a] = 0;
        }
        changed = std::min(changed, a == static_cast<std::size_t>(-1) ? 0 : a);
    }
    return result;
}

#define KORVEX_INSTANTIATE(T) \
    template Result<Polynomial<T>> apply_orders<T>(const Polynomial<T>&, std::span<const std::int64_t>);
KORVEX_FOR_EACH_FLOATING_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
