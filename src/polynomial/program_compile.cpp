// Compiling a tree for evaluation: one walk that turns it into a flat program.
//
// The walk is keyed by (node, orders): the orders are the derivative request in force where the
// node is reached (none outside every Deriv node). It follows the recursive evaluation exactly, so
// that its failures come out in the same order:
//   plain nodes         leaves become Leaf steps; inner nodes the element-wise step of their kind;
//                       a Deriv node hands its orders down to its operand
//   under orders o      a leaf becomes a Leaf step of its polynomial with o applied; sums,
//                       differences and scalings take o down to their operands; a Deriv node merges
//                       its own orders into o; a quotient or a power is refused
//   a product under o   one first derivative: the product rule in its seven steps,
//                       A = D(l), B = r, A x B, C = l, D = D(r), C x D, then the sum of the two;
//                       other orders >= 0: the Leibniz rule, term by term as differentiation builds
//                       it (a factor whose own orders are zero evaluated plainly); antiderivatives
//                       and products with too many Leibniz terms: the product expanded, o applied to
//                       its coefficients, and the result evaluated as a leaf
// Each (node, orders) pair is compiled once, however often the tree shares it, so a program has at
// most one step per distinct pair: a DAG standing for 2^60 leaves compiles to a program the size of
// its distinct nodes. Every leaf polynomial with its orders applied is prepared once per program.
#include <algorithm>
#include <limits>

#include "polynomial/orders.hpp"
#include "polynomial/program.hpp"
#include "polynomial/tree_budget.hpp"
#include "polynomial/tree_calculus.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

constexpr const char* rationals_refused = "Derivatives and integrals of rationals are not supported.";
constexpr const char* powers_refused = "Derivatives and integrals of powers are not supported.";

template <Scalar T>
class CompileRule {
public:
    // A node by the reference its parent (or the caller) holds, so that a subtree can be handed on
    // as a tree; keys compare and hash by the node itself.
    struct Key {
        const NodePtr<T>* node;
        std::size_t orders;  // 0: no orders; else 1 + the id in the orders table
        bool operator==(const Key& other) const { return node->get() == other.node->get() && orders == other.orders; }
    };
    struct Hash {
        std::size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.node->get()) * 31 + std::hash<std::size_t>()(k.orders);
        }
    };
    struct Plan {
        std::vector<Key> needs;
        // How the request in force distributes over the node. Without one, every node takes its
        // operands plainly (Termwise without orders) and a Deriv node hands its own orders down.
        OrdersPlan orders;
    };
    using Value = std::uint32_t;  // the step that computes the key's values
    static constexpr bool keeps_values = false;

    CompileRule(Program<T>& program, bool no_points) : program_(program), no_points_(no_points) {}

    Result<Plan> plan(const Key& key) {
        const Node<T>& node = **key.node;
        const Orders* o = orders(key);
        Plan plan;
        if (o) {
            // Evaluation refuses a quotient or a power under a request, whatever the orders.
            if (node.kind() == NodeKind::Div) return TreeError(rationals_refused);
            if (node.kind() == NodeKind::Pow) return TreeError(powers_refused);
            plan.orders = distribute(node, *o);
        } else {
            plan.orders.how = node.kind() == NodeKind::Atom    ? Distribution::Apply
                              : node.kind() == NodeKind::Deriv ? Distribution::Merge
                                                               : Distribution::Termwise;
        }
        auto need = [&](const NodePtr<T>& child, std::size_t id) { plan.needs.push_back(Key{&child, id}); };
        switch (plan.orders.how) {
            case Distribution::Apply:
            case Distribution::ExpandFirst: break;
            case Distribution::Termwise:
                if (node.kind() == NodeKind::Scale || node.kind() == NodeKind::Pow) {
                    need(node.operand(), key.orders);
                } else {
                    need(node.left(), key.orders);
                    need(node.right(), key.orders);
                }
                break;
            case Distribution::Merge: need(node.operand(), intern(o ? merge(*o, node.orders()) : node.orders())); break;
            case Distribution::ProductRule:
                // In the order of the product rule's seven steps: D(l), r, l, D(r).
                need(node.left(), key.orders);
                need(node.right(), 0);
                need(node.left(), 0);
                need(node.right(), key.orders);
                break;
            case Distribution::Leibniz:
                for (const LeibnizTerm& term : plan.orders.terms) {
                    need(node.left(), term.left_plain ? 0 : intern(term.left));
                    need(node.right(), term.right_plain ? 0 : intern(term.right));
                }
                break;
            case Distribution::Quotient:
            case Distribution::PowerRule:
            case Distribution::PowerFactors: internal_failure("a quotient or power compiled under a request");
        }
        return plan;
    }

    Result<Value> build(const Key& key, Plan& plan, std::vector<Value>& in) {
        const Node<T>& node = **key.node;
        using Op = typename Program<T>::Op;
        switch (plan.orders.how) {
            case Distribution::Apply: {
                if (const Orders* o = orders(key)) {
                    Result<Polynomial<T>> p = apply_orders(node.poly(), *o);
                    if (!p.ok()) return p.take_error();
                    return leaf(p.value());
                }
                return leaf(node.poly());
            }
            case Distribution::Termwise:
                switch (node.kind()) {
                    case NodeKind::Add: return step(Op::Add, in[0], in[1]);
                    case NodeKind::Sub: return step(Op::Sub, in[0], in[1]);
                    case NodeKind::Mul: return step(Op::Mul, in[0], in[1]);
                    case NodeKind::Div: return step(Op::Div, in[0], in[1]);
                    case NodeKind::Scale: return scale(in[0], node.factor());
                    case NodeKind::Pow: {
                        typename Program<T>::Step s{Op::Pow};
                        s.a = in[0];
                        s.exponent = node.exponent();
                        return push(s);
                    }
                    default: break;
                }
                break;
            case Distribution::Merge: return in[0];
            case Distribution::ProductRule: {
                const Value t1 = step(Op::Mul, in[0], in[1]);
                const Value t2 = step(Op::Mul, in[2], in[3]);
                return step(Op::Add, t1, t2);
            }
            case Distribution::Leibniz: {
                Value sum = 0;
                for (std::size_t t = 0; t < plan.orders.terms.size(); ++t) {
                    Value product = step(Op::Mul, in[2 * t], in[2 * t + 1]);
                    const std::uint64_t c = plan.orders.terms[t].coefficient;
                    if (c != 1) product = scale(product, count_scalar<T>(c));
                    sum = t == 0 ? product : step(Op::Add, sum, product);
                }
                return sum;
            }
            case Distribution::ExpandFirst: return expanded_leaf(key);
            case Distribution::Quotient:
            case Distribution::PowerRule:
            case Distribution::PowerFactors: break;
        }
        internal_failure("a node compiled by a rule it has none for");
    }

private:
    const Orders* orders(const Key& key) const { return key.orders == 0 ? nullptr : &table_[key.orders - 1]; }
    std::size_t intern(Orders o) { return table_.intern(std::move(o)) + 1; }

    Value push(const typename Program<T>::Step& s) {
        if (program_.steps.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
        program_.steps.push_back(s);
        return static_cast<Value>(program_.steps.size() - 1);
    }
    Value step(typename Program<T>::Op op, Value a, Value b) {
        typename Program<T>::Step s{op};
        s.a = a;
        s.b = b;
        return push(s);
    }
    Value scale(Value a, T factor) {
        typename Program<T>::Step s{Program<T>::Op::Scale};
        s.a = a;
        s.factor = factor;
        return push(s);
    }

    // The evaluation of a leaf polynomial is where a batch without points first fails.
    Result<Value> leaf(const Polynomial<T>& p) {
        if (no_points_) return TreeError("Failed to concatenate values after eval");
        program_.leaves.emplace_back(p);
        typename Program<T>::Step s{Program<T>::Op::Leaf};
        s.leaf = static_cast<std::uint32_t>(program_.leaves.size() - 1);
        return push(s);
    }

    // A product with no term-by-term rule under its orders: refused if a quotient or power lies
    // anywhere below it (as the evaluation would refuse it on reaching it), else expanded and
    // evaluated as one leaf with the orders applied to the coefficients.
    Result<Value> expanded_leaf(const Key& key) {
        const char* refusal = nullptr;
        for_each_node(**key.node, [&](const Node<T>& n) {
            if (refusal) return;
            if (n.kind() == NodeKind::Div) refusal = rationals_refused;
            if (n.kind() == NodeKind::Pow) refusal = powers_refused;
        });
        if (refusal) return TreeError(refusal);
        Result<Expanded<T>> e = expand(*key.node);
        if (!e.ok()) return e.take_error();
        Result<Expanded<T>> applied = apply_orders(std::move(e).value(), *orders(key));
        if (!applied.ok()) return applied.take_error();
        const auto* p = std::get_if<Polynomial<T>>(&applied.value());
        if (!p) internal_failure("a product without quotients expanded to a quotient");
        return leaf(*p);
    }

    Program<T>& program_;
    bool no_points_;
    OrdersTable table_;
};

}  // namespace

template <Scalar T>
Result<Program<T>> compile(const NodePtr<T>& tree, std::uint64_t point_count) {
    // A batch whose values could never fit is refused before anything is compiled.
    check_fits(point_count, sizeof(T), "the values of the evaluation");
    Program<T> program;
    CompileRule<T> rule(program, point_count == 0);
    Result<std::uint32_t> root = Walk<CompileRule<T>>(rule).run(typename CompileRule<T>::Key{&tree, 0});
    if (!root.ok()) return root.take_error();
    // The root's step is the last one made: every key is built after everything it needs.
    if (root.value() + 1 != program.steps.size()) internal_failure("the root of a program is not its last step");
    schedule(program);
    program.work_per_point = program.steps.size();
    for (const PreparedPolynomial<T>& leaf : program.leaves) {
        program.dimension = std::max(program.dimension, leaf.dimension());
        program.work_per_point += leaf.term_count();
    }
    if (program.leaves.size() >= 2) program.lanes = LeafLanes<T>(program.leaves);
    return program;
}

template <Scalar T>
std::size_t Program<T>::bytes() const {
    std::size_t total = sizeof(Program) + steps.capacity() * sizeof(Step) +
                        (order.capacity() + buffer_of.capacity()) * sizeof(std::uint32_t) +
                        leaves.capacity() * sizeof(PreparedPolynomial<T>);
    for (const PreparedPolynomial<T>& leaf : leaves) total += leaf.bytes();
    return total + lanes.bytes();
}

#define KORVEX_INSTANTIATE(T)   \
    template struct Program<T>; \
    template Result<Program<T>> compile<T>(const NodePtr<T>&, std::uint64_t);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
