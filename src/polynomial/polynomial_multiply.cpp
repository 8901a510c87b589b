// Multiplication of polynomials (full convolution) and integer powers.
//
// The product accumulates every result coefficient s as s = (a x b) + s, over the pairs (a, b) in
// the order of a's position in the left operand (row-major), then b's in the right one. For one
// coefficient a of the left operand, its products with the right operand land on distinct result
// coefficients, and each run of the right operand along its last axis lands on a contiguous run of
// the result. So the work is one shifted multiply-add per (a, row of the right operand): the lanes
// of that loop are independent, and vectorising it changes no bit of the result.
#include "polynomial/polynomial.hpp"

namespace korvex {

namespace {

// For each row r of the right operand, starting at src_offsets[r] in `right` and landing at
// dst_offsets[r] in `out`: out[dst + t] = (a x right[src + t]) + out[dst + t].
#define KORVEX_MULTIPLY_ADD_ROWS(T)                                                                 \
    void multiply_add_rows(T* out, const T* right, T a, const std::uint64_t* src_offsets,         \
                           const std::uint64_t* dst_offsets, std::size_t rows, std::size_t length) { \
        for (std::size_t r = 0; r < rows; ++r) {                                                   \
            T* const s = out + dst_offsets[r];                                                     \
            const T* const b = right + src_offsets[r];                                             \
            for (std::size_t t = 0; t < length; ++t) s[t] = add(mul(a, b[t]), s[t]);               \
        }                                                                                          \
    }

// One copy per vector width the processor may offer, picked when the module is loaded. The complex
// loop gets no AVX-512 copy: AVX-512 brings FMA with it, and GCC 12 turns the complex multiply-add
// into a fused vfmaddsub even with -ffp-contract=off, which changes the rounding.
__attribute__((target_clones("avx512f", "avx2", "default"))) KORVEX_MULTIPLY_ADD_ROWS(double)
__attribute__((target_clones("avx2", "default"))) KORVEX_MULTIPLY_ADD_ROWS(Complex)
KORVEX_MULTIPLY_ADD_ROWS(std::int64_t)
#undef KORVEX_MULTIPLY_ADD_ROWS

}  // namespace

template <Scalar T>
Result<Polynomial<T>> multiply(const Polynomial<T>& left, const Polynomial<T>& right) {
    if (left.dimension() != right.dimension()) return TreeError(TreeError::Kind::IncompatibleComposition);
    const std::size_t n = left.dimension();
    std::vector<std::uint64_t> extents(n);
    for (std::size_t axis = 0; axis < n; ++axis) {
        // Both extents are below 2^63, so the sum cannot wrap. Where both are 0 there is no
        // coefficient at all and the product keeps extent 0.
        const std::uint64_t sum = left.extents()[axis] + right.extents()[axis];
        extents[axis] = sum == 0 ? 0 : sum - 1;
    }
    const std::vector<std::uint64_t> strides = row_major_strides(extents);
    Polynomial<T> result = zeros<T>(std::move(extents));
    if (left.coeffs.size() == 0 || right.coeffs.size() == 0) return result;

    // Where each row of the right operand lands relative to the position of a left coefficient (the
    // last axis has stride 1, so the left coefficient at row offset t lands t further on).
    std::vector<std::uint64_t> src_offsets, dst_offsets;
    for_each_row(right.extents(), strides, [&](std::uint64_t src, std::uint64_t dst) {
        src_offsets.push_back(src);
        dst_offsets.push_back(dst);
    });
    const std::size_t length = n == 0 ? 1 : right.extents().back();

    T* const out = result.coeffs.values().data();
    const T* const l = left.coeffs.values().data();
    const T* const r = right.coeffs.values().data();
    const std::size_t l_row = n == 0 ? 1 : left.extents().back();
    for_each_row(left.extents(), strides, [&](std::uint64_t src, std::uint64_t dst) {
        for (std::size_t t = 0; t < l_row; ++t)
            multiply_add_rows(out + dst + t, r, l[src + t], src_offsets.data(), dst_offsets.data(),
                              src_offsets.size(), length);
    });
    return result;
}

template <Scalar T>
Polynomial<T> power(const Polynomial<T>& p, std::uint64_t exponent) {
    if (exponent == 0) return constant<T>(p.dimension(), KindTraits<T>::one);
    if (exponent == 1) return p;
    Polynomial<T> result = constant<T>(p.dimension(), KindTraits<T>::one);
    Polynomial<T> base = p;
    for (std::uint64_t bits = exponent;; bits >>= 1) {
        if (bits & 1) result = multiply(result, base).value();
        // The square after the highest set bit would never be used.
        if (bits == 1) break;
        base = multiply(base, base).value();
    }
    return result;
}

#define KORVEX_INSTANTIATE(T)                                                                 \
    template Result<Polynomial<T>> multiply<T>(const Polynomial<T>&, const Polynomial<T>&);   \
    template Polynomial<T> power<T>(const Polynomial<T>&, std::uint64_t);
KORVEX_INSTANTIATE(double)
KORVEX_INSTANTIATE(Complex)
KORVEX_INSTANTIATE(std::int64_t)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
