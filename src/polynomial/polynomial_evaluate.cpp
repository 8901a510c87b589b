// Evaluation of one polynomial at a run of points, in the written order of operations.
//
// Points are taken in chunks of up to a few hundred. For a chunk:
//
// 1. Power tables. For every axis, the powers x^1 ... x^m that some term needs, for every point of
//    the chunk. The rule (squares of the set bits multiplied in from the lowest, from the left)
//    gives r(2^h) = sq[h] = r(2^(h-1)) * r(2^(h-1)), and for p with two or more set bits, whose
//    highest bit is h, r(p) = r(p - 2^h) * sq[h]: the rule's product for p is the one for p - 2^h
//    with the highest square multiplied in last. So every power costs one product, computed from
//    two entries already in the table, with exactly the bits of the rule.
// 2. Prefixes. A row of the coefficient tensor (a run along the last axis) shares its leading
//    powers, so the product ((x_a^p_a * x_b^p_b) * ...) over the leading axes with a non-zero power
//    is computed once per row, each level from the level before it, and only from the first
//    leading axis whose power changed since the previous row. An axis whose power is 0 contributes
//    no factor at all (not a factor 1: for C64, (a, b) * (1, 0) can turn -0.0 into 0.0 and inf
//    into NaN), so its level is the level before it.
// 3. Terms. The terms of a row are added into the running sums of a few vectors of points held in
//    registers: S = S + ((prefix * x_last^p) * c), one product, one product and one sum per lane.
//
// C64 works on separate planes of real and imaginary parts inside the chunk, so that complex
// products vectorise lane by lane; points are split into planes on the way in and joined on the way
// out. Chunks are padded with zero lanes to a whole number of register blocks; the padding is
// computed and thrown away.
#include "polynomial/polynomial_evaluate.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "polynomial/simd.hpp"

namespace korvex {

namespace {

using detail::PreparedTerms;

// x^p by the integer power rule, p >= 1.
template <Scalar T>
T power_by_rule(T x, std::uint64_t p) {
    if (p == 1) return x;
    T b = x;
    while ((p & 1) == 0) {
        b = mul(b, b);
        p >>= 1;
    }
    T r = b;
    while (p > 1) {
        p >>= 1;
        b = mul(b, b);
        if (p & 1) r = mul(r, b);
    }
    return r;
}

// ---- lanes -------------------------------------------------------------------------------------
// Inside a chunk, an array of `cap` values of a kind is held as planes of plain numbers: one plane
// for F64 and I64, a plane of real parts followed (at distance `cap`) by a plane of imaginary parts
// for C64.

template <Scalar T>
struct Lane {
    using type = T;
    static constexpr std::size_t planes = 1;
};
template <>
struct Lane<Complex> {
    using type = double;
    static constexpr std::size_t planes = 2;
};
template <Scalar T>
using Elem = typename Lane<T>::type;

#define KORVEX_INLINE inline __attribute__((always_inline))

template <Scalar T>
KORVEX_INLINE T get(const Elem<T>* a, std::size_t i, [[maybe_unused]] std::size_t cap) {
    if constexpr (std::is_same_v<T, Complex>) {
        return Complex{a[i], a[i + cap]};
    } else {
        return a[i];
    }
}

template <Scalar T>
KORVEX_INLINE void put(Elem<T>* a, std::size_t i, [[maybe_unused]] std::size_t cap, T v) {
    if constexpr (std::is_same_v<T, Complex>) {
        a[i] = v.re;
        a[i + cap] = v.im;
    } else {
        a[i] = v;
    }
}

// d = a x b, lane by lane. a and b may be the same array (a square).
template <Scalar T>
KORVEX_INLINE void multiply_lanes(Elem<T>* __restrict d, const Elem<T>* __restrict a, const Elem<T>* __restrict b,
                                  std::size_t n, std::size_t cap) {
    for (std::size_t i = 0; i < n; ++i) put<T>(d, i, cap, mul(get<T>(a, i, cap), get<T>(b, i, cap)));
}

// The n values of a column of points into lanes, the lanes up to `padded` set to zero.
template <Scalar T>
KORVEX_INLINE void load_column(Elem<T>* __restrict d, const T* __restrict column, std::size_t n, std::size_t padded,
                               std::size_t cap) {
    for (std::size_t i = 0; i < n; ++i) put<T>(d, i, cap, column[i]);
    for (std::size_t i = n; i < padded; ++i) put<T>(d, i, cap, KindTraits<T>::zero);
}

// The term T = (prefix x q) x c, or q x c without a prefix, or prefix x c without q, or c alone
// (a null prefix or q stands for a factor that is left out), either starting the sums (S = T) or
// added to them (S = S + T).
template <Scalar T>
KORVEX_INLINE void add_term(Elem<T>* __restrict sums, const Elem<T>* __restrict prefix, const Elem<T>* __restrict q, T c,
                            bool start, std::size_t n, std::size_t cap) {
    for (std::size_t i = 0; i < n; ++i) {
        T t;
        if (prefix != nullptr && q != nullptr) {
            t = mul(mul(get<T>(prefix, i, cap), get<T>(q, i, cap)), c);
        } else if (prefix != nullptr) {
            t = mul(get<T>(prefix, i, cap), c);
        } else if (q != nullptr) {
            t = mul(get<T>(q, i, cap), c);
        } else {
            t = c;
        }
        put<T>(sums, i, cap, start ? t : add(get<T>(sums, i, cap), t));
    }
}

// W lanes of plain numbers, wrapped in a struct: GCC then keeps them in vector registers and
// vectorises the loops over them at the width of each processor copy (as bare local arrays, it
// vectorised the loop over the terms instead, with gathered loads).
template <class E, std::size_t W>
struct Block {
    E v[W];
};

// Adds the terms [term, end) of one row, all with a power >= 1 along the last axis, into the sums:
// S = S + ((prefix x x_last^p) x c), or S = S + (x_last^p x c) without a prefix. Works on blocks of
// W lanes whose sums and prefixes stay in registers across all the terms of the row. `table` is
// the last axis's power table, power p at table + (p - 1) * step.
template <Scalar T, std::size_t W, bool HasPrefix>
KORVEX_INLINE void accumulate_row(Elem<T>* __restrict sums, const Elem<T>* __restrict prefix,
                                  const Elem<T>* __restrict table, std::size_t step,
                                  const typename PreparedTerms<T>::Term* term,
                                  const typename PreparedTerms<T>::Term* end, std::size_t n, std::size_t cap) {
    using E = Elem<T>;
    for (std::size_t base = 0; base < n; base += W) {
        if constexpr (std::is_same_v<T, Complex>) {
            Block<E, W> sr, si, fr, fi;
            for (std::size_t w = 0; w < W; ++w) {
                sr.v[w] = sums[base + w];
                si.v[w] = sums[base + w + cap];
                if constexpr (HasPrefix) {
                    fr.v[w] = prefix[base + w];
                    fi.v[w] = prefix[base + w + cap];
                }
            }
            for (const auto* t = term; t != end; ++t) {
                const E* const q = table + (t->power - 1) * step + base;
                const Complex c = t->coefficient;
                for (std::size_t w = 0; w < W; ++w) {
                    Complex x{q[w], q[w + cap]};
                    if constexpr (HasPrefix) x = mul(Complex{fr.v[w], fi.v[w]}, x);
                    const Complex s = add(Complex{sr.v[w], si.v[w]}, mul(x, c));
                    sr.v[w] = s.re;
                    si.v[w] = s.im;
                }
            }
            for (std::size_t w = 0; w < W; ++w) {
                sums[base + w] = sr.v[w];
                sums[base + w + cap] = si.v[w];
            }
        } else {
            Block<E, W> s, f;
            for (std::size_t w = 0; w < W; ++w) {
                s.v[w] = sums[base + w];
                if constexpr (HasPrefix) f.v[w] = prefix[base + w];
            }
            for (const auto* t = term; t != end; ++t) {
                const E* const q = table + (t->power - 1) * step + base;
                const T c = t->coefficient;
                Block<E, W> x;
                for (std::size_t w = 0; w < W; ++w) x.v[w] = mul(HasPrefix ? mul(f.v[w], q[w]) : q[w], c);
                for (std::size_t w = 0; w < W; ++w) s.v[w] = add(s.v[w], x.v[w]);
            }
            for (std::size_t w = 0; w < W; ++w) sums[base + w] = s.v[w];
        }
    }
}

// ---- one chunk ---------------------------------------------------------------------------------
// Scratch space of a chunk: table_size + d arrays of `cap` lanes (each `planes * cap` numbers):
// the power tables of the axes in axis order, d - 1 prefix arrays, the sums. Then 2d pointers: the
// prefix of each leading level, and the start of each axis's table.

template <Scalar T>
std::size_t chunk_numbers(const PreparedTerms<T>& pt, std::size_t cap) {
    return static_cast<std::size_t>(pt.table_size + pt.dimension) * Lane<T>::planes * cap;
}

// Evaluates the points begin .. begin + n - 1, n <= cap, into out[begin ...]. Lanes are worked on
// in blocks of W, so cap is a multiple of W.
template <Scalar T, std::size_t W>
KORVEX_INLINE void evaluate_chunk_body(const PreparedTerms<T>& pt, Elem<T>* scratch, const Elem<T>** levels,
                                       std::size_t cap, const T* const* columns, std::size_t begin, std::size_t n,
                                       T* out) {
    using E = Elem<T>;
    const std::size_t d = pt.dimension;
    const std::size_t step = Lane<T>::planes * cap;
    const std::size_t padded = (n + W - 1) / W * W;

    // Power tables: entry p of axis k at tables[k] + (p - 1) * step.
    const E** const tables = levels + d;
    E* table = scratch;
    for (std::size_t k = 0; k < d; ++k) {
        const std::uint64_t m = pt.max_power[k];
        tables[k] = table;
        if (m == 0) continue;
        load_column<T>(table, columns[k] + begin, n, padded, cap);
        for (std::uint64_t p = 2; p <= m; ++p) {
            const std::uint64_t high = std::bit_floor(p);
            E* const dst = table + (p - 1) * step;
            if (high == p) {
                const E* const half = table + (p / 2 - 1) * step;
                multiply_lanes<T>(dst, half, half, padded, cap);
            } else {
                multiply_lanes<T>(dst, table + (p - high - 1) * step, table + (high - 1) * step, padded, cap);
            }
        }
        table += m * step;
    }
    E* const prefix_arrays = table;  // d - 1 of them
    E* const sums = prefix_arrays + (d - 1) * step;
    const E* const last_table = tables[d - 1];

    bool started = false;
    const auto* const terms = pt.terms.data();
    for (std::size_t r = 0; r < pt.rows.size(); ++r) {
        const auto& row = pt.rows[r];
        const std::uint64_t* const powers = pt.row_powers.data() + r * (d - 1);
        for (std::size_t k = row.changed; k + 1 < d; ++k) {
            const E* const before = k == 0 ? nullptr : levels[k - 1];
            if (powers[k] == 0) {
                levels[k] = before;
            } else if (before == nullptr) {
                levels[k] = tables[k] + (powers[k] - 1) * step;
            } else {
                E* const dst = prefix_arrays + k * step;
                multiply_lanes<T>(dst, before, tables[k] + (powers[k] - 1) * step, padded, cap);
                levels[k] = dst;
            }
        }
        const E* const prefix = d >= 2 ? levels[d - 2] : nullptr;

        const auto* term = terms + row.begin;
        const auto* const end = terms + row.end;
        if (term->power == 0) {
            add_term<T>(sums, prefix, nullptr, term->coefficient, !started, padded, cap);
            started = true;
            ++term;
        }
        if (term != end && !started) {
            add_term<T>(sums, prefix, last_table + (term->power - 1) * step, term->coefficient, true, padded, cap);
            started = true;
            ++term;
        }
        if (term == end) continue;
        if (prefix != nullptr) {
            accumulate_row<T, W, true>(sums, prefix, last_table, step, term, end, padded, cap);
        } else {
            accumulate_row<T, W, false>(sums, nullptr, last_table, step, term, end, padded, cap);
        }
    }

    for (std::size_t i = 0; i < n; ++i) out[begin + i] = get<T>(sums, i, cap);
}

// Register blocks: 32 lanes of F64 or I64 (four AVX-512 vectors), 16 of C64 (two planes).
template <Scalar T>
inline constexpr std::size_t block_lanes = std::is_same_v<T, Complex> ? 16 : 32;

// One non-template function per kind and block width, so that the vector widths can be cloned.
#define KORVEX_EVALUATE_CHUNK(T, W)                                                                        \
    void evaluate_chunk(const PreparedTerms<T>& pt, Elem<T>* scratch, const Elem<T>** levels, std::size_t cap, \
                        const T* const* columns, std::size_t begin, std::size_t n, T* out,                     \
                        std::integral_constant<std::size_t, W>) {                                              \
        evaluate_chunk_body<T, W>(pt, scratch, levels, cap, columns, begin, n, out);                          \
    }
KORVEX_WIDE KORVEX_EVALUATE_CHUNK(double, block_lanes<double>)
KORVEX_NARROW KORVEX_EVALUATE_CHUNK(Complex, block_lanes<Complex>)
KORVEX_WIDE KORVEX_EVALUATE_CHUNK(std::int64_t, block_lanes<std::int64_t>)
// A few points: one lane at a time, no padding.
KORVEX_EVALUATE_CHUNK(double, 1)
KORVEX_EVALUATE_CHUNK(Complex, 1)
KORVEX_EVALUATE_CHUNK(std::int64_t, 1)
#undef KORVEX_EVALUATE_CHUNK

// ---- scratch space -----------------------------------------------------------------------------
// Each thread keeps one block for its chunks; requests beyond the limit get a block of their own
// that is freed again, so that no thread holds on to a large block.

constexpr std::size_t kept_scratch_limit = std::size_t{4} << 20;

struct ThreadScratch {
    void* data = nullptr;
    std::size_t bytes = 0;
    ~ThreadScratch() { std::free(data); }
};
thread_local ThreadScratch thread_scratch;

class Scratch {
public:
    explicit Scratch(std::size_t bytes) {
        bytes = (bytes + 63) / 64 * 64;
        if (bytes <= thread_scratch.bytes) {
            data_ = thread_scratch.data;
            return;
        }
        void* const block = std::aligned_alloc(64, bytes);
        if (block == nullptr) throw std::bad_alloc();
        if (bytes <= kept_scratch_limit) {
            std::free(thread_scratch.data);
            thread_scratch.data = block;
            thread_scratch.bytes = bytes;
        } else {
            owned_ = block;
        }
        data_ = block;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(owned_); }

    void* data() const { return data_; }

private:
    void* data_ = nullptr;
    void* owned_ = nullptr;
};

// Power tables larger than this many arrays (about 8 MB of scratch for one register block) are
// not built; such polynomials are evaluated term by term.
constexpr std::uint64_t max_table_arrays = 32768;

// Below this many points, lanes are worked on one at a time.
constexpr std::size_t few_points = 8;

// Term by term without tables, the powers computed afresh; the prefix of a row is still shared.
template <Scalar T>
void evaluate_direct(const PreparedTerms<T>& pt, const T* const* columns, std::size_t count, T* out) {
    const std::size_t d = pt.dimension;
    std::vector<T> levels(d);  // at least one entry, so that the last level is always addressable
    std::vector<unsigned char> has(d, 0);
    for (std::size_t i = 0; i < count; ++i) {
        bool started = false;
        T s = KindTraits<T>::zero;
        for (std::size_t r = 0; r < pt.rows.size(); ++r) {
            const auto& row = pt.rows[r];
            const std::uint64_t* const powers = pt.row_powers.data() + r * (d - 1);
            for (std::size_t k = row.changed; k + 1 < d; ++k) {
                const bool before = k > 0 && has[k - 1];
                if (powers[k] == 0) {
                    has[k] = before;
                    if (before) levels[k] = levels[k - 1];
                } else {
                    const T f = power_by_rule(columns[k][i], powers[k]);
                    levels[k] = before ? mul(levels[k - 1], f) : f;
                    has[k] = 1;
                }
            }
            const bool has_prefix = d >= 2 && has[d - 2];
            for (std::size_t t = row.begin; t < row.end; ++t) {
                const auto& term = pt.terms[t];
                T v = has_prefix ? levels[d - 2] : KindTraits<T>::zero;
                bool factors = has_prefix;
                if (term.power != 0) {
                    const T f = power_by_rule(columns[d - 1][i], term.power);
                    v = factors ? mul(v, f) : f;
                    factors = true;
                }
                v = factors ? mul(v, term.coefficient) : term.coefficient;
                s = started ? add(s, v) : v;
                started = true;
            }
        }
        out[i] = s;
    }
}

}  // namespace

template <Scalar T>
PreparedPolynomial<T>::PreparedPolynomial(const Polynomial<T>& p) : dimension_(p.dimension()) {
    const std::span<const T> values = p.coeffs.values();
    const std::size_t d = dimension_;
    if (d == 0) {
        constant_ = values[0];
        empty_ = is_zero(constant_);
        return;
    }
    if (values.empty()) return;

    // Count first, so that every container is allocated once and at its size.
    const std::size_t length = static_cast<std::size_t>(p.extents().back());
    std::size_t nonzero = 0, rows = 0;
    for (std::size_t start = 0; start < values.size(); start += length) {
        const std::size_t before = nonzero;
        for (std::size_t t = 0; t < length; ++t) nonzero += is_zero(values[start + t]) ? 0 : 1;
        rows += nonzero != before ? 1 : 0;
    }
    if (nonzero == 0) return;
    empty_ = false;

    auto& pt = terms_;
    pt.dimension = d;
    pt.terms.reserve(nonzero);
    pt.rows.reserve(rows);
    pt.row_powers.resize(rows * (d - 1) + (d - 1));  // and the running index at the end
    pt.max_power.assign(d, 0);
    std::uint64_t* const index = pt.row_powers.data() + rows * (d - 1);
    const auto& extents = p.extents();

    std::size_t written = 0;
    for (std::size_t start = 0; start < values.size(); start += length) {
        const std::size_t begin = pt.terms.size();
        for (std::size_t t = 0; t < length; ++t) {
            const T c = values[start + t];
            if (is_zero(c)) continue;
            pt.terms.push_back({c, t});
            pt.max_power[d - 1] = std::max<std::uint64_t>(pt.max_power[d - 1], t);
        }
        if (pt.terms.size() != begin) {
            std::uint64_t* const powers = pt.row_powers.data() + written * (d - 1);
            std::size_t changed = 0;
            if (written > 0) {
                const std::uint64_t* const previous = powers - (d - 1);
                while (changed + 1 < d && previous[changed] == index[changed]) ++changed;
            }
            std::copy(index, index + (d - 1), powers);
            for (std::size_t k = 0; k + 1 < d; ++k) pt.max_power[k] = std::max(pt.max_power[k], index[k]);
            pt.rows.push_back({begin, pt.terms.size(), changed});
            ++written;
        }
        for (std::size_t k = d - 1; k-- > 0;) {
            if (++index[k] < extents[k]) break;
            index[k] = 0;
        }
    }
    pt.row_powers.resize(rows * (d - 1));

    for (std::uint64_t m : pt.max_power) pt.table_size += m;
    direct_ = pt.table_size + d > max_table_arrays;
}

template <Scalar T>
void PreparedPolynomial<T>::evaluate(const T* const* columns, std::size_t count, T* out) const {
    if (count == 0) return;
    if (dimension_ == 0 || empty_) {
        std::fill(out, out + count, empty_ ? KindTraits<T>::zero : constant_);
        return;
    }
    const PreparedTerms<T>& pt = terms_;
    if (direct_) {
        evaluate_direct(pt, columns, count, out);
        return;
    }
    using E = Elem<T>;
    const std::size_t d = dimension_;
    const std::size_t arrays = static_cast<std::size_t>(pt.table_size) + d;

    if (count < few_points) {
        const std::size_t cap = count;
        Scratch scratch(chunk_numbers(pt, cap) * sizeof(E) + 2 * d * sizeof(const E*));
        E* const numbers = static_cast<E*>(scratch.data());
        const E** const levels = reinterpret_cast<const E**>(numbers + chunk_numbers(pt, cap));
        evaluate_chunk(pt, numbers, levels, cap, columns, 0, count, out, std::integral_constant<std::size_t, 1>{});
        return;
    }

    // Chunk size: the arrays every row reads (the last axis's table, the prefixes, the sums) within
    // about 32 KB, all the tables within about 1 MB, at least one register block and at most 512
    // points, and not beyond the points there are.
    constexpr std::size_t W = block_lanes<T>;
    const std::size_t value_bytes = sizeof(E) * Lane<T>::planes;
    const std::size_t hot = static_cast<std::size_t>(pt.max_power[d - 1]) + d;
    std::size_t cap = (std::size_t{32} << 10) / (hot * value_bytes);
    cap = std::min(cap, (std::size_t{1} << 20) / (arrays * value_bytes));
    cap = std::min<std::size_t>(cap, 512);
    cap = std::min(cap, (count + W - 1) / W * W);
    cap = std::max(cap / W * W, W);

    Scratch scratch(chunk_numbers(pt, cap) * sizeof(E) + 2 * d * sizeof(const E*));
    E* const numbers = static_cast<E*>(scratch.data());
    const E** const levels = reinterpret_cast<const E**>(numbers + chunk_numbers(pt, cap));
    for (std::size_t begin = 0; begin < count; begin += cap) {
        const std::size_t n = std::min(cap, count - begin);
        evaluate_chunk(pt, numbers, levels, cap, columns, begin, n, out, std::integral_constant<std::size_t, W>{});
    }
}

template <Scalar T>
void evaluate_reference(const Polynomial<T>& p, const T* const* columns, std::size_t count, T* out) {
    const std::span<const T> values = p.coeffs.values();
    const std::size_t d = p.dimension();
    for (std::size_t i = 0; i < count; ++i) {
        bool started = false;
        T s = KindTraits<T>::zero;
        for_each_index(p.extents(), [&](std::span<const std::uint64_t> index, std::uint64_t flat) {
            const T c = values[flat];
            if (is_zero(c)) return;
            bool factors = false;
            T t = KindTraits<T>::zero;
            for (std::size_t k = 0; k < d; ++k) {
                if (index[k] == 0) continue;
                const T f = power_by_rule(columns[k][i], index[k]);
                t = factors ? mul(t, f) : f;
                factors = true;
            }
            t = factors ? mul(t, c) : c;
            s = started ? add(s, t) : t;
            started = true;
        });
        out[i] = s;
    }
}

#define KORVEX_INSTANTIATE(T)                                                                         \
    template class PreparedPolynomial<T>;                                                             \
    template void evaluate_reference<T>(const Polynomial<T>&, const T* const*, std::size_t, T*);
KORVEX_INSTANTIATE(double)
KORVEX_INSTANTIATE(Complex)
KORVEX_INSTANTIATE(std::int64_t)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
