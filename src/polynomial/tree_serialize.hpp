// Trees as bytes and back: the form in which a tree is pickled, copied to another process or
// stored.
//
// The format is little-endian throughout and versioned:
//
//   header   4 bytes   magic "KVXT"
//            1 byte    format version (1)
//            1 byte    scalar kind (F64 = 0, C64 = 1, I64 = 2)
//            8 bytes   node count, at least 1
//   nodes    in post-order, children before their parents, the root last. Every distinct node of
//            the tree (a shared subtree is one node) is written once and referred to by its
//            position (0 for the first node written), so a DAG standing for 2^60 leaves takes
//            bytes in proportion to its distinct nodes. Each node is a 1-byte tag (the node kind,
//            Atom = 0 ... Pow = 7) followed by
//              Atom               u64 number of axes, u64 extent per axis, then the coefficients
//                                 in row-major order (F64: the IEEE bits; C64: real part, then
//                                 imaginary part; I64: two's complement; 8 bytes each)
//              Add, Sub, Mul, Div u64 left, u64 right
//              Scale              factor (as a coefficient), u64 operand
//              Deriv              u64 count, count x i64 orders, u64 operand
//              Pow                u64 exponent, u64 operand
//
// Every node needs at least 17 bytes, which bounds the node count by the payload. Loading checks
// everything before it builds anything: the header, every tag (integer trees hold no Deriv or Pow
// nodes), sizes against the bytes that remain (before allocating anything they imply), that every
// reference points to an earlier node, that the two operands of a binary node have the same
// dimension (as `combine` requires), that every node but the root is used by a later one, and that
// nothing follows the last node. A payload that fails any check gives a TreeError saying what is
// wrong; no tree is built.
//
// A new format version would be a new number here, written by the writer and read beside version 1
// by the reader, which must go on reading every payload that version 1 wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "polynomial/error.hpp"
#include "polynomial/kind.hpp"
#include "polynomial/tree.hpp"

namespace korvex {

// A tree of any kind; the alternative index is the ScalarKind tag.
using TypedTree = std::variant<NodePtr<double>, NodePtr<Complex>, NodePtr<std::int64_t>>;

inline constexpr std::uint8_t serialized_format_version = 1;

// Coefficient buffers of at least this many bytes may be handed out of line when a tree is written
// in parts, and may be borrowed where they lie when a tree is read from parts.
inline constexpr std::size_t out_of_line_min_bytes = std::size_t{1} << 16;

// Writes the bytes of the tree into storage of their exact size, which `allocate(size)` provides
// (it is called once, before anything is written, and may throw to refuse). Iterative over the
// distinct nodes, however deep the tree; each coefficient buffer is copied once.
template <Scalar T>
void serialize(const Node<T>& tree, const std::function<std::byte*(std::size_t)>& allocate);

// The same bytes in parts, in order: the coefficient buffers of at least out_of_line_min_bytes
// bytes go to `out_of_line(coefficients)`, which returns storage for a copy of them (written here,
// in pieces between stop polls) or null when the caller keeps them by reference, as long as it
// keeps the tree; every stretch of bytes between them is written into storage from
// `allocate(size)`, called for each non-empty stretch just before it is written. The parts joined
// are the bytes the other form writes. On a machine whose memory is not the byte order of the
// format, nothing goes out of line.
template <Scalar T>
void serialize(const Node<T>& tree, const std::function<std::byte*(std::size_t)>& allocate,
               const std::function<std::byte*(std::span<const std::byte>)>& out_of_line);

// The bytes of the tree as a string.
template <Scalar T>
std::string serialize(const Node<T>& tree);

// A part of a payload: its bytes, and when they never change and may be kept beyond the call,
// what keeps them (held by every tensor that borrows them).
struct PayloadPart {
    std::span<const std::byte> bytes;
    std::shared_ptr<const void> keeper;
};

// The tree the bytes describe, or a TreeError naming the first problem found. Each coefficient
// buffer is copied once, straight into the tree.
Result<TypedTree> deserialize(std::span<const std::byte> bytes);

// The tree that the parts joined in order describe, checked as one payload (a part may end
// anywhere). A coefficient buffer of at least out_of_line_min_bytes bytes that lies within one part
// with a keeper, takes at least half of it and is aligned for its kind is borrowed where it lies
// instead of copied (on a machine whose memory is the byte order of the format).
Result<TypedTree> deserialize(std::span<const PayloadPart> parts);

}  // namespace korvex
