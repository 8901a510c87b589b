// Text of numbers as they appear in polynomial and tree text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Calls f(code point) for each character of a valid UTF-8 text (the texts this system writes).
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t c = length == 1 ? b : b & (0x3F >> (length - 1));
        for (int k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        f(c);
        i += static_cast<std::size_t>(length);
    }
}

}  // namespace korvex
