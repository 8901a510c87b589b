// Evaluation of one polynomial at a run of points, in the written order of operations.
//
// Points are taken in blocks of W (32 or 64), and each block is evaluated completely, with its
// running sums in vector registers from the first term to the last:
//
// 1. Power tables. For every axis, the powers x^1 ... x^m that some term needs, for the W points.
//    The rule (squares of the set bits multiplied in from the lowest, from the left) gives
//    r(2^h) = sq[h] = r(2^(h-1)) * r(2^(h-1)), and for p with two or more set bits, whose highest
//    bit is h, r(p) = r(p - 2^h) * sq[h]: the rule's product for p is the one for p - 2^h with the
//    highest square multiplied in last. So every power costs one product of two entries already
//    in the table, with exactly the bits of the rule.
// 2. Prefixes. A row of the coefficient tensor (a run along the last axis) shares its leading
//    powers, so the product ((x_a^p_a * x_b^p_b) * ...) over the leading axes with a non-zero power
//    is formed once per row: level k (the product up to leading axis k) from level k - 1, and only
//    from the first leading axis whose power changed since the previous row. The deepest level is
//    formed in registers. An axis whose power is 0 contributes no factor at all (not a factor 1:
//    for C64, (a, b) * (1, 0) can turn -0.0 into 0.0 and inf into NaN), so its level is the one
//    before it.
// 3. Terms. S = S + ((prefix * x_last^p) * c): one product, one product and one sum per lane, the
//    power read from the table, the sums and the prefix in registers.
//
// C64 works on separate planes of real and imaginary parts inside a block, so that complex products
// vectorise lane by lane. The last block of a run is padded with zero lanes, which are computed
// and thrown away.
#include "polynomial/polynomial_evaluate.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "polynomial/isa.hpp"
#include "polynomial/scalar_power.hpp"
#include "polynomial/scratch.hpp"
#include "polynomial/simd.hpp"
#include "polynomial/stop.hpp"

namespace korvex {

namespace {

using detail::PreparedTerms;

// Term-points (a term at one point) between two stop polls of leaf evaluation: some tens of
// microseconds of work. A poll is counted per row of terms, so a leaf of short rows (the common,
// fast case) pays a compare per row and a poll every few blocks at most.
constexpr std::uint64_t poll_terms = std::uint64_t{1} << 16;

// ---- lanes -------------------------------------------------------------------------------------
// Inside a block, an array of W values of a kind is held as planes of plain numbers: one plane for
// F64 and I64, a plane of real parts followed by a plane of imaginary parts for C64.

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

// Lane w of an array of W lanes.
template <Scalar T, std::size_t W>
KORVEX_INLINE T get(const Elem<T>* a, std::size_t w) {
    if constexpr (std::is_same_v<T, Complex>) {
        return Complex{a[w], a[w + W]};
    } else {
        return a[w];
    }
}

template <Scalar T, std::size_t W>
KORVEX_INLINE void put(Elem<T>* a, std::size_t w, T v) {
    if constexpr (std::is_same_v<T, Complex>) {
        a[w] = v.re;
        a[w + W] = v.im;
    } else {
        a[w] = v;
    }
}

// d = a x b, lane by lane. a and b may be the same array (a square).
template <Scalar T, std::size_t W>
KORVEX_INLINE void multiply_lanes(Elem<T>* __restrict d, const Elem<T>* __restrict a, const Elem<T>* __restrict b) {
    for (std::size_t w = 0; w < W; ++w) put<T, W>(d, w, mul(get<T, W>(a, w), get<T, W>(b, w)));
}

// n values of a column of points into lanes, the other lanes set to zero.
template <Scalar T, std::size_t W>
KORVEX_INLINE void load_column(Elem<T>* __restrict d, const T* __restrict column, std::size_t n) {
    if (n == W) {
        for (std::size_t w = 0; w < W; ++w) put<T, W>(d, w, column[w]);
    } else {
        for (std::size_t w = 0; w < W; ++w) put<T, W>(d, w, w < n ? column[w] : KindTraits<T>::zero);
    }
}

// ---- register blocks ---------------------------------------------------------------------------
// W lanes of a kind wrapped in a struct: GCC keeps such a block in vector registers and vectorises
// the loops over its lanes at the width of each processor copy (bare local arrays in the loop over
// terms made it vectorise that loop instead, with gathered loads). Blocks are written in place,
// never passed by value (copies of them ended up on the stack). All arithmetic goes lane by lane
// through kind.hpp's add and mul.

template <Scalar T, std::size_t W>
struct Block {
    Elem<T> v[Lane<T>::planes][W];
};

template <Scalar T, std::size_t W>
KORVEX_INLINE T lane(const Block<T, W>& b, std::size_t w) {
    if constexpr (std::is_same_v<T, Complex>) {
        return Complex{b.v[0][w], b.v[1][w]};
    } else {
        return b.v[0][w];
    }
}

template <Scalar T, std::size_t W>
KORVEX_INLINE void set_lane(Block<T, W>& b, std::size_t w, T x) {
    if constexpr (std::is_same_v<T, Complex>) {
        b.v[0][w] = x.re;
        b.v[1][w] = x.im;
    } else {
        b.v[0][w] = x;
    }
}

// s = s + x. The sum of the kinds is part by part, so each plane is added on its own (with the
// complex sum as one operation, GCC left the imaginary parts in scalar registers).
template <Scalar T, std::size_t W>
KORVEX_INLINE void add_block(Block<T, W>& s, const Block<T, W>& x) {
    for (std::size_t plane = 0; plane < Lane<T>::planes; ++plane)
        for (std::size_t w = 0; w < W; ++w) s.v[plane][w] = add(s.v[plane][w], x.v[plane][w]);
}

// How the prefix of a row (the product of its leading factors) is at hand: none (every leading
// power is 0), one array, or the product of two arrays (the level before the deepest leading axis
// and that axis's power), formed in registers.
enum class Prefix { none, one, product };

// x = the term t of a row with prefix f (ignored when Form is none):
//   T = f x c for power 0 along the last axis (c alone without a prefix),
//   T = (f x x_last^p) x c otherwise (x_last^p x c without a prefix).
// `table` is the last axis's power table, power p at table + (p - 1) * step.
template <Scalar T, std::size_t W, Prefix Form>
KORVEX_INLINE void term_value(Block<T, W>& x, const Block<T, W>& f, const Elem<T>* __restrict table,
                              const typename PreparedTerms<T>::Term& t) {
    constexpr std::size_t step = Lane<T>::planes * W;
    const T c = t.coefficient;
    if (t.power == 0) {
        for (std::size_t w = 0; w < W; ++w) set_lane(x, w, Form == Prefix::none ? c : mul(lane(f, w), c));
        return;
    }
    const Elem<T>* const q = table + (t.power - 1) * step;
    for (std::size_t w = 0; w < W; ++w) {
        const T v = get<T, W>(q, w);
        set_lane(x, w, mul(Form == Prefix::none ? v : mul(lane(f, w), v), c));
    }
}

// f = the prefix of a row: left, or left x right.
template <Scalar T, std::size_t W, Prefix Form>
KORVEX_INLINE void prefix_value(Block<T, W>& f, const Elem<T>* __restrict left, const Elem<T>* __restrict right) {
    if constexpr (Form == Prefix::one) {
        for (std::size_t w = 0; w < W; ++w) set_lane(f, w, get<T, W>(left, w));
    } else if constexpr (Form == Prefix::product) {
        for (std::size_t w = 0; w < W; ++w) set_lane(f, w, mul(get<T, W>(left, w), get<T, W>(right, w)));
    }
}

// Adds the terms [t, end) of one row into the sums s, S = S + T each.
template <Scalar T, std::size_t W, Prefix Form>
KORVEX_INLINE void add_row(Block<T, W>& s, const Elem<T>* __restrict left, const Elem<T>* __restrict right,
                           const Elem<T>* __restrict table, const typename PreparedTerms<T>::Term* t,
                           const typename PreparedTerms<T>::Term* const end) {
    Block<T, W> f, x;
    prefix_value<T, W, Form>(f, left, right);
    for (; t != end; ++t) {
        term_value<T, W, Form>(x, f, table, *t);
        add_block(s, x);
    }
}

// The first term of a row starts the sums: s = T.
template <Scalar T, std::size_t W, Prefix Form>
KORVEX_INLINE void start_row(Block<T, W>& s, const Elem<T>* __restrict left, const Elem<T>* __restrict right,
                             const Elem<T>* __restrict table, const typename PreparedTerms<T>::Term& t) {
    Block<T, W> f;
    prefix_value<T, W, Form>(f, left, right);
    term_value<T, W, Form>(s, f, table, t);
}

// Rows of a block between two stop polls (a power of two): at most some poll_terms term-points,
// counted with the longest row, so that a poll costs a test of the row number and nothing else.
template <Scalar T>
std::size_t rows_per_poll(const PreparedTerms<T>& pt, std::size_t lanes) {
    const std::uint64_t per_row = std::max<std::uint64_t>(pt.longest_row, 1) * lanes;
    return std::bit_floor(static_cast<std::size_t>(std::max<std::uint64_t>(poll_terms / per_row, 1)));
}

// ---- blocks of points --------------------------------------------------------------------------
// Scratch space: table_size + (d - 2) arrays of W lanes: the power tables of the axes in axis
// order, then the prefix levels 0 .. d - 3. Then 2d pointers: the prefix of each level (the
// deepest level is never stored), and the start of each axis's table.

template <Scalar T>
std::size_t scratch_numbers(const PreparedTerms<T>& pt, std::size_t width) {
    const std::size_t levels = pt.dimension >= 2 ? pt.dimension - 2 : 0;
    return (static_cast<std::size_t>(pt.table_size) + levels) * Lane<T>::planes * width;
}

// Evaluates the points 0 .. count - 1 (coordinate k of point i at columns[k][i]) into out.
template <Scalar T, std::size_t W>
KORVEX_INLINE void evaluate_blocks_body(const PreparedTerms<T>& pt, Elem<T>* scratch, const Elem<T>** levels,
                                        const T* const* columns, std::size_t count, T* out) {
    using E = Elem<T>;
    constexpr std::size_t step = Lane<T>::planes * W;
    const std::size_t d = pt.dimension;
    const E** const tables = levels + d;  // axis k's power p at tables[k] + (p - 1) * step
    {
        E* table = scratch;
        for (std::size_t k = 0; k < d; ++k) {
            tables[k] = table;
            table += pt.max_power()[k] * step;
        }
    }
    E* const level_arrays = scratch + pt.table_size * step;
    const std::size_t poll_mask = rows_per_poll(pt, W) - 1;
    const E* const last_table = tables[d - 1];
    const auto* const terms = pt.terms.data();

    for (std::size_t base = 0; base < count; base += W) {
        const std::size_t n = std::min(W, count - base);
        E* table = scratch;
        for (std::size_t k = 0; k < d; table += pt.max_power()[k] * step, ++k) {
            const std::uint64_t m = pt.max_power()[k];
            if (m == 0) continue;
            load_column<T, W>(table, columns[k] + base, n);
            for (std::uint64_t p = 2; p <= m; ++p) {
                const std::uint64_t high = std::bit_floor(p);
                E* const dst = table + (p - 1) * step;
                if (high == p) {
                    const E* const half = table + (p / 2 - 1) * step;
                    multiply_lanes<T, W>(dst, half, half);
                } else {
                    multiply_lanes<T, W>(dst, table + (p - high - 1) * step, table + (high - 1) * step);
                }
            }
        }

        Block<T, W> s{};  // every lane set by the first term
        for (std::size_t r = 0; r < pt.row_count; ++r) {
            const auto row = pt.row(r);
            if ((r & poll_mask) == 0 && poll_stop_quietly()) return;  // the driver throws
            const std::uint64_t* const powers = row.leading_powers();
            // Levels 0 .. d - 3 in arrays (null when all their powers are 0).
            for (std::size_t k = row.first_changed_axis(); k + 2 < d; ++k) {
                const E* const before = k == 0 ? nullptr : levels[k - 1];
                if (powers[k] == 0) {
                    levels[k] = before;
                } else if (before == nullptr) {
                    levels[k] = tables[k] + (powers[k] - 1) * step;
                } else {
                    E* const dst = level_arrays + k * step;
                    multiply_lanes<T, W>(dst, before, tables[k] + (powers[k] - 1) * step);
                    levels[k] = dst;
                }
            }
            // The deepest level: left x right, or left alone, or nothing.
            const E* left = nullptr;
            const E* right = nullptr;
            if (d >= 2) {
                left = d >= 3 ? levels[d - 3] : nullptr;
                if (powers[d - 2] != 0) (left == nullptr ? left : right) = tables[d - 2] + (powers[d - 2] - 1) * step;
            }
            const auto* term = terms + row.first_term();
            const auto* const end = terms + row.end_term();
            if (r == 0) {
                if (right != nullptr) {
                    start_row<T, W, Prefix::product>(s, left, right, last_table, *term);
                } else if (left != nullptr) {
                    start_row<T, W, Prefix::one>(s, left, nullptr, last_table, *term);
                } else {
                    start_row<T, W, Prefix::none>(s, nullptr, nullptr, last_table, *term);
                }
                ++term;
            }
            if (right != nullptr) {
                add_row<T, W, Prefix::product>(s, left, right, last_table, term, end);
            } else if (left != nullptr) {
                add_row<T, W, Prefix::one>(s, left, nullptr, last_table, term, end);
            } else {
                add_row<T, W, Prefix::none>(s, nullptr, nullptr, last_table, term, end);
            }
        }
        if (n == W) {
            for (std::size_t w = 0; w < W; ++w) out[base + w] = lane(s, w);
        } else {
            for (std::size_t w = 0; w < n; ++w) out[base + w] = lane(s, w);
        }
    }
}

// The copies of the block evaluation (isa.hpp): one function per instruction set, kind and block
// width, listed in a table per kind, best first. Block widths, measured: 32 lanes for every kind,
// and 64 for F64 where AVX-512 runs (eight vectors of sums and eight of prefixes fit its 32
// registers; with AVX2's 16 they spill). C64 in planes has no complex multiply-add for GCC to fuse,
// so it gets AVX-512 copies too. On aarch64 the one copy takes the baseline's widths (32 lanes: 16
// vectors of sums of its 32 registers), not measured there.
template <Scalar T>
using BlocksKernel = void (*)(const PreparedTerms<T>&, Elem<T>*, const Elem<T>**, const T* const*, std::size_t, T*);

#define KORVEX_EVALUATE_BLOCKS(ATTRIBUTE, NAME)                                                                        \
    template <Scalar T, std::size_t W>                                                                                 \
    ATTRIBUTE void NAME(const PreparedTerms<T>& pt, Elem<T>* scratch, const Elem<T>** levels, const T* const* columns, \
                        std::size_t count, T* out) {                                                                   \
        evaluate_blocks_body<T, W>(pt, scratch, levels, columns, count, out);                                          \
    }
#if defined(__x86_64__)
KORVEX_EVALUATE_BLOCKS(KORVEX_TARGET_AVX512, evaluate_blocks_avx512)
KORVEX_EVALUATE_BLOCKS(KORVEX_TARGET_AVX512_INTEGER, evaluate_blocks_avx512_integer)
KORVEX_EVALUATE_BLOCKS(KORVEX_TARGET_AVX2, evaluate_blocks_avx2)
#endif
// The lowest copy (the processor's baseline), and a few points one lane at a time, without padding.
KORVEX_EVALUATE_BLOCKS(, evaluate_blocks)
#undef KORVEX_EVALUATE_BLOCKS

// The lowest copy of the build: the baseline of x86-64, or Advanced SIMD on aarch64.
constexpr Isa lowest = compiled_isas[0];

// The table of block evaluation for a kind: blocks of `Wide` lanes where AVX-512 runs, of `W`
// otherwise. Long batches take the widths measured best (64 lanes for F64 with AVX-512, 32 for the
// rest); runs of 9 to 32 points take blocks of 32 on every copy, and runs of 2 to 8 points blocks of
// 8 (GCC keeps such short blocks in scalar registers rather than vectors, which measured faster than
// a block of 32 that is mostly padding).
#if defined(__x86_64__)
template <Scalar T, std::size_t W>
constexpr BlocksKernel<T> avx512_blocks() {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return evaluate_blocks_avx512_integer<T, W>;
    } else {
        return evaluate_blocks_avx512<T, W>;
    }
}
#endif

template <Scalar T, std::size_t Wide = std::is_same_v<T, double> ? 64 : 32, std::size_t W = 32>
struct BlocksCopies {
    static constexpr KernelCopy<BlocksKernel<T>> table[] = {
#if defined(__x86_64__)
        {Isa::Avx512, Wide, avx512_blocks<T, Wide>()},
        {Isa::Avx2, W, evaluate_blocks_avx2<T, W>},
#endif
        {lowest, W, evaluate_blocks<T, W>},
    };
};

// The owner of the per-thread scratch space of leaf evaluation (the power tables and prefixes).
struct LeafScratch;

// Power tables of more than this many arrays (16 MB of scratch for a block) are not built; such
// polynomials (with an axis of extent beyond 32768) are evaluated term by term.
constexpr std::uint64_t max_table_arrays = 32768;

// A single point is worked on one lane at a time; up to this many points in blocks of 8 lanes.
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
        std::uint64_t unpolled = 0;  // terms since the last stop poll
        for (std::size_t r = 0; r < pt.row_count; ++r) {
            const auto row = pt.row(r);
            if ((unpolled += row.end_term() - row.first_term()) >= poll_terms / 8) {
                unpolled = 0;
                poll_stop();
            }
            const std::uint64_t* const powers = row.leading_powers();
            for (std::size_t k = row.first_changed_axis(); k + 1 < d; ++k) {
                const bool before = k > 0 && has[k - 1];
                if (powers[k] == 0) {
                    has[k] = before;
                    if (before) levels[k] = levels[k - 1];
                } else {
                    const T f = power_by_squaring(columns[k][i], powers[k]);
                    levels[k] = before ? mul(levels[k - 1], f) : f;
                    has[k] = 1;
                }
            }
            const bool has_prefix = d >= 2 && has[d - 2];
            for (std::uint64_t t = row.first_term(); t < row.end_term(); ++t) {
                const auto& term = pt.terms[t];
                T v = has_prefix ? levels[d - 2] : KindTraits<T>::zero;
                bool factors = has_prefix;
                if (term.power != 0) {
                    const T f = power_by_squaring(columns[d - 1][i], term.power);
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
    const T* const values = p.coeffs.values().data();
    const std::size_t size = p.coeffs.values().size();
    const std::size_t d = dimension_;
    if (d == 0) {
        constant_ = values[0];
        empty_ = is_zero(constant_);
        return;
    }
    if (size == 0) return;

    // Count the terms first, so that they are allocated once, at their size. The rows get room for
    // every row of the tensor and are cut to the ones with terms at the end.
    std::size_t nonzero = 0;
    for (std::size_t first = 0; first < size; first += poll_terms) {
        poll_stop();  // preparing a huge leaf is long work of its own
        const std::size_t last = std::min(size, first + static_cast<std::size_t>(poll_terms));
        for (std::size_t i = first; i < last; ++i) nonzero += is_zero(values[i]) ? 0 : 1;
    }
    if (nonzero == 0) return;
    empty_ = false;

    const std::size_t length = static_cast<std::size_t>(p.extents().back());
    const std::size_t rows = size / length;
    auto& pt = terms_;
    pt.dimension = d;
    pt.terms.resize(nonzero);
    const std::size_t stride = pt.row_size();
    using Terms = PreparedTerms<T>;
    // The running multi-index of the leading axes goes after the rows.
    pt.layout.resize(d + rows * stride + (d - 1));
    std::uint64_t* const max_power = pt.layout.data();
    std::uint64_t* const index = max_power + d + rows * stride;
    const std::uint64_t* const extents = p.extents().data();

    auto* term = pt.terms.data();
    std::uint64_t* row = max_power + d;
    std::uint64_t last_max = 0;
    std::size_t unpolled = 0;  // coefficients since the last stop poll
    for (std::size_t start = 0; start < size; start += length) {
        if ((unpolled += length) >= poll_terms) {
            unpolled = 0;
            poll_stop();
        }
        auto* const first = term;
        for (std::size_t t = 0; t < length; ++t) {
            const T c = values[start + t];
            if (is_zero(c)) continue;
            *term++ = {c, t};
        }
        if (term != first) {
            last_max = std::max<std::uint64_t>(last_max, (term - 1)->power);
            pt.longest_row = std::max<std::uint64_t>(pt.longest_row, static_cast<std::uint64_t>(term - first));
            std::size_t changed = 0;
            if (row != max_power + d) {
                const std::uint64_t* const previous = row - stride + Terms::row_powers;
                while (changed + 1 < d && previous[changed] == index[changed]) ++changed;
            }
            row[Terms::row_first] = static_cast<std::uint64_t>(first - pt.terms.data());
            row[Terms::row_end] = static_cast<std::uint64_t>(term - pt.terms.data());
            row[Terms::row_changed] = changed;
            for (std::size_t k = 0; k + 1 < d; ++k) {
                row[Terms::row_powers + k] = index[k];
                max_power[k] = std::max(max_power[k], index[k]);
            }
            row += stride;
        }
        for (std::size_t k = d - 1; k-- > 0;) {
            if (++index[k] < extents[k]) break;
            index[k] = 0;
        }
    }
    max_power[d - 1] = last_max;
    pt.row_count = static_cast<std::size_t>(row - (max_power + d)) / stride;
    pt.layout.resize(d + pt.row_count * stride);

    for (std::size_t k = 0; k < d; ++k) pt.table_size += max_power[k];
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
    // One point one lane at a time; then blocks of 8 lanes, of 32, and for long batches the copy's
    // own block width.
    const KernelCopy<BlocksKernel<T>> one{lowest, 1, evaluate_blocks<T, 1>};
    const KernelCopy<BlocksKernel<T>>& copy = count == 1            ? one
                                              : count <= few_points ? pick(BlocksCopies<T, 8, 8>::table)
                                              : count <= 32         ? pick(BlocksCopies<T, 32, 32>::table)
                                                                    : pick(BlocksCopies<T>::table);
    const std::size_t numbers = scratch_numbers(pt, copy.width);
    Scratch<LeafScratch> scratch(numbers * sizeof(E) + 2 * d * sizeof(const E*));
    E* const data = static_cast<E*>(scratch.data());
    copy.function(pt, data, reinterpret_cast<const E**>(data + numbers), columns, count, out);
    // The kernel copies end early, without throwing, when a poll says stop.
    throw_if_stopped();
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
                const T f = power_by_squaring(columns[k][i], index[k]);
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
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
