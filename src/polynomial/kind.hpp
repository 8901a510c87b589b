// Scalar kinds of coefficients and their arithmetic.
//
// Every coefficient and every scalar of a tree is of one of three kinds. The arithmetic of each kind
// is fixed here once, and every polynomial and tree operation combines values only through these
// functions, so that results are reproducible to the last bit:
//   F64  IEEE doubles, round to nearest;
//   C64  our own Complex with the written product formula (std::complex routes products through
//        __muldc3, which special-cases infinities and NaN);
//   I64  two's complement that wraps modulo 2^64 (done in unsigned arithmetic, so never UB).
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace korvex {

// Tag values are part of the contract: F64 = 0, C64 = 1, I64 = 2. Promotion order is I64 < F64 < C64.
enum class ScalarKind : std::uint64_t { F64 = 0, C64 = 1, I64 = 2 };

struct Complex {
    double re = 0.0;
    double im = 0.0;
};

// ---- arithmetic of the kinds -------------------------------------------------------------------

inline double add(double a, double b) { return a + b; }
inline double sub(double a, double b) { return a - b; }
inline double mul(double a, double b) { return a * b; }

inline Complex add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex sub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
// (a, b) x (c, d) = (a*c - b*d, a*d + b*c), in exactly this form.
inline Complex mul(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// Quotients of the floating kinds. A zero divisor gives infinities or NaN, never an error. The
// complex quotient (a, b) / (c, d) is ((a*c + b*d) / (c*c + d*d), (b*c - a*d) / (c*c + d*d)) in
// exactly this form, with no rescaling.
inline double div(double a, double b) { return a / b; }
inline Complex div(Complex a, Complex b) {
    const double den = b.re * b.re + b.im * b.im;
    return {(a.re * b.re + a.im * b.im) / den, (a.im * b.re - a.re * b.im) / den};
}

inline std::int64_t add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// The zero test used wherever zero coefficients are skipped: 0.0 and -0.0 are zero, NaN is not.
inline bool is_zero(double v) { return v == 0.0; }
inline bool is_zero(Complex v) { return v.re == 0.0 && v.im == 0.0; }
inline bool is_zero(std::int64_t v) { return v == 0; }

// ---- per-kind constants ------------------------------------------------------------------------

template <class T>
struct KindTraits;

template <>
struct KindTraits<double> {
    static constexpr ScalarKind kind = ScalarKind::F64;
    static constexpr double zero = 0.0;
    static constexpr double one = 1.0;
    static constexpr std::string_view name = "f64";
};

template <>
struct KindTraits<Complex> {
    static constexpr ScalarKind kind = ScalarKind::C64;
    static constexpr Complex zero{0.0, 0.0};
    static constexpr Complex one{1.0, 0.0};
    static constexpr std::string_view name = "c64";
};

template <>
struct KindTraits<std::int64_t> {
    static constexpr ScalarKind kind = ScalarKind::I64;
    static constexpr std::int64_t zero = 0;
    static constexpr std::int64_t one = 1;
    static constexpr std::string_view name = "i64";
};

template <class T>
concept Scalar = requires { KindTraits<T>::kind; };

// The kinds, listed once for every explicit instantiation: M(T) for each. Derivative requests exist
// in the floating kinds only (integer trees never hold one).
// clang-format off
#define KORVEX_FOR_EACH_FLOATING_KIND(M) M(double) M(Complex)
#define KORVEX_FOR_EACH_KIND(M) KORVEX_FOR_EACH_FLOATING_KIND(M) M(std::int64_t)
// clang-format on

// ---- conversions upwards (I64 -> F64 -> C64) ---------------------------------------------------

// Whether a value of kind From can be converted to kind To: kinds only ever move up.
template <class From, class To>
inline constexpr bool converts_to = std::is_same_v<From, To> ||
                                    (std::is_same_v<From, std::int64_t> && !std::is_same_v<To, std::int64_t>) ||
                                    (std::is_same_v<From, double> && std::is_same_v<To, Complex>);

// The six conversions, as M(From, To) each, for explicit instantiations.
// clang-format off
#define KORVEX_FOR_EACH_CONVERSION(M)                                       \
    M(double, double) M(Complex, Complex) M(std::int64_t, std::int64_t)     \
    M(std::int64_t, double) M(std::int64_t, Complex) M(double, Complex)
// clang-format on

template <class To, class From>
    requires converts_to<From, To>
inline To convert_scalar(From v) {
    if constexpr (std::is_same_v<From, To>) {
        return v;
    } else if constexpr (std::is_same_v<To, double>) {
        return static_cast<double>(v);  // nearest double, ties to even
    } else {
        return Complex{static_cast<double>(v), 0.0};
    }
}

}  // namespace korvex
