// The copies of the kernels (isa.hpp): which copy a request picks and which copy of a table runs,
// and a digest of the results of a fixed table of evaluations and expansions, the same under every
// copy and on every processor (pinned from x86-64; aarch64 must match it bit for bit).
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "harness.hpp"
#include "polynomial/polynomial_evaluate.hpp"
#include "polynomial/tree_evaluate.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Extents = std::vector<std::uint64_t>;

std::vector<Isa> offered_copies() {
    std::vector<Isa> v;
    for (const Isa copy : compiled_isas)
        if (isa_offered(copy)) v.push_back(copy);
    return v;
}

std::string names(const std::vector<Isa>& copies) {
    std::string s;
    for (const Isa copy : copies) {
        if (!s.empty()) s += ' ';
        s += isa_name(copy);
    }
    return s;
}

void test_choice() {
    using enum Isa;
    struct Case {
        const char* request;
        std::vector<Isa> offered;
        Isa want;
    };
    const Case cases[] = {
        {"", {Baseline, Avx2, Avx512}, Avx512},    // unset: the best
        {"avx2", {Baseline, Avx2, Avx512}, Avx2},  // a lower copy
        {"baseline", {Baseline, Avx2, Avx512}, Baseline},
        {"avx512", {Baseline, Avx2, Avx512}, Avx512},
        {"avx512", {Baseline, Avx2}, Avx2},  // one the processor lacks: the best it runs
        {"avx2", {Baseline}, Baseline},
        {"neon", {Baseline, Avx2, Avx512}, Avx512},  // one the build lacks
        {"AVX2", {Baseline, Avx2, Avx512}, Avx512},  // not a name
        {"avx2 ", {Baseline, Avx2}, Avx2},
        {"baseline", {Neon}, Neon},  // the lowest copy, whatever it is
        {"avx2", {Neon}, Neon},
        {"neon", {Neon}, Neon},
    };
    for (const Case& c : cases) {
        const Isa got = choose_isa(c.request, c.offered);
        if (got != c.want)
            std::fprintf(stderr, "  request '%s' among {%s}: got %s, want %s\n", c.request, names(c.offered).c_str(),
                         std::string(isa_name(got)).c_str(), std::string(isa_name(c.want)).c_str());
        CHECK(got == c.want);
    }

    // This process: the copy chosen at first use is the one KORVEX_ISA asks for (the tests put
    // back the copy they found), and every copy of the build is one the processor runs or not.
    const std::vector<Isa> offered = offered_copies();
    CHECK(!offered.empty() && offered.front() == compiled_isas[0]);
    const char* const request = std::getenv("KORVEX_ISA");
    const Isa running = isa();
    CHECK(running == choose_isa(request ? request : "", offered));
    std::printf("kernel copies: this build has {%s}, the processor runs {%s}; KORVEX_ISA=%s runs %s\n",
                names(std::vector<Isa>(std::begin(compiled_isas), std::end(compiled_isas))).c_str(),
                names(offered).c_str(), request ? request : "(unset)", std::string(isa_name(running)).c_str());

    // Forcing each copy of the build: one the processor lacks falls back to the best it runs; a
    // table (best first, with a gap) runs its first copy at or below the one chosen.
    const KernelCopy<int> table[] = {{compiled_isas[std::size(compiled_isas) - 1], 3, 3}, {compiled_isas[0], 1, 1}};
    for (const Isa copy : compiled_isas) {
        const Isa got = use_isa(copy);
        CHECK(got == (isa_offered(copy) ? copy : offered.back()));
        CHECK(isa() == got);
        CHECK(pick(table).function == (isa_rank(got) == std::size(compiled_isas) - 1 ? 3 : 1));
    }
    use_isa(running);
    CHECK(isa() == running);
}

// ---- the digest of a fixed table -----------------------------------------------------------------

// SplitMix64: the same numbers on every platform (std::uniform_real_distribution is not bound to
// one algorithm).
struct Numbers {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // Mostly values over a range of magnitudes (so that the order of additions shows in the last
    // bits); with `special`, also zeros of both signs, infinities, NaN, huge and subnormal values.
    double real(bool special) {
        const std::uint64_t r = next();
        const double mantissa = static_cast<double>(static_cast<std::int64_t>(r >> 40) - (1 << 23));
        switch (special ? r % 24 : 23) {
            case 0: return -0.0;
            case 1: return 0.0;
            case 2: return r & 64 ? INFINITY : -INFINITY;
            case 3: return NAN;
            case 4: return std::ldexp(mantissa, 990);
            case 5: return std::ldexp(mantissa, -1060);
            default: return std::ldexp(mantissa, static_cast<int>(r % 29) - 37);
        }
    }
    template <Scalar T>
    T value(bool special) {
        if constexpr (std::is_same_v<T, Complex>) {
            return Complex{real(special), real(special)};
        } else if constexpr (std::is_same_v<T, double>) {
            return real(special);
        } else {
            const std::uint64_t r = next();
            return r % 4 == 0 ? static_cast<std::int64_t>(r) : static_cast<std::int64_t>(r % 201) - 100;
        }
    }
    template <Scalar T>
    Polynomial<T> poly(Extents extents, bool special) {
        Polynomial<T> p = zeros<T>(std::move(extents));
        for (T& c : p.coeffs.values()) c = next() % 5 == 0 ? KindTraits<T>::zero : value<T>(special);
        return p;
    }
};

// FNV-1a over the values' bits, every NaN taken as one (which NaN an operation passes on differs
// between processors: x86-64 makes the negative default NaN, aarch64 the positive one).
struct Digest {
    std::uint64_t h = 0xcbf29ce484222325u;
    void word(std::uint64_t w) {
        for (int i = 0; i < 8; ++i) {
            h ^= (w >> (8 * i)) & 0xff;
            h *= 0x100000001b3u;
        }
    }
    void add(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        word(std::isnan(v) ? 0x7ff8000000000000u : bits);
    }
    void add(Complex v) {
        add(v.re);
        add(v.im);
    }
    void add(std::int64_t v) { word(static_cast<std::uint64_t>(v)); }
    template <Scalar T>
    void add(const Polynomial<T>& p) {
        word(p.dimension());
        for (const std::uint64_t e : p.extents()) word(e);
        for (const T& c : p.coeffs.values()) add(c);
    }
};

template <Scalar T>
void digest_evaluations(Numbers& g, Digest& digest) {
    const Extents shapes[] = {{}, {40}, {8, 8, 8}, {5, 7}, {3, 3, 3, 3}, {2, 1, 6}, {1, 9}};
    for (const Extents& shape : shapes) {
        for (const std::size_t count : {1, 7, 8, 33, 64, 200}) {
            const Polynomial<T> p = g.poly<T>(shape, count % 2 == 1);
            std::vector<std::vector<T>> cols(shape.size(), std::vector<T>(count));
            for (auto& col : cols)
                for (T& v : col) v = g.value<T>(g.next() % 8 == 0);
            std::vector<const T*> columns;
            for (const auto& col : cols) columns.push_back(col.data());
            std::vector<T> out(count);
            PreparedPolynomial<T>(p).evaluate(columns.data(), count, out.data());
            for (const T& v : out) digest.add(v);
        }
    }
    // A tree at more points than one block of the pool: sums, products, scalings, powers, and (for
    // the floating kinds) quotients and a derivative request.
    const auto a = make_atom(g.poly<T>({3, 4, 2}, false)), b = make_atom(g.poly<T>({2, 2, 3}, false));
    NodePtr<T> tree =
        make_binary(NodeKind::Add, make_binary(NodeKind::Mul, a, b), make_scale(g.value<T>(false), make_pow(b, 3)));
    if constexpr (!std::is_same_v<T, std::int64_t>) {
        tree = make_binary(NodeKind::Div, tree, make_binary(NodeKind::Add, make_deriv(a, {1, 0, 1}), b));
    }
    const std::uint64_t count = 5003;
    std::vector<T> points(3 * count);
    for (T& v : points) v = g.value<T>(false);
    StridedView<T> view;
    view.data = reinterpret_cast<const std::byte*>(points.data());
    view.extents = {count, 3};
    view.strides = {static_cast<std::int64_t>(3 * sizeof(T)), static_cast<std::int64_t>(sizeof(T))};
    const Result<Buffer<T>> values = evaluate(tree, view);
    CHECK(values.ok());
    if (values.ok())
        for (std::size_t i = 0; i < values.value().size(); ++i) digest.add(values.value().data()[i]);
}

template <Scalar T>
void digest_expansions(Numbers& g, Digest& digest) {
    // Products by tiles of every shape and by shifted rows (left coefficients not finite).
    const std::pair<Extents, Extents> shapes[] = {{{7}, {5}},           {{37}, {53}},      {{3, 9}, {4, 2}},
                                                  {{10, 10}, {10, 10}}, {{9, 2}, {1, 30}}, {{5, 1, 12}, {2, 3, 17}}};
    for (const auto& [le, re] : shapes) {
        for (const bool special : {false, true}) {
            const Polynomial<T> l = g.poly<T>(le, special), r = g.poly<T>(re, special);
            digest.add(multiply(l, r).value());
        }
    }
    digest.add(power(g.poly<T>({3, 2}, false), 5));
    // A tree: its expansion is a polynomial, or a quotient for the floating kinds.
    const auto a = make_atom(g.poly<T>({3, 2}, false)), b = make_atom(g.poly<T>({2, 3}, false));
    NodePtr<T> tree =
        make_binary(NodeKind::Sub, make_pow(make_binary(NodeKind::Add, a, b), 3), make_scale(g.value<T>(false), b));
    if constexpr (!std::is_same_v<T, std::int64_t>)
        tree = make_binary(NodeKind::Div, tree, make_deriv(make_binary(NodeKind::Mul, a, b), {1, 1}));
    const Result<Expanded<T>> e = expand(tree);
    CHECK(e.ok());
    if (!e.ok()) return;
    if (const auto* p = std::get_if<Polynomial<T>>(&e.value())) {
        digest.add(*p);
    } else {
        digest.add(std::get<Rational<T>>(e.value()).numerator);
        digest.add(std::get<Rational<T>>(e.value()).denominator);
    }
}

std::uint64_t table_digest() {
    Numbers g{2026};
    Digest digest;
    digest_evaluations<double>(g, digest);
    digest_evaluations<Complex>(g, digest);
    digest_evaluations<std::int64_t>(g, digest);
    digest_expansions<double>(g, digest);
    digest_expansions<Complex>(g, digest);
    digest_expansions<std::int64_t>(g, digest);
    return digest.h;
}

// Worked out on x86-64 (every copy gives it). A change of results changes it: it may change only
// where the written order of operations changes.
constexpr std::uint64_t pinned_digest = 0xf8516f5c9ba5e069;

void test_digest() {
    for_each_copy([] {
        const std::uint64_t h = table_digest();
        std::printf("kernel copies: digest of the fixed table under %s: %016" PRIx64 "\n",
                    std::string(isa_name(isa())).c_str(), h);
        CHECK(h == pinned_digest);
    });
}

const Register registered[] = {{"kernel copies: choice", test_choice},
                               {"kernel copies: digest of a fixed table", test_digest}};

}  // namespace
