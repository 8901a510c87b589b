// Leaves of one structure evaluated side by side: LeafLanes bit for bit against each leaf's own
// evaluation (which test_polynomial_evaluate.cpp checks against the written order), for every
// kind, with zero patterns, special values and group sizes across the vector and block widths;
// and programs of many such leaves at few points against the same program run leaf by leaf.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "harness.hpp"
#include "polynomial/leaf_lanes.hpp"
#include "polynomial/tree_evaluate.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

template <Scalar T>
T zero_of(std::mt19937_64& rng) {
    if constexpr (std::is_same_v<T, Complex>) {
        return rng() % 2 ? Complex{-0.0, 0.0} : Complex{0.0, -0.0};
    } else if constexpr (std::is_same_v<T, double>) {
        return rng() % 2 ? -0.0 : 0.0;
    } else {
        return 0;
    }
}

// `count` polynomials of the given extents, all zero where `pattern` is false, otherwise random
// (special values in some).
template <Scalar T>
std::vector<Polynomial<T>> family(std::mt19937_64& rng, const std::vector<std::uint64_t>& extents,
                                  const std::vector<bool>& pattern, std::size_t count, bool special) {
    std::vector<Polynomial<T>> out;
    for (std::size_t i = 0; i < count; ++i) {
        Polynomial<T> p = zeros<T>(extents);
        auto values = p.coeffs.values();
        for (std::size_t j = 0; j < values.size(); ++j) {
            if (!pattern[j]) {
                values[j] = zero_of<T>(rng);
                continue;
            }
            do {
                values[j] = random_scalar<T>(rng, special && rng() % 3 == 0);
            } while (is_zero(values[j]));
        }
        out.push_back(std::move(p));
    }
    return out;
}

template <Scalar T>
void check_lanes(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    struct Case {
        std::vector<std::uint64_t> extents;
        double zero_share;
        std::size_t count;
        bool constant_zero;  // the constant coefficient is zero: the first term has a factor
    };
    // Group sizes 1 (stays alone), 2, 9 (past one vector), 40 and 100 (past a block of lanes).
    const std::vector<Case> cases = {
        {{4, 4, 4}, 0.0, 100, false},  {{4, 4, 4}, 0.5, 9, true}, {{7}, 0.3, 40, false},      {{3, 5}, 0.4, 2, true},
        {{2, 1, 3, 2}, 0.2, 9, false}, {{5, 5}, 0.0, 1, false},   {{1, 1, 6}, 0.0, 17, true}, {{40}, 0.6, 33, true},
    };
    std::vector<Polynomial<T>> polys;
    for (const Case& c : cases) {
        std::size_t size = 1;
        for (const std::uint64_t e : c.extents) size *= e;
        std::vector<bool> pattern(size);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (std::size_t j = 0; j < size; ++j) pattern[j] = u(rng) >= c.zero_share;
        pattern[0] = !c.constant_zero;
        for (Polynomial<T>& p : family<T>(rng, c.extents, pattern, c.count, c.count == 9))
            polys.push_back(std::move(p));
    }
    // Leaves that never share: a constant, one without terms, one without axes.
    polys.push_back(zeros<T>({3, 3, 3}));
    polys.push_back(constant<T>(0, random_scalar<T>(rng, false)));
    polys.push_back(zeros<T>({2, 0}));
    // Shuffled, so that the members of a group lie apart.
    std::shuffle(polys.begin(), polys.end(), rng);
    std::vector<PreparedPolynomial<T>> leaves;
    for (const Polynomial<T>& p : polys) leaves.emplace_back(p);
    const LeafLanes<T> lanes(leaves);
    CHECK(lanes.any());

    std::size_t d = 0;
    for (const auto& leaf : leaves) d = std::max(d, leaf.dimension());
    bool all_same = true;
    for (const std::size_t n : {1, 2, 7, 9, 33}) {
        const std::size_t stride = n + 3;
        std::vector<std::vector<T>> cols(d, std::vector<T>(n));
        for (auto& col : cols)
            for (T& v : col) v = random_scalar<T>(rng, rng() % 6 == 0);
        std::vector<const T*> columns(d);
        for (std::size_t k = 0; k < d; ++k) columns[k] = cols[k].data();
        std::vector<T> got(leaves.size() * stride), want(n);
        lanes.evaluate(leaves, columns.data(), n, got.data(), stride);
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            leaves[i].evaluate(columns.data(), n, want.data());
            for (std::size_t j = 0; j < n; ++j) all_same = all_same && same_value(got[i * stride + j], want[j]);
        }
    }
    CHECK(all_same);
}

// Under every copy of the lane kernel.
void test_lanes_match_each_leaf() {
    for_each_copy([] {
        check_lanes<double>(1);
        check_lanes<Complex>(2);
        check_lanes<std::int64_t>(3);
    });
}

// A program with its leaves side by side against the same program with the groups taken away, at
// every batch size up to past the side-by-side limit: the same bits, or the same failure.
template <Scalar T>
bool laned_matches_plain(const NodePtr<T>& tree, std::mt19937_64& rng, std::size_t d) {
    Program<T> laned = compile(tree, 1).value();
    if (!laned.lanes.any()) return false;
    Program<T> plain = compile(tree, 1).value();
    plain.lanes = LeafLanes<T>();
    std::vector<T> points(200 * d);
    for (T& v : points) v = random_scalar<T>(rng, false);
    for (const std::uint64_t n : {1, 2, 5, 31, 32, 33, 64, 100, 128, 129, 200}) {
        const Result<Buffer<T>> a = evaluate(laned, rows(points, n, d));
        const Result<Buffer<T>> b = evaluate(plain, rows(points, n, d));
        if (a.ok() != b.ok()) return false;
        for (std::uint64_t i = 0; a.ok() && i < n; ++i)
            if (!same_value(a.value().data()[i], b.value().data()[i])) return false;
    }
    return true;
}

template <Scalar T>
void check_programs(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<bool> dense(27, true);
    const auto polys = family<T>(rng, {3, 3, 3}, dense, 30, false);
    std::vector<NodePtr<T>> leaves;
    for (const auto& p : polys) leaves.push_back(make_atom(p));
    // A product chain, a sum of products under a first derivative (the product rule: plain and
    // differentiated leaves, two groups), and a second derivative (Leibniz terms); integer trees
    // take no derivative requests.
    NodePtr<T> product = leaves[0], sum = make_binary(NodeKind::Mul, leaves[0], leaves[1]);
    for (std::size_t i = 1; i < leaves.size(); ++i) product = make_binary(NodeKind::Mul, product, leaves[i]);
    for (std::size_t i = 2; i + 1 < leaves.size(); i += 2)
        sum = make_binary(NodeKind::Add, sum, make_binary(NodeKind::Mul, leaves[i], leaves[i + 1]));
    CHECK(laned_matches_plain(product, rng, 3));
    CHECK(laned_matches_plain(std::is_same_v<T, std::int64_t> ? sum : make_deriv(sum, {0, 1, 0}), rng, 3));
    if constexpr (!std::is_same_v<T, std::int64_t>) CHECK(laned_matches_plain(make_deriv(sum, {2, 0, 0}), rng, 3));
    // Leaves of more than 4096 terms stay alone (a group would copy their coefficients): 16^3 terms
    // are grouped, 17 x 16 x 16 are not.
    std::vector<bool> full(16 * 16 * 16, true);
    const auto small = family<T>(rng, {16, 16, 16}, full, 2, false);
    CHECK(compile(make_binary(NodeKind::Add, make_atom(small[0]), make_atom(small[1])), 1).value().lanes.any());
    full.assign(17 * 16 * 16, true);
    const auto large = family<T>(rng, {17, 16, 16}, full, 2, false);
    CHECK(!compile(make_binary(NodeKind::Add, make_atom(large[0]), make_atom(large[1])), 1).value().lanes.any());
}

void test_programs_laned_and_plain() {
    check_programs<double>(4);
    check_programs<Complex>(5);
    check_programs<std::int64_t>(6);

    // Integer division failing: the first failure in walk order, then point order, is the one
    // reported, whether the leaves ran side by side or not. The divisors are leaves of one
    // structure (x1 + c): x1 - 2 is zero at the third point, x1 - 1 at the second, where the
    // quotient before it in walk order, lowest / (x1 - 1), already overflowed at the first.
    auto shifted = [](std::int64_t c) { return make_atom(poly<std::int64_t>({2, 1}, {c, 1})); };
    const auto zero_later = make_binary(NodeKind::Div, make_atom(poly<std::int64_t>({1, 2}, {5, 1})), shifted(-2));
    const auto sum = make_binary(NodeKind::Add, zero_later, shifted(3));
    const auto lowest = make_atom(poly<std::int64_t>({1, 1}, {std::numeric_limits<std::int64_t>::min()}));
    const auto both = make_binary(NodeKind::Add, make_binary(NodeKind::Div, lowest, shifted(-1)), sum);
    const std::vector<std::int64_t> pts{0, 1, 1, 1, 2, 1, 3, 1};
    for (const auto& [tree, message] :
         {std::pair{sum, "attempt to divide by zero"}, std::pair{both, "attempt to divide with overflow"}}) {
        const Program<std::int64_t> p = compile(tree, 1).value();
        CHECK(p.lanes.any());
        std::string got;
        try {
            (void)evaluate(p, rows(pts, 4, 2));
        } catch (const InternalFailure& failure) {
            got = failure.what();
        }
        CHECK(got.find(message) != std::string::npos);
    }
}

const Register r0("leaf lanes match each leaf", test_lanes_match_each_leaf);
const Register r1("programs laned and plain", test_programs_laned_and_plain);

}  // namespace
