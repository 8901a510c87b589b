// Tests of the core (polynomials and trees) below the Python surface: node kinds the Python API
// cannot build yet, kind conversion, and trees far deeper than any recursion could survive.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "polynomial/polynomial.hpp"
#include "polynomial/tree.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {


// A plain recursive rendition of the text form, as the reference for the iterative writer.
template <Scalar T>
std::string reference_text(const Node<T>& n);

template <Scalar T>
std::string scalar_text(T v) {
    Polynomial<T> p = constant<T>(0, v);
    return to_text(p);  // nonzero values only
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "(" + std::string at -O3.
std::string binary_text(const std::string& left, const char* op, const std::string& right) {
    std::string s;
    s += "(";
    s += left;
    s += op;
    s += right;
    s += ")";
    return s;
}

template <Scalar T>
std::string reference_text(const Node<T>& n) {
    switch (n.kind()) {
        case NodeKind::Atom: return to_text(n.poly());
        case NodeKind::Add: return binary_text(reference_text(*n.left()), ") + (", reference_text(*n.right()));
        case NodeKind::Sub: return binary_text(reference_text(*n.left()), ") - (", reference_text(*n.right()));
        case NodeKind::Mul: return binary_text(reference_text(*n.left()), ") * (", reference_text(*n.right()));
        case NodeKind::Div: return binary_text(reference_text(*n.left()), ") / (", reference_text(*n.right()));
        case NodeKind::Scale: return scalar_text(n.factor()) + " * (" + reference_text(*n.operand()) + ")";
        case NodeKind::Deriv: {
            std::string s = "deriv(" + reference_text(*n.operand()) + ", [";
            for (std::size_t i = 0; i < n.orders().size(); ++i) s += (i ? ", " : "") + std::to_string(n.orders()[i]);
            return s + "])";
        }
        case NodeKind::Pow: return "pow(" + reference_text(*n.operand()) + ", " + std::to_string(n.exponent()) + ")";
    }
    return "?";
}

// ---- polynomials -------------------------------------------------------------------------------

void test_polynomial_model() {
    const auto one3 = constant<double>(3, 1.0);
    CHECK(one3.extents() == (std::vector<std::uint64_t>{1, 1, 1}));
    CHECK_TEXT(to_text(one3), "1");
    CHECK_TEXT(to_text(constant<double>(0, 0.0)), "0");

    const auto p = poly<double>({2, 2}, {1.0, 0.0, 0.5, -2.0});
    CHECK_TEXT(to_text(p), "1 + 0.5x\u2081\u00B9 + -2x\u2081\u00B9x\u2082\u00B9");
    const std::uint64_t inside[] = {1, 1}, outside[] = {2, 0}, short_index[] = {1};
    CHECK(coefficient(p, inside) != nullptr && *coefficient(p, inside) == -2.0);
    CHECK(coefficient(p, outside) == nullptr);
    CHECK(coefficient(p, short_index) == nullptr);

    const auto empty = zeros<double>({0, 3});
    CHECK(empty.dimension() == 2 && empty.coeffs.size() == 0);
    CHECK_TEXT(to_text(empty), "0");

    // scaled: coefficient on the left, wrap-around for integers.
    const auto big = constant<std::int64_t>(1, std::int64_t{1} << 62);
    CHECK(scaled(big, std::int64_t{4}).coeffs.values()[0] == 0);
    const auto c = scaled(poly<Complex>({2}, {{1, 2}, {3, -1}}), Complex{0, 1});
    CHECK_TEXT(to_text(c), "-2+1i + 1+3ix\u2081\u00B9");
}

void test_tensor_limits() {
    // More elements than a signed 64-bit count, or representable but impossible to allocate: both
    // std::bad_alloc, which the Python surface maps to MemoryError.
    CHECK(throws_bad_alloc([] { (void)zeros<double>({std::uint64_t{1} << 32, std::uint64_t{1} << 32}); }));
    CHECK(throws_bad_alloc([] { (void)zeros<Complex>({std::uint64_t{1} << 31, std::uint64_t{1} << 31}); }));
    // An extent of 0 makes any other extent free.
    CHECK(zeros<double>({0, std::uint64_t{1} << 62}).coeffs.size() == 0);
}

// ---- trees -------------------------------------------------------------------------------------

void test_render_every_node_kind() {
    auto p = make_atom(poly<double>({2}, {1.0, 1.0}));
    auto q = make_atom(poly<double>({2}, {0.0, 1.0}));
    const std::string P = "1 + 1x\u2081\u00B9", Q = "1x\u2081\u00B9";
    auto sum = combine(NodeKind::Add, p, q).value();
    CHECK_TEXT(text(make_scale(2.0, make_pow(sum, 3))), "2 * (pow((" + P + ") + (" + Q + "), 3))");
    CHECK_TEXT(text(combine(NodeKind::Sub, p, q).value()), "(" + P + ") - (" + Q + ")");
    CHECK_TEXT(text(combine(NodeKind::Mul, p, q).value()), "(" + P + ") * (" + Q + ")");
    CHECK_TEXT(text(combine(NodeKind::Div, p, q).value()), "(" + P + ") / (" + Q + ")");
    CHECK_TEXT(text(make_deriv(p, {-1, 0, 7})), "deriv(" + P + ", [-1, 0, 7])");
    CHECK_TEXT(text(make_deriv(p, {})), "deriv(" + P + ", [])");
    // Factors are written whatever their value, 0 and 1 included.
    CHECK_TEXT(text(make_scale(0.0, p)), "0 * (" + P + ")");
    CHECK_TEXT(text(make_scale(-0.0, p)), "-0 * (" + P + ")");
    CHECK_TEXT(text(make_scale(std::int64_t{-3}, make_atom(constant<std::int64_t>(1, 5)))), "-3 * (5)");
    CHECK_TEXT(text(make_pow(p, std::numeric_limits<std::uint64_t>::max())),
               "pow(" + P + ", 18446744073709551615)");
}

void test_dimension_and_extents() {
    auto a = make_atom(zeros<double>({2, 5}));
    auto b = make_atom(zeros<double>({4, 3}));
    CHECK(extents(*combine(NodeKind::Add, a, b).value()) == (std::vector<std::uint64_t>{4, 5}));
    CHECK(extents(*combine(NodeKind::Mul, a, a).value()) == (std::vector<std::uint64_t>{2, 5}));
    CHECK(extents(*make_deriv(make_pow(a, 9), {5, 5})) == (std::vector<std::uint64_t>{2, 5}));

    // Only the leftmost leaf decides the dimension; combine checks it and nothing else.
    auto two = make_atom(zeros<double>({1, 1}));
    auto three = make_atom(zeros<double>({1, 1, 1}));
    auto mixed = make_binary(NodeKind::Add, two, three);
    CHECK(make_scale(2.0, mixed)->dimension() == 2);
    CHECK(combine(NodeKind::Add, mixed, two).ok());
    auto refused = combine(NodeKind::Add, mixed, three);
    CHECK(!refused.ok() && refused.error().kind() == TreeError::Kind::IncompatibleComposition &&
          refused.error().message() == "Incompatible dimensions for composition");
    // The shorter list wins in extents.
    CHECK(extents(*mixed) == (std::vector<std::uint64_t>{1, 1}));
}

void test_convert_and_scale() {
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    auto i = make_atom(poly<std::int64_t>({2}, {big, -7}));
    auto tree = make_deriv(make_pow(make_scale(std::int64_t{3}, combine(NodeKind::Div, i, i).value()), 4), {2, -1});

    auto f = convert<double>(tree);
    CHECK(f->kind() == NodeKind::Deriv && f->orders() == (std::vector<std::int64_t>{2, -1}));
    CHECK(f->operand()->kind() == NodeKind::Pow && f->operand()->exponent() == 4);
    const auto& scale_node = *f->operand()->operand();
    CHECK(scale_node.factor() == 3.0);
    CHECK(scale_node.operand()->left()->poly().coeffs.values()[0] == 9007199254740992.0);  // 2^53, ties to even
    // Sharing survives conversion: both sides of the quotient are one converted node.
    CHECK(scale_node.operand()->left() == scale_node.operand()->right());
    CHECK_TEXT(text(f), reference_text(*f));

    auto c = convert<Complex>(tree);
    const Complex z = c->operand()->operand()->operand()->left()->poly().coeffs.values()[1];
    CHECK(z.re == -7.0 && z.im == 0.0 && !std::signbit(z.im));
    // Same kind: the tree itself.
    CHECK(convert<std::int64_t>(tree) == tree);

    auto scaled_tree = scale(i, Complex{0.5, -0.5});
    CHECK(text(scaled_tree).rfind("0.5-0.5i * (", 0) == 0);
    CHECK(scaled_tree->operand()->poly().coeffs.values()[0].re == 9007199254740992.0);
}

void test_deep_chain() {
    // A running sum t = t + u, a million steps; every walk and the destruction must cope.
    constexpr int steps = 1000000;
    auto u = make_atom(poly<double>({2, 1}, {1.0, 2.0}));
    NodePtr<double> t = u;
    for (int k = 0; k < steps; ++k) t = combine(NodeKind::Add, t, u).value();
    CHECK(t->dimension() == 2);
    CHECK(extents(*t) == (std::vector<std::uint64_t>{2, 1}));

    std::string s;
    render(s, *t);
    const std::string leaf = "1 + 2x\u2081\u00B9";
    CHECK(s.size() == leaf.size() * (steps + 1) + std::string("() + ()").size() * steps);
    CHECK(s.compare(0, steps, std::string(steps, '(')) == 0);
    CHECK(s.compare(s.size() - leaf.size() - 1, std::string::npos, leaf + ")") == 0);

    auto c = convert<Complex>(t);
    CHECK(c->dimension() == 2 && c->kind() == NodeKind::Add);

    // One-operand chains too, and mixtures.
    NodePtr<double> chain = u;
    for (int k = 0; k < steps; ++k)
        chain = (k % 3 == 0) ? make_scale(0.5, chain) : (k % 3 == 1) ? make_deriv(chain, {0, 0}) : make_pow(chain, 1);
    CHECK(extents(*chain) == (std::vector<std::uint64_t>{2, 1}));
    t.reset();
    c.reset();
    chain.reset();  // destruction of each must not recurse per level
    CHECK(true);
}

void test_shared_dag() {
    // t = t + t doubles the tree it stands for while adding one node: walks visit distinct nodes.
    auto u = make_atom(poly<double>({3}, {1.0, 0.0, 2.0}));
    NodePtr<double> t = u;
    for (int k = 0; k < 200; ++k) t = combine(NodeKind::Add, t, t).value();
    CHECK(extents(*t) == (std::vector<std::uint64_t>{3}));
    auto c = convert<Complex>(t);
    CHECK(c->left() == c->right());
    // Its text has about 2^200 characters: refused before anything is written.
    std::string s;
    CHECK(throws_bad_alloc([&] { render(s, *t); }));
    CHECK(s.empty());

    // A small DAG renders exactly as the tree it stands for.
    NodePtr<double> small = u;
    for (int k = 0; k < 4; ++k) small = combine(NodeKind::Mul, small, make_scale(2.0, small)).value();
    CHECK_TEXT(text(small), reference_text(*small));
}

int usage(const std::vector<TestCase>& tests, std::FILE* out) {
    std::fprintf(out,
                 "usage: korvex_core_tests [--list] [NAME...]\n"
                 "Runs the named tests in the order given, or all of them without a name.\n"
                 "Names (quote those with spaces):\n");
    for (const TestCase& test : tests) std::fprintf(out, "  %s\n", test.name);
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    const TestCase own[] = {{"polynomial model", test_polynomial_model},
                            {"tensor limits", test_tensor_limits},
                            {"render every node kind", test_render_every_node_kind},
                            {"dimension and extents", test_dimension_and_extents},
                            {"convert and scale", test_convert_and_scale},
                            {"deep chain", test_deep_chain},
                            {"shared dag", test_shared_dag}};
    std::vector<TestCase> tests(std::begin(own), std::end(own));
    tests.insert(tests.end(), registry().begin(), registry().end());
    auto find = [&](std::string_view name) {
        return std::find_if(tests.begin(), tests.end(), [&](const TestCase& t) { return name == t.name; });
    };
    for (auto it = tests.begin(); it != tests.end(); ++it) {
        if (std::find_if(tests.begin(), it, [&](const TestCase& t) { return std::string_view(t.name) == it->name; }) !=
            it) {
            std::fprintf(stderr, "two tests are named '%s': names must be unique\n", it->name);
            return 2;
        }
    }

    // The tests named on the command line, each once, in the order given; none named: all of them.
    std::vector<TestCase> selected;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--list") {
            for (const TestCase& test : tests) std::printf("%s\n", test.name);
            return 0;
        }
        if (arg == "-h" || arg == "--help") return usage(tests, stdout);
        auto it = find(arg);
        if (it == tests.end()) {
            std::fprintf(stderr, "korvex_core_tests: no test named '%s'\n", argv[i]);
            return usage(tests, stderr);
        }
        if (std::none_of(selected.begin(), selected.end(), [&](const TestCase& t) { return arg == t.name; }))
            selected.push_back(*it);
    }
    if (argc == 1) selected = tests;

    for (const TestCase& test : selected) {
        try {
            test.run();
        } catch (const std::exception& e) {
            ++failed;
            std::fprintf(stderr, "%s: unexpected exception: %s\n", test.name, e.what());
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
