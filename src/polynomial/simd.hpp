// Per-processor copies of the hot loops.
//
// Two ways to have them, both for x86-64 only (elsewhere every macro here is empty and each loop
// has one copy, for the processor's baseline: Advanced SIMD, 128-bit vectors, on aarch64):
//
// - KORVEX_WIDE and its kin (target_clones): the function is compiled once per listed instruction
//   set, and the loader picks the widest copy the processor offers when the library is loaded. For
//   the element-wise loops of sums, calculus and partial evaluation. Only functions that are not
//   templates take these attributes (GCC makes no clones of templates), so the files that use them
//   define one function per scalar kind, usually through a macro around a template body.
// - KORVEX_TARGET_*: one function per copy, listed in a kernel's table (isa.hpp), for the kernels
//   of leaf evaluation and products: the copy is chosen once, and KORVEX_ISA forces a lower one for
//   testing. They apply to templates too.
//
// The loops inside are plain C++ over arrays of values (or GCC's vector types); the vectoriser
// turns them into vector code of the copy's width. Every copy computes exactly the same bits: vector
// lanes round like scalar operations, and everything is built with -ffp-contract=off, so no product
// is ever fused with a sum.
#pragma once

#if defined(__x86_64__)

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

// The copies of a kernel's table: Isa::Avx512 (for I64 the whole x86-64-v4 level, for vpmullq, as
// KORVEX_WIDE_INTEGER), Isa::Avx2; the Isa::Baseline copy takes no attribute.
#define KORVEX_TARGET_AVX512 __attribute__((target("avx512f")))
#if defined(__clang__)
#define KORVEX_TARGET_AVX512_INTEGER __attribute__((target("avx512f,avx512dq")))
#else
#define KORVEX_TARGET_AVX512_INTEGER __attribute__((target("arch=x86-64-v4")))
#endif
#define KORVEX_TARGET_AVX2 __attribute__((target("avx2")))

#else

#define KORVEX_WIDE
#define KORVEX_WIDE_INTEGER
#define KORVEX_NARROW

#endif
