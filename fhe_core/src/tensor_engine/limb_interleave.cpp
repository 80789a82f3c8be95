#include "tensor_engine/limb_interleave.h"

#include "tensor_engine/cpu_features.h"

namespace tensor_engine {
namespace {

#ifdef FHE_HAS_IFMA_KERNELS
// Eight coefficients of kLimbs limbs are kLimbs vectors. Entry e of them
// belongs to limb e % kLimbs and coefficient e / kLimbs; each vector of one
// layout is picked from pairs of vectors of the other (lane index modulo 16)
// and the pairs' picks are blended.
template <int64_t kLimbs>
struct LanePicks {
  static constexpr int64_t kPairs = (kLimbs + 1) / 2;
  __m512i index[kLimbs];
  __mmask8 from_pair[kLimbs][kPairs];

  // Vector v's lane k comes from entry source(v, k) of the other layout.
  template <typename Source>
  FHE_IFMA explicit LanePicks(const Source& source) {
    for (int64_t v = 0; v < kLimbs; ++v) {
      alignas(64) int64_t lanes[8];
      for (int64_t p = 0; p < kPairs; ++p) from_pair[v][p] = 0;
      for (int64_t k = 0; k < 8; ++k) {
        const int64_t entry = source(v, k);
        lanes[k] = entry % 16;
        from_pair[v][entry / 16] |= static_cast<__mmask8>(1u << k);
      }
      index[v] = _mm512_load_si512(lanes);
    }
  }

  FHE_IFMA __m512i pick(const __m512i* vectors, int64_t v) const {
    __m512i r = _mm512_permutex2var_epi64(vectors[0], index[v], vectors[1 % kLimbs]);
    for (int64_t p = 1; p < kPairs; ++p) {
      const __m512i part = _mm512_permutex2var_epi64(vectors[2 * p], index[v], vectors[(2 * p + 1) % kLimbs]);
      r = _mm512_mask_blend_epi64(from_pair[v][p], r, part);
    }
    return r;
  }
};

template <int64_t kLimbs>
FHE_IFMA bool deinterleave_vectors(const int64_t* in, int64_t n, const int64_t* q, uint64_t* lines) {
  // Limb l's lane k is entry k * kLimbs + l of the coefficients' vectors.
  const LanePicks<kLimbs> picks([](int64_t l, int64_t k) { return k * kLimbs + l; });
  __m512i modulus[kLimbs];
  for (int64_t l = 0; l < kLimbs; ++l) modulus[l] = _mm512_set1_epi64(q[l]);
  __mmask8 outside = 0;
  for (int64_t j = 0; j < n; j += 8) {
    __m512i block[kLimbs];
    for (int64_t v = 0; v < kLimbs; ++v) block[v] = _mm512_loadu_si512(in + j * kLimbs + 8 * v);
    for (int64_t l = 0; l < kLimbs; ++l) {
      const __m512i x = picks.pick(block, l);
      const __m512i r = _mm512_mask_add_epi64(x, _mm512_movepi64_mask(x), x, modulus[l]);
      outside |= _mm512_cmpge_epu64_mask(r, modulus[l]);
      _mm512_storeu_si512(lines + l * n + j, r);
    }
  }
  return outside == 0;
}

template <int64_t kLimbs>
FHE_IFMA void interleave_vectors(const uint64_t* lines, int64_t n, int64_t* out) {
  // Output vector v's lane k is entry 8v + k: limb (8v + k) % kLimbs of
  // coefficient (8v + k) / kLimbs, i.e. lane (8v + k) / kLimbs of that limb's
  // vector, entry limb * 8 + lane of the limbs' vectors.
  const LanePicks<kLimbs> picks([](int64_t v, int64_t k) {
    const int64_t e = 8 * v + k;
    return e % kLimbs * 8 + e / kLimbs;
  });
  for (int64_t j = 0; j < n; j += 8) {
    __m512i limbs[kLimbs];
    for (int64_t l = 0; l < kLimbs; ++l) limbs[l] = _mm512_loadu_si512(lines + l * n + j);
    for (int64_t v = 0; v < kLimbs; ++v) _mm512_storeu_si512(out + j * kLimbs + 8 * v, picks.pick(limbs, v));
  }
}
#endif

bool vectorised(int64_t n, int64_t L) {
#ifdef FHE_HAS_IFMA_KERNELS
  return n % 8 == 0 && L >= 1 && L <= 4 && cpu_has_ifma();
#else
  (void)n;
  (void)L;
  return false;
#endif
}

}  // namespace

bool deinterleave_residues(const int64_t* in, int64_t n, int64_t L, const int64_t* q, uint64_t* lines) {
#ifdef FHE_HAS_IFMA_KERNELS
  if (vectorised(n, L)) {
    if (L == 1) return deinterleave_vectors<1>(in, n, q, lines);
    if (L == 2) return deinterleave_vectors<2>(in, n, q, lines);
    if (L == 3) return deinterleave_vectors<3>(in, n, q, lines);
    return deinterleave_vectors<4>(in, n, q, lines);
  }
#endif
  bool outside = false;
  for (int64_t l = 0; l < L; ++l) {
    const int64_t modulus = q[l];
    uint64_t* line = lines + l * n;
    for (int64_t j = 0; j < n; ++j) {
      const int64_t v = in[j * L + l];
      const int64_t r = v + (v < 0 ? modulus : 0);
      line[j] = static_cast<uint64_t>(r);
      outside |= static_cast<uint64_t>(r) >= static_cast<uint64_t>(modulus);
    }
  }
  return !outside;
}

void interleave_limbs(const uint64_t* lines, int64_t n, int64_t L, int64_t* out) {
#ifdef FHE_HAS_IFMA_KERNELS
  if (vectorised(n, L)) {
    if (L == 1) return interleave_vectors<1>(lines, n, out);
    if (L == 2) return interleave_vectors<2>(lines, n, out);
    if (L == 3) return interleave_vectors<3>(lines, n, out);
    return interleave_vectors<4>(lines, n, out);
  }
#endif
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t l = 0; l < L; ++l) out[j * L + l] = static_cast<int64_t>(lines[l * n + j]);
  }
}

}  // namespace tensor_engine
