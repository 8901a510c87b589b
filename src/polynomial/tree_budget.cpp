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

template <Scalar T>
class Budget {
public:
    // The shape of node's expansion from those of its operands (null when unknown), or nothing
    // once the pass has stopped looking.
    std::optional<Shape> visit(const Node<T>& node, const std::optional<Shape>* a, const std::optional<Shape>* b) {
        if (gave_up_) return std::nullopt;
        std::optional<Shape> shape = rule(node, a, b);
        if (!shape) gave_up_ = true;
        return shape;
    }

private:
public:
    // The shape with its pending orders applied (refused as apply_orders would refuse them), or
    // nothing when they do not match its axes (the expansion fails there with an error of its own).
    std::optional<Shape> resolved(std::optional<Shape> shape) {
        if (gave_up_ || !shape || !shape->pending) return shape;
        if (shape->pending->size() != shape->numerator.size()) {
            gave_up_ = true;
            return std::nullopt;
        }
        shape->numerator = orders_extents(shape->numerator, *shape->pending, sizeof(T));
        shape->pending.reset();
        return shape;
    }

private:
    std::optional<Shape> rule(const Node<T>& node, const std::optional<Shape>* a, const std::optional<Shape>* b) {
        if (node.kind() == NodeKind::Atom) return Shape{node.poly().extents(), std::nullopt, std::nullopt};
        if (!*a || (b && !*b)) return std::nullopt;
        if (node.kind() == NodeKind::Deriv) {
            Shape request = **a;
            request.pending = request.pending ? merge(*request.pending, node.orders()) : node.orders();
            return request;
        }
        const std::optional<Shape> left = resolved(*a);
        const std::optional<Shape> right = b ? resolved(*b) : std::nullopt;
        if (!left || (b && !right)) return std::nullopt;
        const Shape& x = *left;
        switch (node.kind()) {
            case NodeKind::Scale: return x;
            case NodeKind::Pow: {
                const std::uint64_t k = node.exponent();
                Shape raised{power(x.numerator, k), std::nullopt, std::nullopt};
                if (x.denominator) raised.denominator = power(*x.denominator, k);
                return raised;
            }
            default: break;
        }
        const Shape& y = *right;
        if (x.numerator.size() != y.numerator.size()) return std::nullopt;
        const auto& ld = x.denominator;
        const auto& rd = y.denominator;
        switch (node.kind()) {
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
        if (!checked_element_count(e)) allocation_failure("cannot allocate a tensor of more than 2^63 - 1 elements");
        check_fits(*checked_element_count(e), sizeof(T), "a polynomial of the expansion");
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

void check_fits(std::uint64_t count, std::size_t size, std::string_view what) {
    if (count == 0) return;
    const std::uint64_t available = memory_available();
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
    (void)budget.resolved(
        fold<std::optional<Shape>>(tree, [&](const Node<T>& node, const std::optional<Shape>* a,
                                             const std::optional<Shape>* b) { return budget.visit(node, a, b); }));
}

#define KORVEX_INSTANTIATE(T) template void check_expansion_fits<T>(const Node<T>&);
KORVEX_FOR_EACH_KIND(KORVEX_INSTANTIATE)
#undef KORVEX_INSTANTIATE

}  // namespace korvex
