// Integer powers of single scalars, as partial evaluation and constant extraction take them.
//
// Both raise a value to an unsigned 64-bit exponent in the arithmetic of its kind, by squaring in
// one fixed order, so that the floating-point result is the same bit for bit wherever it is taken.
// The floating kinds read the exponent as a signed 32-bit count (its low 32 bits, so 2^32 counts as
// 0 and 2^31 as -2^31), a negative count asking for a reciprocal; integers use the whole exponent.
// The two readings differ only for exponents of 2^31 and more.
#pragma once

#include <cstdint>
#include <type_traits>

#include "polynomial/kind.hpp"

namespace korvex {

// x^p by squaring, in exactly this order:
//   b = x; while p is even: b = b*b, p = p/2;   r = b;   while p > 1: p = p/2, b = b*b, if p is odd: r = r*b.
// x^0 is the one of the kind and x^1 is x itself, with no multiplication by one (which would turn
// a complex infinity into NaN parts).
template <Scalar T>
T power_by_squaring(T x, std::uint64_t p) {
    if (p == 0) return KindTraits<T>::one;
    T b = x;
    while ((p & 1) == 0) {
        b = mul(b, b);
        p >>= 1;
    }
    T r = b;
    while (p > 1) {
        p >>= 1;
        b = mul(b, b);
        if (p & 1) r = mul(r, b);
    }
    return r;
}

// 1/x, for a complex number its conjugate divided by its squared modulus (no rescaling).
inline double reciprocal(double x) { return 1.0 / x; }
inline Complex reciprocal(Complex z) {
    const double den = z.re * z.re + z.im * z.im;
    return {z.re / den, -z.im / den};
}

// x raised to an exponent as the kind reads it: I64 by the whole unsigned exponent (wrapping);
// F64 and C64 by the exponent's low 32 bits as a signed count n, where n < 0 gives 1 / x^|n| for
// F64 and (1/x)^|n| for C64.
template <Scalar T>
T scalar_power(T x, std::uint64_t exponent) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return power_by_squaring(x, exponent);
    } else {
        const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(exponent));
        if (count >= 0) return power_by_squaring(x, static_cast<std::uint64_t>(count));
        const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(count));
        if constexpr (std::is_same_v<T, double>) {
            return reciprocal(power_by_squaring(x, magnitude));
        } else {
            return power_by_squaring(reciprocal(x), magnitude);
        }
    }
}

}  // namespace korvex
