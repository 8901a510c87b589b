// Removing axes of extent 0 or 1 from a polynomial.
//
// Such an axis holds no coefficient for a power of one or more of its parameter, so removing it
// keeps the coefficients in the same row-major order: the tensor is only given new extents.
#include <algorithm>

#include "polynomial/polynomial.hpp"

namespace korvex {

template <Scalar T>
Result<Polynomial<T>> drop_axes(const Polynomial<T>& p, std::span<const std::uint64_t> indices) {
    const std::vector<std::uint64_t>& extents = p.extents();
    std::vector<bool> dropped(extents.size(), false);
    for (const std::uint64_t axis : indices) {
        if (axis >= extents.size()) return TreeError("Could not get axis to drop");
        if (extents[axis] >= 2) return TreeError("Attempted to drop a non-empty axis");
        dropped[axis] = true;
    }
    std::vector<std::uint64_t> kept;
    for (std::size_t axis = 0; axis < extents.size(); ++axis)
        if (!dropped[axis]) kept.push_back(extents[axis]);
    // Only an axis of extent 0 changes the element count: the polynomial had no coefficients, and
    // the remaining axes alone would hold some.
    if (element_count(kept) != p.coeffs.size()) return TreeError("Invalid shape in drop operation");
    Polynomial<T> result = zeros<T>(std::move(kept));
    const auto src = p.coeffs.values();
    std::copy(src.begin(), src.end(), result.coeffs.values().begin());
    return result;
}

#define KORVEX_INSTANTIATE(T) \
    template Result<Polynomial<T>> drop_axes<T>(const Polynomial<T>&, std::span<const std::uint64_t>);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
