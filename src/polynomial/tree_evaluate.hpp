// Evaluation of a tree at a batch of points.
//
// A call compiles the tree once into a flat program (tree_compile.cpp): every leaf polynomial the
// tree reaches, with derivative requests already applied to it, prepared for fast evaluation, and
// the element-wise node operations that combine their values. The program then runs over blocks of
// 5000 points, blocks in parallel on the process-wide pool, each block in chunks small enough that
// every intermediate value stays in cache and only the result is as long as the batch.
//
// The values are those of the plain recursive evaluation, bit for bit: every value of a point
// depends on that point alone, and each operation is the one that evaluation would do, in its
// operand order. So neither the number of threads, nor the block and chunk boundaries, nor the
// order in which independent subtrees are computed, nor the memory layout of the points changes a
// bit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "polynomial/error.hpp"
#include "polynomial/polynomial_evaluate.hpp"
#include "polynomial/tensor.hpp"
#include "polynomial/tree.hpp"

namespace korvex {

// Points per block: the unit of parallel work, and the granularity of the failure order of integer
// division.
inline constexpr std::uint64_t evaluation_block = 5000;

// The compiled form of a tree.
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

    // The schedule: the steps in the order they are run (operands first, the operand needing more
    // live values first, so that a chain of any shape lives in a few buffers), and the buffer each
    // step writes (the root writes the result directly).
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> buffer_of;
    std::uint32_t buffers = 0;
};

// Compiles `tree` for evaluation at `point_count` points (only whether it is 0 matters: then the
// first leaf the evaluation reaches fails with "Failed to concatenate values after eval").
// Derivative requests are resolved into the leaves they reach; a quotient or power under one is
// refused with its message at its place in walk order.
template <Scalar T>
Result<Program<T>> compile(const NodePtr<T>& tree, std::uint64_t point_count);

// The values of the tree at every point of `points`: its last axis holds the parameters (as many
// as the tree's dimension), every leading axis is a batch axis; the result holds one value per
// point in row-major order of the leading axes (one value for a view with one axis). `stop`, when
// given, is asked on the calling thread between blocks; when it returns true the evaluation is
// abandoned and Interrupted thrown.
template <Scalar T>
Result<Buffer<T>> evaluate(const NodePtr<T>& tree, const StridedView<T>& points,
                                          const std::function<bool()>& stop = {});

}  // namespace korvex
