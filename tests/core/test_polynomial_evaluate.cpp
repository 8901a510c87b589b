// Evaluation of a polynomial at runs of points: evaluate_reference against values worked out by
// hand in the written order, and PreparedPolynomial bit for bit against evaluate_reference on
// random polynomials of every kind and shape, with special values, at run lengths around the
// chunk and register-block boundaries, under every copy of the kernels, and from several threads
// at once.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "harness.hpp"
#include "polynomial/polynomial_evaluate.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Extents = std::vector<std::uint64_t>;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Values compare by same_value (harness.hpp): which NaN an operation on two NaNs returns depends on
// the operand order the compiler picks for a commutative product or sum, so NaN payloads and signs
// carry no meaning.

// The integer power rule, written out as stated: x^1 is x; for p >= 2 square while p is even, then
// multiply the later squares into r from the left at every odd step.
template <Scalar T>
T rule_power(T x, std::uint64_t p) {
    if (p == 1) return x;
    T b = x;
    while (p % 2 == 0) {
        b = mul(b, b);
        p /= 2;
    }
    T r = b;
    while (p > 1) {
        p /= 2;
        b = mul(b, b);
        if (p % 2 == 1) r = mul(r, b);
    }
    return r;
}

template <Scalar T>
T reference_at(const Polynomial<T>& p, std::vector<T> point) {
    std::vector<const T*> columns;
    for (const T& x : point) columns.push_back(&x);
    T out{};
    evaluate_reference(p, columns.data(), 1, &out);
    return out;
}

template <Scalar T>
T prepared_at(const Polynomial<T>& p, std::vector<T> point) {
    std::vector<const T*> columns;
    for (const T& x : point) columns.push_back(&x);
    T out{};
    PreparedPolynomial<T>(p).evaluate(columns.data(), 1, &out);
    return out;
}

// Both evaluations at one point agree with a value worked out by hand.
template <Scalar T>
bool both_give(const Polynomial<T>& p, std::vector<T> point, T want) {
    return same_value(reference_at(p, point), want) && same_value(prepared_at(p, point), want);
}

void test_written_order_by_hand() {
    // (0.1 + 3 x 0.2) + ((3 x 3) x 0.3), and at 1.1 a case where this grouping differs from Horner's.
    CHECK(both_give(poly<double>({3}, {0.1, 0.2, 0.3}), {3.0}, (0.1 + 3.0 * 0.2) + ((3.0 * 3.0) * 0.3)));
    const double x = 1.1;
    const double written = (0.1 + x * 0.7) + ((x * x) * 0.3);
    CHECK(written != 0.1 + x * (0.7 + x * 0.3));
    CHECK(both_give(poly<double>({3}, {0.1, 0.7, 0.3}), {x}, written));

    // x^7 = (x x x^2) x x^4, which differs from x x (x^2 x x^4) at 1.1.
    const double x2 = x * x, x4 = x2 * x2;
    CHECK((x * x2) * x4 != x * (x2 * x4));
    CHECK(both_give(poly<double>({8}, {0, 0, 0, 0, 0, 0, 0, 1.0}), {x}, ((x * x2) * x4) * 1.0));

    // 0.7 x1^2 x2^3 = ((x1^2 x x2^3) x 0.7), the coefficient last; x2^3 = x2 x x2^2.
    const double y = 1.3;
    auto p = zeros<double>({3, 4});
    p.coeffs.values()[2 * 4 + 3] = 0.7;
    const double term = ((x * x) * (y * (y * y))) * 0.7;
    CHECK(term != (x * x) * ((y * (y * y)) * 0.7));
    CHECK(both_give(p, {x, y}, term));

    // The first term starts the sum: -1 x1 at x1 = 0 is -0.0, not 0.0 + -0.0.
    const double negative_zero = prepared_at(poly<double>({2}, {0.0, -1.0}), {0.0});
    CHECK(std::signbit(negative_zero) && negative_zero == 0.0);
    CHECK(std::signbit(reference_at(poly<double>({2}, {0.0, -1.0}), {0.0})));

    // No non-zero coefficient: the zero of the kind (+0.0). -0.0 is skipped, NaN is not.
    CHECK(both_give(poly<double>({2, 2}, {-0.0, 0.0, -0.0, 0.0}), {inf, nan}, 0.0));
    CHECK(both_give(constant<double>(0, -0.0), {}, 0.0));
    CHECK(both_give(zeros<double>({3, 0}), {1.0, 2.0}, 0.0));
    CHECK(std::isnan(prepared_at(poly<double>({2}, {1.0, nan}), {0.0})));
    CHECK(both_give(poly<double>({2}, {-0.0, 2.0}), {-0.0}, -0.0 * 2.0));

    // No axes: the constant itself, whatever the point.
    CHECK(both_give(constant<double>(0, 2.5), {}, 2.5));

    // No points: nothing is written.
    double untouched = 7.0;
    const double x0 = 1.0;
    const double* one_column[] = {&x0};
    PreparedPolynomial<double>(poly<double>({2}, {1.0, 1.0})).evaluate(one_column, 0, &untouched);
    CHECK(untouched == 7.0);

    // C64: an axis with power 0 contributes no factor. A factor (1, 0) would turn the constant
    // (inf, 1) into (inf, NaN), and x2 = (inf, -0.0) times (1, 0) into (inf, NaN) before the
    // coefficient is applied.
    CHECK(both_give(constant<Complex>(2, Complex{inf, 1.0}), {Complex{1, 1}, Complex{2, 2}}, Complex{inf, 1.0}));
    const Complex x2c{inf, -0.0}, c{0.5, 0.25};
    CHECK(both_give(poly<Complex>({1, 2}, {Complex{}, c}), {Complex{3, 4}, x2c}, mul(x2c, c)));
    CHECK(!same_value(mul(x2c, c), mul(mul(Complex{1.0, 0.0}, x2c), c)));

    // I64 wraps: x^3 at 2^22 is 2^66 = 0 modulo 2^64, and 3 + x^3 is 3.
    CHECK(both_give(poly<std::int64_t>({4}, {3, 0, 0, 1}), {std::int64_t{1} << 22}, std::int64_t{3}));
}

// Every power up to 200, for values whose powers overflow, underflow, turn NaN or wrap: the
// monomial c x^p is rule_power(x, p) x c (or c alone for p = 0), at a run of points long enough to
// fill register blocks, along the last axis and along a leading one.
template <Scalar T>
void check_powers(const std::vector<T>& xs, T c) {
    constexpr std::uint64_t top = 200;
    std::vector<T> points;  // each x repeated, so that every lane of a block is used
    for (int copy = 0; copy < 9; ++copy) points.insert(points.end(), xs.begin(), xs.end());
    const std::size_t n = points.size();
    const std::vector<T> ones(n, KindTraits<T>::one);
    bool all_same = true;
    for (std::uint64_t p = 0; p <= top; ++p) {
        auto last = zeros<T>({p + 1});
        last.coeffs.values()[p] = c;
        auto leading = zeros<T>({p + 1, 1});
        leading.coeffs.values()[p] = c;
        std::vector<T> got_last(n), got_leading(n), got_reference(n);
        const T* one_axis[] = {points.data()};
        const T* two_axes[] = {points.data(), ones.data()};
        PreparedPolynomial<T>(last).evaluate(one_axis, n, got_last.data());
        PreparedPolynomial<T>(leading).evaluate(two_axes, n, got_leading.data());
        evaluate_reference(last, one_axis, n, got_reference.data());
        for (std::size_t i = 0; i < n; ++i) {
            const T want = p == 0 ? c : mul(rule_power(points[i], p), c);
            all_same = all_same && same_value(got_last[i], want) && same_value(got_leading[i], want) &&
                       same_value(got_reference[i], want);
        }
    }
    CHECK(all_same);
}

void test_powers() {
    const double tiny = std::numeric_limits<double>::denorm_min();
    check_powers<double>({1.1, -1.7, 37.0, 1e-3, -0.5, 1.0 + 0x1p-40, 1e300, tiny, -0.0, inf, -inf, nan, 0.0}, 1.0);
    check_powers<double>({1.1, -1.7, 1e-3, 2.0, inf}, -0.3);
    check_powers<Complex>({Complex{0.6, 0.9}, Complex{-1.1, 0.4}, Complex{1e100, 1e100}, Complex{1e-80, -3e-80},
                           Complex{inf, 0.0}, Complex{0.0, -inf}, Complex{nan, 1.0}, Complex{-0.0, 0.0},
                           Complex{0.7071, 0.7071}},
                          Complex{0.5, -0.25});
    check_powers<std::int64_t>({3, -7, std::int64_t{1} << 22, std::numeric_limits<std::int64_t>::min(), -1, 0, 1},
                               std::int64_t{-5});
}

// ---- random polynomials ------------------------------------------------------------------------

struct Shape {
    Extents extents;
    double zero_fraction;   // share of coefficients set to a zero (0.0 or -0.0)
    bool special;           // some coefficients and coordinates inf, NaN, huge or tiny
};

template <Scalar T>
Polynomial<T> random_polynomial(std::mt19937_64& rng, const Shape& shape) {
    Polynomial<T> p = zeros<T>(shape.extents);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (T& c : p.coeffs.values()) {
        if (u(rng) < shape.zero_fraction) {
            if constexpr (std::is_same_v<T, std::int64_t>) {
                c = 0;
            } else if constexpr (std::is_same_v<T, Complex>) {
                c = rng() % 2 ? Complex{-0.0, 0.0} : Complex{0.0, -0.0};
            } else {
                c = rng() % 2 ? -0.0 : 0.0;
            }
        } else {
            c = random_scalar<T>(rng, shape.special && rng() % 4 == 0);
        }
    }
    return p;
}

// PreparedPolynomial against evaluate_reference at `count` random points; true when every value
// has the same bits.
template <Scalar T>
bool agrees_with_reference(std::mt19937_64& rng, const Polynomial<T>& p, std::size_t count, bool special) {
    const std::size_t d = p.dimension();
    std::vector<std::vector<T>> cols(d, std::vector<T>(count));
    for (auto& col : cols)
        for (T& v : col) v = random_scalar<T>(rng, special && rng() % 8 == 0);
    std::vector<const T*> columns(d);
    for (std::size_t k = 0; k < d; ++k) columns[k] = cols[k].data();
    std::vector<T> got(count), want(count);
    const PreparedPolynomial<T> prepared(p);
    if (prepared.dimension() != d) return false;
    prepared.evaluate(columns.data(), count, got.data());
    evaluate_reference(p, columns.data(), count, want.data());
    for (std::size_t i = 0; i < count; ++i)
        if (!same_value(got[i], want[i])) return false;
    return true;
}

const std::vector<Shape> shapes = {
    {{}, 0.0, false},           {{}, 1.0, false},            {{1}, 0.0, false},
    {{0}, 0.0, false},          {{20}, 0.0, false},          {{20}, 0.7, true},
    {{64}, 0.3, false},         {{8, 8}, 0.0, false},        {{5, 7}, 0.6, true},
    {{1, 9}, 0.0, false},       {{9, 1}, 0.2, false},        {{3, 0}, 0.0, false},
    {{0, 3}, 0.0, false},       {{4, 4, 4}, 0.0, false},     {{4, 4, 4}, 0.9, true},
    {{2, 1, 6}, 0.5, false},    {{6, 5, 1}, 0.0, true},      {{1, 1, 1}, 0.0, false},
    {{3, 3, 3, 3}, 0.0, false}, {{3, 3, 3, 3}, 0.8, true},   {{2, 1, 3, 5}, 0.4, false},
    {{5, 2, 2, 2}, 0.0, true},  {{1, 1, 1, 7}, 0.0, false},  {{2, 2, 0, 2}, 0.0, false},
};

template <Scalar T>
void check_random(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    int mismatches = 0;
    for (const Shape& shape : shapes) {
        for (std::size_t count : {1, 2, 3, 7, 8, 9, 31, 32, 33, 255, 256, 257, 5000}) {
            // The longest runs only for the smaller shapes, to keep the reference's time down.
            if (count == 5000 && element_count(shape.extents) > 64) continue;
            const Polynomial<T> p = random_polynomial<T>(rng, shape);
            if (!agrees_with_reference(rng, p, count, shape.special)) {
                ++mismatches;
                std::fprintf(stderr, "  %s, %zu axes, %zu points, copy %s: values differ from the reference\n",
                             std::string(KindTraits<T>::name).c_str(), shape.extents.size(), count,
                             std::string(isa_name(isa())).c_str());
            }
        }
    }
    CHECK(mismatches == 0);
}

// Under every copy of the block kernels (their block widths, and the copies of each kind).
void test_random_polynomials() {
    for_each_copy([] {
        check_random<double>(1);
        check_random<Complex>(2);
        check_random<std::int64_t>(3);
    });
}

// Only a few coefficients, one of them at power 40000 along an axis: too many powers for tables,
// evaluated term by term, still in the written order.
void test_high_powers() {
    std::mt19937_64 rng(4);
    auto p1 = zeros<double>({40001});
    p1.coeffs.values()[0] = 0.5;
    p1.coeffs.values()[3] = -1.25;
    p1.coeffs.values()[40000] = 2.0;
    CHECK(agrees_with_reference(rng, p1, 3, false));
    CHECK(agrees_with_reference(rng, p1, 40, true));

    auto p2 = zeros<Complex>({2, 33000, 2});
    p2.coeffs.values()[1 * 66000 + 32999 * 2 + 1] = Complex{1.0, -1.0};
    p2.coeffs.values()[0 * 66000 + 5 * 2 + 0] = Complex{0.25, 0.5};
    CHECK(agrees_with_reference(rng, p2, 37, false));
}

// Several threads at once on one object, each with its own points.
void test_threads() {
    std::mt19937_64 rng(5);
    const Polynomial<double> p = random_polynomial<double>(rng, Shape{{6, 5, 7}, 0.2, false});
    const PreparedPolynomial<double> prepared(p);
    constexpr std::size_t count = 3000;
    constexpr int threads = 4;
    std::vector<std::vector<double>> points(threads, std::vector<double>(3 * count));
    for (auto& pts : points)
        for (double& v : pts) v = random_scalar<double>(rng, false);
    std::vector<std::vector<double>> got(threads, std::vector<double>(count));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const double* columns[] = {points[t].data(), points[t].data() + count, points[t].data() + 2 * count};
            for (int repeat = 0; repeat < 20; ++repeat) prepared.evaluate(columns, count, got[t].data());
        });
    }
    for (auto& th : pool) th.join();
    bool all_same = true;
    for (int t = 0; t < threads; ++t) {
        const double* columns[] = {points[t].data(), points[t].data() + count, points[t].data() + 2 * count};
        std::vector<double> want(count);
        evaluate_reference(p, columns, count, want.data());
        for (std::size_t i = 0; i < count; ++i) all_same = all_same && same_value(got[t][i], want[i]);
    }
    CHECK(all_same);
}

const Register registered[] = {{"evaluation: written order by hand", test_written_order_by_hand},
                               {"evaluation: powers", test_powers},
                               {"evaluation: random polynomials", test_random_polynomials},
                               {"evaluation: high powers", test_high_powers},
                               {"evaluation: threads", test_threads}};

}  // namespace
