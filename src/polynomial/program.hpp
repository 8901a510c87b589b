// The compiled form of a tree: what evaluation runs.
//
// A program is a flat list of steps, one per distinct (node, derivative request) pair of the tree:
// Leaf steps evaluate a prepared leaf polynomial (with the derivative request that reaches it
// already applied), the other steps combine the values of earlier steps element by element. It is
// built once by `compile` (program_compile.cpp), ordered and given buffers by `schedule`
// (program_schedule.cpp), and run over runs of gathered points by `interpret` (program_run.cpp).
//
// A program depends on nothing but the tree it was compiled from and is only read once built, so
// one program may serve many evaluations, also several at once on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "polynomial/error.hpp"
#include "polynomial/leaf_lanes.hpp"
#include "polynomial/polynomial_evaluate.hpp"
#include "polynomial/tree.hpp"

namespace korvex {

template <Scalar T>
struct Program {
    enum class Op : std::uint8_t { Leaf, Add, Sub, Mul, Div, Scale, Pow };
    struct Step {
        Op op;
        std::uint32_t a = 0, b = 0;  // operand steps (Add..Div: a op b; Scale, Pow: a)
        std::uint32_t leaf = 0;      // Leaf: index into leaves
        T factor{};                  // Scale: a x factor
        std::uint64_t exponent = 0;  // Pow
    };
    // Steps in the order in which the recursive evaluation would finish them (each distinct one at
    // its first occurrence): the order that decides which failure of integer division is reported.
    // The last step is the root.
    std::vector<Step> steps;
    std::vector<PreparedPolynomial<T>> leaves;
    // The leaves grouped by structure, for evaluating them side by side at a few points.
    LeafLanes<T> lanes;

    // The schedule: the steps in the order they are run (operands first, the operand needing more
    // live values first, so that a chain of any shape lives in a few buffers), and the buffer each
    // step writes (the root writes the result directly).
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> buffer_of;
    std::uint32_t buffers = 0;

    // The most parameters any leaf reads.
    std::size_t dimension = 0;

    // A rough cost of one point: the terms of every leaf plus one per step (at least 1).
    std::uint64_t work_per_point = 1;

    // The memory the program holds, in bytes.
    std::size_t bytes() const;
};

// buffer_of for the step that writes the result itself.
inline constexpr std::uint32_t result_buffer = std::numeric_limits<std::uint32_t>::max();

// Compiles `tree` for evaluation at `point_count` points (whether it is 0: then the first leaf the
// evaluation reaches fails with "Failed to concatenate values after eval"; and whether the values
// of so many points could fit in memory at all: if not, an AllocationFailure before any work).
// Derivative requests are resolved into the leaves they reach; a quotient or power under one is
// refused with its message at its place in walk order. The program comes out scheduled.
template <Scalar T>
Result<Program<T>> compile(const NodePtr<T>& tree, std::uint64_t point_count);

// Fills in order, buffer_of and buffers of a program whose steps are complete.
template <Scalar T>
void schedule(Program<T>& program);

// The first failure of integer division a run has seen: the earliest step in walk order, and in it
// the earliest point, is the one a recursive evaluation would have stopped at.
struct DivisionFailure {
    std::uint32_t step = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t point = std::numeric_limits<std::uint64_t>::max();
    bool overflow = false;

    void note(std::uint32_t s, std::uint64_t p, bool o) {
        if (s < step || (s == step && p < point)) *this = {s, p, o};
    }
    void note(const DivisionFailure& other) {
        if (other.any()) note(other.step, other.point, other.overflow);
    }
    bool any() const { return step != std::numeric_limits<std::uint32_t>::max(); }
};

// Where one run of the interpreter reads and writes: the coordinates of its points (coordinate k of
// point j at columns[k][j]), the program's buffers (buffer b at buffers + b * stride, each with room
// for `stride` values), and the result slots of its points. With leaf_values, the values of every
// leaf are there already (leaf i's at leaf_values + i * stride) and Leaf steps are not run.
template <Scalar T>
struct RunSpace {
    const T* const* columns;
    T* buffers;
    std::size_t stride;
    T* result;
    const T* leaf_values = nullptr;
};

// Runs the program at n points (n <= space.stride unless the program has no buffers), numbered
// from `first` in the batch (for the order of failures), writing their values to space.result.
// Failures of integer division are noted in `failure`, never thrown.
template <Scalar T>
void interpret(const Program<T>& program, const RunSpace<T>& space, std::uint64_t first, std::size_t n,
               DivisionFailure& failure);

}  // namespace korvex
