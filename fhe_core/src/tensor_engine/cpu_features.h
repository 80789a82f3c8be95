#pragma once

// The 52-bit vector multiply-add instructions (AVX-512 F, DQ and IFMA) that
// the vector kernels use: FHE_IFMA compiles a function for them, and
// cpu_has_ifma tells whether the running processor has them.
//
// FHE_VECTOR_CLONES compiles a plain loop twice, for the baseline and for
// processors with AVX-512, and picks one at load time: the baseline has no
// 64-bit vector compares, so such loops are slow on it.

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FHE_HAS_IFMA_KERNELS 1
#define FHE_IFMA __attribute__((target("avx512f,avx512dq,avx512ifma")))
#define FHE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "default")))

namespace tensor_engine {

inline bool cpu_has_ifma() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512ifma");
  return supported;
}

}  // namespace tensor_engine
#else
#define FHE_VECTOR_CLONES
#endif
