// Writing trees as bytes and reading them back (the format is described in tree_serialize.hpp).
//
// The fields that follow each node's tag are described once, in `layout`; the writer, its count of
// the bytes, and the reader all follow that description field by field.
//
// Writing runs in two passes over the distinct nodes: the first numbers them in post-order and
// counts the bytes, the second writes them into storage of exactly that size, each coefficient
// buffer in one copy.
//
// A tree may also be written in parts, its large coefficient buffers apart from the stretches of
// bytes between them (so that pickle can take them as they lie in memory), and read from parts,
// borrowing large coefficient buffers where they lie instead of copying them. The parts joined are
// always the one payload.
//
// Reading runs in two passes as well. The first walks the bytes once and checks everything,
// decoding each node into a record (its kind, references, extents, where its coefficients are,
// factor, orders, exponent, and its dimension for the checks of later nodes); its memory is bounded
// by the payload, since every node takes at least min_node_size bytes. Only a payload that passed
// goes to the second pass, which builds the nodes from the records in the order they were written:
// children always come first, so building is a loop, never a recursion, however deep the tree.
#include "polynomial/tree_serialize.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "polynomial/stop.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

constexpr char magic[4] = {'K', 'V', 'X', 'T'};
constexpr std::size_t header_size = 14;    // magic, version, kind, node count
constexpr std::size_t min_node_size = 17;  // a tag and two 8-byte words: the smallest node of any kind

constexpr bool little_endian = std::endian::native == std::endian::little;

// Coefficient bytes copied between two stop polls: well under a millisecond of copying.
constexpr std::size_t copy_piece = std::size_t{1} << 20;

// memcpy of n bytes in pieces, polling for a stop between them (a huge leaf is long work).
void copy_polling(std::byte* to, const std::byte* from, std::size_t n) {
    for (std::size_t done = 0; done < n; done += copy_piece) {
        poll_stop();
        std::memcpy(to + done, from + done, std::min(copy_piece, n - done));
    }
}

// ---- the layout ------------------------------------------------------------------------------------

enum class Field : std::uint8_t {
    Extents,       // u64 number of axes, then u64 extent per axis
    Coefficients,  // the coefficients in row-major order, as many as the extents give
    Operand,       // u64 position of an earlier node; a node of two operands has the left one first
    Factor,        // one coefficient
    Orders,        // u64 count, then count x i64
    Exponent,      // u64
};

// The fields of each node kind after its tag, in the order they are written.
std::span<const Field> layout(NodeKind kind) {
    static constexpr Field atom[] = {Field::Extents, Field::Coefficients};
    static constexpr Field binary[] = {Field::Operand, Field::Operand};
    static constexpr Field scale[] = {Field::Factor, Field::Operand};
    static constexpr Field deriv[] = {Field::Orders, Field::Operand};
    static constexpr Field pow[] = {Field::Exponent, Field::Operand};
    switch (kind) {
        case NodeKind::Atom: return atom;
        case NodeKind::Add:
        case NodeKind::Sub:
        case NodeKind::Mul:
        case NodeKind::Div: return binary;
        case NodeKind::Scale: return scale;
        case NodeKind::Deriv: return deriv;
        case NodeKind::Pow: return pow;
    }
    internal_failure("unknown node kind");
}

// ---- writing -------------------------------------------------------------------------------------

// Fills storage of a known size from its start; never past its end.
class Writer {
public:
    Writer(std::byte* at, std::size_t size) : at_(at), end_(at + size) {}

    void u8(std::uint8_t v) { *claim(1) = static_cast<std::byte>(v); }
    void u64(std::uint64_t v) {
        std::byte* const out = claim(8);
        for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>(v >> (8 * i));
    }
    void scalar(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void scalar(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void scalar(Complex v) {
        scalar(v.re);
        scalar(v.im);
    }
    template <Scalar T>
    void coefficients(std::span<const T> values) {
        if constexpr (little_endian) {
            // Every kind is made of 8-byte words without padding, so memory is already the format.
            static_assert(sizeof(T) % 8 == 0 && std::is_trivially_copyable_v<T>);
            const std::size_t n = values.size() * sizeof(T);
            copy_polling(claim(n), reinterpret_cast<const std::byte*>(values.data()), n);
        } else {
            for (const T& v : values) scalar(v);
        }
    }
    bool full() const { return at_ == end_; }

private:
    std::byte* claim(std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - at_)) internal_failure("a tree written past the size counted for it");
        return std::exchange(at_, at_ + n);
    }

    std::byte* at_;
    std::byte* end_;
};

// A node as it is written: the node and the positions of its operands.
template <Scalar T>
struct Written {
    const Node<T>* node;
    std::uint64_t operands[2];
};

template <Scalar T>
std::size_t field_size(Field field, const Node<T>& node) {
    switch (field) {
        case Field::Extents: return 8 + 8 * node.poly().extents().size();
        case Field::Coefficients: return node.poly().coeffs.values().size() * sizeof(T);
        case Field::Operand: return 8;
        case Field::Factor: return sizeof(T);
        case Field::Orders: return 8 + 8 * node.orders().size();
        case Field::Exponent: return 8;
    }
    internal_failure("unknown field");
}

template <Scalar T>
void put_field(Writer& out, Field field, const Written<T>& w, std::size_t& operand) {
    const Node<T>& node = *w.node;
    switch (field) {
        case Field::Extents:
            out.u64(node.poly().extents().size());
            for (const std::uint64_t e : node.poly().extents()) out.u64(e);
            return;
        case Field::Coefficients: out.coefficients<T>(node.poly().coeffs.values()); return;
        case Field::Operand: out.u64(w.operands[operand++]); return;
        case Field::Factor: out.scalar(node.factor()); return;
        case Field::Orders:
            out.u64(node.orders().size());
            for (const std::int64_t k : node.orders()) out.scalar(k);
            return;
        case Field::Exponent: out.u64(node.exponent()); return;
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

// Where a run of the payload lies: in one piece or several (when it crosses from one part to the
// next), and the part that holds all of it, if one does.
struct Located {
    std::span<const std::byte> first;
    std::vector<std::span<const std::byte>> rest;
    const PayloadPart* part = nullptr;
};

// Reads little-endian words from the payload (the parts joined), refusing to read past its end.
class Reader {
public:
    explicit Reader(std::span<const PayloadPart> parts) : parts_(parts) {
        for (const PayloadPart& part : parts) {
            if (part.bytes.size() > std::numeric_limits<std::size_t>::max() - total_)
                invalid("the data is longer than this machine can address");
            total_ += part.bytes.size();
        }
        skip_ended_parts();
    }

    std::size_t size() const { return total_; }
    std::size_t remaining() const { return total_ - consumed_; }

    // What is being read, for the message if the payload ends inside it.
    void set_context(std::string context) { context_ = std::move(context); }

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint64_t u64() {
        const std::byte* const in = take(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
        return v;
    }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }

    template <Scalar T>
    T scalar() {
        if constexpr (std::is_same_v<T, double>) {
            return std::bit_cast<double>(u64());
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return i64();
        } else {
            const double re = scalar<double>();
            return Complex{re, scalar<double>()};
        }
    }

    // The next n (at most 8) bytes, contiguous, passed over; valid until the next read.
    const std::byte* take(std::size_t n) {
        if (n > remaining()) invalid("the data ends inside " + context_);
        const std::span<const std::byte> here = parts_[part_].bytes.subspan(pos_);
        if (here.size() >= n) {
            advance(n);
            return here.data();
        }
        for (std::size_t i = 0; i < n; ++i) {
            gathered_[i] = parts_[part_].bytes[pos_];
            advance(1);
        }
        return gathered_;
    }

    // The next n bytes, passed over: where they lie.
    Located bytes(std::size_t n) {
        if (n > remaining()) invalid("the data ends inside " + context_);
        Located at;
        if (n == 0) return at;
        const PayloadPart& part = parts_[part_];
        at.first = part.bytes.subspan(pos_, std::min(n, part.bytes.size() - pos_));
        if (at.first.size() == n) at.part = &part;
        advance(at.first.size());
        for (std::size_t left = n - at.first.size(); left != 0;) {
            const std::span<const std::byte> piece =
                parts_[part_].bytes.subspan(pos_, std::min(left, parts_[part_].bytes.size() - pos_));
            at.rest.push_back(piece);
            advance(piece.size());
            left -= piece.size();
        }
        return at;
    }

private:
    void advance(std::size_t n) {
        pos_ += n;
        consumed_ += n;
        skip_ended_parts();
    }
    void skip_ended_parts() {
        while (part_ < parts_.size() && pos_ == parts_[part_].bytes.size()) {
            ++part_;
            pos_ = 0;
        }
    }

    std::span<const PayloadPart> parts_;
    std::size_t part_ = 0;  // the part the next byte is in
    std::size_t pos_ = 0;   // its position there
    std::size_t total_ = 0;
    std::size_t consumed_ = 0;
    std::byte gathered_[8] = {};
    std::string context_ = "the header";
};

// What the check learned about a node: everything its build needs. The fields of a node with fewer
// than two operands are kept beside the records, so that the records of a long chain of sums stay
// small.
struct Record {
    NodeKind kind;
    std::uint8_t operand_count = 0;
    std::uint64_t operands[2] = {};
    std::size_t dimension = 0;  // number of axes of its leftmost leaf
    std::size_t fields = 0;     // Atom, Scale, Deriv, Pow: the position of its Fields
};

template <Scalar T>
struct Fields {
    std::vector<std::uint64_t> extents;       // Atom
    Located coefficients;                     // Atom: where its coefficients are in the payload
    InnerFields<T> inner;                     // Scale: factor; Deriv: orders; Pow: exponent
};

template <Scalar T>
class Loader {
public:
    explicit Loader(std::uint64_t count) : count_(count) {}

    // First pass: checks every node from the reader's position on and records it.
    void check(Reader& reader) {
        records_.reserve(static_cast<std::size_t>(count_));
        used_.assign(static_cast<std::size_t>(count_), false);
        for (std::uint64_t index = 0; index < count_; ++index) {
            poll_stop();
            reader.set_context(node_name(index));
            const std::uint8_t tag = reader.u8();
            if (tag > static_cast<std::uint8_t>(NodeKind::Pow))
                invalid(node_name(index) + " has unknown tag " + std::to_string(tag));
            Record& record = records_.emplace_back();
            record.kind = static_cast<NodeKind>(tag);
            if constexpr (std::is_same_v<T, std::int64_t>) {
                if (record.kind == NodeKind::Deriv || record.kind == NodeKind::Pow)
                    invalid(node_name(index) + " is a " + (record.kind == NodeKind::Deriv ? "Deriv" : "Pow") +
                            " node, which an integer tree cannot hold");
            }
            const std::span<const Field> fields = layout(record.kind);
            if (std::any_of(fields.begin(), fields.end(), [](Field f) { return f != Field::Operand; })) {
                record.fields = fields_.size();
                fields_.emplace_back();
            }
            for (const Field field : fields) get_field(reader, field, record, index);
            if (record.kind == NodeKind::Atom) {
                record.dimension = fields_[record.fields].extents.size();
            } else {
                record.dimension = records_[record.operands[0]].dimension;
            }
            if (record.operand_count == 2 && records_[record.operands[1]].dimension != record.dimension)
                invalid(node_name(index) + " combines operands of different dimensions (" +
                        std::to_string(record.dimension) + " and " +
                        std::to_string(records_[record.operands[1]].dimension) + ")");
        }
        for (std::uint64_t index = 0; index + 1 < count_; ++index)
            if (!used_[static_cast<std::size_t>(index)])
                invalid(node_name(index) + " is not used by any later node, so it is not part of the tree");
    }

    // Second pass, over checked records only: builds every node, children first, and returns the
    // root. Nothing here can fail except an allocation.
    NodePtr<T> build() {
        std::vector<NodePtr<T>> nodes;
        nodes.reserve(records_.size());
        for (const Record& r : records_) {
            poll_stop();
            if (r.kind == NodeKind::Atom) {
                Fields<T>& f = fields_[r.fields];
                const Located& at = f.coefficients;
                CoeffTensor<T> coeffs =
                    borrowable(at)
                        ? CoeffTensor<T>::borrowed(std::move(f.extents), reinterpret_cast<const T*>(at.first.data()),
                                                   at.part->keeper)
                        : CoeffTensor<T>::written(std::move(f.extents),
                                                  [&](std::span<T> out) { copy_coefficients(at, out); });
                nodes.push_back(make_atom(Polynomial<T>{std::move(coeffs)}));
            } else if (r.operand_count == 2) {
                nodes.push_back(make_binary(r.kind, nodes[r.operands[0]], nodes[r.operands[1]]));
            } else {
                nodes.push_back(
                    make_inner<T>(r.kind, nodes[r.operands[0]], nullptr, std::move(fields_[r.fields].inner)));
            }
        }
        return nodes.back();
    }

private:
    void get_field(Reader& reader, Field field, Record& record, std::uint64_t index) {
        Fields<T>* const fields = field == Field::Operand ? nullptr : &fields_[record.fields];
        switch (field) {
            case Field::Extents: {
                const std::uint64_t axes = reader.u64();
                if (axes > reader.remaining() / 8)
                    invalid(node_name(index) + " has " + std::to_string(axes) + " axes, more than the data holds");
                fields->extents.resize(static_cast<std::size_t>(axes));
                for (std::uint64_t& e : fields->extents) e = reader.u64();
                return;
            }
            case Field::Coefficients: {
                // The element count as a tensor counts it: zero extents make the tensor empty, and the
                // other extents must multiply to a count that a tensor can have.
                const std::optional<std::uint64_t> count = checked_element_count(fields->extents);
                if (!count) invalid(node_name(index) + " has extents whose product overflows");
                if (*count > reader.remaining() / sizeof(T))
                    invalid(node_name(index) + " has " + std::to_string(*count) +
                            " coefficients, more than the data holds");
                fields->coefficients = reader.bytes(static_cast<std::size_t>(*count) * sizeof(T));
                return;
            }
            case Field::Operand: {
                const std::uint64_t target = reader.u64();
                if (target >= index)
                    invalid(node_name(index) + " refers to node " + std::to_string(target) +
                            ", which does not come before it");
                used_[static_cast<std::size_t>(target)] = true;
                record.operands[record.operand_count++] = target;
                return;
            }
            case Field::Factor: fields->inner.factor = reader.scalar<T>(); return;
            case Field::Orders: {
                const std::uint64_t count = reader.u64();
                if (count > reader.remaining() / 8)
                    invalid(node_name(index) + " has " + std::to_string(count) + " orders, more than the data holds");
                fields->inner.orders.resize(static_cast<std::size_t>(count));
                for (std::int64_t& k : fields->inner.orders) k = reader.i64();
                return;
            }
            case Field::Exponent: fields->inner.exponent = reader.u64(); return;
        }
    }

    // Whether coefficients that lie there are read where they lie: large, in one part that may be
    // kept, most of that part (a small leaf does not keep a large payload alive), aligned for T, and
    // already in this machine's byte order.
    static bool borrowable(const Located& at) {
        return little_endian && at.part != nullptr && at.part->keeper != nullptr &&
               at.first.size() >= out_of_line_min_bytes && at.first.size() >= at.part->bytes.size() / 2 &&
               reinterpret_cast<std::uintptr_t>(at.first.data()) % alignof(T) == 0;
    }

    // The coefficients a check found, into a tensor's storage of the same count.
    static void copy_coefficients(const Located& at, std::span<T> out) {
        if constexpr (little_endian) {
            std::byte* to = reinterpret_cast<std::byte*>(out.data());
            copy_polling(to, at.first.data(), at.first.size());
            to += at.first.size();
            for (const std::span<const std::byte> piece : at.rest) {
                copy_polling(to, piece.data(), piece.size());
                to += piece.size();
            }
        } else {
            std::vector<PayloadPart> pieces{{at.first, nullptr}};
            for (const std::span<const std::byte> piece : at.rest) pieces.push_back({piece, nullptr});
            Reader reader(pieces);
            for (T& v : out) v = reader.scalar<T>();
        }
    }

    std::uint64_t count_;
    std::vector<Record> records_;
    std::vector<Fields<T>> fields_;
    std::vector<bool> used_;
};

template <Scalar T>
TypedTree load(Reader& reader, std::uint64_t count) {
    Loader<T> loader(count);
    loader.check(reader);
    if (reader.remaining() != 0)
        invalid("the data goes on for " + std::to_string(reader.remaining()) + " bytes after the last node");
    return TypedTree(loader.build());
}

}  // namespace

// In one piece when out_of_line is empty, in parts otherwise.
template <Scalar T>
void serialize(const Node<T>& tree, const std::function<std::byte*(std::size_t)>& allocate,
               const std::function<std::byte*(std::span<const std::byte>)>& out_of_line) {
    const bool in_parts = out_of_line && little_endian;
    auto apart = [&](Field field, const Node<T>& node) {
        return in_parts && field == Field::Coefficients && field_size(field, node) >= out_of_line_min_bytes;
    };
    // First pass: the distinct nodes in the order they are written (the fold visits each once,
    // children before parents and left before right, so its result for a node is the node's
    // position) and the sizes of the stretches between the buffers that go out of line.
    std::vector<Written<T>> nodes;
    std::vector<std::size_t> stretches{header_size};
    std::size_t size = header_size;
    auto grow = [&](std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() - size) allocation_failure("a tree too large to write");
        size += n;
        stretches.back() += n;
    };
    fold<std::uint64_t>(tree, [&](const Node<T>& node, const std::uint64_t* a, const std::uint64_t* b) {
        nodes.push_back({&node, {a ? *a : 0, b ? *b : 0}});
        grow(1);
        for (const Field field : layout(node.kind())) {
            if (apart(field, node)) {
                stretches.push_back(0);
            } else {
                grow(field_size(field, node));
            }
        }
        return static_cast<std::uint64_t>(nodes.size() - 1);
    });

    std::size_t stretch = 0;
    Writer out(allocate(stretches[0]), stretches[0]);
    for (const char c : magic) out.u8(static_cast<std::uint8_t>(c));
    out.u8(serialized_format_version);
    out.u8(static_cast<std::uint8_t>(KindTraits<T>::kind));
    out.u64(nodes.size());
    for (const Written<T>& w : nodes) {
        poll_stop();
        out.u8(static_cast<std::uint8_t>(w.node->kind()));
        std::size_t operand = 0;
        for (const Field field : layout(w.node->kind())) {
            if (!apart(field, *w.node)) {
                put_field(out, field, w, operand);
                continue;
            }
            if (!out.full()) internal_failure("a stretch of a tree written short of the size counted for it");
            const std::span<const std::byte> coefficients = std::as_bytes(w.node->poly().coeffs.values());
            if (std::byte* const copy = out_of_line(coefficients))
                copy_polling(copy, coefficients.data(), coefficients.size());
            const std::size_t next = stretches[++stretch];
            out = Writer(next == 0 ? nullptr : allocate(next), next);
        }
    }
    if (!out.full() || stretch + 1 != stretches.size())
        internal_failure("a tree written short of the size counted for it");
}

template <Scalar T>
void serialize(const Node<T>& tree, const std::function<std::byte*(std::size_t)>& allocate) {
    serialize(tree, allocate, {});
}

template <Scalar T>
std::string serialize(const Node<T>& tree) {
    std::string out;
    serialize(tree, [&](std::size_t size) {
        out.resize(size);
        return reinterpret_cast<std::byte*>(out.data());
    });
    return out;
}

Result<TypedTree> deserialize(std::span<const std::byte> bytes) {
    const PayloadPart whole{bytes, nullptr};
    return deserialize(std::span<const PayloadPart>(&whole, 1));
}

Result<TypedTree> deserialize(std::span<const PayloadPart> parts) {
    try {
        Reader reader(parts);
        if (reader.size() < header_size)
            invalid("the data is " + std::to_string(reader.size()) + " bytes long, shorter than the " +
                    std::to_string(header_size) + "-byte header");
        if (std::memcmp(reader.take(sizeof magic), magic, sizeof magic) != 0)
            invalid("the data does not start with the magic bytes of a serialized tree");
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
            case ScalarKind::F64: return load<double>(reader, count);
            case ScalarKind::C64: return load<Complex>(reader, count);
            case ScalarKind::I64: return load<std::int64_t>(reader, count);
        }
        internal_failure("unknown scalar kind");
    } catch (Invalid& e) {
        return TreeError(std::move(e.message));
    }
}

#define KORVEX_INSTANTIATE(T)                                                                  \
    template void serialize<T>(const Node<T>&, const std::function<std::byte*(std::size_t)>&); \
    template void serialize<T>(const Node<T>&, const std::function<std::byte*(std::size_t)>&,  \
                               const std::function<std::byte*(std::span<const std::byte>)>&);  \
    template std::string serialize<T>(const Node<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
