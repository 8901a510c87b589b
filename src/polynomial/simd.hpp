// Per-processor copies of the hot loops.
//
// A function marked with one of these attributes is compiled once per listed instruction set, and
// the loader picks the widest copy the processor offers when the module is loaded. The loops inside
// are plain C++ over arrays of values; the vectoriser turns them into vector code of the copy's
// width. Every copy computes exactly the same bits: vector lanes round like scalar operations, and
// the whole module is built with -ffp-contract=off, so no product is ever fused with a sum.
//
// Only functions that are not templates take these attributes (GCC makes no clones of templates),
// so the files that use them define one function per scalar kind, usually through a macro around a
// template body.
#pragma once

// F64 and I64 loops: AVX-512, AVX2 and the baseline.
#define KORVEX_WIDE __attribute__((target_clones("avx512f", "avx2", "default")))

// Loops with complex multiply-adds get no AVX-512 copy: AVX-512 brings fused multiply-adds with
// it, and GCC 12 turns a complex multiply-add into a fused vfmaddsub even with -ffp-contract=off,
// which changes the rounding.
#define KORVEX_NARROW __attribute__((target_clones("avx2", "default")))

namespace korvex {

// Whether the AVX-512 copies are the ones that run here, for choosing block sizes to match.
inline bool avx512_runs() {
    static const bool runs = __builtin_cpu_supports("avx512f");
    return runs;
}

}  // namespace korvex
