// The instruction sets that the hot kernels have copies for, which one runs, and the tables of copies.
//
// A hot kernel (leaf evaluation, the product's tiles and shifted rows) exists once per instruction
// set, each copy compiled for that set with vectors of its width and, where it pays, its own block
// width. Each kernel lists its copies once, in a table of (instruction set, width, function), best
// first. The instruction set is chosen once, at first use, from the processor and the environment
// variable KORVEX_ISA; every kernel then runs the first copy of its table at or below it. Every copy
// computes the same bits (vector lanes round like scalar operations, and nothing is fused), which
// the tests check by running every kernel under every copy.
//
// KORVEX_ISA (a testing aid) names a copy: "baseline", "avx2", "avx512" or "neon". Kernels then run
// that copy or a lower one (a kernel without a copy for it runs its next lower one). "baseline" is
// the lowest copy of the build wherever it runs. A copy this processor cannot run, or one this build
// does not have (e.g. "neon" on x86-64), is not an error: the best copy the processor runs is used,
// as it is when the variable is unset, empty or holds an unknown name.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace korvex {

enum class Isa : unsigned char {
    Baseline,  // x86-64's baseline (SSE2): 128-bit vectors
    Avx2,      // 256-bit vectors
    Avx512,    // 512-bit vectors (the x86-64-v4 level: AVX-512 F, CD, BW, DQ and VL)
    Neon,      // aarch64's baseline (Advanced SIMD): 128-bit vectors, 32 registers
};

// The copies this build has, lowest first: x86-64 Baseline, Avx2, Avx512; aarch64 Neon; any other
// processor Baseline. The first is the lowest copy, which every processor of the kind runs.
#if defined(__x86_64__)
inline constexpr Isa compiled_isas[] = {Isa::Baseline, Isa::Avx2, Isa::Avx512};
#elif defined(__aarch64__)
inline constexpr Isa compiled_isas[] = {Isa::Neon};
#else
inline constexpr Isa compiled_isas[] = {Isa::Baseline};
#endif

// The position of a copy of this build among compiled_isas (higher is wider).
constexpr std::size_t isa_rank(Isa isa) {
    for (std::size_t i = 0; i < std::size(compiled_isas); ++i)
        if (compiled_isas[i] == isa) return i;
    return 0;
}

// "baseline", "avx2", "avx512", "neon".
std::string_view isa_name(Isa isa);

// Whether this processor runs the copy (always false for a copy this build does not have).
bool isa_offered(Isa isa);

// The copy that a request (a value of KORVEX_ISA) picks among `offered`, the copies of this build
// the processor runs, lowest first (never empty): see the top of this file.
Isa choose_isa(std::string_view request, std::span<const Isa> offered);

// The copy kernels run: chosen at first use from KORVEX_ISA and the processor, unless use_isa
// chose since.
Isa isa();

// Testing: kernels run `request` from now on, or the copy it falls back to as KORVEX_ISA would; the
// copy chosen is returned. Not for use while kernels run on other threads.
Isa use_isa(Isa request);

// One copy of a kernel: the instruction set it is compiled for, its width (points per block for
// leaf evaluation, coefficients per vector for the products) and the function.
template <class F>
struct KernelCopy {
    Isa isa;
    std::size_t width;
    F function;
};

// The copy of a kernel to run: the first of its table (best first, ending with the lowest copy of
// the build) at or below the copy chosen.
template <class F, std::size_t N>
const KernelCopy<F>& pick(const KernelCopy<F> (&table)[N]) {
    const std::size_t chosen = isa_rank(isa());
    for (const KernelCopy<F>& copy : table)
        if (isa_rank(copy.isa) <= chosen) return copy;
    return table[N - 1];
}

}  // namespace korvex
