// Evaluation of trees at points: node kinds the Python surface cannot build directly (powers, as in
// the trees differentiation makes), evaluation of a differentiated tree against the request itself,
// points laid out in memory in every way a view allows, and the schedule of deep chains.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "polynomial/tree_evaluate.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

template <Scalar T>
std::vector<T> values(const NodePtr<T>& tree, const StridedView<T>& points) {
    Result<Buffer<T>> r = evaluate(tree, points);
    if (!r.ok()) return {};
    const Buffer<T>& b = r.value();
    return std::vector<T>(b.data(), b.data() + b.size());
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

void test_powers() {
    // x at 3 (F64) and at i (C64), raised to 0, 1, 2 and 5.
    const std::vector<double> xr{3.0, -0.0, NAN};
    const std::vector<Complex> xc{{0.0, 1.0}};
    const auto xf = make_atom(poly<double>({2}, {0.0, 1.0}));
    const auto xi = make_atom(poly<Complex>({2}, {{0.0, 0.0}, {1.0, 0.0}}));
    auto f = [&](std::uint64_t e) { return values(make_pow(xf, e), rows(xr, 3, 1)); };
    auto c = [&](std::uint64_t e) { return values(make_pow(xi, e), rows(xc, 1, 1)); };
    CHECK(f(0)[0] == 1.0 && f(0)[2] == 1.0);
    CHECK(f(1)[0] == 3.0 && std::signbit(f(1)[1]));
    CHECK(f(2)[0] == 9.0 && f(5)[0] == 243.0 && std::isnan(f(5)[2]));
    CHECK(c(2)[0].re == -1.0 && c(2)[0].im == 0.0);
    CHECK(c(5)[0].re == 0.0 && c(5)[0].im == 1.0);
}

void test_differentiated_trees_evaluate_like_the_request() {
    // d/dx1 of (a / b) with b free of x1: the quotient rule's tree, with its power, evaluated
    // directly, against the request evaluated from the expansion.
    const auto a = make_atom(poly<double>({3, 2}, {1, 2, 3, 4, 5, 6}));
    const auto b = make_atom(poly<double>({1, 2}, {2, 1}));
    const auto q = make_binary(NodeKind::Div, a, b);
    Result<NodePtr<double>> d = differentiate(q, std::vector<std::int64_t>{1, 0});
    CHECK(d.ok());
    std::vector<double> pts;
    for (int i = 0; i < 50; ++i) {
        pts.push_back(0.1 * i - 2.0);
        pts.push_back(0.05 * i + 0.3);
    }
    const auto got = values(d.value(), rows(pts, 50, 2));
    const auto e = back_convert(expand(d.value()).value());
    const auto want = values(e.value(), rows(pts, 50, 2));
    bool close = got.size() == 50 && want.size() == 50;
    for (std::size_t i = 0; close && i < got.size(); ++i)
        close = std::fabs(got[i] - want[i]) <= 1e-12 * (1 + std::fabs(want[i]));
    CHECK(close);
}

void test_layouts() {
    // A 3 x 4 grid of points, each with 2 parameters, stored transposed and reversed.
    const auto t = make_binary(NodeKind::Mul, make_atom(poly<double>({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
                               make_atom(poly<double>({2, 2}, {0.5, -1, 2, 0.25})));
    std::vector<double> dense(3 * 4 * 2);
    for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = std::sin(static_cast<double>(i));
    StridedView<double> plain;
    plain.data = reinterpret_cast<const std::byte*>(dense.data());
    plain.extents = {3, 4, 2};
    plain.strides = {64, 16, 8};
    const auto want = values(t, plain);
    CHECK(want.size() == 12);
    // The same points in memory laid out as [param][col][row], rows read backwards.
    std::vector<double> other(24);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 2; ++k) other[k * 12 + c * 3 + (2 - r)] = dense[r * 8 + c * 2 + k];
    StridedView<double> view;
    view.data = reinterpret_cast<const std::byte*>(other.data() + 2);
    view.extents = {3, 4, 2};
    view.strides = {-8, 24, 96};
    CHECK(same_bits(values(t, view), want));
    // Byte-swapped storage.
    std::vector<double> swapped(dense);
    for (double& d : swapped) {
        std::uint64_t w;
        std::memcpy(&w, &d, 8);
        w = __builtin_bswap64(w);
        std::memcpy(&d, &w, 8);
    }
    StridedView<double> sv = plain;
    sv.data = reinterpret_cast<const std::byte*>(swapped.data());
    sv.byteswapped = true;
    CHECK(same_bits(values(t, sv), want));
}

void test_program_buffers_stay_few() {
    // Chains leaning left and right, 10^5 deep, run in a handful of buffers.
    const auto a = make_atom(poly<double>({2}, {1.0, 1.0}));
    NodePtr<double> left = a, right = a;
    for (int i = 0; i < 100000; ++i) {
        left = make_binary(NodeKind::Add, left, a);
        right = make_binary(NodeKind::Sub, a, right);
    }
    for (const auto& t : {left, right}) {
        Result<Program<double>> p = compile(t, 1);
        CHECK(p.ok() && p.value().buffers <= 3);
    }
    const std::vector<double> x{1.0};
    CHECK(values(left, rows(x, 1, 1))[0] == 200002.0);
}

void test_failure_messages() {
    const auto a = make_atom(poly<double>({2}, {1.0, 1.0}));
    StridedView<double> none;
    CHECK(!evaluate(a, none).ok() && evaluate(a, none).error().message() == "Failed to get new len");
    const std::vector<double> empty;
    const auto r = evaluate(a, rows(empty, 0, 1));
    CHECK(!r.ok() && r.error().message() == "Failed to concatenate values after eval");
    const auto p = make_deriv(make_pow(a, 2), {1});
    const std::vector<double> x{1.0};
    const auto refused = evaluate(p, rows(x, 1, 1));
    CHECK(!refused.ok() && refused.error().message() == "Derivatives and integrals of powers are not supported.");
}

void test_blocks_in_parallel_match_one_by_one() {
    // 23 456 points go to the pool in 5 blocks; each block alone runs on the calling thread.
    const auto x = make_atom(poly<std::int64_t>({3, 2}, {1, -2, 3, 4, 0, 7}));
    const auto t = make_binary(NodeKind::Div, make_binary(NodeKind::Mul, x, x),
                               make_binary(NodeKind::Add, x, make_atom(poly<std::int64_t>({1, 1}, {1000}))));
    const std::uint64_t n = 23456;
    std::vector<std::int64_t> pts(2 * n);
    for (std::uint64_t i = 0; i < pts.size(); ++i) pts[i] = static_cast<std::int64_t>((i * 7919) % 61) - 30;
    const auto all = values(t, rows(pts, n, 2));
    std::vector<std::int64_t> pieces;
    for (std::uint64_t first = 0; first < n; first += evaluation_block) {
        const std::uint64_t count = std::min(evaluation_block, n - first);
        std::vector<std::int64_t> part(pts.begin() + 2 * first, pts.begin() + 2 * (first + count));
        const auto v = values(t, rows(part, count, 2));
        pieces.insert(pieces.end(), v.begin(), v.end());
    }
    CHECK(all.size() == n && same_bits(all, pieces));
}

void test_kept_programs_are_bounded() {
    // A plain tree keeps its program; so does a DAG standing for 2^60 leaves, whose program has one
    // step per distinct node. An antiderivative of a product is expanded into one leaf far larger
    // than the tree: compiled for each call instead.
    std::vector<double> coefficients(6 * 6 * 6 * 6);
    for (std::size_t i = 0; i < coefficients.size(); ++i) coefficients[i] = 1.0 + static_cast<double>(i % 7);
    const auto leaf = make_atom(poly<double>({6, 6, 6, 6}, coefficients));
    const auto product = make_binary(NodeKind::Mul, make_binary(NodeKind::Mul, leaf, leaf), leaf);
    NodePtr<double> dag = leaf;
    for (int i = 0; i < 60; ++i) dag = make_binary(NodeKind::Add, dag, dag);
    for (const auto& t : {product, dag}) {
        Result<Program<double>> p = compile(t, 1);
        CHECK(p.ok() && worth_keeping(p.value(), *t));
    }
    CHECK(compile(dag, 1).value().steps.size() == 61);
    const auto integral = make_deriv(product, {-1, 0, 0, 0});
    Result<Program<double>> p = compile(integral, 1);
    CHECK(p.ok() && !worth_keeping(p.value(), *integral));
    // Kept or not, a program gives the values of a fresh evaluation.
    std::vector<double> pts;
    for (int i = 0; i < 40; ++i) pts.push_back(0.01 * i - 0.2);
    const auto view = rows(pts, 10, 4);
    const Result<Buffer<double>> kept = evaluate(p.value(), view);
    const Result<Buffer<double>> again = evaluate(p.value(), view);
    const auto fresh = values(integral, view);
    CHECK(kept.ok() && again.ok() && fresh.size() == 10);
    CHECK(std::memcmp(kept.value().data(), fresh.data(), 10 * sizeof(double)) == 0);
    CHECK(std::memcmp(again.value().data(), fresh.data(), 10 * sizeof(double)) == 0);
    // Without points, a program fails as the tree's first leaf does.
    const std::vector<double> none;
    const auto r = evaluate(p.value(), rows(none, 0, 4));
    CHECK(!r.ok() && r.error().message() == "Failed to concatenate values after eval");
}

void test_one_program_on_many_threads() {
    // A kept program is run by several threads at once, each batch shared with the pool in pieces
    // finer than a block: every thread gets the bits of a run alone.
    std::vector<double> c(8 * 8 * 8);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = std::sin(static_cast<double>(i));
    const auto a = make_atom(poly<double>({8, 8, 8}, c));
    const auto t = make_binary(NodeKind::Sub, make_binary(NodeKind::Mul, a, make_scale(0.5, a)), a);
    const Program<double> program = compile(t, 1).value();
    std::vector<double> pts(3 * 6000);
    for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = std::cos(0.37 * static_cast<double>(i));
    const std::vector<StridedView<double>> views{rows(pts, 6000, 3), rows(pts, 1, 3), rows(pts, 700, 3)};
    std::vector<std::vector<double>> alone;
    for (const auto& v : views) alone.push_back(values(t, v));
    std::vector<int> same(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < same.size(); ++i)
        threads.emplace_back([&, i] {
            int ok = 1;
            for (std::size_t k = 0; k < 3 * views.size(); ++k) {
                const std::size_t which = (i + k) % views.size();
                Result<Buffer<double>> r = evaluate(program, views[which]);
                ok &= r.ok() && std::memcmp(r.value().data(), alone[which].data(),
                                            alone[which].size() * sizeof(double)) == 0;
            }
            same[i] = ok;
        });
    for (auto& th : threads) th.join();
    CHECK(std::count(same.begin(), same.end(), 1) == static_cast<long>(same.size()));
}

const Register r0("evaluate blocks in parallel", test_blocks_in_parallel_match_one_by_one);
const Register r1("evaluate powers", test_powers);
const Register r2("evaluate differentiated trees", test_differentiated_trees_evaluate_like_the_request);
const Register r3("evaluate any layout", test_layouts);
const Register r4("evaluate deep chains in few buffers", test_program_buffers_stay_few);
const Register r5("evaluate failure messages", test_failure_messages);
const Register r6("kept programs are bounded", test_kept_programs_are_bounded);
const Register r7("one program on many threads", test_one_program_on_many_threads);

}  // namespace
