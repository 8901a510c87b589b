// The instruction sets that hand-vectorised kernels have copies for, and which one runs.
//
// A kernel written with the compiler's vector types exists once per instruction set, each copy with
// vectors of that set's width; the copy chosen is the widest the processor offers, chosen once.
// Every copy computes the same bits (vector lanes round like scalar operations, and nothing is fused),
// which the tests check by running every copy: `limit_isa` keeps the choice at or below a level.
#pragma once

namespace korvex {

enum class Isa {
    Portable = 0,  // the baseline of the build (SSE2 on x86-64): 128-bit vectors
    Avx2 = 1,      // 256-bit vectors
    Avx512 = 2,    // 512-bit vectors (AVX-512 F and DQ)
};

// The widest instruction set this processor offers, no wider than the limit.
Isa isa();

// Testing: never choose a copy wider than `limit` (Isa::Avx512 lifts the limit). Not for use while
// kernels run on other threads.
void limit_isa(Isa limit);

}  // namespace korvex
