#pragma once

// The 52-bit vector multiply-add instructions (AVX-512 F, DQ and IFMA) that
// the vector kernels use: FHE_IFMA compiles a function for them, and
// cpu_has_ifma tells whether the running processor has them.

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FHE_HAS_IFMA_KERNELS 1
#define FHE_IFMA __attribute__((target("avx512f,avx512dq,avx512ifma")))

namespace tensor_engine {

inline bool cpu_has_ifma() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512ifma");
  return supported;
}

}  // namespace tensor_engine
#endif
