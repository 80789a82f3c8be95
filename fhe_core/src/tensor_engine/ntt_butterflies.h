#pragma once

// Butterflies of one line of n values (a power of two) modulo q < 2^62, in
// place: forward (Cooley-Tukey) in bit-reversed twiddle order from natural
// input to bit-reversed output, inverse (Gentleman-Sande) back, with the n^-1
// scaling. Twiddle w[i] comes with its Shoup quotient wq[i]; outputs lie in
// [0, q).

#include <cstdint>

#include "tensor_engine/cpu_features.h"

namespace tensor_engine::ntt_kernels {

using u64 = uint64_t;
using u128 = unsigned __int128;

inline u64 mul_hi(u64 a, u64 b) { return static_cast<u64>((static_cast<u128>(a) * b) >> 64); }

// Residue in [0, q) of any int64; the usual input in (-q, q) costs one compare.
inline u64 to_residue(int64_t v, int64_t q) {
  int64_t r = v < 0 ? v + q : v;
  if (static_cast<u64>(r) >= static_cast<u64>(q)) {
    r = v % q;
    if (r < 0) r += q;
  }
  return static_cast<u64>(r);
}

// floor(w * 2^64 / q) for w < q, i.e. Shoup's quotient of a twiddle, by a
// two-by-one division with a precomputed reciprocal of the normalised q
// (Moeller-Granlund), which is much cheaper than a 128-bit division.
class ShoupQuotient {
 public:
  explicit ShoupQuotient(u64 q)
      : shift_(__builtin_clzll(q)),
        d_(q << shift_),
        v_(static_cast<u64>(((static_cast<u128>(~d_) << 64) | ~u64{0}) / d_)) {}

  u64 operator()(u64 w) const {
    const u64 u1 = w << shift_;  // below d_ because w < q
    const u128 p = static_cast<u128>(v_) * u1 + (static_cast<u128>(u1) << 64);
    u64 quotient = static_cast<u64>(p >> 64) + 1;
    u64 r = u64{0} - quotient * d_;
    if (r > static_cast<u64>(p)) {
      --quotient;
      r += d_;
    }
    if (r >= d_) ++quotient;
    return quotient;
  }

 private:
  int shift_;
  u64 d_;
  u64 v_;
};

void forward_butterflies_scalar(u64* a, int64_t n, const u64* w, const u64* wq, u64 q);
void inverse_butterflies_scalar(u64* a, int64_t n, const u64* w, const u64* wq, u64 q, u64 scale,
                                u64 scale_quotient);

#ifdef FHE_HAS_IFMA_KERNELS
// The same butterflies eight lanes at a time with the 52-bit multiply-add
// instructions, bit for bit the scalar results. Their operands must stay below
// 2^52, which the lazy range [0, 4q) does for moduli below 2^50; lines have
// at least kIfmaMinSize values. Their quotients are floor(w * 2^52 / q).
constexpr u64 kIfmaModulusLimit = u64{1} << 50;
constexpr int64_t kIfmaMinSize = 16;

// Twiddles of a table row reduced into [0, q), with their 52-bit quotients.
FHE_IFMA void ifma_twiddles(const int64_t* row, int64_t n, u64 q, u64* w, u64* wq52);
FHE_IFMA void forward_butterflies_ifma(u64* a, int64_t n, const u64* w, const u64* wq, u64 q);
FHE_IFMA void inverse_butterflies_ifma(u64* a, int64_t n, const u64* w, const u64* wq, u64 q, u64 scale,
                                       u64 scale_quotient);
#endif

}  // namespace tensor_engine::ntt_kernels
