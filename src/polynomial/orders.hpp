// Orders arrays: the derivative requests of a Deriv node, one signed order per axis (k > 0: the
// k-th derivative along that axis; -k: the k-fold antiderivative with zero constants; 0: nothing).
//
// Every walk that pushes orders down a tree (differentiation, the evaluation compiler) speaks the
// same vocabulary, kept here once: the predicates on an orders array, the merge of a Deriv node's
// own orders into the orders applied to it, the terms of the Leibniz rule for products, and a
// table that gives each distinct orders array a small id, so that (node, orders) pairs can key a
// walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace korvex {

using Orders = std::vector<std::int64_t>;

inline bool all_zero(const Orders& orders) {
    return std::all_of(orders.begin(), orders.end(), [](std::int64_t k) { return k == 0; });
}

inline bool any_negative(const Orders& orders) {
    return std::any_of(orders.begin(), orders.end(), [](std::int64_t k) { return k < 0; });
}

// One first derivative along one axis and nothing else.
inline bool single_first_derivative(const Orders& orders) {
    return std::count(orders.begin(), orders.end(), 1) == 1 &&
           std::count(orders.begin(), orders.end(), 0) == static_cast<std::ptrdiff_t>(orders.size()) - 1;
}

// A Deriv node's own orders merged into the orders applied to it: entry by entry, over the shorter
// length, with wrap-around on overflow.
inline Orders merge(const Orders& outer, const Orders& own) {
    Orders merged(std::min(outer.size(), own.size()));
    for (std::size_t i = 0; i < merged.size(); ++i)
        merged[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(outer[i]) + static_cast<std::uint64_t>(own[i]));
    return merged;
}

// The terms of the Leibniz rule for orders alpha >= 0:
//   D^alpha(l r) = sum over gamma <= alpha of C(alpha, gamma) D^(alpha - gamma)(l) D^gamma(r),
// gamma running in row-major order from 0 to alpha (so the first term differentiates only l, the
// last only r), C(alpha, gamma) the product of the binomial coefficients of the entries. A factor
// whose own orders are all zero while alpha's are not is plain: it is taken as it is, with no
// request of its own (under orders that are all zero, both factors take those orders).
struct LeibnizTerm {
    Orders left, right;
    std::uint64_t coefficient;
    bool left_plain, right_plain;
};

// Beyond this many terms a product is not differentiated term by term.
inline constexpr std::uint64_t max_leibniz_terms = 1024;

// The terms for orders alpha >= 0, or nothing when there would be more than max_leibniz_terms terms
// or a coefficient beyond 64 bits (the caller then expands the product instead).
inline std::optional<std::vector<LeibnizTerm>> leibniz_terms(const Orders& alpha) {
    std::uint64_t count = 1;
    for (std::int64_t a : alpha) {
        if (a < 0 || static_cast<std::uint64_t>(a) >= max_leibniz_terms) return std::nullopt;
        count *= static_cast<std::uint64_t>(a) + 1;
        if (count > max_leibniz_terms) return std::nullopt;
    }
    // binomial[i][g] = C(alpha_i, g), exact while it fits 64 bits.
    std::vector<std::vector<std::uint64_t>> binomial(alpha.size());
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        const auto n = static_cast<std::uint64_t>(alpha[i]);
        unsigned __int128 c = 1;
        binomial[i].push_back(1);
        for (std::uint64_t g = 1; g <= n; ++g) {
            c = c * (n - g + 1) / g;  // C(n, g) from C(n, g - 1), exact at every step
            if (c >> 64) return std::nullopt;
            binomial[i].push_back(static_cast<std::uint64_t>(c));
        }
    }
    std::vector<LeibnizTerm> terms;
    const bool some_order = !all_zero(alpha);
    Orders gamma(alpha.size(), 0);
    for (std::uint64_t t = 0; t < count; ++t) {
        unsigned __int128 c = 1;
        Orders left(alpha.size());
        for (std::size_t i = 0; i < alpha.size(); ++i) {
            c *= binomial[i][static_cast<std::size_t>(gamma[i])];
            if (c >> 64) return std::nullopt;
            left[i] = alpha[i] - gamma[i];
        }
        const bool left_plain = some_order && all_zero(left), right_plain = some_order && all_zero(gamma);
        terms.push_back({std::move(left), gamma, static_cast<std::uint64_t>(c), left_plain, right_plain});
        for (std::size_t i = alpha.size(); i-- > 0;) {
            if (++gamma[i] <= alpha[i]) break;
            gamma[i] = 0;
        }
    }
    return terms;
}

// Small ids for distinct orders arrays, so that a walk can key its work by (node, orders id). The
// arrays live as long as the table.
class OrdersTable {
public:
    std::size_t intern(Orders orders) {
        auto [it, fresh] = ids_.try_emplace(std::move(orders), by_id_.size());
        if (fresh) by_id_.push_back(&it->first);
        return it->second;
    }
    const Orders& operator[](std::size_t id) const { return *by_id_[id]; }

private:
    std::map<Orders, std::size_t> ids_;
    std::vector<const Orders*> by_id_;
};

}  // namespace korvex
