#include "tensor_engine/ntt_butterflies.h"

namespace tensor_engine::ntt_kernels {
namespace {

// w * x mod q up to one extra q: the result lies in [0, 2q) for any 64-bit x.
inline u64 mul_shoup_lazy(u64 x, u64 w, u64 w_quotient, u64 q) { return w * x - mul_hi(w_quotient, x) * q; }

}  // namespace

// Cooley-Tukey with Harvey's lazy reduction: values stay in [0, 4q), which
// fits because q < 2^62; the final pass brings them into [0, q).
void forward_butterflies_scalar(u64* a, int64_t n, const u64* w, const u64* wq, u64 q) {
  const u64 two_q = 2 * q;
  for (int64_t m = 1, t = n / 2; m < n; m *= 2, t /= 2) {
    for (int64_t i = 0; i < m; ++i) {
      const u64 s = w[m + i];
      const u64 sq = wq[m + i];
      u64* x = a + 2 * i * t;
      u64* y = x + t;
      for (int64_t j = 0; j < t; ++j) {
        u64 u = x[j];
        u -= u >= two_q ? two_q : 0;
        const u64 v = mul_shoup_lazy(y[j], s, sq, q);
        x[j] = u + v;
        y[j] = u - v + two_q;
      }
    }
  }
  for (int64_t j = 0; j < n; ++j) {
    u64 u = a[j];
    u -= u >= two_q ? two_q : 0;
    a[j] = u - (u >= q ? q : 0);
  }
}

// Gentleman-Sande with lazy reduction (values in [0, 2q)), then the n^-1
// scaling, which also brings every value into [0, q).
void inverse_butterflies_scalar(u64* a, int64_t n, const u64* w, const u64* wq, u64 q, u64 scale,
                                u64 scale_quotient) {
  const u64 two_q = 2 * q;
  for (int64_t h = n / 2, span = 1; h > 0; h /= 2, span *= 2) {
    for (int64_t g = 0; g < h; ++g) {
      const u64 s = w[h + g];
      const u64 sq = wq[h + g];
      u64* x = a + 2 * span * g;
      u64* y = x + span;
      for (int64_t j = 0; j < span; ++j) {
        const u64 u = x[j];
        const u64 v = y[j];
        const u64 sum = u + v;
        x[j] = sum - (sum >= two_q ? two_q : 0);
        y[j] = mul_shoup_lazy(u - v + two_q, s, sq, q);
      }
    }
  }
  for (int64_t j = 0; j < n; ++j) {
    const u64 u = mul_shoup_lazy(a[j], scale, scale_quotient, q);
    a[j] = u - (u >= q ? q : 0);
  }
}

}  // namespace tensor_engine::ntt_kernels
