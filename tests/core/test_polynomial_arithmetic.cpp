// Polynomial arithmetic and calculus: alignment of extents, signed zeros, the fixed accumulation
// order of products, factors beyond 64 bits and orders that ask for impossible tensors.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "harness.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Extents = std::vector<std::uint64_t>;

// Copies the coefficients out so that results compare with == against written lists. That
// comparison takes -0.0 and 0.0 as equal and a NaN as unequal to itself, so checks on signs or
// NaNs go through signbit or same_bits instead.
template <Scalar T>
std::vector<T> values_of(const Polynomial<T>& p) {
    return {p.coeffs.values().begin(), p.coeffs.values().end()};
}

// Compares representations: -0.0 differs from 0.0, and a NaN equals only a NaN with the same sign
// and payload.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(Complex a, Complex b) { return same_bits(a.re, b.re) && same_bits(a.im, b.im); }

void test_add_and_subtract() {
    const auto l = poly<double>({2, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const auto r = poly<double>({4, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    const auto sum = add(l, r).value();
    // Each axis takes the larger extent: {2, 5} and {4, 3} give {4, 5}. Cells (0..1, 3..4) come
    // from the left alone, (2..3, 0..2) from the right alone, and (2..3, 3..4) from neither, so
    // they stay 0.
    CHECK((sum.extents() == Extents{4, 5}));
    CHECK((values_of(sum) == std::vector<double>{2, 3, 4, 4, 5, 7, 8, 9, 9, 10, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0}));
    const auto diff = subtract(l, r).value();
    CHECK((values_of(diff) == std::vector<double>{0, 1, 2, 4, 5, 5, 6, 7, 9, 10, -1, -1, -1, 0, 0, -1, -1, -1, 0, 0}));

    // Only-left coefficients are stored unchanged (-0.0 stays); only-right ones are combined with
    // the zero of the result (0.0 + -0.0 and 0.0 - -0.0 both give 0.0).
    const auto neg_zero_l = poly<double>({2}, {-0.0, -0.0});
    const auto neg_zero_r = poly<double>({1}, {-0.0});
    CHECK(std::signbit(add(neg_zero_l, neg_zero_r).value().coeffs.values()[1]));
    CHECK(!std::signbit(add(neg_zero_r, neg_zero_l).value().coeffs.values()[1]));
    CHECK(!std::signbit(subtract(neg_zero_r, neg_zero_l).value().coeffs.values()[1]));

    // No axes; an empty axis contributes nothing; different dimensions fail.
    CHECK(values_of(add(constant<double>(0, 2.0), constant<double>(0, 3.0)).value()) == std::vector<double>{5.0});
    // The coefficients 7 and 8 sit at (0, 0) and (1, 0). In the wider result {2, 3} the second one
    // moves from flat index 1 to 1 x 3 + 0 = 3.
    const auto empty = add(zeros<double>({0, 3}), poly<double>({2, 1}, {7, 8})).value();
    CHECK((empty.extents() == Extents{2, 3}));
    CHECK((values_of(empty) == std::vector<double>{7, 0, 0, 8, 0, 0}));
    CHECK(!add(zeros<double>({1}), zeros<double>({1, 1})).ok());
    CHECK(subtract(zeros<double>({1}), zeros<double>({1, 1})).error().kind() ==
          TreeError::Kind::IncompatibleComposition);

    // I64 wraps.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    CHECK(values_of(add(constant<std::int64_t>(1, max), constant<std::int64_t>(1, 1)).value()) ==
          std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()});
}

// The written order of a product: for every left coefficient a (row-major), for every right
// coefficient b (row-major), s[i + j] = (a x b) + s[i + j], one element at a time.
template <Scalar T>
Polynomial<T> plain_product(const Polynomial<T>& l, const Polynomial<T>& r) {
    // Both operands must have the same number of axes, and on each axis at least one of them needs
    // a non-zero extent: 0 + 0 - 1 would wrap to 2^64 - 1.
    const std::size_t n = l.dimension();
    Extents extents(n);
    // Extents count powers from 0, so extents 2 and 2 (degree 1 each) give degree 2, which is
    // extent 3.
    for (std::size_t axis = 0; axis < n; ++axis) extents[axis] = l.extents()[axis] + r.extents()[axis] - 1;
    Polynomial<T> s = zeros<T>(extents);
    for_each_index(l.extents(), [&](std::span<const std::uint64_t> i, std::uint64_t fi) {
        for_each_index(r.extents(), [&](std::span<const std::uint64_t> j, std::uint64_t fj) {
            std::uint64_t flat = 0;
            // Builds the row-major index of i + j in the result one axis at a time. For {2, 2}
            // times {2, 2} the result is {3, 3}; i = (1, 0) and j = (1, 1) give 0 x 3 + 2 = 2,
            // then 2 x 3 + 1 = 7, which is cell (2, 1).
            for (std::size_t axis = 0; axis < n; ++axis) flat = flat * extents[axis] + i[axis] + j[axis];
            T& target = s.coeffs.values()[flat];
            target = add(mul(l.coeffs.values()[fi], r.coeffs.values()[fj]), target);
        });
    });
    return s;
}

template <Scalar T>
Polynomial<T> random_poly(std::mt19937_64& rng, Extents extents) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Polynomial<T> p = zeros<T>(std::move(extents));
    for (T& c : p.coeffs.values()) {
        if constexpr (std::is_same_v<T, Complex>) {
            c = Complex{value(rng), value(rng)};
        } else {
            // The scale runs from 2^-20 to 2^19, so the terms of one sum differ widely in size and
            // a changed accumulation order shows up in the rounding. The cast comes before the
            // subtraction because rng() is unsigned and 0 - 20 would wrap.
            c = value(rng) * std::ldexp(1.0, static_cast<int>(rng() % 40) - 20);
        }
    }
    return p;
}

void test_multiply() {
    const auto p = multiply(poly<std::int64_t>({2}, {1, 2}), poly<std::int64_t>({2}, {3, 4})).value();
    // (1 + 2x)(3 + 4x) = 3 + (4 + 6)x + 8x^2.
    CHECK((values_of(p) == std::vector<std::int64_t>{3, 10, 8}));
    CHECK((multiply(zeros<double>({2, 1}), zeros<double>({1, 3})).value().extents() == Extents{2, 3}));
    CHECK(values_of(multiply(constant<double>(0, 2.0), constant<double>(0, 3.0)).value()) == std::vector<double>{6.0});
    CHECK(multiply(zeros<double>({1}), zeros<double>({1, 1})).error().kind() == TreeError::Kind::IncompatibleComposition);

    // An empty axis: the other extent minus one, all zeros; both empty: extent 0.
    const auto with_empty = multiply(zeros<double>({0, 2}), poly<double>({3, 2}, {1, 2, 3, 4, 5, 6})).value();
    CHECK((with_empty.extents() == Extents{2, 3}));
    CHECK((values_of(with_empty) == std::vector<double>(6, 0.0)));
    // Extent 0 + 0 - 1 has to be caught as a special case. plain_product does not handle it, so
    // the expected extents are written out here.
    CHECK((multiply(zeros<double>({0}), zeros<double>({0})).value().extents() == Extents{0}));

    // Bit for bit the written accumulation order, for right rows long (tiles of 32), medium (tiles
    // of 8) and short (shifted rows).
    std::mt19937_64 rng(12345);
    // The last extent of the right operand is its row length: 53 and 33 exceed one tile of 32, 9
    // and 17 exceed one tile of 8, and 5 and 7 are shorter than either.
    for (const auto& [le, re] : std::vector<std::pair<Extents, Extents>>{
             {{37}, {53}}, {{4, 5, 6}, {3, 7, 5}}, {{5, 1}, {1, 9}}, {{2, 3, 1, 2}, {3, 1, 4, 17}},
             {{3, 40}, {2, 33}}, {{30, 2}, {1, 7}}}) {
        const auto l = random_poly<double>(rng, le), r = random_poly<double>(rng, re);
        const auto got = multiply(l, r).value(), want = plain_product(l, r);
        CHECK(got.extents() == want.extents());
        bool same = true;
        for (std::size_t i = 0; i < got.coeffs.size(); ++i)
            same = same && same_bits(got.coeffs.values()[i], want.coeffs.values()[i]);
        CHECK(same);
        auto li = zeros<std::int64_t>(le), ri = zeros<std::int64_t>(re);
        // Raw 64-bit values make products and sums wrap. Addition modulo 2^64 gives the same total
        // in any order, so the integer check shows that every term reaches its cell exactly once,
        // while the floating-point checks also pin the order.
        for (auto& c : li.coeffs.values()) c = static_cast<std::int64_t>(rng());
        for (auto& c : ri.coeffs.values()) c = static_cast<std::int64_t>(rng());
        CHECK(values_of(multiply(li, ri).value()) == values_of(plain_product(li, ri)));
        const auto lc = random_poly<Complex>(rng, le), rc = random_poly<Complex>(rng, re);
        const auto gotc = multiply(lc, rc).value(), wantc = plain_product(lc, rc);
        bool samec = true;
        for (std::size_t i = 0; i < gotc.coeffs.size(); ++i)
            samec = samec && same_bits(gotc.coeffs.values()[i], wantc.coeffs.values()[i]);
        CHECK(samec);
    }
}

void test_products_with_non_finite_coefficients() {
    // inf x 0 is NaN: a padded or skipped step must not reach a coefficient the written order never
    // touches. Lane 3 of (inf + x) (1 + 2x + 3x^2) only ever sees 1 x 3.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // Cell 3 would take inf x 3 only from a power the left operand does not have. Padding the
    // right row with a 0 would add inf x 0 there and turn the expected 3 into NaN.
    const auto p = multiply(poly<double>({2}, {inf, 1}), poly<double>({3}, {1, 2, 3})).value();
    CHECK((values_of(p) == std::vector<double>{inf, inf, inf, 3}));
    std::mt19937_64 rng(7);
    // In each shape the last axis is at least 5 long, so flat indices 0 and 1 are neighbours in
    // the first row. For {40}, -inf reaches cells 0 to 39 and NaN cells 1 to 40, while cells 41 to
    // 78 must stay finite.
    for (const auto& shape : std::vector<Extents>{{40}, {3, 5}, {2, 3, 40}}) {
        auto l = random_poly<double>(rng, shape);
        l.coeffs.values()[1] = nan;
        l.coeffs.values()[0] = -inf;
        const auto r = random_poly<double>(rng, shape);
        const auto got = multiply(l, r).value(), want = plain_product(l, r);
        bool same = true;
        for (std::size_t i = 0; i < got.coeffs.size(); ++i) {
            const double a = got.coeffs.values()[i], b = want.coeffs.values()[i];
            // Two NaNs match whatever their sign and payload, since these may depend on operand
            // order. All other values, infinities and signed zeros included, must match bit for
            // bit.
            same = same && (same_bits(a, b) || (std::isnan(a) && std::isnan(b)));
        }
        CHECK(same);
    }
}

void test_power() {
    const auto p = poly<double>({3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const auto p0 = power(p, 0);
    // Exponent 0 gives the constant 1 with the dimension of p kept, one coefficient per axis,
    // rather than the extents of p.
    CHECK((p0.extents() == Extents{1, 1}) && values_of(p0) == std::vector<double>{1.0});
    CHECK(values_of(power(p, 1)) == values_of(p));
    CHECK((values_of(power(poly<std::int64_t>({2}, {1, 1}), 5)) == std::vector<std::int64_t>{1, 5, 10, 10, 5, 1}));
    const auto two = power(constant<double>(2, 2.0), 10);
    CHECK((two.extents() == Extents{1, 1}) && values_of(two) == std::vector<double>{1024.0});
    // Squaring order for exponent 6 = 0b110: result = 1 x p^2, then (1 x p^2) x p^4.
    const auto q = poly<double>({3}, {0.1, 0.7, 0.3});
    const auto p2 = multiply(q, q).value();
    // Multiplying by the constant 1 changes no coefficient here, so the rounding comes from p^2,
    // p^4 and their final product. The extents are 5, 9 and 5 + 9 - 1 = 13, matching degree 12.
    const auto want = multiply(multiply(constant<double>(1, 1.0), p2).value(), multiply(p2, p2).value()).value();
    CHECK(values_of(power(q, 6)) == values_of(want));
}

void test_apply_orders() {
    const auto cube = poly<double>({4}, {0, 0, 0, 1});
    const std::int64_t one[] = {1}, two[] = {2}, three[] = {3}, four[] = {4};
    // A positive order k drops the k lowest powers and multiplies each remaining one by a falling
    // product: x^3 gives 3x^2, then 3 x 2 = 6 times x, then 6. The extent shrinks by k and stops
    // at 0.
    CHECK((values_of(apply_orders(cube, one).value()) == std::vector<double>{0, 0, 3}));
    CHECK((values_of(apply_orders(cube, two).value()) == std::vector<double>{0, 6}));
    CHECK((values_of(apply_orders(cube, three).value()) == std::vector<double>{6}));
    CHECK((apply_orders(cube, four).value().extents() == Extents{0}));
    CHECK((apply_orders(constant<double>(1, 5.0), one).value().extents() == Extents{0}));

    const auto line = poly<double>({2}, {1, 1});
    const std::int64_t minus_one[] = {-1}, minus_two[] = {-2};
    // A negative order integrates with zero constants, so the extent grows by the order and the
    // low cells are 0. 1 + x becomes x + x^2/2, and integrating twice gives x^2/2 + x^3/6.
    CHECK((values_of(apply_orders(line, minus_one).value()) == std::vector<double>{0, 1, 0.5}));
    CHECK((values_of(apply_orders(line, minus_two).value()) == std::vector<double>{0, 0, 0.5, 1.0 / 6.0}));

    const auto square = poly<double>({2, 2}, {1, 2, 3, 4});
    const std::int64_t zero_zero[] = {0, 0}, mixed[] = {1, -1};
    CHECK(values_of(apply_orders(square, zero_zero).value()) == values_of(square));
    const auto m = apply_orders(square, mixed).value();
    // The input is 1 + 2y + 3x + 4xy. Differentiating in x leaves 3 + 4y, and integrating in y
    // gives 3y + 2y^2, so the extents go from {2, 2} to {1, 3}.
    CHECK((m.extents() == Extents{1, 3}) && (values_of(m) == std::vector<double>{0, 3, 2}));
    // There must be one order per axis. A wrong count comes back as an error value, unlike the
    // impossible sizes in test_impossible_orders, which throw.
    CHECK(apply_orders(square, one).error().kind() == TreeError::Kind::IncompatibleComposition);
    CHECK(values_of(apply_orders(constant<double>(0, 7.0), std::span<const std::int64_t>{}).value()) ==
          std::vector<double>{7.0});

    const auto c = poly<Complex>({3}, {{0, 0}, {0, 0}, {2, -4}});
    const auto dc = apply_orders(c, one).value();
    CHECK(dc.coeffs.values()[1].re == 4 && dc.coeffs.values()[1].im == -8);

    // Factors beyond 64 bits are the exact integers rounded once: 21! and 1/25!.
    auto x21 = zeros<double>({22});
    // 21! is 51090942171709440000, above 2^64 (about 1.8e19), so a factor kept in a 64-bit integer
    // would wrap.
    x21.coeffs.values()[21] = 1.0;
    const std::int64_t twenty_one[] = {21};
    CHECK(apply_orders(x21, twenty_one).value().coeffs.values()[0] == 5.109094217170944e19);
    const std::int64_t minus_25[] = {-25};
    CHECK(apply_orders(constant<double>(1, 1.0), minus_25).value().coeffs.values()[25] ==
          1.0 / 1.5511210043330986e25);
    // 171! is beyond the largest double: the factor is infinite, its reciprocal zero.
    const std::int64_t minus_171[] = {-171};
    // 170! is the last factorial a double can hold. The result still has 172 cells, the last one
    // being 1 / inf = 0.
    CHECK(apply_orders(constant<double>(1, 1.0), minus_171).value().coeffs.values()[171] == 0.0);
    // With several axes the factor is a running product in axis order: 1/3 x 1/3 rounds twice.
    const std::int64_t minus_one_one[] = {-1, -1};
    auto xy2 = zeros<double>({3, 3});
    xy2.coeffs.values()[8] = 1.0;
    // Flat index 8 in {3, 3} is (2, 2), the term x^2 y^2. Integrating once on both axes gives
    // extents {4, 4} and moves it to (3, 3), index 3 x 4 + 3 = 15.
    CHECK(apply_orders(xy2, minus_one_one).value().coeffs.values()[15] == (1.0 / 3.0) * (1.0 / 3.0));
}

void test_impossible_orders() {
    const auto p = poly<double>({2, 2}, {1, 2, 3, 4});
    const std::int64_t lowest[] = {std::numeric_limits<std::int64_t>::min(), 0};
    const std::int64_t highest[] = {std::numeric_limits<std::int64_t>::max(), 0};
    const std::int64_t beyond_max_extent[] = {-std::numeric_limits<std::int64_t>::max(), 0};
    const std::int64_t too_many[] = {-(std::int64_t{1} << 40), -(std::int64_t{1} << 40)};
    const std::int64_t too_big[] = {-(std::int64_t{1} << 61), 0};
    // A derivative of order 2^63 - 1 is simply zero; an antiderivative past 2^63 cannot be held.
    CHECK((apply_orders(p, highest).value().extents() == Extents{0, 2}));
    // -(-2^63) does not fit: refused as an allocation that cannot succeed, not wrapped.
    CHECK(throws_bad_alloc([&] { (void)apply_orders(p, lowest); }));
    // The first extent becomes 2 + (2^63 - 1) = 2^63 + 1, which fits in 64 bits, but times the
    // second extent 2 it is 2^64 + 2. A wrapped count would ask for just 2 elements.
    CHECK(throws_bad_alloc([&] { (void)apply_orders(p, beyond_max_extent); }));
    // Each extent is 2^40 + 2, harmless alone, but their product is above 2^80.
    CHECK(throws_bad_alloc([&] { (void)apply_orders(p, too_many); }));
    // Here the element count fits: (2^61 + 2) x 2 = 2^62 + 4. Only the size in bytes, 8 times
    // that, passes 2^64 and would wrap to 32.
    CHECK(throws_bad_alloc([&] { (void)apply_orders(p, too_big); }));
}

// The test functions are local to this unnamed namespace and are handed out only through this
// table, so a new test needs an entry here as well.
const Register registered[] = {{"add and subtract", test_add_and_subtract},
                               {"multiply", test_multiply},
                               {"products with non-finite coefficients", test_products_with_non_finite_coefficients},
                               {"power", test_power},
                               {"apply orders", test_apply_orders},
                               {"impossible orders", test_impossible_orders}};

}  // namespace
