#include "tensor_engine/ntt.h"

#include <ATen/MemoryOverlap.h>
#include <ATen/Parallel.h>


#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor_engine/cpu_features.h"
#include "tensor_engine/mod_kernels.h"

namespace tensor_engine {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Lines per parallel chunk are chosen so that a chunk holds at least this many
// coefficients; smaller transforms stay on the calling thread.
constexpr int64_t kMinChunkElements = int64_t{1} << 14;
constexpr int64_t kModulusLimit = int64_t{1} << 62;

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

// Copies a line in (value j from in[index(j)]) as residues: the usual input
// in (-q, q) takes one branch-free pass, anything else a second, exact one.
template <typename Index>
void load_residues(u64* line, const int64_t* in, const Index& index, int64_t n, int64_t q) {
  bool outside = false;
  for (int64_t j = 0; j < n; ++j) {
    const int64_t v = in[index(j)];
    const int64_t r = v + (v < 0 ? q : 0);
    line[j] = static_cast<u64>(r);
    outside |= static_cast<u64>(r) >= static_cast<u64>(q);
  }
  if (!outside) return;
  for (int64_t j = 0; j < n; ++j) line[j] = to_residue(in[index(j)], q);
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

// w * x mod q up to one extra q: the result lies in [0, 2q) for any 64-bit x.
inline u64 mul_shoup_lazy(u64 x, u64 w, u64 w_quotient, u64 q) { return w * x - mul_hi(w_quotient, x) * q; }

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

#ifdef FHE_HAS_IFMA_KERNELS
// The same butterflies eight lanes at a time with the 52-bit multiply-add
// instructions. Their operands must stay below 2^52, which the lazy range
// [0, 4q) does for moduli below 2^50. Shoup quotients are taken for 2^52:
// floor(w * 2^52 / q).
constexpr u64 kIfmaModulusLimit = u64{1} << 50;
constexpr int64_t kIfmaMinSize = 16;

struct IfmaConstants {
  __m512i q, two_q, minus_q, low52;
};

FHE_IFMA inline IfmaConstants ifma_constants(u64 q) {
  constexpr u64 k2Pow52 = u64{1} << 52;
  return {_mm512_set1_epi64(static_cast<int64_t>(q)), _mm512_set1_epi64(static_cast<int64_t>(2 * q)),
          _mm512_set1_epi64(static_cast<int64_t>(k2Pow52 - q)),
          _mm512_set1_epi64(static_cast<int64_t>(k2Pow52 - 1))};
}

// w * y mod q up to one extra q, for lanes y < 2^52: y * w - quotient * q
// modulo 2^52, with -q written as 2^52 - q.
FHE_IFMA inline __m512i mul_shoup52(__m512i y, __m512i w, __m512i wq52, const IfmaConstants& c) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i quotient = _mm512_madd52hi_epu64(zero, y, wq52);
  const __m512i r = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(zero, y, w), quotient, c.minus_q);
  return _mm512_and_si512(r, c.low52);
}

// v - bound where v >= bound.
FHE_IFMA inline __m512i reduce_below(__m512i v, __m512i bound) {
  return _mm512_mask_sub_epi64(v, _mm512_cmpge_epu64_mask(v, bound), v, bound);
}

// Lane k of the result is lane idx[k] of v.
FHE_IFMA inline __m512i spread(__m512i idx, __m512i v) { return _mm512_permutex2var_epi64(v, idx, v); }

struct CooleyTukey {
  FHE_IFMA static void apply(__m512i& x, __m512i& y, __m512i w, __m512i wq52, const IfmaConstants& c) {
    const __m512i u = reduce_below(x, c.two_q);
    const __m512i v = mul_shoup52(y, w, wq52, c);
    x = _mm512_add_epi64(u, v);
    y = _mm512_add_epi64(_mm512_sub_epi64(u, v), c.two_q);
  }
};

struct GentlemanSande {
  FHE_IFMA static void apply(__m512i& x, __m512i& y, __m512i w, __m512i wq52, const IfmaConstants& c) {
    const __m512i sum = _mm512_add_epi64(x, y);
    const __m512i diff = _mm512_add_epi64(_mm512_sub_epi64(x, y), c.two_q);
    x = reduce_below(sum, c.two_q);
    y = mul_shoup52(diff, w, wq52, c);
  }
};

// A stage whose pairs are t >= 8 apart: group g pairs a[2gt + j] with
// a[2gt + j + t] under twiddle w[g].
template <typename Butterfly>
FHE_IFMA void ifma_wide_stage(u64* a, int64_t groups, int64_t t, const u64* w, const u64* wq,
                              const IfmaConstants& c) {
  for (int64_t g = 0; g < groups; ++g) {
    const __m512i wv = _mm512_set1_epi64(static_cast<int64_t>(w[g]));
    const __m512i wqv = _mm512_set1_epi64(static_cast<int64_t>(wq[g]));
    u64* x = a + 2 * g * t;
    for (int64_t j = 0; j < t; j += 8) {
      __m512i xv = _mm512_loadu_si512(x + j);
      __m512i yv = _mm512_loadu_si512(x + j + t);
      Butterfly::apply(xv, yv, wv, wqv, c);
      _mm512_storeu_si512(x + j, xv);
      _mm512_storeu_si512(x + j + t, yv);
    }
  }
}

// A stage whose pairs are t in {1, 2, 4} apart: each block of 16 values is
// split into the lanes of the pair's first and second members, transformed,
// and interleaved back.
template <typename Butterfly>
FHE_IFMA void ifma_narrow_stage(u64* a, int64_t n, int64_t t, const u64* w, const u64* wq,
                                const IfmaConstants& c) {
  alignas(64) int64_t first[8], second[8], low[8], high[8], group[8];
  for (int64_t k = 0; k < 8; ++k) {
    first[k] = k / t * 2 * t + k % t;
    second[k] = first[k] + t;
    group[k] = k / t;
  }
  for (int64_t p = 0; p < 16; ++p) {
    const int64_t g = p / (2 * t), o = p % (2 * t);
    (p < 8 ? low[p] : high[p - 8]) = o < t ? g * t + o : 8 + g * t + o - t;
  }
  const __m512i first_idx = _mm512_load_si512(first), second_idx = _mm512_load_si512(second);
  const __m512i low_idx = _mm512_load_si512(low), high_idx = _mm512_load_si512(high);
  const __m512i group_idx = _mm512_load_si512(group);
  const int64_t groups_per_block = 8 / t;
  for (int64_t base = 0, g = 0; base < n; base += 16, g += groups_per_block) {
    const __m512i lo = _mm512_loadu_si512(a + base), hi = _mm512_loadu_si512(a + base + 8);
    __m512i xv = _mm512_permutex2var_epi64(lo, first_idx, hi);
    __m512i yv = _mm512_permutex2var_epi64(lo, second_idx, hi);
    const __m512i wv = spread(group_idx, _mm512_loadu_si512(w + g));
    const __m512i wqv = spread(group_idx, _mm512_loadu_si512(wq + g));
    Butterfly::apply(xv, yv, wv, wqv, c);
    _mm512_storeu_si512(a + base, _mm512_permutex2var_epi64(xv, low_idx, yv));
    _mm512_storeu_si512(a + base + 8, _mm512_permutex2var_epi64(xv, high_idx, yv));
  }
}

// Twiddles reduced into [0, q) with their quotients floor(w * 2^52 / q): a
// double-precision estimate is at most one off; the exact remainder
// w * 2^52 - estimate * q, in [-q, 2q), is read modulo 2^52 to correct it.
FHE_IFMA void ifma_twiddles(const int64_t* row, int64_t n, u64 q, u64* w, u64* wq52) {
  const IfmaConstants c = ifma_constants(q);
  const __m512d scale = _mm512_set1_pd(0x1p52 / static_cast<double>(q));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i negative = _mm512_set1_epi64(int64_t{1} << 51);
  for (int64_t i = 0; i < n; i += 8) {
    __m512i v = _mm512_loadu_si512(row + i);
    if (_mm512_cmpge_epu64_mask(v, c.q) != 0) {
      alignas(64) u64 lanes[8];
      for (int k = 0; k < 8; ++k) lanes[k] = to_residue(row[i + k], static_cast<int64_t>(q));
      v = _mm512_load_si512(lanes);
    }
    __m512i estimate = _mm512_cvttpd_epu64(_mm512_mul_pd(_mm512_cvtepu64_pd(v), scale));
    const __m512i r = _mm512_and_si512(_mm512_madd52lo_epu64(zero, estimate, c.minus_q), c.low52);
    const __mmask8 too_high = _mm512_cmpge_epu64_mask(r, negative);
    const __mmask8 too_low = _mm512_mask_cmpge_epu64_mask(static_cast<__mmask8>(~too_high), r, c.q);
    estimate = _mm512_mask_sub_epi64(estimate, too_high, estimate, one);
    estimate = _mm512_mask_add_epi64(estimate, too_low, estimate, one);
    _mm512_storeu_si512(w + i, v);
    _mm512_storeu_si512(wq52 + i, estimate);
  }
}

// A line of 64 KiB does not fit the first-level cache, so stages whose groups
// span more than a block run over the whole line and the rest block by block;
// a butterfly sees the same inputs in either order.
constexpr int64_t kIfmaBlockValues = 2048;

FHE_IFMA void forward_butterflies_ifma(u64* a, int64_t n, const u64* w, const u64* wq, u64 q) {
  const IfmaConstants c = ifma_constants(q);
  int64_t m = 1, t = n / 2;
  for (; t >= 8 && 2 * t > kIfmaBlockValues; m *= 2, t /= 2) ifma_wide_stage<CooleyTukey>(a, m, t, w + m, wq + m, c);
  // Group i of a stage with m groups covers values [2it, 2it + 2t): a block of
  // 2t values holds whole groups of every later stage.
  const int64_t block = 2 * t;
  for (int64_t b = 0; b < n / block; ++b) {
    u64* x = a + b * block;
    int64_t stage_m = m, stage_t = t;
    for (; stage_t >= 1; stage_m *= 2, stage_t /= 2) {
      const int64_t groups = block / (2 * stage_t);
      const int64_t first = stage_m + b * groups;
      if (stage_t >= 8) {
        ifma_wide_stage<CooleyTukey>(x, groups, stage_t, w + first, wq + first, c);
      } else {
        ifma_narrow_stage<CooleyTukey>(x, block, stage_t, w + first, wq + first, c);
      }
    }
  }
  for (int64_t j = 0; j < n; j += 8) {
    const __m512i v = _mm512_loadu_si512(a + j);
    _mm512_storeu_si512(a + j, reduce_below(reduce_below(v, c.two_q), c.q));
  }
}

FHE_IFMA void inverse_butterflies_ifma(u64* a, int64_t n, const u64* w, const u64* wq, u64 q, u64 scale,
                                       u64 scale_quotient) {
  const IfmaConstants c = ifma_constants(q);
  // Group g of a stage with h groups covers values [2 span g, 2 span g + 2 span):
  // the stages whose groups fit a block run block by block first.
  const int64_t block = std::min(n, kIfmaBlockValues);
  for (int64_t b = 0; b < n / block; ++b) {
    u64* x = a + b * block;
    for (int64_t h = n / 2, span = 1; 2 * span <= block; h /= 2, span *= 2) {
      const int64_t groups = block / (2 * span);
      const int64_t first = h + b * groups;
      if (span < 8) {
        ifma_narrow_stage<GentlemanSande>(x, block, span, w + first, wq + first, c);
      } else {
        ifma_wide_stage<GentlemanSande>(x, groups, span, w + first, wq + first, c);
      }
    }
  }
  for (int64_t h = n / (2 * block), span = block; h > 0; h /= 2, span *= 2) {
    ifma_wide_stage<GentlemanSande>(a, h, span, w + h, wq + h, c);
  }
  const __m512i s = _mm512_set1_epi64(static_cast<int64_t>(scale));
  const __m512i sq = _mm512_set1_epi64(static_cast<int64_t>(scale_quotient));
  for (int64_t j = 0; j < n; j += 8) {
    const __m512i v = mul_shoup52(_mm512_loadu_si512(a + j), s, sq, c);
    _mm512_storeu_si512(a + j, reduce_below(v, c.q));
  }
}
#endif

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Context tables of one transform after validation, kept contiguous so that
// the loops can read them through raw pointers.
struct TransformTables {
  int64_t n = 0;
  at::Tensor moduli, twiddles, n_inv, perm;

  const int64_t* modulus_data() const { return moduli.data_ptr<int64_t>(); }
  const int64_t* twiddle_row(int64_t l) const { return twiddles.data_ptr<int64_t>() + l * twiddles.size(1); }
  const int64_t* perm_data() const { return perm.data_ptr<int64_t>(); }
};

at::Tensor checked_list(const at::Tensor& t, int64_t min_len, const char* what) {
  if (!t.defined() || t.dim() != 1) fail(std::string(what) + " must be a one-dimensional tensor");
  if (t.size(0) < min_len) {
    fail(std::string(what) + " has " + std::to_string(t.size(0)) + " entries, the transform needs " +
         std::to_string(min_len));
  }
  return t.contiguous();
}

// Verifies what the loops rely on; nothing has been written when this throws.
TransformTables checked_tables(const context_utils::CrtParamsData& params,
                               const context_utils::CrtStateData& state, bool inverse, int64_t axis_len,
                               int64_t limbs) {
  TransformTables t;
  t.n = params.n;
  if (t.n < 1 || (t.n & (t.n - 1)) != 0) {
    fail("transform size n must be a power of two, got " + std::to_string(t.n));
  }
  if (t.n != axis_len) {
    fail("transform size n = " + std::to_string(t.n) + " does not match the coefficient axis length " +
         std::to_string(axis_len));
  }

  t.moduli = checked_list(state.mod_state.active_q_list, limbs, "modulus list");
  const int64_t* q = t.moduli.data_ptr<int64_t>();
  for (int64_t l = 0; l < limbs; ++l) {
    if (q[l] < 2 || q[l] >= kModulusLimit) {
      fail("modulus " + std::to_string(q[l]) + " is outside [2, 2^62)");
    }
  }

  const at::Tensor& table = inverse ? state.active_psi_inv_arr : state.active_psi_arr;
  if (!table.defined() || table.dim() != 2 || table.size(0) < limbs || table.size(1) < t.n) {
    fail("twiddle table must be two-dimensional with at least " + std::to_string(limbs) + " rows of " +
         std::to_string(t.n) + " entries");
  }
  t.twiddles = table.contiguous();
  (void)t.twiddles.data_ptr<int64_t>();

  if (inverse) {
    t.n_inv = checked_list(state.active_n_inv_list, limbs, "n^-1 list");
    (void)t.n_inv.data_ptr<int64_t>();
  }

  t.perm = checked_list(params.perm, t.n, "slot permutation");
  if (t.perm.size(0) != t.n) {
    fail("slot permutation has " + std::to_string(t.perm.size(0)) +
         " entries, expected n = " + std::to_string(t.n));
  }
  const int64_t* perm = t.perm.data_ptr<int64_t>();
  bool outside = false;
  for (int64_t j = 0; j < t.n; ++j) outside |= static_cast<u64>(perm[j]) >= static_cast<u64>(t.n);
  if (outside) {
    const int64_t bad = *std::find_if(perm, perm + t.n, [&](int64_t p) { return p < 0 || p >= t.n; });
    fail("slot permutation entry " + std::to_string(bad) + " is outside [0, " + std::to_string(t.n) + ")");
  }
  return t;
}

// Reduced twiddles of one limb with their Shoup quotients, rebuilt whenever a
// chunk of lines moves on to another limb, and the butterflies that use them.
struct LimbTwiddles {
  int64_t limb = -1;
  u64 q = 0;
  bool vectorised = false;
  std::unique_ptr<u64[]> w, wq;
  u64 scale = 0, scale_quotient = 0;

  void forward(u64* line, int64_t n) const {
#ifdef FHE_HAS_IFMA_KERNELS
    if (vectorised) return forward_butterflies_ifma(line, n, w.get(), wq.get(), q);
#endif
    forward_butterflies_scalar(line, n, w.get(), wq.get(), q);
  }

  void inverse(u64* line, int64_t n) const {
#ifdef FHE_HAS_IFMA_KERNELS
    if (vectorised) return inverse_butterflies_ifma(line, n, w.get(), wq.get(), q, scale, scale_quotient);
#endif
    inverse_butterflies_scalar(line, n, w.get(), wq.get(), q, scale, scale_quotient);
  }

  void load(const TransformTables& t, int64_t l) {
    limb = l;
    q = static_cast<u64>(t.modulus_data()[l]);
#ifdef FHE_HAS_IFMA_KERNELS
    vectorised = q < kIfmaModulusLimit && t.n >= kIfmaMinSize && cpu_has_ifma();
#endif
    const auto qs = static_cast<int64_t>(q);
    const ShoupQuotient quotient(q);
    const int64_t* row = t.twiddle_row(l);
    if (!w) {
      w.reset(new u64[t.n]);
      wq.reset(new u64[t.n]);
    }
    if (t.n_inv.defined()) scale = to_residue(t.n_inv.data_ptr<int64_t>()[l], qs);
#ifdef FHE_HAS_IFMA_KERNELS
    if (vectorised) {
      ifma_twiddles(row, t.n, q, w.get(), wq.get());
      scale_quotient = quotient(scale) >> 12;
      return;
    }
#endif
    // Entry 0 is never used.
    for (int64_t i = 1; i < t.n; ++i) {
      w[i] = to_residue(row[i], qs);
      wq[i] = quotient(w[i]);
    }
    scale_quotient = quotient(scale);
  }
};

// Element strides of a [B, n, M, L] view.
struct LineStrides {
  int64_t b, n, m, l;
  explicit LineStrides(const at::Tensor& v)
      : b(v.stride(0)), n(v.stride(1)), m(v.stride(2)), l(v.stride(3)) {}
  int64_t offset(int64_t bi, int64_t mi, int64_t li) const { return bi * b + mi * m + li * l; }
};

// Runs `body(twiddles, line buffer, b, m, l)` for every line of a [B, n, M, L]
// working view. Lines are visited limb by limb so that each chunk prepares the
// twiddles of a limb once.
template <typename Body>
void for_each_line(const TransformTables& t, int64_t B, int64_t M, int64_t L, const Body& body) {
  const int64_t per_limb = B * M;
  const int64_t lines = per_limb * L;
  if (lines == 0) return;
  const int64_t grain = std::max<int64_t>(1, kMinChunkElements / t.n);
  at::parallel_for(0, lines, grain, [&](int64_t begin, int64_t end) {
    LimbTwiddles twiddles;
    const std::unique_ptr<u64[]> line(new u64[t.n]);
    for (int64_t k = begin; k < end; ++k) {
      const int64_t l = k / per_limb;
      const int64_t bm = k % per_limb;
      if (twiddles.limb != l) twiddles.load(t, l);
      body(twiddles, line.get(), bm / M, bm % M, l);
    }
  });
}

// Working views of a transform: the input x4 (whose limb axis may have size
// 1) and out4, which has the broadcast shape.
struct WorkingViews {
  at::Tensor x4, out4;
};

WorkingViews checked_views(const at::Tensor& x, const at::Tensor& out, int64_t axis) {
  NttViews views = ntt_view(x, axis, out);
  if (views.x.dim() != 4) fail("the coefficient axis must come before the limb axis");
  const at::Tensor& x4 = views.x;
  const at::Tensor& out4 = views.companion;
  for (int64_t d = 0; d < 3; ++d) {
    if (x4.size(d) != out4.size(d)) fail("input does not broadcast against the modulus list");
  }
  if (x4.size(3) != 1 && x4.size(3) != out4.size(3)) {
    fail("input does not broadcast against the modulus list");
  }
  return {x4, out4};
}

std::vector<int64_t> transform_shape(const at::Tensor& x, const context_utils::CrtStateData& state) {
  const at::Tensor& q = state.mod_state.active_q_list;
  if (!q.defined()) fail("modulus list must be a one-dimensional tensor");
  return broadcast_shape({x.sizes(), q.sizes()});
}

}  // namespace

NttViews ntt_view(const at::Tensor& x, int64_t axis, const c10::optional<at::Tensor>& companion) {
  const int64_t dims = x.dim();
  if (axis < -dims || axis >= dims) {
    throw std::out_of_range("coefficient axis " + std::to_string(axis) + " is out of range for a " +
                            std::to_string(dims) + "-dimensional tensor");
  }
  if (axis >= 0) axis -= dims;
  at::Tensor v = x;
  at::Tensor c = companion.has_value() ? *companion : at::Tensor();
  if (axis < -3) {
    v = v.flatten(axis + 1, -2);
    if (c.defined()) c = c.flatten(axis + 1, -2);
    axis = -3;
  }
  if (axis == -2) {
    v = v.unsqueeze(-2);
    if (c.defined()) c = c.unsqueeze(-2);
    axis = -3;
  }
  const auto working_shape = [axis](const at::Tensor& t) {
    std::vector<int64_t> shape{-1};
    for (int64_t d = t.dim() + axis; d < t.dim(); ++d) shape.push_back(t.size(d));
    return shape;
  };
  v = v.reshape(working_shape(v));
  if (c.defined()) c = c.reshape(working_shape(c));
  return {v, c, axis};
}

at::Tensor ntt_forward(const at::Tensor& x, const context_utils::CrtParamsData& params,
                       const context_utils::CrtStateData& state, int64_t axis) {
  const std::vector<int64_t> shape = transform_shape(x, state);
  const at::Tensor out = prepare_output(x, /*in_place=*/true, shape, c10::nullopt);
  const WorkingViews views = checked_views(x, out, axis);
  const int64_t B = views.out4.size(0), M = views.out4.size(2), L = views.out4.size(3);
  const TransformTables tables = checked_tables(params, state, /*inverse=*/false, views.out4.size(1), L);

  // Only an input that receives the output keeps the pre-gather values: a
  // fresh output tensor would be dropped anyway.
  const bool write_back = out.is_same(x);
  if (write_back) at::assert_no_internal_overlap(views.out4);
  const at::Tensor result = at::empty(views.out4.sizes(), at::kLong);

  const int64_t n = tables.n;
  const int64_t* perm = tables.perm_data();
  const int64_t* src = views.x4.data_ptr<int64_t>();
  int64_t* dst = views.out4.data_ptr<int64_t>();
  int64_t* res = result.data_ptr<int64_t>();
  const LineStrides xs(views.x4), os(views.out4), rs(result);
  const bool x_broadcast = views.x4.size(3) == 1;

  for_each_line(tables, B, M, L, [&](const LimbTwiddles& tw, u64* line, int64_t b, int64_t m, int64_t l) {
    const auto q = static_cast<int64_t>(tw.q);
    const int64_t* in = src + xs.offset(b, m, x_broadcast ? 0 : l);
    load_residues(line, in, [&](int64_t j) { return j * xs.n; }, n, q);
    tw.forward(line, n);
    if (write_back) {
      int64_t* o = dst + os.offset(b, m, l);
      for (int64_t j = 0; j < n; ++j) o[j * os.n] = static_cast<int64_t>(line[j]);
    }
    int64_t* r = res + rs.offset(b, m, l);
    for (int64_t j = 0; j < n; ++j) r[j * rs.n] = static_cast<int64_t>(line[perm[j]]);
  });
  return result.view(shape);
}

at::Tensor ntt_inverse(const at::Tensor& x, const context_utils::CrtParamsData& params,
                       const context_utils::CrtStateData& state) {
  const std::vector<int64_t> shape = transform_shape(x, state);
  const at::Tensor out = prepare_output(x, /*in_place=*/true, shape, c10::nullopt);
  const WorkingViews views = checked_views(x, out, -2);
  const int64_t B = views.out4.size(0), M = views.out4.size(2), L = views.out4.size(3);
  const TransformTables tables = checked_tables(params, state, /*inverse=*/true, views.out4.size(1), L);
  at::assert_no_internal_overlap(views.out4);

  const int64_t n = tables.n;
  const int64_t* perm = tables.perm_data();
  const int64_t* src = views.x4.data_ptr<int64_t>();
  int64_t* dst = views.out4.data_ptr<int64_t>();
  const LineStrides xs(views.x4), os(views.out4);
  const bool x_broadcast = views.x4.size(3) == 1;

  // Each line is read completely before it is written, so an input that is
  // also the output is safe.
  for_each_line(tables, B, M, L, [&](const LimbTwiddles& tw, u64* line, int64_t b, int64_t m, int64_t l) {
    const auto q = static_cast<int64_t>(tw.q);
    const int64_t* in = src + xs.offset(b, m, x_broadcast ? 0 : l);
    load_residues(line, in, [&](int64_t j) { return perm[j] * xs.n; }, n, q);
    tw.inverse(line, n);
    int64_t* o = dst + os.offset(b, m, l);
    for (int64_t j = 0; j < n; ++j) o[j * os.n] = static_cast<int64_t>(line[j]);
  });
  return views.out4.reshape(shape);
}

}  // namespace tensor_engine
