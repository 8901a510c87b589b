// Differentiation and expansion of trees: the shapes the rewrite rules build, the refusals, trees
// deeper or more nested than any recursion could handle, and evaluation under a request against
// differentiation for every node kind.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"
#include "polynomial/tree_evaluate.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Orders = std::vector<std::int64_t>;

NodePtr<double> atom(std::vector<std::uint64_t> extents, std::vector<double> values) {
    return make_atom(poly<double>(std::move(extents), std::move(values)));
}

NodePtr<double> bin(NodeKind kind, NodePtr<double> l, NodePtr<double> r) { return make_binary(kind, l, r); }

std::string derived_text(const NodePtr<double>& tree, const Orders& orders) {
    auto d = differentiate(tree, orders);
    if (!d.ok()) return "error: " + std::string(d.error().message());
    return text(d.value());
}

std::string expanded_text(const NodePtr<double>& tree) {
    auto e = expand(tree);
    if (!e.ok()) return "error: " + std::string(e.error().message());
    auto back = back_convert(std::move(e).value());
    if (!back.ok()) return "error: " + std::string(back.error().message());
    return text(back.value());
}

void test_rewrite_shapes() {
    const auto a = atom({2, 2}, {1, 2, 3, 4});
    const auto b = atom({3, 1}, {1, 1, 1});
    CHECK_TEXT(derived_text(bin(NodeKind::Add, a, b), {1, 0}), "(3 + 4x₂¹) + (1 + 2x₁¹)");
    CHECK_TEXT(derived_text(bin(NodeKind::Add, a, b), {1}), "error: Incompatible dimensions for composition");

    // Orders merge at a Deriv node over the shorter length.
    const auto x = atom({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    CHECK_TEXT(derived_text(make_deriv(x, {1, 0}), {0, 2}), derived_text(x, {1, 2}));
    CHECK_TEXT(derived_text(make_deriv(x, {1, 0}), {0, 2, 5}), derived_text(x, {1, 2}));

    // A single first derivative of a product keeps the product rule's shape: D(l) r + D(r) l.
    const auto u = atom({3}, {1, 2, 3}), v = atom({2}, {5, 7});
    CHECK_TEXT(derived_text(bin(NodeKind::Mul, u, v), {1}),
               "((2 + 6x₁¹) * (5 + 7x₁¹)) + ((7) * (1 + 2x₁¹ + 3x₁²))");
    // Higher orders: the Leibniz terms, all derivatives on the left factor first.
    CHECK_TEXT(derived_text(bin(NodeKind::Mul, u, v), {2}),
               "(((6) * (5 + 7x₁¹)) + (2 * ((2 + 6x₁¹) * (7)))) + ((1 + 2x₁¹ + 3x₁²) * (0))");
    // All-zero orders stand for the product itself.
    CHECK_TEXT(derived_text(bin(NodeKind::Mul, u, v), {0}), "(1 + 2x₁¹ + 3x₁²) * (5 + 7x₁¹)");
    // Antiderivatives of a product: the product expanded, then integrated.
    CHECK_TEXT(derived_text(bin(NodeKind::Mul, u, v), {-1}), "5x₁¹ + 8.5x₁² + 9.666666666666666x₁³ + 5.25x₁⁴");
    CHECK_TEXT(derived_text(bin(NodeKind::Mul, u, bin(NodeKind::Div, v, u)), {-1}),
               "error: Derivatives and integrals of rationals are not supported.");

    // Powers: k x^(k-1) D(x); x^2 gives 2 x D(x).
    CHECK_TEXT(derived_text(make_pow(u, 2), {1}), "(2 * (1 + 2x₁¹ + 3x₁²)) * (2 + 6x₁¹)");
    CHECK_TEXT(derived_text(make_pow(u, 3), {1}), "(3 * (pow(1 + 2x₁¹ + 3x₁², 2))) * (2 + 6x₁¹)");
}

void test_quotient_rule() {
    const auto n = atom({2, 2}, {1, 2, 3, 4});
    const auto flat0 = atom({1, 3}, {1, 1, 1});  // constant along axis 0
    const auto steep0 = atom({2, 1}, {1, 1});    // depends on axis 0
    CHECK_TEXT(derived_text(bin(NodeKind::Div, n, flat0), {1, 0}),
               "(((deriv(1 + 2x₂¹ + 3x₁¹ + 4x₁¹x₂¹, [1, 0])) * (1 + 1x₂¹ + 1x₂²)) - ((deriv(1 + 1x₂¹ + 1x₂², [1, "
               "0])) * (1 + 2x₂¹ + 3x₁¹ + 4x₁¹x₂¹))) / (pow(1 + 1x₂¹ + 1x₂², 2))");
    const std::string refused = "error: Can't perform integral/derivative operation if active dofs are in denominator";
    CHECK_TEXT(derived_text(bin(NodeKind::Div, n, steep0), {1, 0}), refused);
    // Antiderivatives apply to the numerator alone, and only where the denominator is constant.
    CHECK_TEXT(derived_text(bin(NodeKind::Div, n, flat0), {-1, 0}),
               "(deriv(1 + 2x₂¹ + 3x₁¹ + 4x₁¹x₂¹, [-1, 0])) / (1 + 1x₂¹ + 1x₂²)");
    CHECK_TEXT(derived_text(bin(NodeKind::Div, n, steep0), {-1, 0}), refused);
    CHECK_TEXT(derived_text(bin(NodeKind::Div, n, flat0), {-1, 1}), refused);
    // All-zero orders leave the quotient as it is (the quotient rule would give zero).
    CHECK_TEXT(expanded_text(make_deriv(bin(NodeKind::Div, n, steep0), {0, 0})),
               expanded_text(bin(NodeKind::Div, n, steep0)));
}

void test_expansion_rows() {
    const auto p = atom({2}, {1, 1}), q = atom({2}, {0, 1});
    CHECK_TEXT(expanded_text(bin(NodeKind::Div, p, q)), "(1 + 1x₁¹) / (1x₁¹)");
    CHECK_TEXT(expanded_text(bin(NodeKind::Add, bin(NodeKind::Div, p, q), p)), "(1 + 2x₁¹ + 1x₁²) / (1x₁¹)");
    CHECK_TEXT(expanded_text(bin(NodeKind::Mul, bin(NodeKind::Div, p, q), bin(NodeKind::Div, q, p))),
               "(1x₁¹ + 1x₁²) / (1x₁¹ + 1x₁²)");
    CHECK_TEXT(expanded_text(make_scale(2.0, bin(NodeKind::Div, p, q))), "(2 + 2x₁¹) / (1x₁¹)");
    CHECK_TEXT(expanded_text(make_pow(bin(NodeKind::Div, p, q), 0)), "(1) / (1)");
    // A quotient of polynomials with different numbers of axes fails only when turned back.
    CHECK_TEXT(expanded_text(bin(NodeKind::Div, p, atom({1, 1}, {2}))), "error: Incompatible dimensions for composition");
    // The left child's failure is the one reported.
    const auto bad_left = bin(NodeKind::Add, atom({1}, {1}), atom({1, 1}, {1}));
    CHECK_TEXT(expanded_text(bin(NodeKind::Add, bad_left, make_deriv(p, {1, 1}))),
               "error: Incompatible dimensions for composition");
}

void test_deep_and_nested() {
    // A chain of a million sums expands, differentiates and is destroyed without recursion.
    const auto u = atom({3}, {1, 2, 3});
    NodePtr<double> t = u;
    for (int i = 0; i < 1000000; ++i) t = bin(NodeKind::Add, t, u);
    CHECK_TEXT(expanded_text(t), "1000001 + 2000002x₁¹ + 3000003x₁²");
    CHECK_TEXT(expanded_text(make_deriv(t, {1})), "2000002 + 6000006x₁¹");

    // A DAG that stands for 2^200 leaves: each distinct node is expanded once.
    NodePtr<double> doubled = u;
    for (int i = 0; i < 60; ++i) doubled = bin(NodeKind::Add, doubled, doubled);
    CHECK_TEXT(expanded_text(make_deriv(doubled, {-1})), "1152921504606847000x₁¹ + 1152921504606847000x₁² + "
                                                          "1152921504606847000x₁³");

    // Antiderivatives of products nested two thousand deep: each level expands its product within
    // the same walk, so nothing recurses.
    NodePtr<double> nested = u;
    for (int i = 0; i < 2000; ++i) nested = make_deriv(bin(NodeKind::Mul, nested, atom({1}, {1})), {-1});
    auto e = expand(nested);
    CHECK(e.ok() && std::get<Polynomial<double>>(e.value()).extents() == std::vector<std::uint64_t>{2003});

    // Products whose quotient has a denominator constant along the axis are integrated through the
    // numerator; a denominator that depends on it is refused.
    const auto c = atom({1}, {2});
    CHECK_TEXT(expanded_text(make_deriv(bin(NodeKind::Mul, u, bin(NodeKind::Div, u, c)), {-1})),
               "(1x₁¹ + 2x₁² + 3.333333333333333x₁³ + 3x₁⁴ + 1.8x₁⁵) / (2)");
    CHECK_TEXT(expanded_text(make_deriv(bin(NodeKind::Mul, u, bin(NodeKind::Div, c, u)), {-1})),
               "error: Derivatives and integrals of rationals are not supported.");
}

// Evaluation under a request and differentiation take the same decision of how orders distribute
// over each node. For every node kind below a request and a table of orders, evaluating Deriv(t, o)
// gives the bits of evaluating differentiate(t, o) (products commute bit for bit, so the product
// rule's operand order does not matter), or the refusal of a quotient or power that evaluation
// makes, or the same failure; and the differentiated tree agrees with the expansion of the request.
template <Scalar T>
T number(double re, double im) {
    if constexpr (std::is_same_v<T, Complex>) {
        return Complex{re, im};
    } else {
        return re;
    }
}

template <Scalar T>
std::vector<T> values_at(const NodePtr<T>& tree, const std::vector<T>& points, std::string& error) {
    StridedView<T> view;
    view.data = reinterpret_cast<const std::byte*>(points.data());
    view.extents = {points.size() / 2, 2};
    view.strides = {static_cast<std::int64_t>(2 * sizeof(T)), static_cast<std::int64_t>(sizeof(T))};
    Result<Buffer<T>> r = evaluate(tree, view);
    if (!r.ok()) {
        error = r.error().message();
        return {};
    }
    return std::vector<T>(r.value().data(), r.value().data() + r.value().size());
}

double magnitude(double v) { return std::fabs(v); }
double magnitude(Complex v) { return std::hypot(v.re, v.im); }

template <Scalar T>
void check_orders_distribute_alike() {
    auto leaf = [](std::vector<std::uint64_t> extents, double seed) {
        std::vector<T> c;
        for (std::size_t i = 0; i < element_count(extents); ++i)
            c.push_back(number<T>(std::sin(seed + static_cast<double>(i)), std::cos(seed * i)));
        return make_atom(poly<T>(std::move(extents), std::move(c)));
    };
    const auto a = leaf({3, 2}, 0.5), b = leaf({2, 3}, 1.5);
    const auto flat = leaf({1, 3}, 2.5);  // constant along axis 0
    // Positive, at positive points: its 70th power expands without cancelling digits.
    const auto positive =
        make_atom(poly<T>({2, 2}, {number<T>(0.5, 0), number<T>(0.25, 0), number<T>(0.125, 0), number<T>(0.0625, 0)}));
    auto bin = [](NodeKind kind, NodePtr<T> l, NodePtr<T> r) { return make_binary(kind, l, r); };
    const std::vector<NodePtr<T>> trees{
        a,
        bin(NodeKind::Add, a, b),
        bin(NodeKind::Sub, a, b),
        make_scale(number<T>(2.5, -0.5), a),
        make_deriv(b, {1, 0}),
        bin(NodeKind::Mul, a, b),
        bin(NodeKind::Mul, bin(NodeKind::Mul, a, b), bin(NodeKind::Sub, b, make_deriv(a, {0, 1}))),
        bin(NodeKind::Div, a, flat),
        bin(NodeKind::Mul, a, bin(NodeKind::Div, b, flat)),
        make_pow(a, 0),
        make_pow(a, 1),
        make_pow(a, 2),
        make_pow(bin(NodeKind::Add, a, b), 3),
        make_pow(positive, 70),
    };
    const std::vector<Orders> table{{0, 0},  {1, 0},  {0, 1},   {2, 0}, {1, 1}, {2, 3},    {-1, 0},
                                    {0, -2}, {1, -1}, {40, 40}, {1},    {},     {0, 0, 1}, {-1, -1}};
    std::vector<T> points;
    for (int i = 0; i < 7; ++i) {
        points.push_back(number<T>(0.1 * i + 0.05, 0.0));
        points.push_back(number<T>(0.6 - 0.05 * i, 0.0));
    }
    const std::string rationals = "Derivatives and integrals of rationals are not supported.";
    const std::string powers = "Derivatives and integrals of powers are not supported.";
    int compared = 0, refused = 0;
    for (const NodePtr<T>& t : trees) {
        for (const Orders& o : table) {
            std::string evaluated_error, derived_error, expanded_error;
            const std::vector<T> evaluated = values_at(make_deriv(t, o), points, evaluated_error);
            Result<NodePtr<T>> derived = differentiate(t, o);
            if (!derived.ok()) derived_error = derived.error().message();
            if (evaluated_error.empty()) {
                // Evaluated under the request: differentiation agrees, bit for bit.
                CHECK(derived.ok());
                if (!derived.ok()) continue;
                const std::vector<T> want = values_at(derived.value(), points, derived_error);
                CHECK(want.size() == evaluated.size() &&
                      std::memcmp(want.data(), evaluated.data(), want.size() * sizeof(T)) == 0);
                ++compared;
            } else if (evaluated_error == rationals || evaluated_error == powers) {
                ++refused;
            } else {
                CHECK_TEXT(evaluated_error, derived_error);
            }
            if (!derived.ok()) continue;
            // The differentiated tree against the expansion of the request.
            const std::vector<T> got = values_at(derived.value(), points, derived_error);
            Result<Expanded<T>> e = expand(make_deriv(t, o));
            if (!e.ok()) {
                CHECK_TEXT(std::string(e.error().message()), derived_error.empty() ? "expanded" : derived_error);
                continue;
            }
            const std::vector<T> want = values_at(back_convert(std::move(e).value()).value(), points, expanded_error);
            bool close = got.size() == want.size() && !got.empty();
            for (std::size_t i = 0; close && i < got.size(); ++i)
                close = magnitude(sub(got[i], want[i])) <= 1e-9 * (1 + magnitude(want[i]));
            CHECK(close);
        }
    }
    // Both kinds of outcome were met: the table covers what it means to.
    CHECK(compared > 60 && refused > 30);
}

void test_orders_distribute_alike() {
    check_orders_distribute_alike<double>();
    check_orders_distribute_alike<Complex>();
}

const Register registered[] = {
    {"rewrite shapes", test_rewrite_shapes},
    {"quotient rule", test_quotient_rule},
    {"expansion rows", test_expansion_rows},
    {"deep and nested", test_deep_and_nested},
    {"evaluation and differentiation distribute orders alike", test_orders_distribute_alike}};

}  // namespace
