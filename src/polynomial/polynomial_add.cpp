// Addition and subtraction of polynomials with extents aligned index by index.
//
// Every coefficient of left +- right is the left operand's coefficient (the zero of the kind where
// the multi-index lies outside it) combined with the right operand's coefficient where the index
// lies inside that: r = op(l, c). The left operand is laid down with plain stores, so a -0.0 of the
// left stays -0.0, while a coefficient of the right alone becomes op(0, c). A result is built in a
// new tensor, or, when one operand covers the other's extents and may be changed, in that operand.
#include <algorithm>
#include <cstring>

#include "polynomial/isa.hpp"
#include "polynomial/polynomial.hpp"
#include "polynomial/simd.hpp"

namespace korvex {

namespace {

// Element-wise loops over runs of coefficients, one copy per instruction set (isa.hpp, simd.hpp). A
// complex sum or difference is that of the real parts and of the imaginary parts, so complex runs go
// through the double loops with twice the length.
//   into_left:  out[t] = out[t] op in[t]     (out holds the left operand)
//   otherwise:  out[t] = in[t] op out[t]     (out holds the right operand)
template <class T>
using RunsKernel = void (*)(bool subtracting, bool into_left, T* out, const T* in, std::size_t count);

#define KORVEX_RUNS(ATTRIBUTE, NAME)                                                                 \
    template <class T>                                                                               \
    ATTRIBUTE void NAME(bool subtracting, bool into_left, T* __restrict out, const T* __restrict in, \
                        std::size_t count) {                                                         \
        if (into_left && subtracting) {                                                              \
            for (std::size_t t = 0; t < count; ++t) out[t] = sub(out[t], in[t]);                     \
        } else if (into_left) {                                                                      \
            for (std::size_t t = 0; t < count; ++t) out[t] = add(out[t], in[t]);                     \
        } else if (subtracting) {                                                                    \
            for (std::size_t t = 0; t < count; ++t) out[t] = sub(in[t], out[t]);                     \
        } else {                                                                                     \
            for (std::size_t t = 0; t < count; ++t) out[t] = add(in[t], out[t]);                     \
        }                                                                                            \
    }
KORVEX_KERNEL_COPIES(KORVEX_RUNS, combine_runs)
#undef KORVEX_RUNS

// The copies, best first; the width is the values of one vector.
template <class T>
constexpr KernelCopy<RunsKernel<T>> runs_table[] = {
#if defined(__x86_64__)
    {Isa::Avx512, 64 / sizeof(T), KORVEX_AVX512_COPY(combine_runs, T)},
    {Isa::Avx2, 32 / sizeof(T), combine_runs_avx2<T>},
#endif
    {compiled_isas[0], 16 / sizeof(T), combine_runs_lowest<T>},
};

// out = out op in (into_left) or out = in op out (otherwise) over `count` coefficients.
template <Scalar T>
void combine_run(bool subtracting, bool into_left, T* out, const T* in, std::size_t count) {
    if constexpr (std::is_same_v<T, Complex>) {
        static_assert(sizeof(Complex) == 2 * sizeof(double));
        combine_run(subtracting, into_left, reinterpret_cast<double*>(out), reinterpret_cast<const double*>(in),
                    2 * count);
    } else {
        pick(runs_table<T>).function(subtracting, into_left, out, in, count);
    }
}

// Whether a and b have the same extents (and number of axes).
template <Scalar T>
bool same_extents(const Polynomial<T>& a, const Polynomial<T>& b) {
    const auto& x = a.extents();
    const auto& y = b.extents();
    if (x.size() != y.size()) return false;
    for (std::size_t axis = 0; axis < x.size(); ++axis)
        if (x[axis] != y[axis]) return false;
    return true;
}

template <Scalar T>
void into_left(bool subtracting, Polynomial<T>& left, const Polynomial<T>& right) {
    T* const out = left.coeffs.values().data();
    const T* const in = right.coeffs.values().data();
    if (same_extents(left, right)) {
        combine_run(subtracting, true, out, in, static_cast<std::size_t>(right.coeffs.size()));
        return;
    }
    const std::size_t row = right.dimension() == 0 ? 1 : right.extents().back();
    for_each_row(right.extents(), row_major_strides(left.extents()),
                 [&](std::uint64_t src, std::uint64_t dst) { combine_run(subtracting, true, out + dst, in + src, row); });
}

template <Scalar T>
void into_right(bool subtracting, const Polynomial<T>& left, Polynomial<T>& right) {
    T* const out = right.coeffs.values().data();
    const T* const in = left.coeffs.values().data();
    if (same_extents(left, right)) {
        combine_run(subtracting, false, out, in, static_cast<std::size_t>(right.coeffs.size()));
        return;
    }
    // Row by row of the right operand: l op c where the left operand has a coefficient, 0 op c
    // beyond it (the zero of the kind stands for the left coefficient there).
    const std::size_t n = right.dimension();
    const std::size_t l_row = n == 0 ? 1 : left.extents().back();
    const std::size_t r_row = n == 0 ? 1 : right.extents().back();
    const std::size_t lead = n == 0 ? 0 : n - 1;
    std::vector<std::uint64_t> index(lead, 0);
    const std::uint64_t rows = right.coeffs.size() / (r_row == 0 ? 1 : r_row);
    const bool left_empty = left.coeffs.size() == 0;
    const std::vector<std::uint64_t> l_strides = row_major_strides(left.extents());
    std::vector<T> zeros(r_row, KindTraits<T>::zero);
    for (std::uint64_t r = 0; r < rows; ++r) {
        bool inside = !left_empty;  // the row's leading index lies inside the left operand
        std::uint64_t l_offset = 0;
        for (std::size_t a = 0; a < lead && inside; ++a) {
            inside = index[a] < left.extents()[a];
            l_offset += index[a] * l_strides[a];
        }
        T* const row = out + r * r_row;
        std::size_t t = 0;
        if (inside) {
            combine_run(subtracting, false, row, in + l_offset, l_row);
            t = l_row;
        }
        combine_run(subtracting, false, row + t, zeros.data(), r_row - t);
        for (std::size_t a = lead; a-- > 0;) {
            if (++index[a] < right.extents()[a]) break;
            index[a] = 0;
        }
    }
}

// A new tensor large enough for both operands: the left one stored, the right one combined in.
template <Scalar T>
Result<Polynomial<T>> align_and_combine(bool subtracting, const Polynomial<T>& left, const Polynomial<T>& right) {
    if (left.dimension() != right.dimension()) return TreeError(TreeError::Kind::IncompatibleComposition);
    std::vector<std::uint64_t> extents(left.extents());
    for (std::size_t axis = 0; axis < extents.size(); ++axis)
        extents[axis] = std::max(extents[axis], right.extents()[axis]);
    const std::vector<std::uint64_t> strides = row_major_strides(extents);
    Polynomial<T> result = zeros<T>(std::move(extents));
    T* const out = result.coeffs.values().data();
    const T* const l = left.coeffs.values().data();
    const std::size_t l_row = left.dimension() == 0 ? 1 : left.extents().back();
    for_each_row(left.extents(), strides, [&](std::uint64_t src, std::uint64_t dst) {
        std::memcpy(out + dst, l + src, l_row * sizeof(T));
    });
    into_left(subtracting, result, right);
    return result;
}

}  // namespace

template <Scalar T>
bool covers(const Polynomial<T>& outer, const Polynomial<T>& inner) {
    if (outer.dimension() != inner.dimension()) return false;
    for (std::size_t axis = 0; axis < outer.dimension(); ++axis)
        if (outer.extents()[axis] < inner.extents()[axis]) return false;
    return true;
}

template <Scalar T>
Result<Polynomial<T>> add(const Polynomial<T>& left, const Polynomial<T>& right) {
    return align_and_combine(false, left, right);
}

template <Scalar T>
Result<Polynomial<T>> subtract(const Polynomial<T>& left, const Polynomial<T>& right) {
    return align_and_combine(true, left, right);
}

template <Scalar T>
void combine_into_left(bool subtracting, Polynomial<T>& left, const Polynomial<T>& right) {
    if (!covers(left, right)) internal_failure("combine_into_left with an operand that does not cover the other");
    into_left(subtracting, left, right);
}

template <Scalar T>
void combine_into_right(bool subtracting, const Polynomial<T>& left, Polynomial<T>& right) {
    if (!covers(right, left)) internal_failure("combine_into_right with an operand that does not cover the other");
    into_right(subtracting, left, right);
}

#define KORVEX_INSTANTIATE(T)                                                                 \
    template bool covers<T>(const Polynomial<T>&, const Polynomial<T>&);                      \
    template Result<Polynomial<T>> add<T>(const Polynomial<T>&, const Polynomial<T>&);        \
    template Result<Polynomial<T>> subtract<T>(const Polynomial<T>&, const Polynomial<T>&);   \
    template void combine_into_left<T>(bool, Polynomial<T>&, const Polynomial<T>&);           \
    template void combine_into_right<T>(bool, const Polynomial<T>&, Polynomial<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
