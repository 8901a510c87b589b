// Evaluation of one polynomial at a run of points.
//
// The value at a point is fixed to the last bit by the order of its operations: the left-to-right
// sum, over the non-zero coefficients c in row-major order, of the terms
//     T = (((x_a^p_a * x_b^p_b) * x_c^p_c) * ...) * c
// over the axes a < b < c < ... whose power is not 0 (T = c for the constant term). The first term
// starts the sum and every later one is added as S = S + T; without any non-zero coefficient the
// value is the zero of the kind. x^1 is x; x^p for p >= 2 is exponentiation by squaring from the
// lowest bit, the squares of the set bits multiplied in from the left:
//     b = x; while p is even: b = b * b, p = p / 2;  r = b;
//     while p > 1: p = p / 2, b = b * b, and if p is odd, r = r * b.
// Zero coefficients are skipped by is_zero (so -0.0 is skipped and NaN is not), and all arithmetic
// is kind.hpp's add and mul.
//
// PreparedPolynomial computes exactly these bits, fast: for a block of a few vectors of points it
// builds a table of the powers each axis needs (each power with the bits of the rule above), shares
// the product of the leading factors between the terms of one row of the coefficient tensor, and
// keeps the running sums in registers from the first term to the last. evaluate_reference is the
// same order written out point by point and term by term.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "polynomial/kind.hpp"
#include "polynomial/polynomial.hpp"

namespace korvex {

namespace detail {

// The non-zero coefficients of a polynomial with d >= 1 axes, grouped by rows: a row is a run of
// coefficients along the last axis, identified by its powers along the d - 1 leading axes.
template <Scalar T>
struct PreparedTerms {
    struct Term {
        T coefficient;
        std::uint64_t power;  // along the last axis
    };

    std::size_t dimension = 0;
    std::size_t row_count = 0;     // rows with at least one term
    std::uint64_t longest_row = 0;  // terms in the longest row
    std::uint64_t table_size = 0;  // sum of the highest powers: power values per point
    std::vector<Term> terms;       // row by row, in increasing power
    // The highest power any term uses along each axis (d numbers), then for each row in row-major
    // order d + 2 numbers, at the offsets below: its first term, the end of its terms, the first
    // leading axis whose power differs from the previous row's, and its d - 1 leading powers.
    std::vector<std::uint64_t> layout;
    static constexpr std::size_t row_first = 0, row_end = 1, row_changed = 2, row_powers = 3;

    // One row of the layout, read by name.
    struct Row {
        const std::uint64_t* at;
        std::uint64_t first_term() const { return at[row_first]; }
        std::uint64_t end_term() const { return at[row_end]; }
        std::size_t first_changed_axis() const { return static_cast<std::size_t>(at[row_changed]); }
        const std::uint64_t* leading_powers() const { return at + row_powers; }
    };

    std::size_t row_size() const { return dimension + 2; }
    const std::uint64_t* max_power() const { return layout.data(); }
    Row row(std::size_t r) const { return Row{layout.data() + dimension + r * row_size()}; }
};

}  // namespace detail

template <Scalar T>
class PreparedPolynomial {
public:
    // Copies what evaluation needs; p may go away afterwards. Throws std::bad_alloc only.
    explicit PreparedPolynomial(const Polynomial<T>& p);

    // The polynomial's number of axes.
    std::size_t dimension() const { return dimension_; }

    // The non-zero coefficients (at least 1 for a constant).
    std::size_t term_count() const { return dimension_ == 0 ? 1 : terms_.terms.size(); }

    // The memory held beyond the object itself, in bytes.
    std::size_t bytes() const {
        return terms_.terms.capacity() * sizeof(typename detail::PreparedTerms<T>::Term) +
               terms_.layout.capacity() * sizeof(std::uint64_t);
    }

    // The terms by rows, for evaluating polynomials of one structure side by side (leaf_lanes.hpp);
    // null for a polynomial without axes or without terms, or with powers too high for tables.
    const detail::PreparedTerms<T>* terms() const { return dimension_ == 0 || empty_ || direct_ ? nullptr : &terms_; }

    // out[i] = the polynomial's value at the point whose coordinate k is columns[k][i], for
    // i < count. columns has dimension() entries, each pointing at `count` contiguous values; out
    // does not alias them. Safe to call from several threads at once (scratch space is per thread).
    // Throws std::bad_alloc if the scratch space for a chunk of points cannot be allocated.
    void evaluate(const T* const* columns, std::size_t count, T* out) const;

private:
    std::size_t dimension_ = 0;
    bool empty_ = true;       // no non-zero coefficient at all
    T constant_{};            // the coefficient of a polynomial without axes
    bool direct_ = false;     // powers too many for tables: evaluate term by term
    detail::PreparedTerms<T> terms_;
};

// The written order, point by point and term by term, every power computed afresh for each term:
// the plain rendition that PreparedPolynomial is checked against.
template <Scalar T>
void evaluate_reference(const Polynomial<T>& p, const T* const* columns, std::size_t count, T* out);

}  // namespace korvex
