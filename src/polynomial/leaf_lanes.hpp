// Leaves of one structure evaluated side by side, one leaf per vector lane.
//
// Many trees hold many leaves of one shape: a product or a sum of a hundred (4, 4, 4)
// polynomials, or a derivative request that reaches each of them. Two leaves with the same
// non-zero positions share everything of a term's value at a point but the coefficient: the
// term is T = g x c with g = (((x_a^p_a x x_b^p_b) x ...) x x_last^p) the same for both
// (T = c alone for the constant term). So at a point, g is formed once per term for the whole
// group, and the leaves' running sums S = S + (g x c) go lane by lane, a vector of leaves at a
// time. Each leaf's value gets exactly the operations of its own evaluation (polynomial_evaluate.hpp),
// in the same order: the same bits. This pays where a batch has few points, too few to fill the
// vectors of a one-leaf-at-a-time evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "polynomial/polynomial_evaluate.hpp"

namespace korvex {

template <Scalar T>
class LeafLanes {
public:
    LeafLanes() = default;

    // Groups the leaves that have the same non-zero positions (two or more to a group). Leaves
    // without axes, without terms, with powers too high for tables or with more than 4096 terms
    // stay alone. Throws
    // std::bad_alloc only.
    explicit LeafLanes(std::span<const PreparedPolynomial<T>> leaves);

    // Whether some leaves share a group.
    bool any() const { return !groups_.empty(); }

    // Evaluates every one of `leaves` (the ones this was built from) at n points, coordinate k of
    // point j at columns[k][j]: leaf i's value at point j goes to out[i * stride + j] (n <= stride).
    // Grouped leaves side by side, the others one by one. Safe from several threads at once.
    void evaluate(std::span<const PreparedPolynomial<T>> leaves, const T* const* columns, std::size_t n, T* out,
                  std::size_t stride) const;

    // The memory held, in bytes, beyond the object itself.
    std::size_t bytes() const;

private:
    // The plain numbers a value is made of: the value itself, or the parts of a complex number.
    using Part = std::conditional_t<std::is_same_v<T, Complex>, double, T>;

    struct Group {
        std::uint32_t model = 0;             // the leaf whose structure the group shares
        std::vector<std::uint32_t> members;  // lane l is leaf members[l]
        std::size_t lanes = 0;               // members rounded up to whole vectors
        bool constant_first = false;         // the first term is the constant one (T = c)
        std::vector<std::uint64_t> offsets;  // where each axis's powers start in the power tables
        // Term by term, `lanes` coefficients each (C64: a plane of real parts, then one of
        // imaginary parts); padding lanes hold zero and are never read back.
        std::vector<Part> coefficients;
    };
    std::vector<Group> groups_;
    std::vector<std::uint32_t> alone_;  // leaves evaluated one by one
};

}  // namespace korvex
