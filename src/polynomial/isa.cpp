#include "polynomial/isa.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace korvex {

namespace {

// The copies of this build the processor runs, lowest first.
const std::vector<Isa>& offered_isas() {
    static const std::vector<Isa> offered = [] {
        std::vector<Isa> v;
        for (const Isa isa : compiled_isas)
            if (isa_offered(isa)) v.push_back(isa);
        return v;
    }();
    return offered;
}

constexpr unsigned char unchosen = 0xff;
std::atomic<unsigned char> chosen{unchosen};

}  // namespace

std::string_view isa_name(Isa isa) {
    switch (isa) {
        case Isa::Baseline: return "baseline";
        case Isa::Avx2: return "avx2";
        case Isa::Avx512: return "avx512";
        case Isa::Neon: return "neon";
    }
    return "baseline";
}

bool isa_offered(Isa isa) {
    if (std::find(std::begin(compiled_isas), std::end(compiled_isas), isa) == std::end(compiled_isas)) return false;
#if defined(__x86_64__)
    switch (isa) {
        case Isa::Avx2: return __builtin_cpu_supports("avx2");
        case Isa::Avx512:
            // The integer copies are built for the whole x86-64-v4 level (the others for AVX-512 F).
#if defined(__clang__)
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx2");
#else
            return __builtin_cpu_supports("x86-64-v4");
#endif
        default: return true;
    }
#else
    return true;  // the one copy of the build: the processor's baseline
#endif
}

Isa choose_isa(std::string_view request, std::span<const Isa> offered) {
    if (request == "baseline") return offered.front();
    for (const Isa isa : offered)
        if (request == isa_name(isa)) return isa;
    return offered.back();
}

Isa isa() {
    unsigned char c = chosen.load(std::memory_order_acquire);
    if (c == unchosen) {
        const char* const request = std::getenv("KORVEX_ISA");
        const unsigned char first = static_cast<unsigned char>(choose_isa(request ? request : "", offered_isas()));
        // Threads that choose at once choose alike; the first store stands.
        chosen.compare_exchange_strong(c, first, std::memory_order_acq_rel);
        c = chosen.load(std::memory_order_acquire);
    }
    return static_cast<Isa>(c);
}

Isa use_isa(Isa request) {
    const Isa isa = choose_isa(isa_name(request), offered_isas());
    chosen.store(static_cast<unsigned char>(isa), std::memory_order_release);
    return isa;
}

}  // namespace korvex
