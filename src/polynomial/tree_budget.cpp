// The memory budget of an expansion (tree_budget.hpp).
//
// The extents of each node's expansion follow the polynomial operations exactly: a sum has the
// larger extent along each axis, a product the sum of the extents minus one (0 where both are 0), a
// power k the extent k (e - 1) + 1 (1 for k = 0, 0 for e = 0), a derivative of order k the extent
// e - k (never below 0) and an antiderivative e + k. Quotients keep their numerator and denominator
// apart and combine them by cross-multiplication, as the expansion does, and every product formed
// on the way is checked as a value of its own.
#include "polynomial/tree_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "polynomial/orders.hpp"
#include "polynomial/tree_walk.hpp"

namespace korvex {

namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > saturated - b ? saturated : a + b; }
std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > saturated / b ? saturated : a * b;
}

std::string bytes_text(std::uint64_t count, std::size_t size) {
    const std::uint64_t bytes = mul_saturating(count, size);
    return bytes == saturated ? "2^64 bytes or more" : std::to_string(bytes) + " bytes";
}

using Extents = std::vector<std::uint64_t>;

// What a node expands to: its numerator's extents, and its denominator's when it is a quotient.
// A chain of derivative requests is applied at once, its orders merged (as the expansion does):
// `pending` holds them until a node that is no request (or the root) uses the value.
struct Shape {
    Extents numerator;
    std::optional<Extents> denominator;
    std::optional<Orders> pending = std::nullopt;
};

// The pass as a walk keyed by node, shaped like the expansion's own: a leaf is no key (its parent
// reads its extents), and a run of sums of leaves (t = t + leaf in a loop) is one key whose leaves
// are taken in turn, so that the pass costs little beside the expansion of a long chain of sums.
// Once some node's expansion would fail with an error of its own, the pass stops looking.
template <Scalar T>
class Budget {
public:
    using Key = const Node<T>*;
    using Hash = std::hash<const Node<T>*>;
    struct Plan {
        KeyList<Key> needs;
        bool run = false;          // a run of sums of leaves
        Extents leaves;            // the larger extents of its leaves, axis by axis
        bool leaves_match = true;  // all of one number of axes
        std::size_t bottom = 0;    // the run's lowest sum, in run_bottoms_
    };
    using Value = Shape;
    static constexpr bool keeps_values = false;

    Result<Plan> plan(const Key& node) {
        Plan plan;
        auto need = [&](const NodePtr<T>& child) {
            if (child->kind() != NodeKind::Atom) plan.needs.push_back(child.get(), child.use_count() == 1);
        };
        switch (node->kind()) {
            case NodeKind::Atom: break;
            case NodeKind::Add:
            case NodeKind::Sub:
                if (const std::vector<const Node<T>*> spine = run_of_sums(*node); !spine.empty()) {
                    // The leaves are read once, here; the order of a sum's leaves does not change
                    // the extents of the sum, and every sum on the way is at most as large.
                    plan.run = true;
                    plan.leaves = node->right()->poly().extents();
                    for (const Node<T>* step : spine) {
                        const Extents& leaf = step->right()->poly().extents();
                        if (leaf.size() != plan.leaves.size()) {
                            plan.leaves_match = false;
                        } else {
                            for (std::size_t a = 0; a < leaf.size(); ++a)
                                plan.leaves[a] = std::max(plan.leaves[a], leaf[a]);
                        }
                    }
                    need(spine.back()->left());
                    run_bottoms_.push_back(spine.back());
                    plan.bottom = run_bottoms_.size() - 1;
                    break;
                }
                [[fallthrough]];
            case NodeKind::Mul:
            case NodeKind::Div:
                need(node->left());
                need(node->right());
                break;
            default: need(node->operand()); break;
        }
        return plan;
    }

    Result<Value> build(const Key& node, Plan& plan, std::vector<Value>& in) {
        if (gave_up_) return Shape{};
        std::size_t next = 0;
        auto operand = [&](const NodePtr<T>& child) {
            return child->kind() == NodeKind::Atom ? Shape{child->poly().extents(), std::nullopt}
                                                   : std::move(in[next++]);
        };
        std::optional<Shape> shape;
        switch (node->kind()) {
            case NodeKind::Atom: shape = Shape{node->poly().extents(), std::nullopt}; break;
            case NodeKind::Deriv:
                shape = operand(node->operand());
                shape->pending = shape->pending ? merge(*shape->pending, node->orders()) : node->orders();
                break;
            case NodeKind::Scale:
            case NodeKind::Pow: shape = unary(*node, resolved(operand(node->operand()))); break;
            default:
                if (plan.run) {
                    shape = sum_of_run(plan, operand(run_bottoms_[plan.bottom]->left()));
                } else {
                    const std::optional<Shape> x = resolved(operand(node->left()));
                    const std::optional<Shape> y = resolved(operand(node->right()));
                    if (x && y) shape = binary(node->kind(), *x, *y);
                }
                break;
        }
        if (!shape) {
            gave_up_ = true;
            return Shape{};
        }
        return std::move(*shape);
    }

    // The shape with its pending orders applied (refused as apply_orders would refuse them), or
    // nothing when they do not match its axes (the expansion fails there with an error of its own).
    std::optional<Shape> resolved(std::optional<Shape> shape) const {
        if (!shape || !shape->pending) return shape;
        if (shape->pending->size() != shape->numerator.size()) return std::nullopt;
        shape->numerator = orders_extents(shape->numerator, *shape->pending, sizeof(T));
        shape->pending.reset();
        return shape;
    }

    bool gave_up() const { return gave_up_; }

private:
    // The value below a run of sums combined with the run's leaves, as a sum of the largest leaf.
    std::optional<Shape> sum_of_run(const Plan& plan, Shape bottom_value) const {
        std::optional<Shape> sum = resolved(std::move(bottom_value));
        if (!sum || !plan.leaves_match || plan.leaves.size() != sum->numerator.size()) return std::nullopt;
        if (sum->denominator) return binary(NodeKind::Add, *sum, Shape{plan.leaves, std::nullopt});
        for (std::size_t a = 0; a < plan.leaves.size(); ++a)
            sum->numerator[a] = std::max(sum->numerator[a], plan.leaves[a]);
        value(sum->numerator);
        return sum;
    }

    std::optional<Shape> unary(const Node<T>& node, const std::optional<Shape>& operand) const {
        if (!operand) return std::nullopt;
        const Shape& x = *operand;
        if (node.kind() == NodeKind::Scale) return x;
        const std::uint64_t k = node.exponent();
        Shape raised{power(x.numerator, k), std::nullopt};
        if (x.denominator) raised.denominator = power(*x.denominator, k);
        return raised;
    }

    std::optional<Shape> binary(NodeKind kind, const Shape& x, const Shape& y) const {
        if (x.numerator.size() != y.numerator.size()) return std::nullopt;
        const auto& ld = x.denominator;
        const auto& rd = y.denominator;
        switch (kind) {
            case NodeKind::Add:
            case NodeKind::Sub:
                if (!ld && !rd) return Shape{larger(x.numerator, y.numerator), std::nullopt};
                if (ld && rd)
                    return Shape{larger(product(x.numerator, *rd), product(y.numerator, *ld)), product(*ld, *rd)};
                if (!ld) return Shape{larger(product(x.numerator, *rd), y.numerator), rd};
                return Shape{larger(product(y.numerator, *ld), x.numerator), ld};
            case NodeKind::Mul:
                if (!ld && !rd) return Shape{product(x.numerator, y.numerator), std::nullopt};
                if (ld && rd) return Shape{product(x.numerator, y.numerator), product(*ld, *rd)};
                return Shape{product(x.numerator, y.numerator), ld ? ld : rd};
            case NodeKind::Div:
                if (!ld && !rd) return Shape{x.numerator, y.numerator};
                if (ld && rd) return Shape{product(x.numerator, *rd), product(*ld, y.numerator)};
                if (!ld) return Shape{product(x.numerator, *rd), y.numerator};
                return Shape{x.numerator, product(*ld, y.numerator)};
            default: break;
        }
        internal_failure("a node kind the expansion budget does not know");
    }

    // A value the expansion holds: refused if it cannot fit, as its allocation would be (a tensor
    // that cannot exist at all), or saying what it needs and what is available.
    const Extents& value(const Extents& e) const {
        if (std::find(e.begin(), e.end(), 0) != e.end()) return e;
        const std::uint64_t count = element_count(e);  // refuses a tensor that cannot exist
        if (count < check_fits_from / sizeof(T)) return e;
        if (!available_) available_ = memory_available();
        check_fits(count, sizeof(T), "a polynomial of the expansion", *available_);
        return e;
    }
    Extents value(Extents&& e) const {
        value(static_cast<const Extents&>(e));
        return std::move(e);
    }

    Extents larger(const Extents& p, const Extents& q) const {
        Extents e(p.size());
        for (std::size_t i = 0; i < e.size(); ++i) e[i] = std::max(p[i], q[i]);
        return value(std::move(e));
    }
    Extents product(const Extents& p, const Extents& q) const {
        Extents e(p.size());
        for (std::size_t i = 0; i < e.size(); ++i) {
            const std::uint64_t sum = add_saturating(p[i], q[i]);
            e[i] = sum == 0 || sum == saturated ? sum : sum - 1;
        }
        return value(std::move(e));
    }
    // Raising by squaring holds the powers of two up to the exponent's highest bit, all at most as
    // large as the result.
    Extents power(const Extents& p, std::uint64_t k) const {
        Extents e(p.size());
        for (std::size_t i = 0; i < e.size(); ++i) {
            if (k == 0) {
                e[i] = 1;
            } else if (p[i] == 0) {
                e[i] = 0;
            } else {
                e[i] = add_saturating(mul_saturating(k, p[i] - 1), 1);
            }
        }
        return value(std::move(e));
    }

    mutable std::optional<std::uint64_t> available_;  // asked of the system once, when needed
    std::vector<const Node<T>*> run_bottoms_;
    bool gave_up_ = false;
};

}  // namespace

std::uint64_t memory_available() {
    std::uint64_t available = saturated;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0)
        available = mul_saturating(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        available = std::min<std::uint64_t>(available, static_cast<std::uint64_t>(limit.rlim_cur));
    return available;
}

void check_fits(std::uint64_t count, std::size_t size, std::string_view what, std::uint64_t available) {
    if (count == 0) return;
    if (mul_saturating(count, size) <= available) return;
    std::string text = "cannot allocate " + std::to_string(count) + " values of " + std::to_string(size) + " bytes (" +
                       bytes_text(count, size) + ") for ";
    text += what;
    text += ": more than the " + std::to_string(available) + " bytes of memory available";
    allocation_failure(std::move(text));
}

template <Scalar T>
void check_expansion_fits(const Node<T>& tree) {
    Budget<T> budget;
    Result<Shape> root = Walk<Budget<T>>(budget).run(&tree);
    if (root.ok() && !budget.gave_up()) (void)budget.resolved(std::move(root).value());
}

#define KORVEX_INSTANTIATE(T) template void check_expansion_fits<T>(const Node<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
