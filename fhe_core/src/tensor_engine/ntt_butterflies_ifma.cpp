#include "tensor_engine/ntt_butterflies.h"

#ifdef FHE_HAS_IFMA_KERNELS

namespace tensor_engine::ntt_kernels {
namespace {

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

// A line of 64 KiB does not fit the first-level cache, so stages whose groups
// span more than a block run over the whole line and the rest block by block;
// a butterfly sees the same inputs in either order.
constexpr int64_t kIfmaBlockValues = 2048;

}  // namespace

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

}  // namespace tensor_engine::ntt_kernels

#endif
