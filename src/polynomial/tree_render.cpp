// The text form of a tree.
//
//   Atom   the polynomial's text          Scale  <factor> * (<operand>)
//   Add    (<left>) + (<right>)           Deriv  deriv(<operand>, [o1, o2, ...])
//   Sub    (<left>) - (<right>)           Pow    pow(<operand>, <exponent>)
//   Mul    (<left>) * (<right>)
//   Div    (<left>) / (<right>)
#include <limits>
#include <string_view>
#include <unordered_map>

#include "polynomial/number_text.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

std::string_view binary_operator(NodeKind kind) {
    switch (kind) {
        case NodeKind::Add: return ") + (";
        case NodeKind::Sub: return ") - (";
        case NodeKind::Mul: return ") * (";
        case NodeKind::Div: return ") / (";
        default: internal_failure("binary_operator of a node without two operands");
    }
}

void append_orders(std::string& out, const std::vector<std::int64_t>& orders) {
    out.push_back('[');
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (i != 0) out += ", ";
        append_signed(out, orders[i]);
    }
    out.push_back(']');
}

// Text of the node's own parts around its children: before the first child, between the two
// children (two-operand nodes only) and after the last child.
template <Scalar T>
struct Pieces {
    std::string before, between, after;
};

// (Appending to the empty strings rather than assigning literals also keeps GCC 12's -Wrestrict
// false positive on std::string assignment at -O3 quiet.)
template <Scalar T>
Pieces<T> pieces(const Node<T>& node) {
    Pieces<T> p;
    switch (node.kind()) {
        case NodeKind::Atom: append_text(p.before, node.poly()); break;
        case NodeKind::Add:
        case NodeKind::Sub:
        case NodeKind::Mul:
        case NodeKind::Div:
            p.before += "(";
            p.between += binary_operator(node.kind());
            p.after += ")";
            break;
        case NodeKind::Scale:
            append_scalar(p.before, node.factor());
            p.before += " * (";
            p.after += ")";
            break;
        case NodeKind::Deriv:
            p.before += "deriv(";
            p.after += ", ";
            append_orders(p.after, node.orders());
            p.after += ")";
            break;
        case NodeKind::Pow:
            p.before += "pow(";
            p.after += ", ";
            append_unsigned(p.after, node.exponent());
            p.after += ")";
            break;
    }
    return p;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

template <Scalar T>
void render(std::string& out, const Node<T>& tree) {
    // First the length of the whole text, each distinct node measured once; a DAG can stand for a
    // tree whose text does not fit in memory, and that is refused before any writing starts. The
    // pieces of atoms (their polynomial text) are kept for the writing pass.
    std::unordered_map<const Node<T>*, std::string> atom_text;
    const std::uint64_t length =
        fold<std::uint64_t>(tree, [&](const Node<T>& node, const std::uint64_t* a, const std::uint64_t* b) {
            Pieces<T> p = pieces(node);
            std::uint64_t n = p.before.size() + p.between.size() + p.after.size();
            if (a) n = saturating_add(n, *a);
            if (b) n = saturating_add(n, *b);
            if (node.kind() == NodeKind::Atom) atom_text.emplace(&node, std::move(p.before));
            return n;
        });
    if (length > out.max_size() - out.size()) throw std::bad_alloc();
    ensure_allocatable<char>(out.size() + length + 1);
    out.reserve(out.size() + length);

    // Then the text itself, depth first with an explicit stack. Stage 0: before the first child;
    // 1: between the children; 2: after the last child.
    struct Frame {
        const Node<T>* node;
        int stage;
    };
    std::vector<Frame> stack{{&tree, 0}};
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        const Node<T>& node = *frame.node;
        if (node.kind() == NodeKind::Atom) {
            out += atom_text.at(&node);
            continue;
        }
        const Node<T>* kids[2];
        const int count = node.children(kids);
        const Pieces<T> p = pieces(node);
        if (frame.stage == 0) {
            out += p.before;
            stack.push_back({&node, count == 2 ? 1 : 2});
            stack.push_back({kids[0], 0});
        } else if (frame.stage == 1) {
            out += p.between;
            stack.push_back({&node, 2});
            stack.push_back({kids[1], 0});
        } else {
            out += p.after;
        }
    }
}

template void render<double>(std::string&, const Node<double>&);
template void render<Complex>(std::string&, const Node<Complex>&);
template void render<std::int64_t>(std::string&, const Node<std::int64_t>&);

}  // namespace korvex
