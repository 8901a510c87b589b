// Writing trees as bytes and reading them back (the format is described in tree_serialize.hpp).
//
// Reading runs in two passes. The first walks the bytes once and checks everything, recording for
// each node where its fields start, its children and its dimension; its memory is bounded by the
// payload, since every node takes at least min_node_size bytes. Only a payload that passed goes to
// the second pass, which builds the nodes in the order they were written: children always come
// first, so building is a loop, never a recursion, however deep the tree.
#include "polynomial/tree_serialize.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

constexpr char magic[4] = {'K', 'V', 'X', 'T'};
constexpr std::size_t count_offset = 6;   // where the node count sits in the header
constexpr std::size_t header_size = 14;   // magic, version, kind, node count
constexpr std::size_t min_node_size = 17;  // a tag and two 8-byte words: the smallest node of any kind

constexpr bool little_endian = std::endian::native == std::endian::little;

// ---- writing -------------------------------------------------------------------------------------

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

void put_u64(std::string& out, std::uint64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    out.append(bytes, 8);
}

void put_scalar(std::string& out, double v) { put_u64(out, std::bit_cast<std::uint64_t>(v)); }
void put_scalar(std::string& out, std::int64_t v) { put_u64(out, static_cast<std::uint64_t>(v)); }
void put_scalar(std::string& out, Complex v) {
    put_scalar(out, v.re);
    put_scalar(out, v.im);
}

template <Scalar T>
void put_coefficients(std::string& out, std::span<const T> values) {
    if constexpr (little_endian) {
        // Every kind is made of 8-byte words without padding, so memory is already the format.
        static_assert(sizeof(T) % 8 == 0 && std::is_trivially_copyable_v<T>);
        out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    } else {
        for (const T& v : values) put_scalar(out, v);
    }
}

// ---- reading -------------------------------------------------------------------------------------

// A refused payload. Thrown and caught only in this file; deserialize turns it into a TreeError.
struct Invalid {
    std::string message;
};

[[noreturn]] void invalid(std::string_view what) {
    throw Invalid{"Cannot restore ExpressionTree: " + std::string(what)};
}

std::string node_name(std::uint64_t index) { return "node " + std::to_string(index); }

// Reads little-endian words from the payload, refusing to read past its end.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes, std::size_t position = 0) : bytes_(bytes), pos_(position) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    // What is being read, for the message if the payload ends inside it.
    void set_context(std::string context) { context_ = std::move(context); }

    void need(std::size_t n) const {
        if (n > remaining()) invalid("the data ends inside " + context_);
    }
    std::uint8_t u8() {
        need(1);
        return static_cast<std::uint8_t>(bytes_[pos_++]);
    }
    std::uint64_t u64() {
        need(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
        pos_ += 8;
        return v;
    }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64() { return std::bit_cast<double>(u64()); }

    template <Scalar T>
    T scalar() {
        if constexpr (std::is_same_v<T, double>) {
            return f64();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return i64();
        } else {
            const double re = f64();
            return Complex{re, f64()};
        }
    }

    // `count` values of T into `out`; the caller has checked that they are there.
    template <Scalar T>
    void coefficients(std::span<T> out) {
        need(out.size() * sizeof(T));
        if constexpr (little_endian) {
            if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos_, out.size() * sizeof(T));
            pos_ += out.size() * sizeof(T);
        } else {
            for (T& v : out) v = scalar<T>();
        }
    }

    void skip(std::size_t n) {
        need(n);
        pos_ += n;
    }

private:
    std::span<const std::byte> bytes_;
    std::size_t pos_;
    std::string context_ = "the header";
};

// What the first pass learned about a node.
struct Entry {
    NodeKind kind;
    std::size_t fields;          // position of the node's fields, just after its tag
    std::size_t dimension;       // number of axes of its leftmost leaf
};

template <Scalar T>
class Loader {
public:
    Loader(std::span<const std::byte> bytes, std::uint64_t count) : bytes_(bytes), count_(count) {}

    // First pass: checks every node from `reader`'s position on and records it.
    void check(Reader& reader) {
        entries_.reserve(static_cast<std::size_t>(count_));
        used_.assign(static_cast<std::size_t>(count_), false);
        for (std::uint64_t index = 0; index < count_; ++index) {
            reader.set_context(node_name(index));
            const std::uint8_t tag = reader.u8();
            if (tag > static_cast<std::uint8_t>(NodeKind::Pow))
                invalid(node_name(index) + " has unknown tag " + std::to_string(tag));
            const auto kind = static_cast<NodeKind>(tag);
            Entry entry{kind, reader.position(), 0};
            switch (kind) {
                case NodeKind::Atom: entry.dimension = check_atom(reader, index); break;
                case NodeKind::Add:
                case NodeKind::Sub:
                case NodeKind::Mul:
                case NodeKind::Div: {
                    const std::size_t left = reference(reader, index);
                    const std::size_t right = reference(reader, index);
                    entry.dimension = entries_[left].dimension;
                    if (entries_[right].dimension != entry.dimension)
                        invalid(node_name(index) + " combines operands of different dimensions (" +
                                std::to_string(entry.dimension) + " and " +
                                std::to_string(entries_[right].dimension) + ")");
                    break;
                }
                case NodeKind::Scale:
                    reader.skip(sizeof(T));
                    entry.dimension = entries_[reference(reader, index)].dimension;
                    break;
                case NodeKind::Deriv: {
                    refuse_in_integer_tree(index, "Deriv");
                    const std::uint64_t orders = reader.u64();
                    if (orders > reader.remaining() / 8)
                        invalid(node_name(index) + " has " + std::to_string(orders) +
                                " orders, more than the data holds");
                    reader.skip(static_cast<std::size_t>(orders) * 8);
                    entry.dimension = entries_[reference(reader, index)].dimension;
                    break;
                }
                case NodeKind::Pow:
                    refuse_in_integer_tree(index, "Pow");
                    reader.skip(8);
                    entry.dimension = entries_[reference(reader, index)].dimension;
                    break;
            }
            entries_.push_back(entry);
        }
        for (std::uint64_t index = 0; index + 1 < count_; ++index)
            if (!used_[static_cast<std::size_t>(index)])
                invalid(node_name(index) + " is not used by any later node, so it is not part of the tree");
    }

    // Second pass, over checked bytes only: builds every node, children first, and returns the
    // root. Nothing here can fail except an allocation.
    NodePtr<T> build() {
        std::vector<NodePtr<T>> nodes;
        nodes.reserve(entries_.size());
        for (const Entry& entry : entries_) {
            Reader reader(bytes_, entry.fields);
            auto node_at = [&](std::uint64_t index) { return nodes[static_cast<std::size_t>(index)]; };
            switch (entry.kind) {
                case NodeKind::Atom: {
                    std::vector<std::uint64_t> extents(static_cast<std::size_t>(reader.u64()));
                    for (std::uint64_t& e : extents) e = reader.u64();
                    Polynomial<T> poly = zeros<T>(std::move(extents));
                    reader.coefficients(poly.coeffs.values());
                    nodes.push_back(make_atom(std::move(poly)));
                    break;
                }
                case NodeKind::Add:
                case NodeKind::Sub:
                case NodeKind::Mul:
                case NodeKind::Div: {
                    NodePtr<T> left = node_at(reader.u64());
                    nodes.push_back(make_binary(entry.kind, std::move(left), node_at(reader.u64())));
                    break;
                }
                case NodeKind::Scale: {
                    const T factor = reader.scalar<T>();
                    nodes.push_back(make_scale(factor, node_at(reader.u64())));
                    break;
                }
                case NodeKind::Deriv: {
                    std::vector<std::int64_t> orders(static_cast<std::size_t>(reader.u64()));
                    for (std::int64_t& k : orders) k = reader.i64();
                    if constexpr (std::is_same_v<T, std::int64_t>) {
                        internal_failure("a checked integer tree holds a Deriv node");
                    } else {
                        nodes.push_back(make_deriv(node_at(reader.u64()), std::move(orders)));
                    }
                    break;
                }
                case NodeKind::Pow: {
                    const std::uint64_t exponent = reader.u64();
                    nodes.push_back(make_pow(node_at(reader.u64()), exponent));
                    break;
                }
            }
        }
        return nodes.back();
    }

private:
    std::size_t check_atom(Reader& reader, std::uint64_t index) {
        const std::uint64_t axes = reader.u64();
        if (axes > reader.remaining() / 8)
            invalid(node_name(index) + " has " + std::to_string(axes) + " axes, more than the data holds");
        // The element count as CoeffTensor computes it: zero extents make the tensor empty, and the
        // other extents must multiply to a count that a tensor can have.
        constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        std::uint64_t product = 1;
        bool empty = false;
        for (std::uint64_t axis = 0; axis < axes; ++axis) {
            const std::uint64_t extent = reader.u64();
            if (extent == 0) {
                empty = true;
            } else if (extent > limit / product) {
                invalid(node_name(index) + " has extents whose product overflows");
            } else {
                product *= extent;
            }
        }
        const std::uint64_t coefficients = empty ? 0 : product;
        if (coefficients > reader.remaining() / sizeof(T))
            invalid(node_name(index) + " has " + std::to_string(coefficients) +
                    " coefficients, more than the data holds");
        reader.skip(static_cast<std::size_t>(coefficients) * sizeof(T));
        return static_cast<std::size_t>(axes);
    }

    // A reference to an earlier node, marked as used.
    std::size_t reference(Reader& reader, std::uint64_t index) {
        const std::uint64_t target = reader.u64();
        if (target >= index)
            invalid(node_name(index) + " refers to node " + std::to_string(target) + ", which does not come before it");
        used_[static_cast<std::size_t>(target)] = true;
        return static_cast<std::size_t>(target);
    }

    static void refuse_in_integer_tree(std::uint64_t index, const char* kind) {
        if constexpr (std::is_same_v<T, std::int64_t>)
            invalid(node_name(index) + " is a " + kind + " node, which an integer tree cannot hold");
    }

    std::span<const std::byte> bytes_;
    std::uint64_t count_;
    std::vector<Entry> entries_;
    std::vector<bool> used_;
};

template <Scalar T>
TypedTree load(std::span<const std::byte> bytes, Reader& reader, std::uint64_t count) {
    Loader<T> loader(bytes, count);
    loader.check(reader);
    if (reader.remaining() != 0)
        invalid("the data goes on for " + std::to_string(reader.remaining()) + " bytes after the last node");
    return TypedTree(loader.build());
}

}  // namespace

template <Scalar T>
std::string serialize(const Node<T>& tree) {
    std::string out(magic, sizeof magic);
    put_u8(out, serialized_format_version);
    put_u8(out, static_cast<std::uint8_t>(KindTraits<T>::kind));
    put_u64(out, 0);  // the node count, filled in below
    // The fold visits each distinct node once, children before parents and left before right, so
    // its result for a node can be the node's position in the output.
    std::uint64_t count = 0;
    fold<std::uint64_t>(tree, [&](const Node<T>& node, const std::uint64_t* a, const std::uint64_t* b) {
        put_u8(out, static_cast<std::uint8_t>(node.kind()));
        switch (node.kind()) {
            case NodeKind::Atom: {
                const std::vector<std::uint64_t>& extents = node.poly().extents();
                put_u64(out, extents.size());
                for (std::uint64_t e : extents) put_u64(out, e);
                put_coefficients<T>(out, node.poly().coeffs.values());
                break;
            }
            case NodeKind::Add:
            case NodeKind::Sub:
            case NodeKind::Mul:
            case NodeKind::Div:
                put_u64(out, *a);
                put_u64(out, *b);
                break;
            case NodeKind::Scale:
                put_scalar(out, node.factor());
                put_u64(out, *a);
                break;
            case NodeKind::Deriv:
                put_u64(out, node.orders().size());
                for (std::int64_t k : node.orders()) put_scalar(out, k);
                put_u64(out, *a);
                break;
            case NodeKind::Pow:
                put_u64(out, node.exponent());
                put_u64(out, *a);
                break;
        }
        return count++;
    });
    for (int i = 0; i < 8; ++i) out[count_offset + i] = static_cast<char>(count >> (8 * i));
    return out;
}

Result<TypedTree> deserialize(std::span<const std::byte> bytes) {
    try {
        if (bytes.size() < header_size)
            invalid("the data is " + std::to_string(bytes.size()) + " bytes long, shorter than the " +
                    std::to_string(header_size) + "-byte header");
        if (std::memcmp(bytes.data(), magic, sizeof magic) != 0)
            invalid("the data does not start with the magic bytes of a serialized tree");
        Reader reader(bytes, sizeof magic);
        const std::uint8_t version = reader.u8();
        if (version != serialized_format_version)
            invalid("unsupported format version " + std::to_string(version) + " (this build reads version " +
                    std::to_string(serialized_format_version) + ")");
        const std::uint8_t kind = reader.u8();
        const std::uint64_t count = reader.u64();
        if (kind > static_cast<std::uint8_t>(ScalarKind::I64)) invalid("unknown scalar kind " + std::to_string(kind));
        if (count == 0) invalid("the data holds no nodes, so no root");
        if (count > reader.remaining() / min_node_size)
            invalid("the data ends before its " + std::to_string(count) + " nodes (" +
                    std::to_string(reader.remaining()) + " bytes for them)");
        switch (static_cast<ScalarKind>(kind)) {
            case ScalarKind::F64: return load<double>(bytes, reader, count);
            case ScalarKind::C64: return load<Complex>(bytes, reader, count);
            case ScalarKind::I64: return load<std::int64_t>(bytes, reader, count);
        }
        internal_failure("unknown scalar kind");
    } catch (Invalid& e) {
        return TreeError(std::move(e.message));
    }
}

#define KORVEX_INSTANTIATE(T) template std::string serialize<T>(const Node<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
