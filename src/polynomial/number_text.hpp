// Text of numbers as they appear in polynomial and tree text forms.
#pragma once

#include <cstdint>
#include <string>

#include "polynomial/kind.hpp"

namespace korvex {

// Shortest round-trip digits, laid out positionally, never with an exponent: 2, 0.5, 0.0000001,
// 100000000000000000000 for 1e20, -0, NaN, inf, -inf.
void append_scalar(std::string& out, double v);
// Real part, then the sign of the imaginary part and its magnitude, then "i": 1.5-2i, -3+0i, -0+1i.
void append_scalar(std::string& out, Complex v);
// Signed decimal.
void append_scalar(std::string& out, std::int64_t v);

void append_unsigned(std::string& out, std::uint64_t v);
void append_signed(std::string& out, std::int64_t v);

// Digits of v as Unicode superscripts (x¹⁰) or subscripts (x₁₂), UTF-8 encoded.
void append_superscript(std::string& out, std::uint64_t v);
void append_subscript(std::string& out, std::uint64_t v);

}  // namespace korvex
