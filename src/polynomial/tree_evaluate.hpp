// Evaluation of a tree at a batch of points.
//
// A tree is compiled into a flat program (program.hpp): every leaf polynomial the tree reaches,
// with derivative requests already applied to it, prepared for fast evaluation, and the
// element-wise node operations that combine their values. A tree never changes, so its program can
// be compiled once and run for every later batch; the caller decides whether to keep it
// (`worth_keeping` bounds the memory a kept program may hold).
//
// Running a program: the points are gathered into columns (point_gather.hpp) run by run, and the
// program is interpreted over each run (program_run.cpp) with every intermediate value in a
// per-thread buffer small enough to stay in cache; only the result is as long as the batch.
//   - A program of a single leaf at fewer points than a block evaluates the prepared leaf at the
//     gathered points directly: no schedule, no buffers.
//   - A program whose leaves share their structure (the same non-zero positions), at a batch of a
//     few points, evaluates those leaves side by side, one leaf per vector lane (leaf_lanes.hpp),
//     before the rest of the program.
//   - Work is cut into pieces that run on the process-wide pool: blocks of 5000 points for large
//     batches, and finer pieces (multiples of 64 points, or of a run of the interpreter) when a
//     batch has few blocks and enough work to keep every processor busy. Small work runs on the
//     calling thread alone.
//
// The values are those of the plain recursive evaluation, bit for bit: every value of a point
// depends on that point alone, and each operation is the one that evaluation would do, in its
// operand order. So neither the number of threads, nor the piece and run boundaries, nor the order
// in which independent subtrees are computed, nor the memory layout of the points, nor whether a
// program was kept from an earlier call, changes a bit.
#pragma once

#include <cstdint>
#include <functional>

#include "polynomial/error.hpp"
#include "polynomial/program.hpp"
#include "polynomial/tensor.hpp"
#include "polynomial/tree.hpp"

namespace korvex {

// Points per block: the unit of parallel work of large batches.
inline constexpr std::uint64_t evaluation_block = 5000;

// The values of the tree at every point of `points`: its last axis holds the parameters (as many
// as the tree's dimension), every leading axis is a batch axis; the result holds one value per
// point in row-major order of the leading axes (one value for a view with one axis). The tree is
// compiled for this call alone. `stop`, when given, is asked on the calling thread between pieces
// of work; when it returns true the evaluation is abandoned and Interrupted thrown.
template <Scalar T>
Result<Buffer<T>> evaluate(const NodePtr<T>& tree, const StridedView<T>& points,
                           const std::function<bool()>& stop = {});

// The same values from a program that `compile` made of the tree for a batch with points. A batch
// without points fails as the tree's evaluation would: at its first leaf, with "Failed to
// concatenate values after eval" (its compilation met no failure before that leaf, or there would
// be no program).
template <Scalar T>
Result<Buffer<T>> evaluate(const Program<T>& program, const StridedView<T>& points,
                           const std::function<bool()>& stop = {});

// Whether a program compiled from `tree` is small enough to be kept with the tree for later calls:
// at most 8 times the memory of the tree itself (its distinct nodes and their coefficients), or at
// most 256 KiB. Larger programs (typically derivative requests over products that are expanded to
// be evaluated, or many Leibniz terms over large leaves) are compiled again by every call.
template <Scalar T>
bool worth_keeping(const Program<T>& program, const Node<T>& tree);

}  // namespace korvex
