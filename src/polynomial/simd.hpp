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

// AVX-512, AVX2 and the baseline: F64 loops, and C64 loops that hold real and imaginary parts in
// separate arrays (GCC finds no complex multiply-add in those; see KORVEX_NARROW).
#define KORVEX_WIDE __attribute__((target_clones("avx512f", "avx2", "default")))

// I64 loops: a 64-bit product is one instruction (vpmullq) only with AVX-512DQ, part of the
// x86-64-v4 level; AVX-512F and AVX2 build it from three 32-bit products. Integer code has nothing
// to fuse. (Clang's clones may not know the level names, so there it is KORVEX_WIDE.)
#if defined(__clang__)
#define KORVEX_WIDE_INTEGER KORVEX_WIDE
#else
#define KORVEX_WIDE_INTEGER __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif

// Loops with complex multiply-adds on (real, imaginary) pairs get no AVX-512 copy: AVX-512 brings
// fused multiply-adds with it, and GCC 12 turns such a complex multiply-add into a fused vfmaddsub
// even with -ffp-contract=off, which changes the rounding.
#define KORVEX_NARROW __attribute__((target_clones("avx2", "default")))

namespace korvex {

// Whether the AVX-512 copies are the ones that run here, for choosing block sizes to match.
inline bool avx512_runs() {
    static const bool runs = __builtin_cpu_supports("avx512f");
    return runs;
}

}  // namespace korvex
