/*
 * Moves residues between the interleaved [n, L] layout and one line per limb, checking on the way
 * in that each value lies in [-q[l], q[l]). Either direction takes a vector kernel, specialised on
 * L, only when vectorised allows it; otherwise scalar loops give the same results.
 */
#include "tensor_engine/limb_interleave.h"

#include "tensor_engine/cpu_features.h"
#include "tensor_engine/lane_picks.h"

namespace tensor_engine {
namespace {

#ifdef FHE_HAS_IFMA_KERNELS
template <int64_t kLimbs>
FHE_IFMA bool deinterleave_vectors(const int64_t* in, int64_t n, const int64_t* q, uint64_t* lines) {
  // Lane k of picked vector l is block entry k * kLimbs + l, which is limb l of coefficient j + k.
  const auto picks = LanePicks<kLimbs>::split_rows();
  __m512i modulus[kLimbs];
  for (int64_t l = 0; l < kLimbs; ++l) modulus[l] = _mm512_set1_epi64(q[l]);
  __mmask8 outside = 0;
  for (int64_t j = 0; j < n; j += 8) {
    __m512i block[kLimbs];
    for (int64_t v = 0; v < kLimbs; ++v) block[v] = _mm512_loadu_si512(in + j * kLimbs + 8 * v);
    for (int64_t l = 0; l < kLimbs; ++l) {
      const __m512i x = picks.pick(block, l);
      // Only lanes with the sign bit set gain q: -3 with q = 17 becomes 14. A value below -q stays
      // negative and reads as a huge unsigned value, so the next compare flags it.
      const __m512i r = _mm512_mask_add_epi64(x, _mm512_movepi64_mask(x), x, modulus[l]);
      outside |= _mm512_cmpge_epu64_mask(r, modulus[l]);
      _mm512_storeu_si512(lines + l * n + j, r);
    }
  }
  return outside == 0;
}

template <int64_t kLimbs>
FHE_IFMA void interleave_vectors(const uint64_t* lines, int64_t n, int64_t* out) {
  const auto picks = LanePicks<kLimbs>::join_rows();
  for (int64_t j = 0; j < n; j += 8) {
    __m512i limbs[kLimbs];
    for (int64_t l = 0; l < kLimbs; ++l) limbs[l] = _mm512_loadu_si512(lines + l * n + j);
    for (int64_t v = 0; v < kLimbs; ++v) _mm512_storeu_si512(out + j * kLimbs + 8 * v, picks.pick(limbs, v));
  }
}
#endif

bool vectorised(int64_t n, int64_t L) {
#ifdef FHE_HAS_IFMA_KERNELS
  // n % 8 == 0 lets every block hold eight whole coefficients. The CPU check runs at call time, so
  // a build with the kernels still falls back on hardware without the instructions.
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
      // Negative values gain q once; anything still outside [0, q) is flagged through the unsigned
      // compare.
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
