// Stopping long work, and refusing work that can never fit.
//
// A check that says stop after a few calls ends leaf evaluation (on the calling thread alone and
// shared with the pool, where only the caller may ask the check), a product shared with the pool,
// and a map whose workers sit in long items; each throws Interrupted (or returns false) without
// running to the end, and the same work gives its full result afterwards. The expansion budget
// refuses what could never fit (repeated squaring, a Pow with the largest exponent, a quotient's
// cross products, an antiderivative of huge order) and lets the rest through.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "polynomial/stop.hpp"
#include "polynomial/thread_pool.hpp"
#include "polynomial/tree_budget.hpp"
#include "polynomial/tree_evaluate.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Clock = std::chrono::steady_clock;

// A check that says stop from its `after`-th call on, counting its calls.
struct CountingCheck {
    int after;
    std::atomic<int> calls{0};
    std::function<bool()> check{[this] { return ++calls >= after; }};
};

// Runs f under a check that says stop at once; whether f threw Interrupted.
template <class F>
bool interrupted(F&& f) {
    CountingCheck c{1};
    const StopScope scope(c.check);
    try {
        f();
    } catch (const Interrupted&) {
        return true;
    }
    return false;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void test_leaf_evaluation_stops_inside_a_block() {
    // 128 x 128 x 64 terms: a block of points is far longer than the check's interval, so the stop must be
    // seen between rows of terms, inside the per-processor kernel, and on the pool's workers.
    std::vector<double> c(128 * 128 * 64);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = 1.0 / static_cast<double>(i + 1);
    const auto leaf = make_atom(poly<double>({128, 128, 64}, c));
    for (const std::uint64_t count : {std::uint64_t{3}, std::uint64_t{64}, std::uint64_t{20000}}) {
        std::vector<double> pts(count * 3);
        for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = 0.5 - 0.001 * static_cast<double>(i % 97);
        const auto view = rows(pts, count, 3);
        const Clock::time_point start = Clock::now();
        CHECK(interrupted([&] { (void)evaluate(leaf, view); }));
        const double stopped = seconds_since(start);
        // The stop came long before the end (20000 points take seconds), and evaluation works after.
        if (count == 20000) CHECK(stopped < 0.5);
        Result<Buffer<double>> after = evaluate(leaf, rows(pts, std::min<std::uint64_t>(count, 64), 3));
        CHECK(after.ok() && after.value().size() == std::min<std::uint64_t>(count, 64));
    }
}

void test_shared_product_stops() {
    std::vector<double> a(1 << 16, 1.0);
    const auto p = poly<double>({1 << 16}, a);
    const Clock::time_point start = Clock::now();
    CHECK(interrupted([&] { (void)multiply(p, p); }));
    CHECK(seconds_since(start) < 0.5);
}

void test_map_halts_items_in_hand() {
    // Items poll while they spin until halted or for two seconds; the caller's check says stop once
    // the workers hold items, and map must come back well before the items would have ended.
    ThreadPool& pool = ThreadPool::instance();
    if (pool.concurrency() < 2) return;
    std::atomic<int> started{0}, halted{0};
    const std::function<bool()> check = [&] { return started.load() >= 2; };
    const StopScope scope(check);
    const Clock::time_point start = Clock::now();
    bool stopped = false;
    try {
        stopped = !pool.map(2 * pool.concurrency(), [&](std::size_t, std::size_t) {
            ++started;
            try {
                while (seconds_since(start) < 2.0) poll_stop();
            } catch (const Halted&) {
                ++halted;
                throw;
            }
        });
    } catch (const Interrupted&) {
        stopped = true;  // the caller's own item saw the stop first
    }
    CHECK(stopped);
    CHECK(seconds_since(start) < 1.0);
    CHECK(halted.load() >= 1);
}

template <class F>
bool refused(F&& f) {
    try {
        f();
    } catch (const AllocationFailure&) {
        return true;
    }
    return false;
}

void test_expansion_budget() {
    const auto t0 = make_atom(poly<double>({2, 2}, {1, 2, 3, 4}));
    auto squared = [&](int times) {
        NodePtr<double> t = t0;
        for (int i = 0; i < times; ++i) t = make_binary(NodeKind::Mul, t, t);
        return t;
    };
    const auto r = make_atom(poly<double>({3}, {1, 2, 3}));
    const auto x = make_atom(poly<double>({2}, {0, 1}));
    const auto q = make_binary(NodeKind::Div, x, make_pow(x, std::uint64_t{1} << 40));
    const struct {
        const char* name;
        NodePtr<double> tree;
        bool fits;
    } cases[] = {
        {"squared 8 times", squared(8), true},
        {"squared 20 times", squared(20), false},
        {"squared 60 times", squared(60), false},
        {"power 2^64 - 1", make_pow(t0, ~std::uint64_t{0}), false},
        {"power of a constant", make_pow(make_atom(poly<double>({1, 1}, {2})), ~std::uint64_t{0}), true},
        {"power 0", make_pow(t0, 0), true},
        {"power of no coefficients", make_pow(make_atom(poly<double>({0, 3}, {})), ~std::uint64_t{0}), true},
        {"cross products of quotients", make_binary(NodeKind::Add, q, q), false},
        {"antiderivative of huge order", make_deriv(r, {-(std::int64_t{1} << 61)}), false},
        {"derivative of huge order", make_deriv(r, {std::int64_t{1} << 62}), true},
        // A chain of requests is applied at once, its orders merged, as the expansion applies it.
        {"requests that cancel", make_deriv(make_deriv(r, {-(std::int64_t{1} << 61)}), {std::int64_t{1} << 61}), true},
        {"requests that add up",
         make_binary(NodeKind::Mul, make_deriv(make_deriv(r, {-(std::int64_t{1} << 40)}), {-1}), r), false},
        // The expansion's own error comes first in walk order: it is left to the expansion.
        {"an error met first", make_binary(NodeKind::Mul, make_binary(NodeKind::Mul, r, t0), squared(60)), true},
        {"an error met after", make_binary(NodeKind::Mul, squared(60), r), false},
    };
    for (const auto& c : cases) {
        const bool fits = !refused([&] { check_expansion_fits(*c.tree); });
        if (fits != c.fits) std::fprintf(stderr, "  budget case: %s\n", c.name);
        CHECK(fits == c.fits);
    }
    // Refused through expand itself, at once, and the result of one that fits is the product.
    const Clock::time_point start = Clock::now();
    CHECK(refused([&] { (void)expand(squared(60)); }));
    CHECK(seconds_since(start) < 0.1);
    Result<Expanded<double>> e = expand(squared(1));
    CHECK(e.ok() && std::get<Polynomial<double>>(e.value()).extents() == (std::vector<std::uint64_t>{3, 3}));
    // Evaluation refuses a result larger than memory before compiling anything.
    std::vector<double> one{0.5};
    StridedView<double> huge = rows(one, 1, 1);
    huge.extents = {std::uint64_t{1} << 50, 1};
    huge.strides = {0, 8};
    CHECK(refused([&] { (void)evaluate(r, huge); }));
}

const Register r0("stop inside leaf evaluation", test_leaf_evaluation_stops_inside_a_block);
const Register r1("stop a shared product", test_shared_product_stops);
const Register r2("stop halts a map's items in hand", test_map_halts_items_in_hand);
const Register r3("expansion budget", test_expansion_budget);

}  // namespace
