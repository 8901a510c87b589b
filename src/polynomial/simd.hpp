// Per-processor copies of the hot loops.
//
// Each hot kernel is defined once per copy, each copy compiled for its instruction set by a
// KORVEX_TARGET_* attribute, and listed in the kernel's table (isa.hpp): the copy is chosen once,
// and KORVEX_ISA forces a lower one for testing. On x86-64 the copies are AVX-512, AVX2 and the
// baseline; elsewhere there is one copy, for the processor's baseline (Advanced SIMD, 128-bit
// vectors, on aarch64), and every attribute here is empty.
//
// The loops inside are plain C++ over arrays of values (or GCC's vector types); the vectoriser
// turns them into vector code of the copy's width. Every copy computes exactly the same bits: vector
// lanes round like scalar operations, and everything is built with -ffp-contract=off, so no product
// is ever fused with a sum.
#pragma once

#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)

// The copies of a kernel's table: Isa::Avx512 (for I64 the whole x86-64-v4 level: a 64-bit product
// is one instruction, vpmullq, only with AVX-512DQ; AVX-512F and AVX2 build it from three 32-bit
// products), Isa::Avx2; the lowest copy takes no attribute.
//
// Loops with complex multiply-adds on (real, imaginary) pairs get no AVX-512 copy: AVX-512 brings
// fused multiply-adds with it, and GCC 12 turns such a complex multiply-add into a fused vfmaddsub
// even with -ffp-contract=off, which changes the rounding. C64 loops that hold real and imaginary
// parts in separate arrays have nothing GCC fuses and take AVX-512 copies.
#define KORVEX_TARGET_AVX512 __attribute__((target("avx512f")))
#if defined(__clang__)
#define KORVEX_TARGET_AVX512_INTEGER __attribute__((target("avx512f,avx512dq")))
#else
#define KORVEX_TARGET_AVX512_INTEGER __attribute__((target("arch=x86-64-v4")))
#endif
#define KORVEX_TARGET_AVX2 __attribute__((target("avx2")))

// KORVEX_KERNEL_COPIES(DEFINE, NAME) defines a kernel (a function template on the kind) once per
// copy of the build, as DEFINE(ATTRIBUTE, FUNCTION): NAME_avx512, NAME_avx512_integer, NAME_avx2 and
// NAME_lowest; only the copies a table names are instantiated. KORVEX_AVX512_COPY(NAME, T) is the
// AVX-512 copy for kind T (the integer level's for I64).
#define KORVEX_KERNEL_COPIES(DEFINE, NAME)                      \
    DEFINE(KORVEX_TARGET_AVX512, NAME##_avx512)                 \
    DEFINE(KORVEX_TARGET_AVX512_INTEGER, NAME##_avx512_integer) \
    DEFINE(KORVEX_TARGET_AVX2, NAME##_avx2)                     \
    DEFINE(, NAME##_lowest)
#define KORVEX_AVX512_COPY(NAME, T)                          \
    ([]() constexpr {                                        \
        if constexpr (::std::is_same_v<T, ::std::int64_t>) { \
            return &NAME##_avx512_integer<T>;                \
        } else {                                             \
            return &NAME##_avx512<T>;                        \
        }                                                    \
    }())

#else

#define KORVEX_KERNEL_COPIES(DEFINE, NAME) DEFINE(, NAME##_lowest)

#endif
