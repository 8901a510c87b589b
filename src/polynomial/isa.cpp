#include "polynomial/isa.hpp"

#include <algorithm>
#include <atomic>

namespace korvex {

namespace {

Isa offered() {
#if defined(__x86_64__) || defined(__i386__)
    static const Isa best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") ? Isa::Avx512
                            : __builtin_cpu_supports("avx2")                                         ? Isa::Avx2
                                                                                                     : Isa::Portable;
    return best;
#else
    return Isa::Portable;
#endif
}

std::atomic<Isa> limit{Isa::Avx512};

}  // namespace

Isa isa() { return std::min(offered(), limit.load(std::memory_order_relaxed)); }

void limit_isa(Isa l) { limit.store(l, std::memory_order_relaxed); }

}  // namespace korvex
