// PLACEHOLDER (replaced by the kernel branch)
#pragma once
#include "polynomial/polynomial.hpp"
namespace korvex {
template <Scalar T>
void evaluate_reference(const Polynomial<T>& p, const T* const* columns, std::size_t count, T* out) {
    for (std::size_t i = 0; i < count; ++i) {
        bool any = false;
        T s = KindTraits<T>::zero;
        auto values = p.coeffs.values();
        for_each_index(p.extents(), [&](std::span<const std::uint64_t> idx, std::uint64_t flat) {
            const T c = values[flat];
            if (is_zero(c)) return;
            bool have = false;
            T t{};
            for (std::size_t k = 0; k < idx.size(); ++k) {
                if (idx[k] == 0) continue;
                T x = columns[k][i];
                std::uint64_t e = idx[k];
                T f;
                if (e == 1) f = x;
                else {
                    T b = x;
                    while ((e & 1) == 0) { b = mul(b, b); e >>= 1; }
                    T r = b;
                    while (e > 1) { e >>= 1; b = mul(b, b); if (e & 1) r = mul(r, b); }
                    f = r;
                }
                t = have ? mul(t, f) : f;
                have = true;
            }
            t = have ? mul(t, c) : c;
            s = any ? add(s, t) : t;
            any = true;
        });
        out[i] = s;
    }
}
template <Scalar T>
class PreparedPolynomial {
public:
    explicit PreparedPolynomial(const Polynomial<T>& p) : p_(p) {}
    std::size_t dimension() const { return p_.dimension(); }
    void evaluate(const T* const* columns, std::size_t count, T* out) const { evaluate_reference(p_, columns, count, out); }
private:
    Polynomial<T> p_;
};
}
