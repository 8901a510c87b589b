// Addition and subtraction of polynomials with extents aligned index by index.
//
// Every coefficient of left +- right is the left operand's coefficient (the zero of the kind where
// the multi-index lies outside it) combined with the right operand's coefficient where the index
// lies inside that: r = op(l, c). The left operand is laid down with plain stores, so a -0.0 of the
// left stays -0.0, while a coefficient of the right alone becomes op(0, c). A result is built in a
// new tensor, or, when one operand covers the other's extents and may be changed, in that operand.
#include <algorithm>
#include <cstring>

#include "polynomial/polynomial.hpp"

namespace korvex {

namespace {

template <Scalar T>
struct Plus {
    T operator()(T a, T b) const { return add(a, b); }
};
template <Scalar T>
struct Minus {
    T operator()(T a, T b) const { return sub(a, b); }
};

template <Scalar T, class Op>
void combine_rows(T* __restrict out, const T* __restrict in, std::size_t length, Op op) {
    for (std::size_t t = 0; t < length; ++t) out[t] = op(out[t], in[t]);
}

// out = op(left, out) over one row, for the operand that covers the other.
template <Scalar T, class Op>
void combine_rows_right(const T* __restrict left, T* __restrict out, std::size_t length, Op op) {
    for (std::size_t t = 0; t < length; ++t) out[t] = op(left[t], out[t]);
}

template <Scalar T, class Op>
void into_left(Polynomial<T>& left, const Polynomial<T>& right, Op op) {
    T* const out = left.coeffs.values().data();
    const T* const in = right.coeffs.values().data();
    if (left.extents() == right.extents()) {
        combine_rows(out, in, static_cast<std::size_t>(right.coeffs.size()), op);
        return;
    }
    const std::size_t row = right.dimension() == 0 ? 1 : right.extents().back();
    for_each_row(right.extents(), row_major_strides(left.extents()),
                 [&](std::uint64_t src, std::uint64_t dst) { combine_rows(out + dst, in + src, row, op); });
}

template <Scalar T, class Op>
void into_right(const Polynomial<T>& left, Polynomial<T>& right, Op op) {
    T* const out = right.coeffs.values().data();
    const T* const in = left.coeffs.values().data();
    if (left.extents() == right.extents()) {
        combine_rows_right(in, out, static_cast<std::size_t>(right.coeffs.size()), op);
        return;
    }
    // Row by row of the right operand: op(l, c) where the left operand has a coefficient, op(0, c)
    // beyond it (the zero of the kind stands for the left coefficient there).
    const std::size_t n = right.dimension();
    const std::size_t l_row = n == 0 ? 1 : left.extents().back();
    const std::size_t r_row = n == 0 ? 1 : right.extents().back();
    const T zero = KindTraits<T>::zero;
    const std::size_t lead = n == 0 ? 0 : n - 1;
    std::vector<std::uint64_t> index(lead, 0);
    const std::uint64_t rows = right.coeffs.size() / (r_row == 0 ? 1 : r_row);
    const bool left_empty = left.coeffs.size() == 0;
    const std::vector<std::uint64_t> l_strides = row_major_strides(left.extents());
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
            combine_rows_right(in + l_offset, row, l_row, op);
            t = l_row;
        }
        for (; t < r_row; ++t) row[t] = op(zero, row[t]);
        for (std::size_t a = lead; a-- > 0;) {
            if (++index[a] < right.extents()[a]) break;
            index[a] = 0;
        }
    }
}

// A new tensor large enough for both operands: the left one stored, the right one combined in.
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
    into_left(result, right, op);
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
    return align_and_combine(left, right, Plus<T>{});
}

template <Scalar T>
Result<Polynomial<T>> subtract(const Polynomial<T>& left, const Polynomial<T>& right) {
    return align_and_combine(left, right, Minus<T>{});
}

template <Scalar T>
void combine_into_left(bool subtracting, Polynomial<T>& left, const Polynomial<T>& right) {
    if (!covers(left, right)) internal_failure("combine_into_left with an operand that does not cover the other");
    if (subtracting) {
        into_left(left, right, Minus<T>{});
    } else {
        into_left(left, right, Plus<T>{});
    }
}

template <Scalar T>
void combine_into_right(bool subtracting, const Polynomial<T>& left, Polynomial<T>& right) {
    if (!covers(right, left)) internal_failure("combine_into_right with an operand that does not cover the other");
    if (subtracting) {
        into_right(left, right, Minus<T>{});
    } else {
        into_right(left, right, Plus<T>{});
    }
}

#define KORVEX_INSTANTIATE(T)                                                                 \
    template bool covers<T>(const Polynomial<T>&, const Polynomial<T>&);                      \
    template Result<Polynomial<T>> add<T>(const Polynomial<T>&, const Polynomial<T>&);        \
    template Result<Polynomial<T>> subtract<T>(const Polynomial<T>&, const Polynomial<T>&);   \
    template void combine_into_left<T>(bool, Polynomial<T>&, const Polynomial<T>&);           \
    template void combine_into_right<T>(bool, const Polynomial<T>&, Polynomial<T>&);
KORVEX_INSTANTIATE(double)
KORVEX_INSTANTIATE(Complex)
KORVEX_INSTANTIATE(std::int64_t)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
