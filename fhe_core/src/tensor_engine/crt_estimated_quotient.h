#pragma once

// CRT lift of a row of residues with the quotient by Q estimated in floating
// point. With M_l = Q / q_l and the context's terms T_l = u_l * M_l,
//   sum_l r_l * T_l  ==  S = sum_l y_l * M_l  (mod Q),  y_l = r_l * u_l mod q_l,
// and S / Q = sum_l y_l / q_l, so the k for which S - k * Q is the centred
// value is that sum rounded to the nearest integer. The candidate is checked
// exactly against (-Q/2, Q/2]; a row that fails the check (a sum next to a
// half-integer) takes the exact route, so the result is always the centred
// lift of the big-integer chain.
//
// Decrypted values are small next to Q, which centre_small_rows exploits: on
// processors with 52-bit vector multiply-add it lifts eight rows at once and
// keeps the rows whose value is below 2^52 in magnitude.

#include <ATen/ATen.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tensor_engine/big_integer.h"

namespace tensor_engine {

class EstimatedQuotientCrt {
 public:
  // Usable when Q > 0, the first `term_count` moduli of the int64 list
  // `moduli` divide Q, and every term is a multiple u_l * (Q / q_l) with
  // 0 <= u_l < q_l; otherwise nullopt.
  static std::optional<EstimatedQuotientCrt> prepare(const BigInteger& q, const BigInteger& half,
                                                     const std::vector<BigInteger>& terms,
                                                     size_t term_count, const at::Tensor& moduli) {
    if (q.is_zero() || q.negative || term_count == 0 || term_count > kMaxTerms || !moduli.defined() ||
        moduli.scalar_type() != at::kLong || moduli.dim() != 1 ||
        moduli.numel() < static_cast<int64_t>(term_count)) {
      return std::nullopt;
    }
    const at::Tensor list = moduli.contiguous();
    EstimatedQuotientCrt crt(q.limbs.size(), term_count);
    for (size_t l = 0; l < term_count; ++l) {
      const int64_t modulus = list.data_ptr<int64_t>()[l];
      if (modulus <= 0) return std::nullopt;
      auto [cofactor, rest] = big_divmod(q, BigInteger::from_int64(modulus));
      if (!rest.is_zero()) return std::nullopt;
      const BigInteger& term = terms[l];
      if (term.negative && !term.is_zero()) return std::nullopt;
      auto [unit, term_rest] = big_divmod(term, cofactor);
      if (!term_rest.is_zero() || unit.limbs.size() > 1) return std::nullopt;
      const uint64_t u = unit.is_zero() ? 0 : unit.limbs[0];
      if (u >= static_cast<uint64_t>(modulus)) return std::nullopt;
      crt.moduli_[l] = static_cast<uint64_t>(modulus);
      crt.units_[l] = u;
      crt.unit_quotients_[l] =
          static_cast<uint64_t>((static_cast<unsigned __int128>(u) << 64) / static_cast<uint64_t>(modulus));
      crt.reciprocals_[l] = 1.0 / static_cast<double>(modulus);
      std::copy(cofactor.limbs.begin(), cofactor.limbs.end(), crt.cofactors_.begin() + l * crt.width_);
    }
    // k * Q for every k the rounded sum can take, and the bounds of the range.
    BigInteger multiple;
    for (size_t k = 0; k <= term_count; ++k) {
      std::copy(multiple.limbs.begin(), multiple.limbs.end(), crt.multiples_.begin() + k * (crt.width_ + 1));
      multiple = big_add(multiple, false, q, false);
    }
    std::copy(half.limbs.begin(), half.limbs.end(), crt.half_.begin());
    const BigInteger upper = big_add(q, false, half, true);  // ceil(Q/2): |negative value| < it
    std::copy(upper.limbs.begin(), upper.limbs.end(), crt.negative_bound_.begin());
    crt.prepare_small_rows(q);
    return crt;
  }

  size_t width() const { return width_; }
  size_t scratch_size() const { return width_ + 1; }

  // Whether centre_small_rows can work: vector kernels on this processor,
  // moduli below 2^51, Q between 2^54 and 2^204, at most eight terms.
  bool has_small_rows() const { return !cofactor_digits_.empty(); }

  // Rows in blocks of eight, rows + j * stride holding the residues of row j:
  // for every row whose residues lie in [0, 2^52) and whose centred value x
  // lies in [-2^52, 2^52) (the usual decryption result), writes x to
  // values[j] and sets bit j % 8 of lifted[j / 8]; the other rows are left to
  // centre_row. The value is S - k * Q on 52-bit digits, so it is exact
  // whatever k the estimate gives.
  void centre_small_rows(const int64_t* rows, int64_t stride, int64_t blocks, int64_t* values,
                         uint8_t* lifted) const;

  // Writes |x| into scratch[0, W) and its sign into `negative`, x being the
  // centred lift of sum_l residues[l] * T_l mod Q, and returns true; returns
  // false, leaving the row to the exact route, for a negative residue or a
  // candidate outside the centred range.
  bool centre_row(const int64_t* residues, uint64_t* scratch, bool& negative) const {
    // Word counts of the usual chains get their own unrolled loops.
    switch (width_) {
      case 1: return centre_row_of_width<1>(residues, scratch, negative);
      case 2: return centre_row_of_width<2>(residues, scratch, negative);
      case 3: return centre_row_of_width<3>(residues, scratch, negative);
      case 4: return centre_row_of_width<4>(residues, scratch, negative);
      default: return centre_row_of_width<0>(residues, scratch, negative);
    }
  }

 private:
  // Keeps the floating sum within 2^-40 of S / Q.
  static constexpr size_t kMaxTerms = 64;

  // Fills the 52-bit digits of the cofactors and of Q when centre_small_rows
  // can work.
  void prepare_small_rows(const BigInteger& q);

  // W = kWidth words, or width_ when kWidth is 0.
  template <size_t kWidth>
  bool centre_row_of_width(const int64_t* residues, uint64_t* s, bool& negative) const {
    const size_t w = kWidth != 0 ? kWidth : width_;
    const size_t terms = term_count_;
    uint64_t y[kMaxTerms];
    double estimate = 0.0;
    for (size_t l = 0; l < terms; ++l) {
      if (residues[l] < 0) return false;
      y[l] = mul_mod_unit(static_cast<uint64_t>(residues[l]), l);
      // y < q < 2^63 converts as a signed word.
      estimate += static_cast<double>(static_cast<int64_t>(y[l])) * reciprocals_[l];
    }
    // The estimate is non-negative, so truncation rounds down.
    const auto k = static_cast<uint64_t>(estimate + 0.5);
    if (k > terms) return false;
    // S over W + 1 words, then S - k * Q in two's complement.
    for (size_t i = 0; i <= w; ++i) s[i] = 0;
    for (size_t l = 0; l < terms; ++l) {
      const uint64_t* cofactor = &cofactors_[l * w];
      uint64_t carry = 0;
      for (size_t i = 0; i < w; ++i) {
        const unsigned __int128 t = static_cast<unsigned __int128>(y[l]) * cofactor[i] + s[i] + carry;
        s[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
      }
      s[w] += carry;
    }
    const uint64_t* kq = &multiples_[k * (w + 1)];
    uint64_t borrow = 0;
    for (size_t i = 0; i <= w; ++i) s[i] = subtract_word(s[i], kq[i], borrow);
    // In range the top word is the sign extension; the magnitude is taken
    // without branching on the sign, which is random from row to row.
    const uint64_t top = s[w];
    if (top != 0 && top != ~uint64_t{0}) return false;
    negative = top != 0;
    uint64_t carry = top & 1;
    for (size_t i = 0; i < w; ++i) {
      s[i] = (s[i] ^ top) + carry;
      carry = s[i] < carry ? 1 : 0;
    }
    // |x| <= floor(Q/2) for x >= 0, |x| < ceil(Q/2) for x < 0; a carry left
    // over means |x| needs W + 1 words.
    const int order = compare_words(s, negative ? negative_bound_.data() : half_.data(), w);
    return carry == 0 && (negative ? order < 0 : order <= 0);
  }

  EstimatedQuotientCrt(size_t width, size_t term_count)
      : width_(width),
        term_count_(term_count),
        moduli_(term_count),
        units_(term_count),
        unit_quotients_(term_count),
        reciprocals_(term_count),
        cofactors_(width * term_count, 0),
        multiples_((term_count + 1) * (width + 1), 0),
        half_(width, 0),
        negative_bound_(width, 0) {}

  // r * u_l mod q_l with u_l's Shoup quotient: a value in [0, 2 q_l), then
  // one correction.
  uint64_t mul_mod_unit(uint64_t r, size_t l) const {
    const uint64_t q = moduli_[l];
    const uint64_t estimate = static_cast<uint64_t>((static_cast<unsigned __int128>(r) * unit_quotients_[l]) >> 64);
    const uint64_t y = r * units_[l] - estimate * q;
    return y >= q ? y - q : y;
  }

  static uint64_t subtract_word(uint64_t a, uint64_t b, uint64_t& borrow) {
    const uint64_t difference = a - b - borrow;
    borrow = static_cast<uint64_t>(a < b) | static_cast<uint64_t>(a - b < borrow);
    return difference;
  }

  static int compare_words(const uint64_t* a, const uint64_t* b, size_t w) {
    for (size_t i = w; i-- > 0;) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
  }

  size_t width_;
  size_t term_count_;
  std::vector<uint64_t> moduli_;
  std::vector<uint64_t> units_;           // u_l
  std::vector<uint64_t> unit_quotients_;  // floor(u_l * 2^64 / q_l)
  std::vector<double> reciprocals_;       // 1 / q_l
  std::vector<uint64_t> cofactors_;       // word i of Q / q_l at l * W + i
  std::vector<uint64_t> multiples_;       // k * Q over W + 1 words, k = 0 .. term_count
  std::vector<uint64_t> half_;            // floor(Q/2)
  std::vector<uint64_t> negative_bound_;  // ceil(Q/2)
  // For centre_small_rows: digit d of Q / q_l at l * D + d, digit d of Q,
  // and floor(u_l * 2^52 / q_l).
  std::vector<uint64_t> cofactor_digits_;
  std::vector<uint64_t> q_digits_;
  std::vector<uint64_t> unit_quotients52_;
};

}  // namespace tensor_engine
