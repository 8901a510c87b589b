// Trees as bytes and back: exact round trips of every node kind and scalar kind, sharing kept,
// trees too deep for recursion, and payloads that are cut short, corrupted or built to mislead.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "polynomial/tree_serialize.hpp"

using namespace korvex;
using namespace korvex::testing;

namespace {

std::span<const std::byte> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The tree the bytes hold, as a tree of kind T, or null.
template <Scalar T>
NodePtr<T> load_as(const std::string& bytes) {
    Result<TypedTree> r = deserialize(as_bytes(bytes));
    if (!r.ok() || !std::holds_alternative<NodePtr<T>>(r.value())) return nullptr;
    return std::get<NodePtr<T>>(r.value());
}

std::string with_byte(std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
}

std::string error_of(const std::string& bytes) {
    Result<TypedTree> r = deserialize(as_bytes(bytes));
    return r.ok() ? "loaded" : std::string(r.error().message());
}

// Every node kind a tree of kind T may hold, with a shared subtree.
template <Scalar T>
NodePtr<T> sample(T a, T b) {
    const auto p = make_atom(poly<T>({2, 3}, {a, b, a, b, a, b}));
    const auto q = make_atom(poly<T>({1, 0}, {}));
    const auto s = make_binary(NodeKind::Add, p, make_scale(b, q));
    NodePtr<T> t = make_binary(NodeKind::Div, make_binary(NodeKind::Mul, s, s), make_binary(NodeKind::Sub, p, s));
    if constexpr (!std::is_same_v<T, std::int64_t>) t = make_pow(make_deriv(t, {1, -2}), 2);
    return t;
}

template <Scalar T>
void check_round_trip(const NodePtr<T>& tree) {
    const std::string bytes = serialize(*tree);
    const NodePtr<T> back = load_as<T>(bytes);
    CHECK(back != nullptr);
    if (!back) return;
    CHECK_TEXT(text(back), text(tree));
    CHECK(serialize(*back) == bytes);  // same nodes, same bits, same sharing
}

void test_round_trips() {
    check_round_trip(sample<double>(-0.0, std::numeric_limits<double>::quiet_NaN()));
    check_round_trip(sample<Complex>({1.5, -0.0}, {-std::numeric_limits<double>::infinity(), 0.1}));
    check_round_trip(sample<std::int64_t>(std::numeric_limits<std::int64_t>::min(), -1));
    check_round_trip(make_atom(poly<double>({}, {2.5})));                  // no axes
    check_round_trip(make_deriv(make_atom(poly<double>({1}, {1})), {}));  // no orders

    // Bits that text cannot show: a NaN's payload and the sign of zero.
    const double nan = std::bit_cast<double>(std::uint64_t{0x7ff4000000000123});
    const auto atom = make_atom(poly<double>({2}, {nan, -0.0}));
    const NodePtr<double> back = load_as<double>(serialize(*atom));
    CHECK(back && std::bit_cast<std::uint64_t>(back->poly().coeffs.values()[0]) == 0x7ff4000000000123u);
    CHECK(back && std::signbit(back->poly().coeffs.values()[1]));

    // The loaded tree shares what the original shared.
    const auto shared = sample<double>(1.0, 2.0);
    const NodePtr<double> loaded = load_as<double>(serialize(*shared));
    const auto& product = loaded->operand()->operand()->left();
    CHECK(product->left() == product->right());
}

void test_shared_dag_and_deep_chain() {
    // 2^60 leaves in 61 distinct nodes: 61 nodes of bytes, loaded as 61 nodes.
    const auto u = make_atom(poly<double>({3}, {1, 2, 3}));
    NodePtr<double> dag = u;
    for (int i = 0; i < 60; ++i) dag = make_binary(NodeKind::Add, dag, dag);
    const std::string bytes = serialize(*dag);
    CHECK(bytes.size() == 14 + (1 + 8 + 8 + 24) + 60 * 17);
    NodePtr<double> back = load_as<double>(bytes);
    int depth = 0;
    for (const Node<double>* n = back.get(); n && n->kind() == NodeKind::Add; n = n->left().get(), ++depth)
        CHECK(n->left() == n->right());
    CHECK(depth == 60);

    // A million-deep chain is written and read without recursion, and so is its destruction.
    NodePtr<std::int64_t> chain = make_atom(poly<std::int64_t>({1}, {1}));
    const auto one = chain;
    for (int i = 0; i < 1000000; ++i) chain = make_binary(NodeKind::Sub, chain, one);
    const std::string long_bytes = serialize(*chain);
    const NodePtr<std::int64_t> loaded = load_as<std::int64_t>(long_bytes);
    CHECK(loaded && serialize(*loaded) == long_bytes);
}

// ---- hostile payloads ----------------------------------------------------------------------------

struct Bytes {
    std::string s;
    Bytes& u8(std::uint8_t v) {
        s.push_back(static_cast<char>(v));
        return *this;
    }
    Bytes& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
    Bytes& header(std::uint8_t kind, std::uint64_t count) {
        s += "KVXT";
        return u8(1).u8(kind).u64(count);
    }
    Bytes& atom1(double v) { return u8(0).u64(1).u64(1).f64(v); }  // one axis, extent 1
};

void test_hostile_payloads() {
    const std::string cannot = "Cannot restore ExpressionTree: ";
    const auto two_atoms = [] { return Bytes().header(0, 3).atom1(1).atom1(2); };
    struct Case {
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"", "the data is 0 bytes long, shorter than the 14-byte header"},
        {with_byte(Bytes().header(0, 1).s, 0, 'X'),
         "the data does not start with the magic bytes of a serialized tree"},
        {with_byte(Bytes().header(0, 1).s, 4, 2), "unsupported format version 2 (this build reads version 1)"},
        {Bytes().header(3, 1).atom1(1).s, "unknown scalar kind 3"},
        {Bytes().header(0, 0).s, "the data holds no nodes, so no root"},
        {Bytes().header(0, 2).atom1(1).s, "the data ends before its 2 nodes (25 bytes for them)"},
        {Bytes().header(0, 1).u8(8).u64(0).u64(0).s, "node 0 has unknown tag 8"},
        {Bytes().header(0, 2).atom1(1).u8(1).u64(0).u64(0).s.substr(0, 14 + 25 + 13), "the data ends inside node 1"},
        {Bytes().header(0, 1).u8(0).u64(3).u64(1).u64(1).s, "node 0 has 3 axes, more than the data holds"},
        {Bytes().header(0, 1).u8(0).u64(2).u64(1ull << 32).u64(1ull << 31).s,
         "node 0 has extents whose product overflows"},
        {Bytes().header(0, 1).u8(0).u64(3).u64(0).u64(1ull << 40).u64(1ull << 40).s,
         "node 0 has extents whose product overflows"},
        {Bytes().header(0, 1).u8(0).u64(1).u64(1ull << 40).u64(0).s,
         "node 0 has 1099511627776 coefficients, more than the data holds"},
        {Bytes().header(0, 2).atom1(1).u8(1).u64(0).u64(1).s, "node 1 refers to node 1, which does not come before it"},
        {Bytes().header(0, 2).atom1(1).u8(5).f64(2).u64(7).s, "node 1 refers to node 7, which does not come before it"},
        {two_atoms().atom1(2).s, "node 0 is not used by any later node, so it is not part of the tree"},
        {Bytes().header(0, 3).atom1(1).u8(0).u64(0).f64(2).u8(3).u64(0).u64(1).s,
         "node 2 combines operands of different dimensions (1 and 0)"},
        {Bytes().header(2, 2).atom1(1).u8(6).u64(0).u64(0).s,
         "node 1 is a Deriv node, which an integer tree cannot hold"},
        {Bytes().header(2, 2).atom1(1).u8(7).u64(2).u64(0).s,
         "node 1 is a Pow node, which an integer tree cannot hold"},
        {Bytes().header(0, 2).atom1(1).u8(6).u64(1ull << 61).u64(0).s,
         "node 1 has 2305843009213693952 orders, more than the data holds"},
        {Bytes().header(0, 1).atom1(1).u8(0).s, "the data goes on for 1 bytes after the last node"},
    };
    for (const Case& c : cases) CHECK_TEXT(error_of(c.bytes), cannot + c.message);

    // The hand-made payloads read as intended when nothing is wrong with them.
    CHECK_TEXT(error_of(two_atoms().u8(1).u64(0).u64(1).s), "loaded");
    CHECK_TEXT(error_of(Bytes().header(0, 2).atom1(1).u8(6).u64(0).u64(0).s), "loaded");
}

// Every single-bit flip and every truncation of a payload holding every node kind either loads or
// is refused, and never reads outside the payload (which the sanitized build would report).
void test_mutated_payloads() {
    const std::string valid = serialize(*sample<Complex>({1, 2}, {3, 4}));
    int loaded = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string m = valid;
            m[i] = static_cast<char>(m[i] ^ (1 << bit));
            // Held in a buffer of its own size, so that a read past the end is caught.
            const std::vector<char> exact(m.begin(), m.end());
            Result<TypedTree> r = deserialize({reinterpret_cast<const std::byte*>(exact.data()), exact.size()});
            if (r.ok()) ++loaded;
        }
    }
    CHECK(loaded > 0);  // flips in coefficients still give trees
    for (std::size_t n = 0; n < valid.size(); ++n) {
        const std::vector<char> cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
        CHECK(!deserialize({reinterpret_cast<const std::byte*>(cut.data()), cut.size()}).ok());
    }
}

// ---- parts and borrowed buffers --------------------------------------------------------------

// A keeper that counts how often it is let go.
std::shared_ptr<const void> counting_keeper(int& released) {
    return std::shared_ptr<const void>(&released,
                                       [](const void* count) { ++*static_cast<int*>(const_cast<void*>(count)); });
}

template <Scalar T>
NodePtr<T> large_atom(std::size_t rows, T v) {
    std::vector<T> values(rows * 1000, v);
    for (std::size_t i = 0; i < values.size(); i += 7) values[i] = T(static_cast<std::int64_t>(i));
    return make_atom(poly<T>({rows, 1000}, values));
}

// Large leaves go out of line, small ones stay in the stretches; the parts joined are the payload,
// whether the caller copies the large buffers or keeps them by reference. Read back from parts
// with keepers, the large buffers are borrowed where they lie, until the tree is gone; a writer of
// a borrowed tensor gets its own copy.
template <Scalar T>
void check_parts(T v) {
    const auto big = large_atom<T>(9, v);  // at least 72 000 bytes
    const auto small = make_atom(poly<T>({1, 2}, {v, v}));
    const auto tree = make_binary(NodeKind::Mul, make_binary(NodeKind::Add, big, small), large_atom<T>(10, v));
    const std::string whole = serialize(*tree);

    for (const bool copy : {false, true}) {
        std::vector<std::string> stretches;
        std::vector<std::string> copies;
        std::vector<std::span<const std::byte>> kept;
        serialize(
            *tree,
            [&](std::size_t size) {
                stretches.emplace_back(size, '\0');
                return reinterpret_cast<std::byte*>(stretches.back().data());
            },
            [&](std::span<const std::byte> coefficients) -> std::byte* {
                kept.push_back(coefficients);
                if (!copy) return nullptr;
                copies.emplace_back(coefficients.size(), '\0');
                return reinterpret_cast<std::byte*>(copies.back().data());
            });
        CHECK(stretches.size() == 3 && kept.size() == 2);  // the root's leaf is the payload's end
        std::string all = stretches[0];
        for (std::size_t i = 0; i < kept.size(); ++i) {
            all += copy ? copies[i] : std::string(reinterpret_cast<const char*>(kept[i].data()), kept[i].size());
            if (i + 1 < stretches.size()) all += stretches[i + 1];
        }
        CHECK(all == whole);
    }

    int released = 0;
    {
        std::vector<std::string> stretches;
        stretches.reserve(4);  // the parts point into them: no reallocation
        std::vector<PayloadPart> parts;
        serialize(
            *tree,
            [&](std::size_t size) {
                stretches.emplace_back(size, '\0');
                parts.push_back({as_bytes(stretches.back()), nullptr});
                return reinterpret_cast<std::byte*>(stretches.back().data());
            },
            [&](std::span<const std::byte> coefficients) -> std::byte* {
                parts.push_back({coefficients, counting_keeper(released)});
                return nullptr;
            });
        Result<TypedTree> r = deserialize(parts);
        CHECK(r.ok());
        if (!r.ok()) return;
        const NodePtr<T> back = std::get<NodePtr<T>>(r.value());
        parts.clear();
        CHECK(serialize(*back) == whole);
        const CoeffTensor<T>& borrowed = back->left()->left()->poly().coeffs;
        CHECK(borrowed.is_borrowed() && borrowed.values().data() == big->poly().coeffs.values().data());
        CHECK(!back->left()->right()->poly().coeffs.is_borrowed());  // small: copied
        CoeffTensor<T> mine = borrowed;
        CHECK(mine.is_borrowed());
        mine.values()[0] = v;  // writing: a copy of its own first
        CHECK(!mine.is_borrowed() && borrowed.is_borrowed() && mine.values().data() != borrowed.values().data());
        CHECK(released == 0);
    }
    CHECK(released == 2);
}

void test_parts() {
    check_parts<double>(-0.5);
    check_parts<Complex>({1.5, -2.0});
    check_parts<std::int64_t>(-3);

    // Any cut of a payload into parts reads as the payload.
    const std::string valid = serialize(*sample<Complex>({1, 2}, {3, 4}));
    const std::span<const std::byte> all = as_bytes(valid);
    for (std::size_t i = 0; i <= valid.size(); ++i) {
        for (std::size_t j = i; j <= valid.size(); j += 5) {
            const PayloadPart parts[] = {
                {all.first(i), nullptr}, {all.subspan(i, j - i), nullptr}, {all.subspan(j), nullptr}};
            Result<TypedTree> r = deserialize(parts);
            CHECK(r.ok() && serialize(*std::get<NodePtr<Complex>>(r.value())) == valid);
        }
    }

    // Coefficients that are not aligned for their kind are copied, aligned ones borrowed.
    const std::string one_leaf = serialize(*large_atom<double>(10, 1.0));  // coefficients at offset 31
    std::vector<double> storage(one_leaf.size() / 8 + 2);
    auto* base = reinterpret_cast<std::byte*>(storage.data());
    for (const std::size_t shift : {std::size_t{0}, std::size_t{1}}) {
        std::memcpy(base + shift, one_leaf.data(), one_leaf.size());
        int released = 0;
        const PayloadPart part{{base + shift, one_leaf.size()}, counting_keeper(released)};
        Result<TypedTree> r = deserialize(std::span<const PayloadPart>(&part, 1));
        CHECK(r.ok() && std::get<NodePtr<double>>(r.value())->poly().coeffs.is_borrowed() == (shift == 1));
        CHECK(r.ok() && serialize(*std::get<NodePtr<double>>(r.value())) == one_leaf);
    }
}

const Register registered[] = {{"serialize round trips", test_round_trips},
                               {"serialize shared dag and deep chain", test_shared_dag_and_deep_chain},
                               {"serialize hostile payloads", test_hostile_payloads},
                               {"serialize mutated payloads", test_mutated_payloads},
                               {"serialize in parts, borrowed buffers", test_parts}};

}  // namespace
