// The schedule of a compiled program: in which order its steps run and which buffer each writes.
//
// Operands are run before their users, the operand that needs more live buffers first (Sethi-Ullman
// numbering), so that a chain leaning either way needs two or three buffers; each buffer is reused
// as soon as its last reader has run. The root writes the result itself.
#include <algorithm>
#include <limits>

#include "polynomial/program.hpp"

namespace korvex {

template <Scalar T>
void schedule(Program<T>& p) {
    using Op = typename Program<T>::Op;
    const std::size_t count = p.steps.size();
    auto binary = [](Op op) { return op == Op::Add || op == Op::Sub || op == Op::Mul || op == Op::Div; };
    std::vector<std::uint32_t> need(count, 1);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& s = p.steps[i];
        if (s.op == Op::Leaf) continue;
        if (!binary(s.op) || s.a == s.b) {
            need[i] = need[s.a];
            continue;
        }
        const std::uint32_t na = need[s.a], nb = need[s.b];
        need[i] = na == nb ? na + (na < std::numeric_limits<std::uint32_t>::max()) : std::max(na, nb);
    }

    const std::uint32_t root = static_cast<std::uint32_t>(count - 1);
    std::vector<bool> emitted(count, false);
    p.order.clear();
    p.order.reserve(count);
    struct Frame {
        std::uint32_t step;
        bool expanded;
    };
    std::vector<Frame> stack{{root, false}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (emitted[f.step]) {
            stack.pop_back();
            continue;
        }
        const auto& s = p.steps[f.step];
        if (!f.expanded) {
            f.expanded = true;
            if (s.op == Op::Leaf) continue;
            std::uint32_t first = s.a, second = s.a;
            if (binary(s.op) && s.a != s.b) {
                first = need[s.b] > need[s.a] ? s.b : s.a;
                second = first == s.a ? s.b : s.a;
            }
            if (second != first && !emitted[second]) stack.push_back({second, false});
            if (!emitted[first]) stack.push_back({first, false});
            continue;
        }
        emitted[f.step] = true;
        p.order.push_back(f.step);
        stack.pop_back();
    }

    // Buffers, reused once their last reader has run (a step may write the buffer of its own
    // operand: every operation reads a point's operands before writing its result).
    std::vector<std::uint32_t> readers(count, 0);
    for (std::uint32_t i : p.order) {
        const auto& s = p.steps[i];
        if (s.op == Op::Leaf) continue;
        ++readers[s.a];
        if (binary(s.op)) ++readers[s.b];
    }

    p.buffer_of.assign(count, result_buffer);
    p.buffers = 0;
    std::vector<std::uint32_t> free;
    for (std::uint32_t i : p.order) {
        const auto& s = p.steps[i];
        if (s.op != Op::Leaf) {
            if (--readers[s.a] == 0) free.push_back(p.buffer_of[s.a]);
            if (binary(s.op) && --readers[s.b] == 0) free.push_back(p.buffer_of[s.b]);
        }
        if (i == root) break;
        if (free.empty()) {
            p.buffer_of[i] = p.buffers++;
        } else {
            p.buffer_of[i] = free.back();
            free.pop_back();
        }
    }
}

#define KORVEX_INSTANTIATE(T) template void schedule<T>(Program<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
