// Reading a tree of constants as one number.
//
// Only the forms that expand() leaves (an Atom, a quotient of two) and the scalings and powers of
// them are read; any other node asks for arithmetic between polynomials and is refused. The walk
// is post-order and keyed by node, so a long chain of quotients or scalings costs no native stack.
#include <limits>

#include "polynomial/scalar_power.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

double divide(double a, double b) { return div(a, b); }
Complex divide(Complex a, Complex b) { return div(a, b); }
// Truncating toward zero. The two quotients that do not exist are broken invariants, as for the
// language's own integer division.
std::int64_t divide(std::int64_t a, std::int64_t b) {
    if (b == 0) internal_failure("attempt to divide by zero");
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1) internal_failure("attempt to divide with overflow");
    return a / b;
}

template <Scalar T>
Result<T> constant_term(const Polynomial<T>& p) {
    const auto values = p.coeffs.values();
    // Row-major order puts the multi-index (0, ..., 0) first and every other one after it.
    // NaN is not zero.
    for (std::size_t i = 1; i < values.size(); ++i)
        if (!is_zero(values[i])) return TreeError("Polynomial has non-constant terms");
    // A leaf without coefficients stands for the zero polynomial.
    return values.empty() ? KindTraits<T>::zero : values[0];
}

template <Scalar T>
class ConstantRule : public NodeKeys<T> {
public:
    using typename NodeKeys<T>::Key;
    using typename NodeKeys<T>::Plan;
    using Value = T;
    static constexpr bool keeps_values = false;

    Result<Plan> plan(const Key& node) {
        switch (node->kind()) {
            case NodeKind::Add:
            case NodeKind::Sub:
            case NodeKind::Mul:
            case NodeKind::Deriv:
                return TreeError("Attempted to get constant value on non-atomic expression. Try expanding?");
            default: return NodeKeys<T>::children(*node);
        }
    }

    Result<Value> build(const Key& node, Plan&, std::vector<Value>& inputs) {
        switch (node->kind()) {
            case NodeKind::Atom: return constant_term(node->poly());
            case NodeKind::Div: return divide(inputs[0], inputs[1]);
            case NodeKind::Scale: return mul(node->factor(), inputs[0]);
            case NodeKind::Pow: return scalar_power(inputs[0], node->exponent());
            default: break;
        }
        internal_failure("a constant built from a node it refuses");
    }
};

}  // namespace

template <Scalar T>
Result<T> to_constant(const NodePtr<T>& tree) {
    ConstantRule<T> rule;
    return Walk<ConstantRule<T>>(rule).run(tree.get());
}

#define KORVEX_INSTANTIATE(T) template Result<T> to_constant<T>(const NodePtr<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
