// Function multiversioning for the hot row kernels of every family.
#pragma once

// Marks a kernel's row function for compilation in AVX-512, AVX2 and baseline
// versions, one of which the loader picks for the CPU. FMA contraction is off
// library-wide, so every version computes bit-identical results.
#define HALVORN_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
