// The interpreter: one run of a program over a run of gathered points.
//
// Steps run in the schedule's order. A Leaf step evaluates its prepared polynomial at the points;
// every other step is one element-wise pass of the kind's arithmetic over its operands' buffers,
// operands in the recursive evaluation's order (left first, the factor of a scaling on the right).
// A step may write the buffer of its own operand: each point's operands are read before its value
// is written.
#include <limits>
#include <type_traits>

#include "polynomial/program.hpp"
#include "polynomial/scalar_power.hpp"
#include "polynomial/stop.hpp"

namespace korvex {

namespace {

// Steps between two stop polls: a long program at one run of points is long work too.
constexpr std::uint32_t poll_steps = 64;

// out[j] = value(j) for j < n.
template <Scalar T, class F>
inline __attribute__((always_inline)) void elementwise(T* out, std::size_t n, F&& value) {
    for (std::size_t j = 0; j < n; ++j) out[j] = value(j);
}

// The quotient of the kind. For I64 truncating division, where a zero divisor and the one quotient
// that overflows are failures of the whole evaluation: noted (step, point) and given the value 0,
// reported once every point is done.
template <Scalar T>
T quotient(T x, T y, std::uint32_t step, std::uint64_t point, DivisionFailure& failure) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
        if (y == 0 || (x == lowest && y == -1)) [[unlikely]] {
            failure.note(step, point, y != 0);
            return 0;
        }
        return x / y;
    } else {
        (void)step;
        (void)point;
        (void)failure;
        return div(x, y);
    }
}

}  // namespace

template <Scalar T>
void interpret(const Program<T>& program, const RunSpace<T>& space, std::uint64_t first, std::size_t n,
               DivisionFailure& failure) {
    using Op = typename Program<T>::Op;
    auto buffer = [&](std::uint32_t step) -> T* {
        const std::uint32_t b = program.buffer_of[step];
        return b == result_buffer ? space.result : space.buffers + static_cast<std::size_t>(b) * space.stride;
    };
    // An operand's values: a leaf's among the leaf values when they were computed beforehand.
    auto operand = [&](std::uint32_t step) -> const T* {
        const auto& s = program.steps[step];
        if (space.leaf_values != nullptr && s.op == Op::Leaf)
            return space.leaf_values + static_cast<std::size_t>(s.leaf) * space.stride;
        return buffer(step);
    };
    std::uint32_t until_poll = poll_steps;
    for (const std::uint32_t i : program.order) {
        if (--until_poll == 0) {
            until_poll = poll_steps;
            poll_stop();
        }
        const auto& s = program.steps[i];
        if (s.op == Op::Leaf) {
            if (space.leaf_values == nullptr) program.leaves[s.leaf].evaluate(space.columns, n, buffer(i));
            continue;
        }
        T* const out = buffer(i);
        const T* const a = operand(s.a);
        const T* const b = s.op == Op::Scale || s.op == Op::Pow ? nullptr : operand(s.b);
        switch (s.op) {
            case Op::Leaf: break;
            case Op::Add: elementwise(out, n, [&](std::size_t j) { return add(a[j], b[j]); }); break;
            case Op::Sub: elementwise(out, n, [&](std::size_t j) { return sub(a[j], b[j]); }); break;
            case Op::Mul: elementwise(out, n, [&](std::size_t j) { return mul(a[j], b[j]); }); break;
            case Op::Div:
                elementwise(out, n, [&](std::size_t j) { return quotient(a[j], b[j], i, first + j, failure); });
                break;
            case Op::Scale: {
                const T f = s.factor;
                elementwise(out, n, [&](std::size_t j) { return mul(a[j], f); });
                break;
            }
            case Op::Pow: {
                const std::uint64_t e = s.exponent;
                if (e == 2) {
                    elementwise(out, n, [&](std::size_t j) { return mul(a[j], a[j]); });
                } else {
                    elementwise(out, n, [&](std::size_t j) { return power_by_squaring(a[j], e); });
                }
                break;
            }
        }
    }
}

#define KORVEX_INSTANTIATE(T) \
    template void interpret<T>(const Program<T>&, const RunSpace<T>&, std::uint64_t, std::size_t, DivisionFailure&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
