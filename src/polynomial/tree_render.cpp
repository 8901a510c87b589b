// The text form of a tree.
//
//   Atom   the polynomial's text          Scale  <factor> * (<operand>)
//   Add    (<left>) + (<right>)           Deriv  deriv(<operand>, [o1, o2, ...])
//   Sub    (<left>) - (<right>)           Pow    pow(<operand>, <exponent>)
//   Mul    (<left>) * (<right>)
//   Div    (<left>) / (<right>)
#include <algorithm>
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

TextSize combined(TextSize a, const TextSize& b) {
    a.bytes = saturating_add(a.bytes, b.bytes);
    a.characters = saturating_add(a.characters, b.characters);
    a.max_code_point = std::max(a.max_code_point, b.max_code_point);
    return a;
}

TextSize size_of(std::string_view text) {
    TextSize size{text.size(), 0, 0};
    for_each_code_point(text, [&](std::uint32_t c) {
        ++size.characters;
        size.max_code_point = std::max(size.max_code_point, c);
    });
    return size;
}

}  // namespace

template <Scalar T>
void render_pieces(const Node<T>& tree, const std::function<void(const TextSize&)>& sized,
                   const std::function<void(std::string_view)>& piece) {
    // First the size of the whole text, each distinct node measured once: a DAG can stand for a
    // tree whose text does not fit in memory, and that is refused before anything is written. The
    // text of each distinct small atom is kept for the writing pass; a large one is written again
    // then, so that its text never exists whole.
    constexpr std::uint64_t kept_atom_text = std::uint64_t{1} << 16;
    std::unordered_map<const Node<T>*, std::string> atom_text;
    std::string scratch;
    const TextSize size = fold<TextSize>(tree, [&](const Node<T>& node, const TextSize* a, const TextSize* b) {
        if (node.kind() == NodeKind::Atom) {
            TextSize n;
            std::string kept;
            text_in_pieces(node.poly(), [&](std::string_view text) {
                n = combined(n, size_of(text));
                if (n.bytes <= kept_atom_text) kept += text;
            });
            if (n.bytes <= kept_atom_text) atom_text.emplace(&node, std::move(kept));
            return n;
        }
        scratch.clear();
        for (Stage stage : {Stage::Before, Stage::Between, Stage::After}) append_piece(scratch, node, stage);
        TextSize n = size_of(scratch);
        if (a) n = combined(n, *a);
        if (b) n = combined(n, *b);
        return n;
    });
    sized(size);

    // Then the text itself, depth first with an explicit stack of (node, stage) steps.
    struct Step {
        const Node<T>* node;
        Stage stage;
    };
    std::vector<Step> stack{{&tree, Stage::Before}};
    auto own = [&](const Node<T>& node, Stage stage) {
        scratch.clear();
        append_piece(scratch, node, stage);
        piece(scratch);
    };
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        const Node<T>& node = *step.node;
        if (node.kind() == NodeKind::Atom) {
            if (const auto it = atom_text.find(&node); it != atom_text.end()) {
                piece(it->second);
            } else {
                text_in_pieces(node.poly(), piece);
            }
            continue;
        }
        const Node<T>* kids[2] = {};
        const int count = node.children(kids);
        switch (step.stage) {
            case Stage::Before:
                own(node, Stage::Before);
                stack.push_back({&node, count == 2 ? Stage::Between : Stage::After});
                stack.push_back({kids[0], Stage::Before});
                break;
            case Stage::Between:
                own(node, Stage::Between);
                stack.push_back({&node, Stage::After});
                stack.push_back({kids[1], Stage::Before});
                break;
            case Stage::After: own(node, Stage::After); break;
        }
    }
}

template <Scalar T>
void render(std::string& out, const Node<T>& tree) {
    render_pieces(
        tree,
        [&](const TextSize& size) {
            if (size.bytes > out.max_size() - out.size())
                allocation_failure("cannot allocate the text of the tree: " + std::to_string(size.bytes) + " bytes");
            ensure_allocatable<char>(out.size() + size.bytes + 1);
            out.reserve(out.size() + size.bytes);
        },
        [&](std::string_view text) { out += text; });
}

#define KORVEX_INSTANTIATE(T)                                                                   \
    template void render<T>(std::string&, const Node<T>&);                                      \
    template void render_pieces<T>(const Node<T>&, const std::function<void(const TextSize&)>&, \
                                   const std::function<void(std::string_view)>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
