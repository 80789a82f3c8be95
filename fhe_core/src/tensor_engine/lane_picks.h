#pragma once

// Rearranging eight rows of kVectors values between two layouts held in
// kVectors vectors: rows side by side (entry e is value e % kVectors of row
// e / kVectors) and one vector per value position. Each vector of one layout
// is picked from pairs of vectors of the other (lane index modulo 16) and the
// pairs' picks are blended, which is much cheaper than gathers.

#include <cstdint>

#include "tensor_engine/cpu_features.h"

#ifdef FHE_HAS_IFMA_KERNELS
namespace tensor_engine {

template <int64_t kVectors>
class LanePicks {
 public:
  // Lane k of picked vector v is entry source(v, k) of the vectors given.
  template <typename Source>
  FHE_IFMA explicit LanePicks(const Source& source) {
    for (int64_t v = 0; v < kVectors; ++v) {
      alignas(64) int64_t lanes[8];
      for (int64_t p = 0; p < kPairs; ++p) from_pair_[v][p] = 0;
      for (int64_t k = 0; k < 8; ++k) {
        const int64_t entry = source(v, k);
        lanes[k] = entry % 16;
        from_pair_[v][entry / 16] |= static_cast<__mmask8>(1u << k);
      }
      index_[v] = _mm512_load_si512(lanes);
    }
  }

  // Rows side by side -> value position v: entry k * kVectors + v.
  FHE_IFMA static LanePicks split_rows() {
    return LanePicks([](int64_t v, int64_t k) { return k * kVectors + v; });
  }

  // Value positions -> vector v of rows side by side: entry e = 8v + k is
  // value e % kVectors of row e / kVectors.
  FHE_IFMA static LanePicks join_rows() {
    return LanePicks([](int64_t v, int64_t k) { return (8 * v + k) % kVectors * 8 + (8 * v + k) / kVectors; });
  }

  FHE_IFMA __m512i pick(const __m512i* vectors, int64_t v) const {
    __m512i r = _mm512_permutex2var_epi64(vectors[0], index_[v], vectors[1 % kVectors]);
    for (int64_t p = 1; p < kPairs; ++p) {
      const __m512i part = _mm512_permutex2var_epi64(vectors[2 * p], index_[v], vectors[(2 * p + 1) % kVectors]);
      r = _mm512_mask_blend_epi64(from_pair_[v][p], r, part);
    }
    return r;
  }

 private:
  static constexpr int64_t kPairs = (kVectors + 1) / 2;
  __m512i index_[kVectors];
  __mmask8 from_pair_[kVectors][kPairs];
};

}  // namespace tensor_engine
#endif
