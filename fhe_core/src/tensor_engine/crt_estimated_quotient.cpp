#include "tensor_engine/crt_estimated_quotient.h"

#include <algorithm>

#include "tensor_engine/cpu_features.h"
#include "tensor_engine/lane_picks.h"

namespace tensor_engine {
namespace {

constexpr int kDigitBits = 52;
constexpr uint64_t kDigitMask = (uint64_t{1} << kDigitBits) - 1;
constexpr size_t kMaxDigits = 4;
constexpr size_t kMaxSmallTerms = 8;

// The value's 52-bit digits, least significant first, `count` of them.
std::vector<uint64_t> digits_of(const BigInteger& value, size_t count) {
  std::vector<uint64_t> digits(count, 0);
  for (size_t d = 0; d < count; ++d) {
    const size_t bit = d * kDigitBits, word = bit / 64, shift = bit % 64;
    uint64_t v = word < value.limbs.size() ? value.limbs[word] >> shift : 0;
    if (shift > 64 - kDigitBits && word + 1 < value.limbs.size()) v |= value.limbs[word + 1] << (64 - shift);
    digits[d] = v & kDigitMask;
  }
  return digits;
}

}  // namespace

void EstimatedQuotientCrt::prepare_small_rows(const BigInteger& q) {
#ifdef FHE_HAS_IFMA_KERNELS
  const size_t bits = q.bit_length();
  // S < 8 Q must fit the digits; |x| < 2^52 must lie inside (-Q/2, Q/2].
  const size_t digits = (bits + 4 + kDigitBits - 1) / kDigitBits;
  if (!cpu_has_ifma() || bits < 54 || digits > kMaxDigits || term_count_ > kMaxSmallTerms) return;
  for (uint64_t modulus : moduli_) {
    if (modulus >= uint64_t{1} << 51) return;
  }
  for (size_t l = 0; l < term_count_; ++l) {
    BigInteger cofactor;
    cofactor.limbs.assign(cofactors_.begin() + static_cast<int64_t>(l * width_),
                          cofactors_.begin() + static_cast<int64_t>((l + 1) * width_));
    const std::vector<uint64_t> d = digits_of(cofactor, digits);
    cofactor_digits_.insert(cofactor_digits_.end(), d.begin(), d.end());
    unit_quotients52_.push_back(
        static_cast<uint64_t>((static_cast<unsigned __int128>(units_[l]) << kDigitBits) / moduli_[l]));
  }
  q_digits_ = digits_of(q, digits);
#else
  (void)q;
#endif
}

#ifdef FHE_HAS_IFMA_KERNELS
namespace {

struct SmallRowTables {
  size_t terms, digits;
  const uint64_t *moduli, *units, *unit_quotients52, *cofactor_digits, *q_digits;
  const double* reciprocals;
};

// Residue l of eight rows: gathered, or, for rows of exactly kTerms residues
// side by side, read as kTerms vectors and picked out of them in registers,
// which is much cheaper than a gather per residue.
template <size_t kTerms>
class ResidueReader {
 public:
  FHE_IFMA explicit ResidueReader(int64_t stride)
      : contiguous_(kTerms != 0 && stride == static_cast<int64_t>(kTerms)),
        gather_index_(_mm512_mullo_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7), _mm512_set1_epi64(stride))),
        picks_(LanePicks<kVectors>::split_rows()) {
    for (__m512i& v : block_) v = _mm512_setzero_si512();
  }

  // Residue l of the eight rows from `first` on, after load(first).
  FHE_IFMA __m512i operator()(const int64_t* first, size_t l) const {
    if (contiguous_) return picks_.pick(block_, static_cast<int64_t>(l));
    // (The masked form keeps the compiler from reading undefined sources.)
    return _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xFF, gather_index_, first + l, 8);
  }

  FHE_IFMA void load(const int64_t* first) {
    if (!contiguous_) return;
    for (int64_t v = 0; v < kVectors; ++v) block_[v] = _mm512_loadu_si512(first + 8 * v);
  }

 private:
  static constexpr int64_t kVectors = kTerms != 0 ? static_cast<int64_t>(kTerms) : 1;
  bool contiguous_;
  __m512i gather_index_;
  LanePicks<kVectors> picks_;
  __m512i block_[kVectors];
};

// Blocks of eight rows; kTerms and kDigits fix the counts at compile time
// (0: read them from the tables), which keeps the digit sums in registers.
template <size_t kTerms, size_t kDigits>
FHE_IFMA void centre_blocks(const SmallRowTables& tables, const int64_t* rows, int64_t stride, int64_t blocks,
                            int64_t* values, uint8_t* lifted) {
  const size_t terms = kTerms != 0 ? kTerms : tables.terms;
  const size_t digits = kDigits != 0 ? kDigits : tables.digits;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64(static_cast<int64_t>(kDigitMask));
  const __m512i two52 = _mm512_set1_epi64(int64_t{1} << kDigitBits);
  ResidueReader<kTerms> read(stride);
  for (int64_t block = 0; block < blocks; ++block) {
    const int64_t* first = rows + block * 8 * stride;
    read.load(first);
    __m512i acc[kMaxDigits + 1];
    for (size_t d = 0; d <= digits; ++d) acc[d] = zero;
    __m512d estimate = _mm512_setzero_pd();
    __mmask8 ok = 0xFF;
    for (size_t l = 0; l < terms; ++l) {
      const __m512i r = read(first, l);
      // Negative residues read as huge unsigned values and fail too.
      ok &= _mm512_cmplt_epu64_mask(r, two52);
      const __m512i q = _mm512_set1_epi64(static_cast<int64_t>(tables.moduli[l]));
      const __m512i minus_q = _mm512_sub_epi64(two52, q);
      // y = r * u mod q by Shoup's method on 52-bit digits: in [0, 2q), then
      // one correction.
      const __m512i quotient =
          _mm512_madd52hi_epu64(zero, r, _mm512_set1_epi64(static_cast<int64_t>(tables.unit_quotients52[l])));
      __m512i y = _mm512_madd52lo_epu64(zero, r, _mm512_set1_epi64(static_cast<int64_t>(tables.units[l])));
      y = _mm512_and_si512(_mm512_madd52lo_epu64(y, quotient, minus_q), mask);
      y = _mm512_mask_sub_epi64(y, _mm512_cmpge_epu64_mask(y, q), y, q);
      estimate = _mm512_add_pd(estimate, _mm512_mul_pd(_mm512_cvtepu64_pd(y), _mm512_set1_pd(tables.reciprocals[l])));
      for (size_t d = 0; d < digits; ++d) {
        const __m512i c = _mm512_set1_epi64(static_cast<int64_t>(tables.cofactor_digits[l * digits + d]));
        acc[d] = _mm512_madd52lo_epu64(acc[d], y, c);
        acc[d + 1] = _mm512_madd52hi_epu64(acc[d + 1], y, c);
      }
    }
    // S - k * Q with k the rounded estimate, then the digits with signed carries.
    const __m512i k = _mm512_cvttpd_epu64(_mm512_add_pd(estimate, _mm512_set1_pd(0.5)));
    for (size_t d = 0; d < digits; ++d) {
      const __m512i c = _mm512_set1_epi64(static_cast<int64_t>(tables.q_digits[d]));
      acc[d] = _mm512_sub_epi64(acc[d], _mm512_madd52lo_epu64(zero, k, c));
      acc[d + 1] = _mm512_sub_epi64(acc[d + 1], _mm512_madd52hi_epu64(zero, k, c));
    }
    __m512i carry = zero;
    __m512i low = zero;
    __mmask8 upper_zero = 0xFF, upper_ones = 0xFF;
    for (size_t d = 0; d < digits; ++d) {
      const __m512i v = _mm512_add_epi64(acc[d], carry);
      const __m512i digit = _mm512_and_si512(v, mask);
      carry = _mm512_maskz_srai_epi64(0xFF, v, kDigitBits);
      if (d == 0) {
        low = digit;
      } else {
        upper_zero &= _mm512_cmpeq_epi64_mask(digit, zero);
        upper_ones &= _mm512_cmpeq_epi64_mask(digit, mask);
      }
    }
    const __m512i top = _mm512_add_epi64(acc[digits], carry);
    // x in [0, 2^52): upper digits and top zero; x in [-2^52, 0): upper
    // digits all ones and top -1, x being the low digit minus 2^52.
    const __mmask8 nonnegative = upper_zero & _mm512_cmpeq_epi64_mask(top, zero);
    const __mmask8 negative = upper_ones & _mm512_cmpeq_epi64_mask(top, _mm512_set1_epi64(-1));
    _mm512_storeu_si512(values + block * 8, _mm512_mask_sub_epi64(low, negative, low, two52));
    lifted[block] = ok & (nonnegative | negative);
  }
}

}  // namespace
#endif

void EstimatedQuotientCrt::centre_small_rows(const int64_t* rows, int64_t stride, int64_t blocks, int64_t* values,
                                             uint8_t* lifted) const {
#ifdef FHE_HAS_IFMA_KERNELS
  if (has_small_rows()) {
    const SmallRowTables tables{term_count_,      q_digits_.size(),         moduli_.data(),
                                units_.data(),    unit_quotients52_.data(), cofactor_digits_.data(),
                                q_digits_.data(), reciprocals_.data()};
    // The chains of two to four moduli just below 2^50 have as many digits.
    const size_t shape = tables.terms * 10 + tables.digits;
    if (shape == 22) return centre_blocks<2, 2>(tables, rows, stride, blocks, values, lifted);
    if (shape == 33) return centre_blocks<3, 3>(tables, rows, stride, blocks, values, lifted);
    if (shape == 44) return centre_blocks<4, 4>(tables, rows, stride, blocks, values, lifted);
    return centre_blocks<0, 0>(tables, rows, stride, blocks, values, lifted);
  }
#endif
  (void)rows;
  (void)stride;
  (void)values;
  std::fill(lifted, lifted + blocks, uint8_t{0});
}

}  // namespace tensor_engine
