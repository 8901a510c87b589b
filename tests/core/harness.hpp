// The small harness shared by the core test files: checks that count and report, registration of
// test functions, and builders for polynomials.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "polynomial/isa.hpp"
#include "polynomial/polynomial.hpp"
#include "polynomial/tree.hpp"

namespace korvex::testing {

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, const char* what, const char* file, int line) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    }
}

inline void check_text(const std::string& got, const std::string& want, const char* file, int line) {
    if (got == want) {
        ++passed;
    } else {
        ++failed;
        std::fprintf(stderr, "%s:%d: text\n  got:  %s\n  want: %s\n", file, line, got.c_str(), want.c_str());
    }
}

#define CHECK(cond) ::korvex::testing::check((cond), #cond, __FILE__, __LINE__)
#define CHECK_TEXT(got, want) ::korvex::testing::check_text((got), (want), __FILE__, __LINE__)

// Test functions register themselves with a static Register object; main runs them in order.
struct TestCase {
    const char* name;
    void (*run)();
};
inline std::vector<TestCase>& registry() {
    static std::vector<TestCase> tests;
    return tests;
}
struct Register {
    Register(const char* name, void (*run)()) { registry().push_back({name, run}); }
};

template <class F>
bool throws_bad_alloc(F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

// Runs f() under every copy of the kernels that this build has and this processor runs (isa.hpp),
// lowest first, then goes back to the copy chosen before.
template <class F>
void for_each_copy(F&& f) {
    const Isa before = isa();
    for (const Isa copy : compiled_isas) {
        if (!isa_offered(copy)) continue;
        use_isa(copy);
        f();
    }
    use_isa(before);
}

// Bits, except that any NaN matches any NaN (which NaN a sum of two returns is not part of the order).
inline bool same_value(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}
inline bool same_value(Complex a, Complex b) { return same_value(a.re, b.re) && same_value(a.im, b.im); }
inline bool same_value(std::int64_t a, std::int64_t b) { return a == b; }

// A value of the kind: uniform in (-2, 2), or with `special` now and then an infinity, a NaN, a
// huge or tiny value or -0; integers mostly small, sometimes large enough to wrap.
template <Scalar T>
T random_scalar(std::mt19937_64& rng, bool special) {
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    auto real = [&] {
        if (special) {
            switch (rng() % 12) {
                case 0: return std::numeric_limits<double>::infinity();
                case 1: return -std::numeric_limits<double>::infinity();
                case 2: return std::numeric_limits<double>::quiet_NaN();
                case 3: return 1e300 * u(rng);
                case 4: return 1e-300 * u(rng);
                case 5: return -0.0;
                default: break;
            }
        }
        return u(rng);
    };
    if constexpr (std::is_same_v<T, Complex>) {
        return Complex{real(), real()};
    } else if constexpr (std::is_same_v<T, double>) {
        return real();
    } else {
        if (rng() % 5 == 0) return static_cast<std::int64_t>(rng());
        return static_cast<std::int64_t>(rng() % 41) - 20;
    }
}

// `count` points of `dimension` coordinates, row after row in `data`, as the evaluation reads them.
template <Scalar T>
StridedView<T> rows(const std::vector<T>& data, std::uint64_t count, std::uint64_t dimension) {
    StridedView<T> v;
    v.data = reinterpret_cast<const std::byte*>(data.data());
    v.extents = {count, dimension};
    v.strides = {static_cast<std::int64_t>(dimension * sizeof(T)), static_cast<std::int64_t>(sizeof(T))};
    return v;
}

template <Scalar T>
Polynomial<T> poly(std::vector<std::uint64_t> extents, std::vector<T> values) {
    Polynomial<T> p = zeros<T>(std::move(extents));
    auto dst = p.coeffs.values();
    for (std::size_t i = 0; i < values.size() && i < dst.size(); ++i) dst[i] = values[i];
    return p;
}

template <Scalar T>
std::string text(const NodePtr<T>& tree) {
    std::string out;
    render(out, *tree);
    return out;
}

}  // namespace korvex::testing
