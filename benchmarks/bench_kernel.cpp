// Timings of PreparedPolynomial against two plain ways of the same written order.
//
// Built with the core in its Release tree (CMake option KORVEX_BENCHMARKS, which scripts/test.sh
// and so CI build, without running it); after bash scripts/test.sh:
//
//   build/release/korvex_bench_kernel [points]
//
// For F64, C64 and I64 polynomials with every coefficient non-zero, at 10^6 random points held in
// columns and handed over in runs of 5000 (one run per call, as blocks of a batch are), it prints:
//   kernel     PreparedPolynomial::evaluate, one object for the whole batch;
//   streaming  the term-by-term way over whole runs: per run, power tables of every axis, then for
//              every term T = prefix x power x c and S = S + T each as a pass over the run;
//   reference  evaluate_reference (on a sample of the points, scaled up);
// and the ratios streaming/kernel and reference/kernel. It also checks that the three agree bit for
// bit on the sample. Then the cost of one point, construction of the object included.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <time.h>
#include <vector>

#include "polynomial/polynomial.hpp"
#include "polynomial/polynomial_evaluate.hpp"

using namespace korvex;

namespace {

using Extents = std::vector<std::uint64_t>;

std::mt19937_64 rng(12345);

template <Scalar T>
T random_value(double scale) {
    std::uniform_real_distribution<double> u(-scale, scale);
    if constexpr (std::is_same_v<T, double>) {
        return u(rng);
    } else if constexpr (std::is_same_v<T, Complex>) {
        return Complex{u(rng), u(rng)};
    } else {
        return static_cast<std::int64_t>(rng() % 2001) - 1000;
    }
}

template <Scalar T>
Polynomial<T> dense(const Extents& extents) {
    Polynomial<T> p = zeros<T>(extents);
    for (T& c : p.coeffs.values()) {
        do c = random_value<T>(1.0);
        while (is_zero(c));
    }
    return p;
}

// Power tables per run, then every term as passes over the run.
template <Scalar T>
void streaming(const Polynomial<T>& p, const T* const* columns, std::size_t count, T* out) {
    const std::size_t d = p.dimension();
    const auto& ex = p.extents();
    std::vector<std::vector<T>> tables(d);
    for (std::size_t k = 0; k < d; ++k) {
        tables[k].resize(ex[k] * count);
        for (std::uint64_t e = 1; e < ex[k]; ++e) {
            T* const dst = tables[k].data() + e * count;
            const std::uint64_t high = std::bit_floor(e);
            const T* a = e == 1 ? columns[k] : tables[k].data() + (e == high ? e / 2 : e - high) * count;
            const T* b = e == 1 ? nullptr : tables[k].data() + (e == high ? e / 2 : high) * count;
            for (std::size_t i = 0; i < count; ++i) dst[i] = b ? mul(a[i], b[i]) : a[i];
        }
    }
    std::vector<T> term(count);
    bool started = false;
    const auto values = p.coeffs.values();
    for_each_index(ex, [&](std::span<const std::uint64_t> index, std::uint64_t flat) {
        const T c = values[flat];
        if (is_zero(c)) return;
        bool factors = false;
        for (std::size_t k = 0; k < d; ++k) {
            if (index[k] == 0) continue;
            const T* const f = tables[k].data() + index[k] * count;
            if (factors) {
                for (std::size_t i = 0; i < count; ++i) term[i] = mul(term[i], f[i]);
            } else {
                std::copy(f, f + count, term.begin());
            }
            factors = true;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const T t = factors ? mul(term[i], c) : c;
            out[i] = started ? add(out[i], t) : t;
        }
        started = true;
    });
    if (!started) std::fill(out, out + count, KindTraits<T>::zero);
}

template <Scalar T>
bool same(const std::vector<T>& a, const std::vector<T>& b, std::size_t n) {
    return std::memcmp(a.data(), b.data(), n * sizeof(T)) == 0;
}

// CPU time of this thread: the machines are shared, and waiting for a core is not the kernel's cost.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <class F>
double seconds(F&& f) {
    const double t0 = thread_seconds();
    f();
    return thread_seconds() - t0;
}

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) best = std::min(best, seconds(f));
    return best;
}

// Keeps the timed loops' results alive.
volatile unsigned char keep;

std::string shape(const Extents& e) {
    std::string s = "(";
    for (std::size_t i = 0; i < e.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(e[i]);
    }
    return s + (e.size() == 1 ? ",)" : ")");
}

template <Scalar T>
void batch(const Extents& extents, std::size_t points) {
    constexpr std::size_t run = 5000;
    const Polynomial<T> p = dense<T>(extents);
    const std::size_t d = extents.size();
    std::vector<std::vector<T>> cols(d, std::vector<T>(points));
    for (auto& c : cols)
        for (T& v : c) v = random_value<T>(1.0);
    std::vector<T> a(points), b(points), r(points);
    auto columns_at = [&](std::size_t begin) {
        std::vector<const T*> ptrs(d);
        for (std::size_t k = 0; k < d; ++k) ptrs[k] = cols[k].data() + begin;
        return ptrs;
    };

    const double kernel = best_of(5, [&] {
        const PreparedPolynomial<T> prepared(p);
        for (std::size_t begin = 0; begin < points; begin += run) {
            const auto ptrs = columns_at(begin);
            prepared.evaluate(ptrs.data(), std::min(run, points - begin), a.data() + begin);
        }
    });
    const double stream = best_of(2, [&] {
        for (std::size_t begin = 0; begin < points; begin += run) {
            const auto ptrs = columns_at(begin);
            streaming(p, ptrs.data(), std::min(run, points - begin), b.data() + begin);
        }
    });
    const std::size_t sample = std::min<std::size_t>(points, 20000);
    const double ref = seconds([&] {
        const auto ptrs = columns_at(0);
        evaluate_reference(p, ptrs.data(), sample, r.data());
    }) * static_cast<double>(points) / static_cast<double>(sample);
    const bool agree = same(a, b, points) && same(a, r, sample);
    std::printf("%-4s %-13s kernel %8.1f ms   streaming %8.1f ms (x%5.2f)   reference %9.1f ms (x%6.1f)   %s\n",
                std::string(KindTraits<T>::name).c_str(), shape(extents).c_str(), kernel * 1e3, stream * 1e3,
                stream / kernel, ref * 1e3, ref / kernel, agree ? "same bits" : "DIFFERENT BITS");
}

template <Scalar T>
void single_point(const Extents& extents) {
    const Polynomial<T> p = dense<T>(extents);
    const std::size_t d = extents.size();
    std::vector<T> x(d);
    for (T& v : x) v = random_value<T>(1.0);
    std::vector<const T*> ptrs(d);
    for (std::size_t k = 0; k < d; ++k) ptrs[k] = &x[k];
    T out{};
    T sink{};
    constexpr int reps = 200000;
    const double t = best_of(3, [&] {
        for (int i = 0; i < reps; ++i) {
            const PreparedPolynomial<T> prepared(p);
            prepared.evaluate(ptrs.data(), 1, &out);
            sink = add(sink, out);
        }
    });
    T ref{};
    evaluate_reference(p, ptrs.data(), 1, &ref);
    const bool agree = std::memcmp(&ref, &out, sizeof(T)) == 0;
    keep = *reinterpret_cast<const unsigned char*>(&sink);
    std::printf("%-4s %-13s one point, construction included: %7.1f ns   %s\n",
                std::string(KindTraits<T>::name).c_str(), shape(extents).c_str(), t / reps * 1e9,
                agree ? "same bits" : "DIFFERENT BITS");
}

template <Scalar T>
void all_shapes(std::size_t points) {
    for (const Extents& e : {Extents{8, 8, 8}, Extents{4, 4, 4}, Extents{20}, Extents{3, 3, 3, 3, 3}})
        batch<T>(e, points);
}

}  // namespace

int main(int argc, char** argv) {
    // bench_kernel [points [kinds]], kinds a subset of "fci" (f64, c64, i64)
    const std::size_t points = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::string kinds = argc > 2 ? argv[2] : "fci";
    std::printf("%zu points, one thread (thread CPU time), runs of 5000 points per call\n", points);
    if (kinds.find('f') != std::string::npos) all_shapes<double>(points);
    if (kinds.find('c') != std::string::npos) all_shapes<Complex>(points);
    if (kinds.find('i') != std::string::npos) all_shapes<std::int64_t>(points);
    for (const Extents& e : {Extents{4, 4, 4}, Extents{8, 8, 8}, Extents{20}}) {
        if (kinds.find('f') != std::string::npos) single_point<double>(e);
        if (kinds.find('c') != std::string::npos) single_point<Complex>(e);
        if (kinds.find('i') != std::string::npos) single_point<std::int64_t>(e);
    }
    return 0;
}
