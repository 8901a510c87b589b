// Fixing parameters, removing them and reading constants: the parts the Python surface cannot
// reach (powers of huge exponents, Pow nodes, sharing in the result) and the polynomial steps.
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "harness.hpp"
#include "polynomial/scalar_power.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Axes = std::vector<std::uint64_t>;

template <Scalar T>
std::string partial_text(const Polynomial<T>& p, const Axes& indices, const std::vector<T>& values) {
    auto r = partial<T>(p, indices, values);
    if (!r.ok()) return "error: " + std::string(r.error().message());
    return to_text(r.value());
}

template <class T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "ok" : std::string(r.error().message());
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(Complex a, Complex b) { return same_bits(a.re, b.re) && same_bits(a.im, b.im); }

void test_polynomial_partial() {
    // 1 + 2x2 + 3x1 + 4x1x2
    const auto p = poly<double>({2, 2}, {1, 2, 3, 4});
    CHECK_TEXT(partial_text<double>(p, {0}, {2}), "7 + 10x₂¹");
    CHECK(partial<double>(p, Axes{0}, std::vector<double>{2}).value().extents() == (Axes{1, 2}));
    CHECK_TEXT(partial_text<double>(p, {0, 1}, {2, 3}), "37");
    CHECK_TEXT(partial_text<double>(p, {1, 0}, {3, 2}), "37");

    const std::string incompatible = "error: Incompatibile dimensions for evaluation";
    CHECK_TEXT(partial_text<double>(p, {2}, {1}), incompatible);
    CHECK_TEXT(partial_text<double>(p, {0, 0}, {1, 1}), incompatible);
    CHECK_TEXT(partial_text<double>(p, {0}, {1, 2}), incompatible);
    CHECK_TEXT(partial_text<double>(p, {}, {}), "error: Outer none on polyval");
    CHECK_TEXT(partial_text<double>(poly<double>({}, {5}), {}, {}), "error: Outer none on polyval");

    // No coefficients along a fixed axis: the zero polynomial, fixed to zeros.
    const auto hollow = zeros<double>({0, 3});
    auto zero = partial<double>(hollow, Axes{0}, std::vector<double>{1});
    CHECK(zero.ok() && zero.value().extents() == (Axes{1, 3}));
    CHECK_TEXT(to_text(zero.value()), "0");
    CHECK_TEXT(partial_text<double>(hollow, {0}, {INFINITY}), "0");
    auto free_empty = partial<double>(hollow, Axes{1}, std::vector<double>{1});
    CHECK(free_empty.ok() && free_empty.value().extents() == (Axes{0, 1}));
    // No coefficients in the result: nothing to fail on, even without indices.
    CHECK(partial<double>(hollow, Axes{}, std::vector<double>{}).ok());

    // Every coefficient takes part: 0 x inf is NaN.
    auto nan = partial<double>(poly<double>({2}, {1, 0}), Axes{0}, std::vector<double>{INFINITY});
    CHECK(nan.ok() && std::isnan(nan.value().coeffs.values()[0]));

    // Integers wrap: 1 + (2^63 - 1) is -2^63.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    auto wrapped = partial<std::int64_t>(poly<std::int64_t>({2}, {1, 1}), Axes{0}, std::vector<std::int64_t>{max});
    CHECK(wrapped.ok() && wrapped.value().coeffs.values()[0] == std::numeric_limits<std::int64_t>::min());
}

void test_powers() {
    // The squaring order, not repeated multiplication.
    const double b2 = 0.1 * 0.1, b4 = b2 * b2;
    CHECK(same_bits(scalar_power(0.1, 7), (0.1 * b2) * b4));
    CHECK(same_bits(scalar_power(0.1, 6), b2 * b4));
    // x^1 is x itself: a complex infinity stays free of NaN parts (1 x z would not).
    const Complex inf{INFINITY, 0.0};
    CHECK(same_bits(scalar_power(inf, 1), inf));
    CHECK(same_bits(scalar_power(Complex{2.0, 3.0}, 0), Complex{1.0, 0.0}));
    // The floating kinds read the exponent's low 32 bits as a signed count.
    CHECK(scalar_power(3.0, std::uint64_t{1} << 32) == 1.0);
    CHECK(scalar_power(2.0, (std::uint64_t{1} << 32) - 1) == 0.5);  // a count of -1
    CHECK(scalar_power(0.5, std::uint64_t{1} << 31) == INFINITY);  // 1 / 0.5^(2^31)
    CHECK(same_bits(scalar_power(Complex{0.0, 2.0}, (std::uint64_t{1} << 32) - 1), Complex{0.0, -0.5}));
    // Integers use the whole exponent and wrap: 3^(2^32) mod 2^64, by squaring 32 times.
    std::uint64_t expected = 3;
    for (int i = 0; i < 32; ++i) expected *= expected;
    CHECK(scalar_power(std::int64_t{3}, std::uint64_t{1} << 32) == static_cast<std::int64_t>(expected));
    CHECK(scalar_power(std::int64_t{2}, 64) == 0);
}

NodePtr<double> atom(std::vector<std::uint64_t> extents, std::vector<double> values) {
    return make_atom(poly<double>(std::move(extents), std::move(values)));
}

void test_tree_partial() {
    const auto a = atom({2, 2}, {1, 2, 3, 4});
    // Shared subtrees stay shared in the result.
    const auto shared = make_binary(NodeKind::Mul, a, a);
    auto r = partial<double>(shared, Axes{0}, std::vector<double>{2});
    CHECK(r.ok() && r.value()->left() == r.value()->right());
    CHECK_TEXT(text(r.value()), "(7 + 10x₂¹) * (7 + 10x₂¹)");

    // A derivative request is resolved before the parameters are fixed: d/dx1 at x1 = 2 is 3 + 4x2,
    // not the zero derivative of the fixed polynomial.
    auto d = partial<double>(make_deriv(a, {1, 0}), Axes{0}, std::vector<double>{2});
    CHECK(d.ok());
    CHECK_TEXT(text(d.value()), "3 + 4x₂¹");

    // The quotient rule's own requests are resolved when the walk reaches them; no Deriv remains.
    const auto c = atom({1, 2}, {2, 1});
    auto q = partial<double>(make_deriv(make_binary(NodeKind::Div, a, c), {1, 0}), Axes{1}, std::vector<double>{1});
    CHECK(q.ok());
    CHECK(text(q.value()).find("deriv") == std::string::npos);

    // Failures come in left-first order: the left leaf's refusal before the request's.
    const auto bad_request = make_deriv(make_binary(NodeKind::Div, a, a), {1, 0});
    auto first = partial<double>(make_binary(NodeKind::Add, atom({2}, {1, 1}), bad_request), Axes{1},
                                 std::vector<double>{0});
    CHECK_TEXT(error_of(first), "Incompatibile dimensions for evaluation");
    auto second = partial<double>(make_binary(NodeKind::Add, a, bad_request), Axes{1}, std::vector<double>{0});
    CHECK_TEXT(error_of(second), "Can't perform integral/derivative operation if active dofs are in denominator");

    // Pow nodes keep their exponent over the fixed operand.
    auto pw = partial<double>(make_pow(a, 3), Axes{0, 1}, std::vector<double>{1, 1});
    CHECK(pw.ok());
    CHECK_TEXT(text(pw.value()), "pow(10, 3)");

    // A chain of a million nodes.
    NodePtr<double> t = a;
    for (int i = 0; i < 1000000; ++i) t = make_binary(NodeKind::Add, t, a);
    auto deep = partial<double>(t, Axes{0, 1}, std::vector<double>{1, 1});
    CHECK(deep.ok() && deep.value()->dimension() == 2);
}

std::string dropped_text(const NodePtr<double>& tree, const Axes& indices) {
    auto r = drop_axes(tree, std::span<const std::uint64_t>(indices));
    if (!r.ok()) return "error: " + std::string(r.error().message());
    return text(r.value()) + " dim " + std::to_string(r.value()->dimension());
}

void test_drop() {
    const auto a = atom({3, 1, 2}, {1, 2, 3, 4, 5, 6});
    CHECK_TEXT(dropped_text(a, {1}), "1 + 2x₂¹ + 3x₁¹ + 4x₁¹x₂¹ + 5x₁² + 6x₁²x₂¹ dim 2");
    CHECK_TEXT(dropped_text(a, {1, 1}), dropped_text(a, {1}));
    CHECK_TEXT(dropped_text(a, {0}), "error: Attempted to drop a non-empty axis");
    CHECK_TEXT(dropped_text(a, {5}), "error: Could not get axis to drop");
    CHECK_TEXT(dropped_text(a, {5, 0}), "error: Could not get axis to drop");  // the first index decides
    CHECK_TEXT(dropped_text(a, {0, 5}), "error: Attempted to drop a non-empty axis");
    CHECK_TEXT(dropped_text(atom({3, 0, 2}, {}), {1}), "error: Invalid shape in drop operation");
    auto empty = drop_axes(atom({0, 0}, {}), Axes{1});
    CHECK(empty.ok() && empty.value()->poly().extents() == (Axes{0}));
    CHECK(drop_axes(a, Axes{}).value() == a);

    // A derivative request keeps one order per remaining axis.
    CHECK_TEXT(dropped_text(make_deriv(a, {1, 0, -1}), {1}),
               "deriv(1 + 2x₂¹ + 3x₁¹ + 4x₁¹x₂¹ + 5x₁² + 6x₁²x₂¹, [1, -1]) dim 2");
    CHECK_TEXT(dropped_text(make_deriv(a, {0, 1, 0}), {1}),
               "error: Attempted to drop an axis with a pending derivative request");
    CHECK_TEXT(dropped_text(make_deriv(a, {0, -2, 0}), {1}),
               "error: Attempted to drop an axis with a pending derivative request");
    // Orders shorter than the axes have nothing at the position to remove.
    CHECK_TEXT(dropped_text(make_deriv(a, {1}), {1}),
               "deriv(1 + 2x₂¹ + 3x₁¹ + 4x₁¹x₂¹ + 5x₁² + 6x₁²x₂¹, [1]) dim 2");

    // squeeze: only axes of extent exactly 1 in the tree's shape.
    auto s = squeeze(make_binary(NodeKind::Sub, atom({1, 4}, {1, 2, 3, 4}), atom({1, 2}, {1, 1})));
    CHECK(s.ok() && s.value()->dimension() == 1);
    auto kept = squeeze(atom({3, 0, 2}, {}));
    CHECK(kept.ok() && kept.value()->dimension() == 3);
}

void test_to_constant() {
    using I = std::int64_t;
    auto i64 = [](std::vector<std::uint64_t> e, std::vector<I> v) { return make_atom(poly<I>(std::move(e), std::move(v))); };
    CHECK(to_constant(i64({2, 2}, {5, 0, 0, 0})).value() == 5);
    CHECK_TEXT(error_of(to_constant(i64({2, 2}, {5, 0, 0, 1}))), "Polynomial has non-constant terms");
    CHECK(to_constant(i64({}, {7})).value() == 7);
    CHECK(to_constant(i64({0, 3}, {})).value() == 0);  // no coefficients: zero
    CHECK(to_constant(make_binary(NodeKind::Div, i64({1}, {-7}), i64({1}, {2}))).value() == -3);

    CHECK(to_constant(make_binary(NodeKind::Div, atom({}, {1}), atom({}, {0}))).value() == INFINITY);
    CHECK_TEXT(error_of(to_constant(make_binary(NodeKind::Add, atom({}, {1}), atom({}, {2})))),
               "Attempted to get constant value on non-atomic expression. Try expanding?");
    CHECK(to_constant(make_scale(2.0, atom({1}, {3}))).value() == 6.0);
    CHECK(to_constant(make_pow(atom({1}, {3}), 2)).value() == 9.0);
    CHECK(to_constant(make_pow(atom({1}, {2}), (std::uint64_t{1} << 32) - 2)).value() == 0.25);
    auto nan = to_constant(atom({2}, {1, NAN}));
    CHECK_TEXT(error_of(nan), "Polynomial has non-constant terms");

    // Complex quotient in its written form, and powers with a negative count through the reciprocal.
    const auto z = make_atom(poly<Complex>({}, {{1.0, 2.0}}));
    const auto w = make_atom(poly<Complex>({}, {{3.0, -4.0}}));
    CHECK(same_bits(to_constant(make_binary(NodeKind::Div, z, w)).value(),
                    Complex{(1.0 * 3.0 + 2.0 * -4.0) / 25.0, (2.0 * 3.0 - 1.0 * -4.0) / 25.0}));
    CHECK(same_bits(to_constant(make_pow(z, (std::uint64_t{1} << 32) - 1)).value(), Complex{1.0 / 5.0, -2.0 / 5.0}));

    // The left side of a quotient fails first; a refused node on the right is not reached before.
    CHECK_TEXT(error_of(to_constant(make_binary(NodeKind::Div, atom({2}, {1, 1}), make_deriv(atom({1}, {1}), {1})))),
               "Polynomial has non-constant terms");

    // A chain of a million scalings.
    NodePtr<double> t = atom({}, {1});
    for (int i = 0; i < 1000000; ++i) t = make_scale(1.0, t);
    CHECK(to_constant(t).value() == 1.0);
}

const Register registered[] = {{"polynomial partial", test_polynomial_partial},
                               {"scalar powers", test_powers},
                               {"tree partial", test_tree_partial},
                               {"drop axes", test_drop},
                               {"to_constant", test_to_constant}};

}  // namespace
