// Dense multivariate polynomials.
//
// A Polynomial owns one CoeffTensor: the element at (p1, ..., pn) is the coefficient of
// x1^p1 * ... * xn^pn. Extents are storage sizes, never trimmed; n = 0 (a constant) and extents of 0
// (no coefficients at all) are ordinary cases that every operation accepts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

template <Scalar T>
std::string to_text(const Polynomial<T>& p) {
    std::string out;
    append_text(out, p);
    return out;
}

}  // namespace korvex
