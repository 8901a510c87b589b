// The text form of a tree.
//
//   Atom   the polynomial's text          Scale  <factor> * (<operand>)
//   Add    (<left>) + (<right>)           Deriv  deriv(<operand>, [o1, o2, ...])
//   Sub    (<left>) - (<right>)           Pow    pow(<operand>, <exponent>)
//   Mul    (<left>) * (<right>)
//   Div    (<left>) / (<right>)
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "polynomial/number_text.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

// Where a node's own text goes relative to its children.
enum class Stage { Before, Between, After };

// Appends the node's own text at one stage: before its first child, between its two children
// (two-operand nodes only), or after its last child. Atoms have only the Before part.
template <Scalar T>
void append_piece(std::string& out, const Node<T>& node, Stage stage) {
    switch (node.kind()) {
        case NodeKind::Atom:
            if (stage == Stage::Before) append_text(out, node.poly());
            return;
        case NodeKind::Add:
        case NodeKind::Sub:
        case NodeKind::Mul:
        case NodeKind::Div:
            if (stage == Stage::Before) {
                out.push_back('(');
            } else if (stage == Stage::After) {
                out.push_back(')');
            } else {
                constexpr std::string_view ops[] = {") + (", ") - (", ") * (", ") / ("};
                out += ops[static_cast<std::size_t>(node.kind()) - static_cast<std::size_t>(NodeKind::Add)];
            }
            return;
        case NodeKind::Scale:
            if (stage == Stage::Before) {
                append_scalar(out, node.factor());
                out += " * (";
            } else if (stage == Stage::After) {
                out.push_back(')');
            }
            return;
        case NodeKind::Deriv:
            if (stage == Stage::Before) {
                out += "deriv(";
            } else if (stage == Stage::After) {
                out += ", [";
                const auto& orders = node.orders();
                for (std::size_t i = 0; i < orders.size(); ++i) {
                    if (i != 0) out += ", ";
                    append_signed(out, orders[i]);
                }
                out += "])";
            }
            return;
        case NodeKind::Pow:
            if (stage == Stage::Before) {
                out += "pow(";
            } else if (stage == Stage::After) {
                out += ", ";
                append_unsigned(out, node.exponent());
                out.push_back(')');
            }
            return;
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

template <Scalar T>
void render(std::string& out, const Node<T>& tree) {
    // First the length of the whole text, each distinct node measured once: a DAG can stand for a
    // tree whose text does not fit in memory, and that is refused before anything is written. The
    // text of each distinct atom is kept for the writing pass.
    std::unordered_map<const Node<T>*, std::string> atom_text;
    std::string scratch;
    const std::uint64_t length =
        fold<std::uint64_t>(tree, [&](const Node<T>& node, const std::uint64_t* a, const std::uint64_t* b) {
            scratch.clear();
            for (Stage stage : {Stage::Before, Stage::Between, Stage::After}) append_piece(scratch, node, stage);
            std::uint64_t n = scratch.size();
            if (a) n = saturating_add(n, *a);
            if (b) n = saturating_add(n, *b);
            if (node.kind() == NodeKind::Atom) atom_text.emplace(&node, scratch);
            return n;
        });
    if (length > out.max_size() - out.size())
        allocation_failure("cannot allocate the text of the tree: " + std::to_string(length) + " bytes");
    ensure_allocatable<char>(out.size() + length + 1);
    out.reserve(out.size() + length);

    // Then the text itself, depth first with an explicit stack of (node, stage) steps.
    struct Step {
        const Node<T>* node;
        Stage stage;
    };
    std::vector<Step> stack{{&tree, Stage::Before}};
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        const Node<T>& node = *step.node;
        if (node.kind() == NodeKind::Atom) {
            out += atom_text.at(&node);
            continue;
        }
        const Node<T>* kids[2];
        const int count = node.children(kids);
        switch (step.stage) {
            case Stage::Before:
                append_piece(out, node, Stage::Before);
                stack.push_back({&node, count == 2 ? Stage::Between : Stage::After});
                stack.push_back({kids[0], Stage::Before});
                break;
            case Stage::Between:
                append_piece(out, node, Stage::Between);
                stack.push_back({&node, Stage::After});
                stack.push_back({kids[1], Stage::Before});
                break;
            case Stage::After: append_piece(out, node, Stage::After); break;
        }
    }
}

template void render<double>(std::string&, const Node<double>&);
template void render<Complex>(std::string&, const Node<Complex>&);
template void render<std::int64_t>(std::string&, const Node<std::int64_t>&);

}  // namespace korvex
