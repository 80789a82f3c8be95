#include "tensor_engine/crt_reconstruct.h"

#include <ATen/Parallel.h>
#include <c10/util/accumulate.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "tensor_engine/cpu_features.h"
#include "tensor_engine/crt_estimated_quotient.h"
#include "tensor_engine/crt_fixed_width.h"
#include "tensor_engine/wide_division.h"

namespace tensor_engine {
namespace {

using context_utils::ModStateData;

// x [..., L] viewed as rows of L int64 residues.
class ResidueRows {
 public:
  ResidueRows(const at::Tensor& x, size_t term_count) : width_(x.size(-1)) {
    if (term_count > static_cast<size_t>(width_)) {
      throw std::out_of_range("more reconstruction terms than residues per row");
    }
    row_shape_ = x.sizes().vec();
    row_shape_.pop_back();
    count_ = c10::multiply_integers(row_shape_);
    values_ = x.to(at::kLong).contiguous();
    base_ = values_.data_ptr<int64_t>();
  }

  int64_t count() const { return count_; }
  int64_t stride() const { return width_; }
  const std::vector<int64_t>& row_shape() const { return row_shape_; }
  const int64_t* row(int64_t i) const { return base_ + i * width_; }

 private:
  int64_t width_;
  std::vector<int64_t> row_shape_;
  int64_t count_ = 0;
  at::Tensor values_;
  const int64_t* base_ = nullptr;
};

// Reference lift of one row: reduce modulo Q after every term, then modulo m
// into [0, m).
BigInteger reconstruct_row(const int64_t* residues, const std::vector<BigInteger>& terms,
                           const BigInteger& q, const BigInteger& m) {
  BigInteger acc;
  for (size_t l = 0; l < terms.size(); ++l) {
    const BigInteger product = big_mul(BigInteger::from_int64(residues[l]), terms[l]);
    acc = big_add(acc, acc.negative, product, product.negative);
    acc = big_divmod(acc, q).second;
  }
  acc = big_divmod(acc, m).second;
  if (acc.negative && !acc.is_zero()) {
    acc = big_add(acc, acc.negative, m, m.negative);
  }
  return acc;
}

void require_positive_modulus(const BigInteger& q) {
  if (q.negative || q.is_zero()) {
    throw std::invalid_argument("active_q must be positive");
  }
}

// Rows per parallel chunk: smaller lifts stay on the calling thread.
constexpr int64_t kRowGrain = 2048;

// Calls small(i, blocks, x, lifted) for rows lifted eight at a time from row
// i on, x[j] being the centred value of row i + j in [-2^52, 2^52) when bit
// j % 8 of lifted[j / 8] is set, fast(i, magnitude words, word count,
// negative) for other rows a word-level lift handles (the estimated quotient,
// else the fixed-width division) and reference(i, x) with the big-integer
// centred value for the others. Calls for different rows may run on
// different threads.
template <typename Small, typename Fast, typename Reference>
void for_each_centred_row(const ModStateData& state, const ResidueRows& rows, const Small& small, const Fast& fast,
                          const Reference& reference) {
  const BigInteger& q = state.active_q;
  const std::vector<BigInteger>& terms = state.active_reconstruction_terms;
  const BigInteger half = big_divmod(q, BigInteger::from_int64(2)).first;
  const std::optional<EstimatedQuotientCrt> estimated =
      EstimatedQuotientCrt::prepare(q, half, terms, terms.size(), state.active_q_list);
  const std::optional<FixedWidthCrt> fixed = FixedWidthCrt::prepare(q, half, terms, terms.size());
  const size_t scratch_size =
      std::max(estimated ? estimated->scratch_size() : 0, fixed ? fixed->scratch_size() : 0);
  const auto centre_one = [&](int64_t i, uint64_t* scratch) {
    bool negative = false;
    if (estimated && estimated->centre_row(rows.row(i), scratch, negative)) {
      fast(i, scratch, estimated->width(), negative);
    } else if (fixed && fixed->centre_row(rows.row(i), scratch, negative)) {
      fast(i, scratch, fixed->width(), negative);
    } else {
      reference(i, centered_lift(reconstruct_row(rows.row(i), terms, q, q), q, half));
    }
  };
  // Rows are independent; every chunk starts at a multiple of eight, so the
  // same rows take the vector route whatever the split.
  const int64_t chunks_of_eight = (rows.count() + 7) / 8;
  at::parallel_for(0, chunks_of_eight, kRowGrain / 8, [&](int64_t begin, int64_t end) {
    std::vector<uint64_t> scratch(scratch_size);
    int64_t i = begin * 8;
    const int64_t stop = std::min(end * 8, rows.count());
    if (estimated && estimated->has_small_rows()) {
      const int64_t blocks = (stop - i) / 8;
      std::vector<int64_t> values(static_cast<size_t>(blocks * 8));
      std::vector<uint8_t> lifted(static_cast<size_t>(blocks));
      estimated->centre_small_rows(rows.row(i), rows.stride(), blocks, values.data(), lifted.data());
      small(i, blocks, values.data(), lifted.data());
      for (int64_t b = 0; b < blocks; ++b) {
        for (int64_t j = 0; j < 8; ++j) {
          if (!(lifted[static_cast<size_t>(b)] >> j & 1)) centre_one(i + b * 8 + j, scratch.data());
        }
      }
      i += blocks * 8;
    }
    for (; i < stop; ++i) centre_one(i, scratch.data());
  });
}

struct ModTResult {
  int64_t quotient;
  int64_t residue;
};

// r = (x * correction) mod t in [0, t) and (x * correction - r) / t, or 0 for
// a quotient outside 32 bits; big-integer form.
ModTResult mod_t_reference(const BigInteger& x, int32_t correction, int32_t t) {
  const BigInteger modulus = BigInteger::from_int64(t);
  const BigInteger scaled = big_mul(x, BigInteger::from_int64(correction));
  BigInteger r = big_divmod(scaled, modulus).second;
  if (r.negative && !r.is_zero()) {
    r = big_add(r, r.negative, modulus, modulus.negative);
  }
  int32_t residue = 0;
  to_int32(r, residue);
  const BigInteger exact = big_add(scaled, scaled.negative, r, !r.negative);
  int32_t quotient = 0;  // stays 0 when the quotient does not fit
  to_int32(big_divmod(exact, modulus).first, quotient);
  return {quotient, residue};
}

// Same results on the magnitude words of the centred value, with per-call
// constants.
class ScaledModT {
 public:
  ScaledModT(int32_t correction, int32_t t, size_t width)
      : correction_(correction),
        t_(static_cast<uint64_t>(t)),
        t_inverse_(1.0 / static_cast<double>(t)),
        correction_magnitude_(correction < 0
                                  ? uint64_t{0} - static_cast<uint64_t>(int64_t{correction})
                                  : static_cast<uint64_t>(correction)),
        correction_negative_(correction < 0),
        weights_(width) {
    const uint64_t word_mod_t = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) % t_);
    uint64_t weight = correction_magnitude_ % t_;
    for (uint64_t& w : weights_) {
      w = weight;
      weight = static_cast<uint64_t>(static_cast<unsigned __int128>(weight) * word_mod_t % t_);
    }
  }

  ModTResult operator()(const uint64_t* magnitude, size_t width, bool negative) const {
    size_t used = width;
    while (used > 0 && magnitude[used - 1] == 0) {
      --used;
    }
    const bool scaled_negative = negative != correction_negative_;
    if (correction_magnitude_ == 0 || used <= 1) {
      return small(used == 0 ? 0 : magnitude[0], scaled_negative);
    }
    // |x * correction| >= 2^64, so the quotient exceeds 32 bits and only the
    // residue is needed: sum of words times (2^(64 i) * |correction| mod t).
    unsigned __int128 sum = 0;
    for (size_t i = 0; i < used; ++i) {
      sum += static_cast<unsigned __int128>(magnitude[i]) * weights_[i];
    }
    uint64_t r = 0;
    divide_wide(static_cast<uint64_t>(sum >> 64) % t_, static_cast<uint64_t>(sum), t_, r);
    return {0, static_cast<int64_t>(scaled_negative && r != 0 ? t_ - r : r)};
  }

  // The same for a centred value given as one signed word. A scaled value
  // below 2^53 in magnitude is divided in double precision: the truncated
  // quotient is at most two off the floored one, and corrections make it
  // exact.
  ModTResult of_value(int64_t value) const {
    const __int128 scaled = static_cast<__int128>(value) * correction_;
    if (scaled <= -kExactDoubleLimit || scaled >= kExactDoubleLimit) {
      const uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      return (*this)(&magnitude, 1, value < 0);
    }
    const auto x = static_cast<int64_t>(scaled);
    const auto t = static_cast<int64_t>(t_);
    auto quotient = static_cast<int64_t>(static_cast<double>(x) * t_inverse_);
    int64_t r = x - quotient * t;
    for (; r < 0; r += t) --quotient;
    for (; r >= t; r -= t) ++quotient;
    const bool fits = quotient >= std::numeric_limits<int32_t>::min() && quotient <= std::numeric_limits<int32_t>::max();
    return {fits ? quotient : 0, r};
  }

 private:
  // Exact floored division of +-(value * |correction|) < 2^95 by t.
  ModTResult small(uint64_t value, bool scaled_negative) const {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(value) * correction_magnitude_;
    const uint64_t high = static_cast<uint64_t>(scaled >> 64);
    uint64_t r = 0;
    const uint64_t low_quotient = divide_wide(high % t_, static_cast<uint64_t>(scaled), t_, r);
    const __int128 quotient =
        static_cast<__int128>((static_cast<unsigned __int128>(high / t_) << 64) | low_quotient);
    __int128 floored = quotient;
    uint64_t residue = r;
    if (scaled_negative) {
      floored = r == 0 ? -quotient : -quotient - 1;
      residue = r == 0 ? 0 : t_ - r;
    }
    const bool fits = floored >= std::numeric_limits<int32_t>::min() &&
                      floored <= std::numeric_limits<int32_t>::max();
    return {fits ? static_cast<int64_t>(floored) : 0, static_cast<int64_t>(residue)};
  }

  static constexpr int64_t kExactDoubleLimit = int64_t{1} << 53;
  int32_t correction_;
  uint64_t t_;
  double t_inverse_;
  uint64_t correction_magnitude_;
  bool correction_negative_;
  std::vector<uint64_t> weights_;
};

#ifdef FHE_HAS_IFMA_KERNELS
// For the rows lifted eight at a time (bit j % 8 of lifted[j / 8] set): the
// floored quotient (0 outside 32 bits) and the residue of x / t, x in
// [-2^52, 2^52], exactly as ScaledModT::of_value gives them for correction 1.
// The double quotient is within one of the floored one (|x / t| < 2^52 and
// two roundings), so one correction each way makes it exact.
FHE_IFMA void floor_div_mod_blocks(const int64_t* values, const uint8_t* lifted, int64_t blocks, int32_t t,
                                   int64_t* quotients, int64_t* residues) {
  const __m512i tv = _mm512_set1_epi64(t), one = _mm512_set1_epi64(1);
  const __m512d inverse = _mm512_set1_pd(1.0 / t);
  const __m512i low = _mm512_set1_epi64(std::numeric_limits<int32_t>::min());
  const __m512i high = _mm512_set1_epi64(std::numeric_limits<int32_t>::max());
  for (int64_t b = 0; b < blocks; ++b) {
    const __m512i x = _mm512_loadu_si512(values + b * 8);
    const __m512d estimate = _mm512_mul_pd(_mm512_cvtepi64_pd(x), inverse);
    __m512i q = _mm512_cvtpd_epi64(_mm512_maskz_roundscale_pd(0xFF, estimate, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(q, tv));
    const __mmask8 below = _mm512_cmplt_epi64_mask(r, _mm512_setzero_si512());
    q = _mm512_mask_sub_epi64(q, below, q, one);
    r = _mm512_mask_add_epi64(r, below, r, tv);
    const __mmask8 above = _mm512_cmpge_epi64_mask(r, tv);
    q = _mm512_mask_add_epi64(q, above, q, one);
    r = _mm512_mask_sub_epi64(r, above, r, tv);
    const __mmask8 fits = _mm512_cmpge_epi64_mask(q, low) & _mm512_cmple_epi64_mask(q, high);
    _mm512_mask_storeu_epi64(quotients + b * 8, lifted[b], _mm512_maskz_mov_epi64(fits, q));
    _mm512_mask_storeu_epi64(residues + b * 8, lifted[b], r);
  }
}
#endif

}  // namespace

std::vector<BigInteger> crt_reconstruct(const ModStateData& state, const at::Tensor& x,
                                        const BigInteger& m) {
  const std::vector<BigInteger>& terms = state.active_reconstruction_terms;
  const ResidueRows rows(x, terms.size());
  std::vector<BigInteger> result(static_cast<size_t>(rows.count()));
  for (int64_t i = 0; i < rows.count(); ++i) {
    result[static_cast<size_t>(i)] = reconstruct_row(rows.row(i), terms, state.active_q, m);
  }
  return result;
}

at::Tensor crt_centered_to_double(const ModStateData& state, const at::Tensor& x) {
  require_positive_modulus(state.active_q);
  const ResidueRows rows(x, state.active_reconstruction_terms.size());
  at::Tensor values = at::empty(rows.row_shape(), at::TensorOptions().dtype(at::kDouble));
  double* out = values.data_ptr<double>();
  for_each_centred_row(
      state, rows,
      // Below 2^53 in magnitude the conversion is exact, as the word-level
      // evaluation is.
      [out](int64_t i, int64_t blocks, const int64_t* values, const uint8_t* lifted) {
        for (int64_t j = 0; j < blocks * 8; ++j) {
          if (lifted[j / 8] >> (j % 8) & 1) out[i + j] = static_cast<double>(values[j]);
        }
      },
      [out](int64_t i, const uint64_t* magnitude, size_t width, bool negative) {
        out[i] = FixedWidthCrt::to_double(magnitude, width, negative);
      },
      [out](int64_t i, const BigInteger& value) { out[i] = to_double(value); });
  return values;
}

std::pair<at::Tensor, at::Tensor> crt_centered_mod_t(const ModStateData& state,
                                                     const at::Tensor& x, int32_t correction,
                                                     int32_t t) {
  require_positive_modulus(state.active_q);
  if (t <= 0) {
    throw std::invalid_argument("plaintext modulus must be positive");
  }
  const ResidueRows rows(x, state.active_reconstruction_terms.size());
  const auto options = at::TensorOptions().dtype(at::kLong);
  at::Tensor quotients = at::empty(rows.row_shape(), options);
  at::Tensor residues = at::empty(rows.row_shape(), options);
  int64_t* quotient_out = quotients.data_ptr<int64_t>();
  int64_t* residue_out = residues.data_ptr<int64_t>();
  const auto store = [quotient_out, residue_out](int64_t i, ModTResult result) {
    quotient_out[i] = result.quotient;
    residue_out[i] = result.residue;
  };
  const ScaledModT scaled_mod_t(correction, t, state.active_q.limbs.size());
  const auto small = [&](int64_t i, int64_t blocks, const int64_t* values, const uint8_t* lifted) {
#ifdef FHE_HAS_IFMA_KERNELS
    // Unscaled values below 2^52 take eight lanes at once (the lift ran on
    // the same vector unit).
    if (correction == 1) return floor_div_mod_blocks(values, lifted, blocks, t, quotient_out + i, residue_out + i);
#endif
    for (int64_t j = 0; j < blocks * 8; ++j) {
      if (lifted[j / 8] >> (j % 8) & 1) store(i + j, scaled_mod_t.of_value(values[j]));
    }
  };
  for_each_centred_row(
      state, rows, small,
      [&](int64_t i, const uint64_t* magnitude, size_t width, bool negative) {
        store(i, scaled_mod_t(magnitude, width, negative));
      },
      [&](int64_t i, const BigInteger& value) {
        store(i, mod_t_reference(value, correction, t));
      });
  return {quotients, residues};
}

}  // namespace tensor_engine
