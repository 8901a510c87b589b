// Dense multivariate polynomials.
//
// A Polynomial owns one CoeffTensor: the element at (p1, ..., pn) is the coefficient of
// x1^p1 * ... * xn^pn. Extents are storage sizes, never trimmed; n = 0 (a constant) and extents of 0
// (no coefficients at all) are ordinary cases that every operation accepts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "polynomial/error.hpp"
#include "polynomial/kind.hpp"
#include "polynomial/tensor.hpp"

namespace korvex {

template <Scalar T>
struct Polynomial {
    CoeffTensor<T> coeffs;

    std::size_t dimension() const { return coeffs.dimension(); }
    const std::vector<std::uint64_t>& extents() const { return coeffs.extents(); }
};

// Every coefficient the zero of the kind.
template <Scalar T>
Polynomial<T> zeros(std::vector<std::uint64_t> extents);

// n axes of extent 1 holding the single coefficient v (no axes at all when n = 0).
template <Scalar T>
Polynomial<T> constant(std::size_t n, T v);

// The coefficient at a multi-index, or null when the index has the wrong length or lies outside.
template <Scalar T>
const T* coefficient(const Polynomial<T>& p, std::span<const std::uint64_t> index);

// Each coefficient c replaced by c x s (the coefficient on the left).
template <Scalar T>
Polynomial<T> scaled(const Polynomial<T>& p, T s);

// The text form: non-zero terms in row-major order joined by " + ", each term the coefficient's
// text followed by x<axis subscript><power superscript> for every non-zero power; "0" when no
// term is written.
template <Scalar T>
void append_text(std::string& out, const Polynomial<T>& p);

// The same text handed to piece() in consecutive pieces of some 64 KiB, never whole.
template <Scalar T>
void text_in_pieces(const Polynomial<T>& p, const std::function<void(std::string_view)>& piece);

// ---- arithmetic ---------------------------------------------------------------------------------
// Every operation reads its operands and returns a new polynomial. Operands must have the same
// number of axes, else TreeError "Incompatible dimensions for composition".

// left + right and left - right, aligned index by index: the result's extent along each axis is the
// larger of the two, the left operand is stored first and the right one added (subtracted) into it.
template <Scalar T>
Result<Polynomial<T>> add(const Polynomial<T>& left, const Polynomial<T>& right);
template <Scalar T>
Result<Polynomial<T>> subtract(const Polynomial<T>& left, const Polynomial<T>& right);

// Whether outer has inner's number of axes and at least its extent along every axis.
template <Scalar T>
bool covers(const Polynomial<T>& outer, const Polynomial<T>& inner);

// The same coefficients as add (subtracting: subtract) of left and right, written into the operand
// that covers the other (`covers`; anything else is an internal failure) instead of a new tensor.
template <Scalar T>
void combine_into_left(bool subtracting, Polynomial<T>& left, const Polynomial<T>& right);
template <Scalar T>
void combine_into_right(bool subtracting, const Polynomial<T>& left, Polynomial<T>& right);

// The full convolution left x right, extents summed minus one (0 where both are 0). Each result
// coefficient accumulates its products (a x b) + s in the order of the left operand's coefficients,
// row-major, which fixes the floating-point result. A large product shares its result coefficients
// among the worker pool's threads, each coefficient computed by one of them in that order.
template <Scalar T>
Result<Polynomial<T>> multiply(const Polynomial<T>& left, const Polynomial<T>& right);

// Testing: the product by output tiles of the given shape (below tile_shape_count()), whatever shape
// multiply would choose, on the calling thread alone or shared with the worker pool's threads, for
// operands the tiles take (the same number of axes, at least one; coefficients on both sides; every
// left coefficient finite), else an internal failure.
std::size_t tile_shape_count();
template <Scalar T>
Polynomial<T> multiply_by_tile_shape(const Polynomial<T>& left, const Polynomial<T>& right, std::size_t shape,
                                     bool parallel);

// p raised to the exponent by squaring from the least significant bit; p^0 is the constant one.
template <Scalar T>
Polynomial<T> power(const Polynomial<T>& p, std::uint64_t exponent);

// Derivatives (order k > 0) and antiderivatives with zero constants (order -k) along every axis at
// once, one order per axis. Each coefficient moves to its new power, multiplied by the product over
// the axes (in axis order) of the per-axis factors p!/(p-k)! and 1/((p+k)!/p!), each the exact
// integer rounded once to the nearest double. Orders of the wrong length give "Incompatible
// dimensions for composition"; orders asking for a tensor that cannot exist throw std::bad_alloc.
template <Scalar T>
    requires(!std::is_same_v<T, std::int64_t>)
Result<Polynomial<T>> apply_orders(const Polynomial<T>& p, std::span<const std::int64_t> orders);

// The extents apply_orders gives a polynomial of extents `from` (as many orders as extents), after
// checking that the result can exist and fit in memory with values of value_size bytes (else an
// AllocationFailure saying why).
std::vector<std::uint64_t> orders_extents(std::span<const std::uint64_t> from, std::span<const std::int64_t> orders,
                                          std::size_t value_size);

// ---- fixing and removing parameters ------------------------------------------------------------

// The polynomial with parameter indices[j] fixed to values[j] (pairs in any order). Every axis is
// kept; a fixed axis shrinks to extent 1. Each result coefficient is the left-to-right sum, over
// the fixed axes' coefficients in row-major order, of c x ((v1^j1 x v2^j2) x ... x vm^jm), the
// values in ascending axis order and each power taken by scalar_power (scalar_power.hpp). Zero
// coefficients take part (0 x inf is NaN); a fixed axis of extent 0 (no coefficients at all) gives
// zeros. An index out of range, a repeated index, or as many values as indices not given:
// "Incompatibile dimensions for evaluation". No index at all, when the result has coefficients:
// "Outer none on polyval".
template <Scalar T>
Result<Polynomial<T>> partial(const Polynomial<T>& p, std::span<const std::uint64_t> indices,
                              std::span<const T> values);

// The polynomial with the listed axes removed (any order; a repeat removes its axis once), the
// coefficients kept in row-major order. Checked index by index: beyond the axes, "Could not get
// axis to drop"; an axis of extent 2 or more, "Attempted to drop a non-empty axis". Dropping an axis
// of extent 0 while the others hold coefficients: "Invalid shape in drop operation".
template <Scalar T>
Result<Polynomial<T>> drop_axes(const Polynomial<T>& p, std::span<const std::uint64_t> indices);

template <Scalar T>
std::string to_text(const Polynomial<T>& p) {
    std::string out;
    append_text(out, p);
    return out;
}

}  // namespace korvex
