// Constructors, lookup, scaling and the text form of polynomials.
#include "polynomial/polynomial.hpp"

#include "polynomial/number_text.hpp"

namespace korvex {

template <Scalar T>
Polynomial<T> zeros(std::vector<std::uint64_t> extents) {
    return Polynomial<T>{CoeffTensor<T>(std::move(extents))};
}

template <Scalar T>
Polynomial<T> constant(std::size_t n, T v) {
    ensure_allocatable<std::uint64_t>(n);
    Polynomial<T> p = zeros<T>(std::vector<std::uint64_t>(n, 1));
    // The product of n ones, or of no extents, is 1, so element 0 exists for every n.
    p.coeffs.values()[0] = v;
    return p;
}

template <Scalar T>
const T* coefficient(const Polynomial<T>& p, std::span<const std::uint64_t> index) {
    const auto& extents = p.extents();
    if (index.size() != extents.size()) return nullptr;
    // Horner's scheme over the axes: extents {2, 3} and index {1, 2} give 0 x 2 + 1 = 1, then 1 x
    // 3 + 2 = 5. The check on each axis keeps flat below the element count, and an axis of extent
    // 0 rejects every index. With no axes, the empty index finds the constant at 0.
    std::uint64_t flat = 0;
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        if (index[axis] >= extents[axis]) return nullptr;
        flat = flat * extents[axis] + index[axis];
    }
    // Points into p's own storage, so it must not be used after p is gone.
    return &p.coeffs.values()[flat];
}

template <Scalar T>
Polynomial<T> scaled(const Polynomial<T>& p, T s) {
    Polynomial<T> result = zeros<T>(p.extents());
    const auto src = p.coeffs.values();
    const auto dst = result.coeffs.values();
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = mul(src[i], s);
    return result;
}

template <Scalar T>
void append_text(std::string& out, const Polynomial<T>& p) {
    text_in_pieces(p, [&](std::string_view piece) { out += piece; });
}

template <Scalar T>
void text_in_pieces(const Polynomial<T>& p, const std::function<void(std::string_view)>& piece) {
    constexpr std::size_t piece_size = std::size_t{1} << 16;
    std::string out;
    const auto values = p.coeffs.values();
    bool wrote = false;
    for_each_index(p.extents(), [&](std::span<const std::uint64_t> index, std::uint64_t flat) {
        const T c = values[flat];
        if (is_zero(c)) return;
        // Tested only between terms, so a term is never split and a piece may exceed 65536 bytes
        // by the last term added. The view passed to piece refers to this buffer, which is cleared
        // right afterwards: a callback that keeps the text must copy it.
        if (out.size() >= piece_size) {
            piece(out);
            out.clear();
        }
        // wrote outlives the flushes, unlike a test for an empty buffer, so the separator is kept
        // at the start of a later piece.
        if (wrote) out += " + ";
        wrote = true;
        append_scalar(out, c);
        for (std::size_t axis = 0; axis < index.size(); ++axis) {
            if (index[axis] == 0) continue;
            out.push_back('x');
            // Axes count from 0 in storage but from 1 in the text.
            append_subscript(out, axis + 1);
            append_superscript(out, index[axis]);
        }
    });
    if (!wrote) out.push_back('0');
    // The buffer is not empty here, since each flush is followed at once by another term. Thus
    // piece runs at least once, with "0" when there was no term.
    piece(out);
}

#define KORVEX_INSTANTIATE(T)                                                                   \
    template Polynomial<T> zeros<T>(std::vector<std::uint64_t>);                               \
    template Polynomial<T> constant<T>(std::size_t, T);                                        \
    template const T* coefficient<T>(const Polynomial<T>&, std::span<const std::uint64_t>);    \
    template Polynomial<T> scaled<T>(const Polynomial<T>&, T);                                 \
    template void append_text<T>(std::string&, const Polynomial<T>&);                          \
    template void text_in_pieces<T>(const Polynomial<T>&, const std::function<void(std::string_view)>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
