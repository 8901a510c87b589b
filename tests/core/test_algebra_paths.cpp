// The fast paths of the polynomial arithmetic against plain renditions of the written order, bit
// for bit, for every kind: products by every tile shape under every instruction set's copy of the
// kernel, sums written into an operand, derivative orders applied row by row, and partial evaluation
// over any set of fixed axes.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "harness.hpp"
#include "polynomial/scalar_power.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Extents = std::vector<std::uint64_t>;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Bit for bit, except that any NaN equals any NaN: which operand's NaN an addition passes on is the
// compiler's choice (it may swap the operands of a sum), in the written order as anywhere else.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }
bool same_bits(Complex a, Complex b) { return same_bits(a.re, b.re) && same_bits(a.im, b.im); }
bool same_bits(std::int64_t a, std::int64_t b) { return a == b; }

template <Scalar T>
bool same(const Polynomial<T>& a, const Polynomial<T>& b) {
    if (a.extents() != b.extents()) return false;
    for (std::size_t i = 0; i < a.coeffs.size(); ++i)
        if (!same_bits(a.coeffs.values()[i], b.coeffs.values()[i])) return false;
    return true;
}

// Coefficients over many magnitudes (so that the order of additions shows in the last bits), with
// -0.0 and, where asked, infinities and NaN; integers over the whole range (they wrap).
template <Scalar T>
Polynomial<T> random_poly(std::mt19937_64& rng, Extents extents, bool non_finite = false) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    auto part = [&] {
        const unsigned pick = static_cast<unsigned>(rng() % 16);
        if (pick == 0) return -0.0;
        if (non_finite && pick == 1) return rng() % 2 ? inf : -inf;
        if (non_finite && pick == 2) return nan;
        return value(rng) * std::ldexp(1.0, static_cast<int>(rng() % 40) - 20);
    };
    Polynomial<T> p = zeros<T>(std::move(extents));
    for (T& c : p.coeffs.values()) {
        if constexpr (std::is_same_v<T, Complex>) {
            c = Complex{part(), part()};
        } else if constexpr (std::is_same_v<T, double>) {
            c = part();
        } else {
            c = static_cast<std::int64_t>(rng());
        }
    }
    return p;
}

// ---- products -----------------------------------------------------------------------------------

// For every left coefficient a (row-major), for every right coefficient b (row-major):
// s[i + j] = (a x b) + s[i + j].
template <Scalar T>
Polynomial<T> plain_product(const Polynomial<T>& l, const Polynomial<T>& r) {
    const std::size_t n = l.dimension();
    Extents extents(n);
    for (std::size_t axis = 0; axis < n; ++axis) extents[axis] = l.extents()[axis] + r.extents()[axis] - 1;
    Polynomial<T> s = zeros<T>(extents);
    for_each_index(l.extents(), [&](std::span<const std::uint64_t> i, std::uint64_t fi) {
        for_each_index(r.extents(), [&](std::span<const std::uint64_t> j, std::uint64_t fj) {
            std::uint64_t flat = 0;
            for (std::size_t axis = 0; axis < n; ++axis) flat = flat * extents[axis] + i[axis] + j[axis];
            T& target = s.coeffs.values()[flat];
            target = add(mul(l.coeffs.values()[fi], r.coeffs.values()[fj]), target);
        });
    });
    return s;
}

// Operand shapes that take every branch of the tiling: one axis (short, long, more tiles than one
// group), rows shorter than a tile, result rows not a multiple of the tile's rows, extent-1 axes,
// two axes before the row axis, steps in more than one chunk (chunks that end within a pair of
// runs, and, with two axes, within the one pair), steps that skip tile rows at one end or (fewer
// right rows than tile rows) at both, a cube whose blocks of rows mix both kinds, and ranged tiles
// with vectors that no left coefficient reaches.
// clang-format off
const std::vector<std::pair<Extents, Extents>> product_shapes = {
    {{1}, {1}},          {{7}, {5}},          {{37}, {53}},         {{600}, {9}},
    {{3, 9}, {4, 2}},    {{9, 2}, {1, 30}},   {{1, 40}, {3, 1}},    {{10, 10}, {10, 10}},
    {{24, 90}, {20, 40}},
    {{5, 1, 12}, {2, 3, 17}}, {{2, 3, 4, 5}, {3, 2, 5, 4}}, {{1, 1, 1}, {1, 1, 1}}, {{6, 6, 40}, {6, 5, 40}},
    {{10, 10, 10}, {10, 10, 10}},
};
// clang-format on

template <Scalar T>
void check_products(std::mt19937_64& rng) {
    for (const auto& [le, re] : product_shapes) {
        // The right operand may hold infinities and NaN: padded steps multiply left coefficients,
        // which are finite on this path, by zeros.
        const auto l = random_poly<T>(rng, le), r = random_poly<T>(rng, re, true);
        const auto want = plain_product(l, r);
        CHECK(same(multiply(l, r).value(), want));
        for (std::size_t shape = 0; shape < tile_shape_count(); ++shape)
            for (const bool parallel : {false, true}) CHECK(same(multiply_by_tile_shape(l, r, shape, parallel), want));
    }
}

// Products by shifted rows: left operands with infinities and NaN (integers have none: their left
// operand has no axes), rows long enough for every vector width and a remainder.
template <Scalar T>
void check_shifted_rows(std::mt19937_64& rng) {
    const std::vector<std::pair<Extents, Extents>> shapes =
        std::is_same_v<T, std::int64_t>
            ? std::vector<std::pair<Extents, Extents>>{{{}, {}}}
            : std::vector<std::pair<Extents, Extents>>{{{4, 6}, {3, 7}}, {{3}, {37}}, {{2, 2, 5}, {3, 1, 19}}};
    for (const auto& [le, re] : shapes) {
        auto l = random_poly<T>(rng, le, true);
        const auto r = random_poly<T>(rng, re, true);
        if constexpr (!std::is_same_v<T, std::int64_t>) l.coeffs.values().back() = T{inf};  // not a tile path
        CHECK(same(multiply(l, r).value(), plain_product(l, r)));
    }
}

void test_products_by_every_tile_shape_and_copy() {
    std::mt19937_64 rng(2024);
    for_each_copy([&] {
        check_products<double>(rng);
        check_products<Complex>(rng);
        check_products<std::int64_t>(rng);
        // No axes, and left coefficients that are not finite (shifted rows): the same order.
        check_shifted_rows<double>(rng);
        check_shifted_rows<Complex>(rng);
        check_shifted_rows<std::int64_t>(rng);
        CHECK(same(multiply(constant<Complex>(0, {2, -0.0}), constant<Complex>(0, {inf, 1})).value(),
                   plain_product(constant<Complex>(0, {2, -0.0}), constant<Complex>(0, {inf, 1}))));
    });
}

// ---- sums into an operand -----------------------------------------------------------------------

template <Scalar T>
void check_sums(std::mt19937_64& rng) {
    // Equal extents, the other operand inside along some axes, and extent 0 or 1 axes.
    const std::vector<std::pair<Extents, Extents>> shapes = {
        {{3, 4}, {3, 4}}, {{5, 6, 2}, {2, 6, 1}}, {{4, 3}, {0, 3}}, {{}, {}}, {{7}, {1}}, {{2, 3, 4}, {2, 1, 4}}};
    for (const auto& [big, small] : shapes) {
        const auto a = random_poly<T>(rng, big, true), b = random_poly<T>(rng, small, true);
        for (const bool subtracting : {false, true}) {
            auto fresh = [&](const auto& x, const auto& y) { return (subtracting ? subtract(x, y) : add(x, y)).value(); };
            auto into = a;
            combine_into_left(subtracting, into, b);
            CHECK(same(into, fresh(a, b)));
            into = a;
            combine_into_right(subtracting, b, into);
            CHECK(same(into, fresh(b, a)));
        }
    }
    auto a = random_poly<T>(rng, {2, 2});
    bool refused = false;
    try {
        combine_into_left(false, a, random_poly<T>(rng, {3, 1}));
    } catch (const InternalFailure&) {
        refused = true;
    }
    CHECK(refused);
}

void test_sums_into_an_operand() {
    for_each_copy([] {
        std::mt19937_64 rng(7);
        check_sums<double>(rng);
        check_sums<Complex>(rng);
        check_sums<std::int64_t>(rng);
    });
    // The left operand is laid down: its -0.0 stays; a right operand's alone becomes 0 + -0 = 0.
    auto left = poly<double>({2}, {-0.0, -0.0});
    combine_into_left(false, left, poly<double>({1}, {1.0}));
    CHECK(std::signbit(left.coeffs.values()[1]));
    auto right = poly<double>({2}, {-0.0, -0.0});
    combine_into_right(false, poly<double>({1}, {1.0}), right);
    CHECK(!std::signbit(right.coeffs.values()[1]));
}

// ---- derivative orders --------------------------------------------------------------------------

// p!/(p-k)! for k >= 0, 1/((p+|k|)!/p!) for k < 0, each from the exact integer (small here).
double factor(std::uint64_t p, std::int64_t k) {
    if (k >= 0) {
        std::uint64_t f = 1;
        for (std::int64_t i = 0; i < k; ++i) f *= p - static_cast<std::uint64_t>(i);
        return static_cast<double>(f);
    }
    std::uint64_t f = 1;
    for (std::int64_t i = 1; i <= -k; ++i) f *= p + static_cast<std::uint64_t>(i);
    return 1.0 / static_cast<double>(f);
}

// Each coefficient moved to its target, times f = ((f0 x f1) x ...) (f = 1 with no axes), a
// complex one as (f, 0) x c.
template <Scalar T>
Polynomial<T> plain_orders(const Polynomial<T>& p, const std::vector<std::int64_t>& orders) {
    Extents extents(p.dimension());
    for (std::size_t a = 0; a < extents.size(); ++a)
        extents[a] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(p.extents()[a]) - orders[a]));
    Polynomial<T> out = zeros<T>(extents);
    for_each_index(p.extents(), [&](std::span<const std::uint64_t> index, std::uint64_t flat) {
        std::uint64_t target = 0;
        double f = 1.0;
        for (std::size_t a = 0; a < index.size(); ++a) {
            const std::int64_t t = static_cast<std::int64_t>(index[a]) - orders[a];
            if (t < 0) return;
            target = target * extents[a] + static_cast<std::uint64_t>(t);
            f = a == 0 ? factor(index[a], orders[a]) : f * factor(index[a], orders[a]);
        }
        if constexpr (std::is_same_v<T, Complex>) {
            out.coeffs.values()[target] = mul(Complex{f, 0.0}, p.coeffs.values()[flat]);
        } else {
            out.coeffs.values()[target] = mul(f, p.coeffs.values()[flat]);
        }
    });
    return out;
}

template <Scalar T>
void check_orders(std::mt19937_64& rng) {
    const std::vector<std::pair<Extents, std::vector<std::int64_t>>> cases = {
        {{}, {}},           {{6}, {2}},           {{6}, {-3}},           {{3}, {4}},
        {{5, 4}, {1, -1}},  {{5, 4}, {0, 0}},     {{4, 1, 6}, {-2, 1, 3}}, {{4, 0, 3}, {1, 0, -1}},
        {{7, 3, 2}, {0, -1, 0}}, {{2, 5, 3, 4}, {1, 2, -1, 0}}};
    for (const auto& [extents, orders] : cases) {
        const auto p = random_poly<T>(rng, extents, true);
        CHECK(same(apply_orders(p, orders).value(), plain_orders(p, orders)));
    }
}

void test_orders_row_by_row() {
    for_each_copy([] {
        std::mt19937_64 rng(11);
        check_orders<double>(rng);
        check_orders<Complex>(rng);
    });
    // (f, 0) x (inf, -0) is (f inf - 0 x -0, f x -0 + 0 x inf) = (inf, NaN), not (inf, -0).
    const auto c = apply_orders(poly<Complex>({2}, {{0, 0}, {inf, -0.0}}), std::vector<std::int64_t>{1}).value();
    CHECK(std::isinf(c.coeffs.values()[0].re) && std::isnan(c.coeffs.values()[0].im));
}

// ---- partial evaluation -------------------------------------------------------------------------

// Every result coefficient: over the fixed axes' coefficients in row-major order, the left sum of
// c x ((v1^j1 x v2^j2) x ...), every power taken afresh.
template <Scalar T>
Polynomial<T> plain_partial(const Polynomial<T>& p, const std::vector<std::uint64_t>& axes, const std::vector<T>& values) {
    const std::size_t n = p.dimension();
    std::vector<bool> fixed(n, false);
    std::vector<T> value(n);
    for (std::size_t j = 0; j < axes.size(); ++j) {
        fixed[axes[j]] = true;
        value[axes[j]] = values[j];
    }
    Extents extents = p.extents();
    for (std::size_t a = 0; a < n; ++a)
        if (fixed[a]) extents[a] = 1;
    Polynomial<T> out = zeros<T>(extents);
    std::vector<bool> started(out.coeffs.size(), false);
    for_each_index(p.extents(), [&](std::span<const std::uint64_t> index, std::uint64_t flat) {
        std::uint64_t target = 0;
        T factor{};
        bool first = true;
        for (std::size_t a = 0; a < n; ++a) {
            target = target * extents[a] + (fixed[a] ? 0 : index[a]);
            if (!fixed[a]) continue;
            const T power = scalar_power(value[a], index[a]);
            factor = first ? power : mul(factor, power);
            first = false;
        }
        T& s = out.coeffs.values()[target];
        const T term = mul(p.coeffs.values()[flat], factor);
        s = started[target] ? add(s, term) : term;
        started[target] = true;
    });
    return out;
}

template <Scalar T>
void check_partial(std::mt19937_64& rng) {
    // Runs after the last fixed axis (contiguous), along the last free axis (strided), none at all,
    // short runs summed side by side, and a long run in pieces.
    const std::vector<std::pair<Extents, std::vector<std::uint64_t>>> cases = {
        {{4, 5, 6}, {0}},       {{4, 5, 6}, {1}},    {{4, 5, 6}, {2}},       {{4, 5, 6}, {0, 2}},
        {{4, 5, 6}, {2, 0, 1}}, {{3, 1, 7, 2}, {1, 3}}, {{2, 3, 2, 5}, {0, 2}}, {{9}, {0}},
        {{3, 70, 2}, {2}},      {{5, 2, 3}, {0, 1}},  {{6, 2500}, {0}},       {{2500, 3}, {1}}};
    for (const auto& [extents, axes] : cases) {
        const bool non_finite = rng() % 2 == 0;
        const auto p = random_poly<T>(rng, extents, non_finite);
        std::vector<T> values;
        for (std::size_t j = 0; j < axes.size(); ++j) values.push_back(random_poly<T>(rng, {1}, non_finite).coeffs.values()[0]);
        CHECK(same(partial<T>(p, axes, values).value(), plain_partial(p, axes, values)));
    }
}

void test_partial_over_any_fixed_axes() {
    for_each_copy([] {
        std::mt19937_64 rng(13);
        check_partial<double>(rng);
        check_partial<Complex>(rng);
        check_partial<std::int64_t>(rng);
    });
}

const Register registered[] = {{"products by every tile shape and copy", test_products_by_every_tile_shape_and_copy},
                               {"sums into an operand under every copy", test_sums_into_an_operand},
                               {"orders row by row under every copy", test_orders_row_by_row},
                               {"partial over any fixed axes under every copy", test_partial_over_any_fixed_axes}};

}  // namespace
