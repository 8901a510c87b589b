// Derivatives and antiderivatives of polynomials along several axes at once.
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "polynomial/polynomial.hpp"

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

}  // namespace

template <Scalar T>
    requires(!std::is_same_v<T, std::int64_t>)
Result<Polynomial<T>> apply_orders(const Polynomial<T>& p, std::span<const std::int64_t> orders) {
    const std::size_t n = p.dimension();
    if (orders.size() != n) return TreeError(TreeError::Kind::IncompatibleComposition);

    // Target extents e - k, never below 0. An antiderivative of huge order asks for an extent (or
    // a tensor) that cannot exist: that is an allocation failure, not an overflow.
    constexpr __int128 max_extent = std::numeric_limits<std::int64_t>::max();
    std::vector<std::uint64_t> extents(n);
    unsigned __int128 count = 1;
    for (std::size_t axis = 0; axis < n; ++axis) {
        const __int128 e = static_cast<__int128>(p.extents()[axis]) - orders[axis];
        if (e > max_extent)
            allocation_failure("cannot allocate the antiderivative of order " + std::to_string(0 - static_cast<std::uint64_t>(orders[axis])) +
                               ": its extent along axis " + std::to_string(axis) + " would exceed 2^63 - 1");
        extents[axis] = e < 0 ? 0 : static_cast<std::uint64_t>(e);
        if (extents[axis] != 0) count *= extents[axis];
        if (count > static_cast<unsigned __int128>(max_extent))
            allocation_failure("cannot allocate the result of these derivative orders: a tensor of more than 2^63 - 1 elements");
    }
    const std::vector<std::uint64_t> strides = row_major_strides(extents);
    Polynomial<T> result = zeros<T>(std::move(extents));
    if (p.coeffs.size() == 0) return result;  // nothing moves (and the axes may be very long)

    // The per-axis factor of every source power, and where the power moves to (-1: nowhere, the
    // derivative's order exceeds the power).
    std::vector<std::vector<double>> factors(n);
    std::vector<std::vector<std::int64_t>> targets(n);
    for (std::size_t axis = 0; axis < n; ++axis) {
        const std::int64_t k = orders[axis];
        for (std::uint64_t power = 0; power < p.extents()[axis]; ++power) {
            const __int128 t = static_cast<__int128>(power) - k;
            const bool lands = t >= 0 && t < static_cast<__int128>(result.extents()[axis]);
            targets[axis].push_back(lands ? static_cast<std::int64_t>(t) : -1);
            factors[axis].push_back(lands ? axis_factor(power, k) : 0.0);
        }
    }

    const auto in = p.coeffs.values();
    const auto out = result.coeffs.values();
    for_each_index(p.extents(), [&](std::span<const std::uint64_t> index, std::uint64_t flat) {
        double f = 1.0;
        std::uint64_t position = 0;
        for (std::size_t axis = 0; axis < n; ++axis) {
            const std::int64_t t = targets[axis][index[axis]];
            if (t < 0) return;
            position += static_cast<std::uint64_t>(t) * strides[axis];
            f = axis == 0 ? factors[axis][index[axis]] : f * factors[axis][index[axis]];
        }
        out[position] = times_factor(f, in[flat]);
    });
    return result;
}

template Result<Polynomial<double>> apply_orders<double>(const Polynomial<double>&, std::span<const std::int64_t>);
template Result<Polynomial<Complex>> apply_orders<Complex>(const Polynomial<Complex>&, std::span<const std::int64_t>);

}  // namespace korvex
