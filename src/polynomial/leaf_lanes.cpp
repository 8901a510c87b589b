// Leaves of one structure side by side (see leaf_lanes.hpp).
//
// At each point, the group's shared factors are formed once, in the order of the one-leaf kernel
// (polynomial_evaluate.cpp): power tables built by the same rule (x^(2^h) the square of
// x^(2^(h-1)); any other power p, whose highest set bit is h, the power p - 2^h times x^(2^h)),
// the leading axes' product formed from the first axis whose power changed since the previous
// row (an axis with power 0 contributes no factor), and g = prefix x x_last^p for each term (the
// prefix alone for power 0, the power alone without a prefix). Then a kernel runs the sums of a
// block of leaves, lane by lane, through all the terms with the sums in vector registers:
// S = g_0 x c_0 (or c_0 for the constant term), then S = S + (g_t x c_t).
//
// The kernel is a plain loop over lanes that the vectoriser turns into vector code of each copy's
// width (isa.hpp, simd.hpp); the lowest copy is the portable one. Complex coefficients
// lie in planes of real and imaginary parts, so that complex products vectorise lane by lane.
#include "polynomial/leaf_lanes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "polynomial/isa.hpp"
#include "polynomial/scratch.hpp"
#include "polynomial/simd.hpp"
#include "polynomial/stop.hpp"

namespace korvex {

namespace {

using detail::PreparedTerms;

template <Scalar T>
using Part = std::conditional_t<std::is_same_v<T, Complex>, double, T>;

template <Scalar T>
constexpr std::size_t planes = std::is_same_v<T, Complex> ? 2 : 1;

// Lanes come in whole vectors of this many (64 bytes of each plane).
constexpr std::size_t lane_vector = 8;

// ---- the kernel --------------------------------------------------------------------------------

// B lanes of sums at each of P points, in a struct so that GCC keeps them in vector registers
// across the terms.
template <Scalar T, std::size_t B, std::size_t P>
struct Sums {
    Part<T> v[P][planes<T>][B];
};

// Lanes [0, B) of the coefficients c (term t's plane q at c + (t * planes + q) * stride) at P
// points (point p's factors at g + p * terms): the sums over all terms, point p's into
// out + p * out_stride. The points share each load of the coefficients.
template <Scalar T, std::size_t B, std::size_t P>
inline __attribute__((always_inline)) void lane_block(const T* __restrict g, const Part<T>* __restrict c,
                                                      std::size_t terms, std::size_t stride, bool constant_first,
                                                      T* __restrict out, std::size_t out_stride) {
    constexpr std::size_t q = planes<T>;
    Sums<T, B, P> s;
    if constexpr (std::is_same_v<T, Complex>) {
        const double* const re = c;
        const double* const im = c + stride;
        for (std::size_t p = 0; p < P; ++p) {
            if (constant_first) {
                for (std::size_t w = 0; w < B; ++w) s.v[p][0][w] = re[w];
                for (std::size_t w = 0; w < B; ++w) s.v[p][1][w] = im[w];
            } else {
                const Complex f = g[p * terms];
                for (std::size_t w = 0; w < B; ++w) s.v[p][0][w] = f.re * re[w] - f.im * im[w];
                for (std::size_t w = 0; w < B; ++w) s.v[p][1][w] = f.re * im[w] + f.im * re[w];
            }
        }
        for (std::size_t t = 1; t < terms; ++t) {
            const double* const tre = c + t * q * stride;
            const double* const tim = tre + stride;
            for (std::size_t p = 0; p < P; ++p) {
                const Complex f = g[p * terms + t];
                // mul(f, c) = (f.re c.re - f.im c.im, f.re c.im + f.im c.re), then the sum part by part.
                for (std::size_t w = 0; w < B; ++w) s.v[p][0][w] = s.v[p][0][w] + (f.re * tre[w] - f.im * tim[w]);
                for (std::size_t w = 0; w < B; ++w) s.v[p][1][w] = s.v[p][1][w] + (f.re * tim[w] + f.im * tre[w]);
            }
        }
        for (std::size_t p = 0; p < P; ++p)
            for (std::size_t w = 0; w < B; ++w) out[p * out_stride + w] = Complex{s.v[p][0][w], s.v[p][1][w]};
    } else {
        for (std::size_t p = 0; p < P; ++p) {
            if (constant_first) {
                for (std::size_t w = 0; w < B; ++w) s.v[p][0][w] = c[w];
            } else {
                const T f = g[p * terms];
                for (std::size_t w = 0; w < B; ++w) s.v[p][0][w] = mul(f, c[w]);
            }
        }
        for (std::size_t t = 1; t < terms; ++t) {
            const T* const ct = c + t * stride;
            for (std::size_t p = 0; p < P; ++p) {
                const T f = g[p * terms + t];
                for (std::size_t w = 0; w < B; ++w) s.v[p][0][w] = add(s.v[p][0][w], mul(f, ct[w]));
            }
        }
        for (std::size_t p = 0; p < P; ++p)
            for (std::size_t w = 0; w < B; ++w) out[p * out_stride + w] = s.v[p][0][w];
    }
}

// Blocks of Wide lanes, then of one vector, over all `lanes` (a multiple of lane_vector), at P
// points.
template <Scalar T, std::size_t Wide, std::size_t P>
inline __attribute__((always_inline)) void lane_sums_body(const T* g, const Part<T>* c, std::size_t terms,
                                                          std::size_t lanes, bool constant_first, T* out) {
    std::size_t base = 0;
    for (; base + Wide <= lanes; base += Wide)
        lane_block<T, Wide, P>(g, c + base, terms, lanes, constant_first, out + base, lanes);
    for (; base < lanes; base += lane_vector)
        lane_block<T, lane_vector, P>(g, c + base, terms, lanes, constant_first, out + base, lanes);
}

// The sums of all lanes at `points` (1 or 2) points: point p's factors at g + p * terms, its sums
// at out + p * lanes. One function per instruction set (isa.hpp), kind and block width. Blocks of 32
// lanes of F64 and I64 (four AVX-512 vectors of sums per point, eight AVX2 ones) and 16 of C64 (in
// two planes); two points at once keep twice as many sums going.
template <Scalar T>
using LaneSumsKernel = void (*)(const T*, const Part<T>*, std::size_t, std::size_t, bool, T*, std::size_t);

#define KORVEX_LANE_SUMS(ATTRIBUTE, NAME)                                                                        \
    template <Scalar T, std::size_t Wide>                                                                        \
    ATTRIBUTE void NAME(const T* g, const Part<T>* c, std::size_t terms, std::size_t lanes, bool constant_first, \
                        T* out, std::size_t points) {                                                            \
        if (points == 2) {                                                                                       \
            lane_sums_body<T, Wide, 2>(g, c, terms, lanes, constant_first, out);                                 \
        } else {                                                                                                 \
            lane_sums_body<T, Wide, 1>(g, c, terms, lanes, constant_first, out);                                 \
        }                                                                                                        \
    }
#if defined(__x86_64__)
KORVEX_LANE_SUMS(KORVEX_TARGET_AVX512, lane_sums_avx512)
KORVEX_LANE_SUMS(KORVEX_TARGET_AVX512_INTEGER, lane_sums_avx512_integer)
KORVEX_LANE_SUMS(KORVEX_TARGET_AVX2, lane_sums_avx2)
#endif
// The lowest copy of the build, the portable one.
KORVEX_LANE_SUMS(, lane_sums_lowest)
#undef KORVEX_LANE_SUMS

constexpr Isa lowest = compiled_isas[0];

// The copies per kind, best first. C64 has no AVX-512 copy: there GCC recognises the complex
// product with a broadcast factor and fuses it (vfmaddsub), which changes the rounding.
template <Scalar T>
struct LaneSumsCopies;
template <>
struct LaneSumsCopies<double> {
    static constexpr KernelCopy<LaneSumsKernel<double>> table[] = {
#if defined(__x86_64__)
        {Isa::Avx512, 32, lane_sums_avx512<double, 32>},
        {Isa::Avx2, 32, lane_sums_avx2<double, 32>},
#endif
        {lowest, 32, lane_sums_lowest<double, 32>},
    };
};
template <>
struct LaneSumsCopies<Complex> {
    static constexpr KernelCopy<LaneSumsKernel<Complex>> table[] = {
#if defined(__x86_64__)
        {Isa::Avx2, 16, lane_sums_avx2<Complex, 16>},
#endif
        {lowest, 16, lane_sums_lowest<Complex, 16>},
    };
};
template <>
struct LaneSumsCopies<std::int64_t> {
    static constexpr KernelCopy<LaneSumsKernel<std::int64_t>> table[] = {
#if defined(__x86_64__)
        {Isa::Avx512, 32, lane_sums_avx512_integer<std::int64_t, 32>},
        {Isa::Avx2, 32, lane_sums_avx2<std::int64_t, 32>},
#endif
        {lowest, 32, lane_sums_lowest<std::int64_t, 32>},
    };
};

// ---- the shared factors ------------------------------------------------------------------------

// The factor g_t of every term at point j, into g (the constant term's is left as it is). Scratch:
// `tables` holds table_size values (axis k's power p at tables[offsets[k] + p - 1]), `levels` d.
template <Scalar T>
void shared_factors(const PreparedTerms<T>& pt, const std::uint64_t* offsets, const T* const* columns, std::size_t j,
                    T* tables, T* levels, T* g) {
    const std::size_t d = pt.dimension;
    for (std::size_t k = 0; k < d; ++k) {
        const std::uint64_t m = pt.max_power()[k];
        if (m == 0) continue;
        T* const table = tables + offsets[k];
        table[0] = columns[k][j];
        for (std::uint64_t p = 2; p <= m; ++p) {
            const std::uint64_t high = std::bit_floor(p);
            table[p - 1] =
                high == p ? mul(table[p / 2 - 1], table[p / 2 - 1]) : mul(table[p - high - 1], table[high - 1]);
        }
    }
    // Level k (the product over the leading axes up to k) has a factor once k reaches the first
    // leading axis whose power is not 0 (first_factor; d - 1 when there is none).
    std::size_t first_factor = d - 1;
    const T* const last = tables + offsets[d - 1];
    const auto* const terms = pt.terms.data();
    for (std::size_t r = 0; r < pt.row_count; ++r) {
        const auto row = pt.row(r);
        const std::uint64_t* const powers = row.leading_powers();
        const std::size_t changed = row.first_changed_axis();
        if (first_factor >= changed) {
            first_factor = changed;
            while (first_factor + 1 < d && powers[first_factor] == 0) ++first_factor;
        }
        for (std::size_t k = std::max(changed, first_factor); k + 1 < d; ++k) {
            if (powers[k] == 0) {
                levels[k] = levels[k - 1];  // k > first_factor
            } else {
                const T f = tables[offsets[k] + powers[k] - 1];
                levels[k] = k > first_factor ? mul(levels[k - 1], f) : f;
            }
        }
        const bool prefixed = first_factor + 1 < d;
        const T prefix = prefixed ? levels[d - 2] : KindTraits<T>::zero;
        for (std::uint64_t t = row.first_term(); t < row.end_term(); ++t) {
            const std::uint64_t p = terms[t].power;
            if (p == 0) {
                if (prefixed) g[t] = prefix;
            } else {
                g[t] = prefixed ? mul(prefix, last[p - 1]) : last[p - 1];
            }
        }
    }
}

template <Scalar T>
bool same_structure(const PreparedTerms<T>& a, const PreparedTerms<T>& b) {
    if (a.dimension != b.dimension || a.layout != b.layout || a.terms.size() != b.terms.size()) return false;
    for (std::size_t t = 0; t < a.terms.size(); ++t)
        if (a.terms[t].power != b.terms[t].power) return false;
    return true;
}

template <Scalar T>
std::uint64_t structure_hash(const PreparedTerms<T>& pt) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ pt.dimension;
    auto mix = [&](std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    for (const std::uint64_t v : pt.layout) mix(v);
    for (const auto& term : pt.terms) mix(term.power);
    return h;
}

// The owner of the per-thread scratch space of side-by-side evaluation.
struct LaneScratch;

}  // namespace

// Leaves of more terms than this stay alone: the groups hold a copy of their members' coefficients,
// which for large leaves would double the memory a program holds (and its building time) for a
// gain that only small batches see.
constexpr std::size_t max_laned_terms = 4096;

template <Scalar T>
LeafLanes<T>::LeafLanes(std::span<const PreparedPolynomial<T>> leaves) {
    // Candidate groups by the hash of their structure; within one hash, by the structure itself.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;
    std::vector<std::vector<std::uint32_t>> candidates;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const PreparedTerms<T>* pt = leaves[i].terms();
        if (pt == nullptr || pt->terms.size() > max_laned_terms) {
            alone_.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        std::vector<std::size_t>& same_hash = by_hash[structure_hash(*pt)];
        bool placed = false;
        for (const std::size_t c : same_hash) {
            if (same_structure(*leaves[candidates[c].front()].terms(), *pt)) {
                candidates[c].push_back(static_cast<std::uint32_t>(i));
                placed = true;
                break;
            }
        }
        if (!placed) {
            same_hash.push_back(candidates.size());
            candidates.push_back({static_cast<std::uint32_t>(i)});
        }
    }
    for (std::vector<std::uint32_t>& members : candidates) {
        if (members.size() < 2) {
            alone_.push_back(members.front());
            continue;
        }
        Group group;
        group.model = members.front();
        const PreparedTerms<T>& pt = *leaves[group.model].terms();
        group.lanes = (members.size() + lane_vector - 1) / lane_vector * lane_vector;
        group.constant_first = pt.terms.front().power == 0;
        for (std::size_t k = 0; k + 1 < pt.dimension; ++k)
            if (pt.row(0).leading_powers()[k] != 0) group.constant_first = false;
        group.offsets.resize(pt.dimension);
        for (std::size_t k = 0, at = 0; k < pt.dimension; at += pt.max_power()[k], ++k) group.offsets[k] = at;
        const std::size_t terms = pt.terms.size();
        constexpr std::size_t q = planes<T>;
        group.coefficients.assign(terms * q * group.lanes, Part{});
        for (std::size_t l = 0; l < members.size(); ++l) {
            const auto& own = leaves[members[l]].terms()->terms;
            for (std::size_t t = 0; t < terms; ++t) {
                Part* const at = group.coefficients.data() + t * q * group.lanes + l;
                if constexpr (std::is_same_v<T, Complex>) {
                    at[0] = own[t].coefficient.re;
                    at[group.lanes] = own[t].coefficient.im;
                } else {
                    at[0] = own[t].coefficient;
                }
            }
        }
        group.members = std::move(members);
        groups_.push_back(std::move(group));
    }
    std::sort(alone_.begin(), alone_.end());
}

template <Scalar T>
void LeafLanes<T>::evaluate(std::span<const PreparedPolynomial<T>> leaves, const T* const* columns, std::size_t n,
                            T* out, std::size_t stride) const {
    if (n == 0) return;
    for (const std::uint32_t i : alone_) leaves[i].evaluate(columns, n, out + static_cast<std::size_t>(i) * stride);
    if (groups_.empty()) return;
    // Scratch for the largest group: its power tables, levels, and the factors and sums of two points.
    std::size_t values = 0;
    for (const Group& group : groups_) {
        const PreparedTerms<T>& pt = *leaves[group.model].terms();
        values = std::max<std::size_t>(values, pt.table_size + pt.dimension + 2 * (pt.terms.size() + group.lanes));
    }
    const Scratch<LaneScratch> scratch(values * sizeof(T));
    T* const space = static_cast<T*>(scratch.data());
    const KernelCopy<LaneSumsKernel<T>>& lane_sums = pick(LaneSumsCopies<T>::table);
    for (const Group& group : groups_) {
        const PreparedTerms<T>& pt = *leaves[group.model].terms();
        T* const tables = space;
        T* const levels = tables + pt.table_size;
        const std::size_t terms = pt.terms.size();
        T* const g = levels + pt.dimension;
        T* const sums = g + 2 * terms;
        // Two points at a time, the last one alone.
        for (std::size_t j = 0; j < n; j += 2) {
            poll_stop();
            const std::size_t points = std::min<std::size_t>(2, n - j);
            for (std::size_t p = 0; p < points; ++p)
                shared_factors(pt, group.offsets.data(), columns, j + p, tables, levels, g + p * terms);
            lane_sums.function(g, group.coefficients.data(), terms, group.lanes, group.constant_first, sums, points);
            for (std::size_t p = 0; p < points; ++p)
                for (std::size_t l = 0; l < group.members.size(); ++l)
                    out[static_cast<std::size_t>(group.members[l]) * stride + j + p] = sums[p * group.lanes + l];
        }
    }
}

template <Scalar T>
std::size_t LeafLanes<T>::bytes() const {
    std::size_t total = groups_.capacity() * sizeof(Group) + alone_.capacity() * sizeof(std::uint32_t);
    for (const Group& group : groups_)
        total += (group.members.capacity() + 2 * group.offsets.capacity()) * sizeof(std::uint32_t) +
                 group.coefficients.capacity() * sizeof(Part);
    return total;
}

#define KORVEX_INSTANTIATE(T) template class LeafLanes<T>;
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
