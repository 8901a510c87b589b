// Refusing work that can never fit, before doing any of it.
//
// A small tree can stand for an astronomically large expansion: a 2 x 2 leaf squared sixty times
// by t = t * t expands to (2^60 + 1)^2 coefficients, and a Pow whose exponent came from a pickle
// may be 2^64 - 1. Work on such a tree would run until killed, multiplying ever larger
// intermediate polynomials. So before expanding, one pass over the distinct nodes works out the
// extents of every value the expansion would hold (each node's numerator and denominator, and
// the products formed on the way) with saturating arithmetic, and refuses the whole call with an
// AllocationFailure (MemoryError) as soon as one of them would need more memory than the process
// can ever have. Work that fits is not refused, however long it takes (it is interruptible).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "polynomial/tree.hpp"

namespace korvex {

// The memory this process may ever use, in bytes: the machine's physical memory, or the
// address-space limit (RLIMIT_AS) when one is set and is smaller.
std::uint64_t memory_available();

// Throws an AllocationFailure unless `count` values of `size` bytes fit in memory_available():
// "cannot allocate <count> values of <size> bytes (<total> bytes) for <what>: more than the
// <available> bytes of memory available".
// Requests below check_fits_from bytes are let through without asking the system (two system calls)
// what is available: an allocation that small that still fails reports itself.
void check_fits(std::uint64_t count, std::size_t size, std::string_view what, std::uint64_t available);
inline constexpr std::uint64_t check_fits_from = std::uint64_t{1} << 26;
inline void check_fits(std::uint64_t count, std::size_t size, std::string_view what) {
    if (count >= check_fits_from / size) check_fits(count, size, what, memory_available());
}

// The pass described above, for expand(tree). Stops looking (and refuses nothing more) at the first
// node whose expansion would fail with an error of its own, which the expansion then reports.
template <Scalar T>
void check_expansion_fits(const Node<T>& tree);

}  // namespace korvex
