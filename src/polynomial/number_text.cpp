/*
 * Turns doubles, complex values and 64-bit integers into text, appending to the caller's string
 * and keeping what it already holds. Doubles that are neither zero, infinite nor NaN go through
 * scientific digits that are laid out again without an exponent; a complex value is two such
 * doubles with a sign between them. Superscripts and subscripts share one digit loop that differs
 * only in its table of UTF-8 strings.
 */
#include "polynomial/number_text.hpp"

#include "polynomial/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace korvex {

namespace {

// std::chars_format::fixed would print large integral doubles digit for digit (1e23 as
// 99999999999999991611392). Take the shortest digits and the exponent from the scientific form
// instead and place the decimal point ourselves.
void append_positional(std::string& out, double v) {
    char buf[64];
    // With no precision given, to_chars writes the fewest digits that read back as the same
    // double.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (res.ec != std::errc()) internal_failure("could not format a float");
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    if (e_pos == std::string_view::npos) internal_failure("unexpected float text");
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e_pos + 1);
    const char* first = exp_text.data();
    // from_chars accepts a minus but no plus, so without this skip 1e+20 would keep exponent 0 and
    // print as 1.
    if (*first == '+') ++first;
    std::from_chars(first, exp_text.data() + exp_text.size(), exponent);

    // The value is 0.d1d2...dn x 10^(exponent + 1): the point goes after (exponent + 1) digits.
    const long point = static_cast<long>(exponent) + 1;
    const long n = static_cast<long>(digits.size());
    // No fraction: 1e+20 has digits 1 and point 21, so 20 zeros follow.
    if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else if (point <= 0) {
        // Below one: 5e-02 has point -1, so one zero goes between "0." and the 5, giving 0.05.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // The point falls inside the digits: 1.25e+01 has digits 125 and point 2, giving 12.5.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
}

void append_digits(std::string& out, std::uint64_t v, const char* const (&forms)[10]) {
    // A 64-bit value has at most 20 digits, and to_chars adds no terminator, so res.ptr marks the
    // end.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    for (const char* p = buf; p != res.ptr; ++p) out += forms[*p - '0'];
}

constexpr const char* superscripts[10] = {"\u2070", "\u00B9", "\u00B2", "\u00B3", "\u2074",
                                          "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
constexpr const char* subscripts[10] = {"\u2080", "\u2081", "\u2082", "\u2083", "\u2084",
                                        "\u2085", "\u2086", "\u2087", "\u2088", "\u2089"};

}  // namespace

void append_scalar(std::string& out, double v) {
    // NaN and infinities must be caught here: their text has no 'e', which append_positional
    // treats as an internal failure.
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
    } else if (v == 0.0) {
        out += std::signbit(v) ? "-0" : "0";
    } else {
        append_positional(out, v);
    }
}

void append_scalar(std::string& out, Complex v) {
    // The magnitude of a part is the part itself unless it is below zero, so -0.0 keeps its sign.
    if (v.re < 0) out.push_back('-');
    append_scalar(out, v.re < 0 ? -v.re : v.re);
    // A NaN imaginary part compares false and so gets a plus.
    out.push_back(v.im < 0 ? '-' : '+');
    append_scalar(out, v.im < 0 ? -v.im : v.im);
    out.push_back('i');
}

void append_scalar(std::string& out, std::int64_t v) { append_signed(out, v); }

void append_unsigned(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_signed(std::string& out, std::int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_superscript(std::string& out, std::uint64_t v) { append_digits(out, v, superscripts); }
void append_subscript(std::string& out, std::uint64_t v) { append_digits(out, v, subscripts); }

}  // namespace korvex
