// The small harness shared by the core test files: checks that count and report, registration of
// test functions, and builders for polynomials.
#pragma once

#include <cstdint>
#include <cstdio>
#include <new>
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
