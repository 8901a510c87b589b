// Addition and subtraction of polynomials with extents aligned index by index.
#include <algorithm>
#include <cstring>

#include "polynomial/polynomial.hpp"

namespace korvex {

namespace {

// Lays `left` into a zero tensor large enough for both operands (a plain store, so a -0.0 of the
// left operand stays -0.0), then combines each coefficient of `right` into the coefficient at the
// same multi-index: r = op(r, c).
template <Scalar T, class Op>
Result<Polynomial<T>> align_and_combine(const Polynomial<T>& left, const Polynomial<T>& right, Op op) {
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

    const T* const r = right.coeffs.values().data();
    const std::size_t r_row = right.dimension() == 0 ? 1 : right.extents().back();
    for_each_row(right.extents(), strides, [&](std::uint64_t src, std::uint64_t dst) {
        T* const row = out + dst;
        const T* const in = r + src;
        for (std::size_t t = 0; t < r_row; ++t) row[t] = op(row[t], in[t]);
    });
    return result;
}

}  // namespace

template <Scalar T>
Result<Polynomial<T>> add(const Polynomial<T>& left, const Polynomial<T>& right) {
    return align_and_combine(left, right, [](T a, T b) { return korvex::add(a, b); });
}

template <Scalar T>
Result<Polynomial<T>> subtract(const Polynomial<T>& left, const Polynomial<T>& right) {
    return align_and_combine(left, right, [](T a, T b) { return korvex::sub(a, b); });
}

#define KORVEX_INSTANTIATE(T)                                                                 \
    template Result<Polynomial<T>> add<T>(const Polynomial<T>&, const Polynomial<T>&);        \
    template Result<Polynomial<T>> subtract<T>(const Polynomial<T>&, const Polynomial<T>&);
KORVEX_INSTANTIATE(double)
KORVEX_INSTANTIATE(Complex)
KORVEX_INSTANTIATE(std::int64_t)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
