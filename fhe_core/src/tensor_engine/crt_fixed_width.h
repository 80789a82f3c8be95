#pragma once

// Fixed-width CRT lift used by decryption: one row of non-negative residues is
// turned into its centred value modulo Q with word arithmetic on W = limbs(Q)
// words, giving the same value as the big-integer chain.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tensor_engine/big_integer.h"
#include "tensor_engine/wide_division.h"

namespace tensor_engine {

class FixedWidthCrt {
 public:
  // Usable when Q > 0, there is a term, and every term lies in [0, Q);
  // otherwise nullopt.
  static std::optional<FixedWidthCrt> prepare(const BigInteger& q, const BigInteger& half,
                                              const std::vector<BigInteger>& terms,
                                              size_t term_count) {
    if (q.is_zero() || q.negative || term_count == 0) {
      return std::nullopt;
    }
    for (size_t l = 0; l < term_count; ++l) {
      const BigInteger& term = terms[l];
      if (!term.is_zero() && (term.negative || compare_magnitudes(term, q) >= 0)) {
        return std::nullopt;
      }
    }
    return FixedWidthCrt(q, half, terms, term_count);
  }

  size_t width() const { return width_; }
  // Words of scratch space that centre_row needs.
  size_t scratch_size() const { return width_ + 2; }

  // Writes |x| into scratch[0, W) and its sign into `negative`, x being the
  // centred lift of sum_l residues[l] * T_l mod Q. Returns false (and the
  // caller takes the big-integer chain) for a negative residue or when the sum
  // reaches 2^64 * Q.
  bool centre_row(const int64_t* residues, uint64_t* scratch, bool& negative) const {
    const size_t w = width_;
    const size_t k = term_count_;
    for (size_t l = 0; l < k; ++l) {
      if (residues[l] < 0) {
        return false;
      }
    }
    // S = sum_l r_l * T_l column by column; the accumulator carries up to
    // three words into the next column.
    uint64_t* s = scratch;
    unsigned __int128 acc = 0;
    uint64_t acc_top = 0;
    for (size_t i = 0; i < w; ++i) {
      const uint64_t* column = &terms_[i * k];
      for (size_t l = 0; l < k; ++l) {
        const unsigned __int128 p =
            static_cast<unsigned __int128>(static_cast<uint64_t>(residues[l])) * column[l];
        acc += p;
        acc_top += static_cast<uint64_t>(acc < p);
      }
      s[i] = static_cast<uint64_t>(acc);
      acc = (acc >> 64) | (static_cast<unsigned __int128>(acc_top) << 64);
      acc_top = 0;
    }
    s[w] = static_cast<uint64_t>(acc);
    s[w + 1] = static_cast<uint64_t>(acc >> 64);
    // Below 2^64 * Q the quotient by Q fits in one word.
    if (s[w + 1] != 0 || s[w] >= q_[w - 1]) {
      return false;
    }
    subtract_multiple_of_q(s, estimate_quotient(s));
    while (static_cast<int64_t>(s[w]) < 0) {
      add_q(s);
    }
    while (s[w] != 0 || compare_words(s, q_.data()) >= 0) {
      subtract_q(s);
    }
    // Centre without data-dependent branches: v > half exactly when half - v
    // borrows, and then |v - Q| = Q - v.
    uint64_t borrow = 0;
    for (size_t i = 0; i < w; ++i) {
      borrow = borrow_out(half_[i], s[i], borrow);
    }
    negative = borrow != 0;
    const uint64_t take_difference = uint64_t{0} - borrow;
    borrow = 0;
    for (size_t i = 0; i < w; ++i) {
      const uint64_t difference = q_[i] - s[i] - borrow;
      borrow = borrow_out(q_[i], s[i], borrow);
      s[i] = (difference & take_difference) | (s[i] & ~take_difference);
    }
    return true;
  }

  // The big-integer to_double evaluation on raw words. Scaling by 2^64 is
  // exact, so d * 2^64 + limb rounds once, exactly like the fused step; each
  // word is converted from its exact 32-bit halves (one rounding, no branch).
  // Leading zero words leave the result unchanged.
  static double to_double(const uint64_t* magnitude, size_t width, bool negative) {
    double d = 0.0;
    for (size_t i = width; i-- > 0;) {
      const double word = static_cast<double>(static_cast<uint32_t>(magnitude[i] >> 32)) * 0x1p32 +
                          static_cast<double>(static_cast<uint32_t>(magnitude[i]));
      d = d * 0x1p64 + word;
    }
    return negative ? -d : d;
  }

 private:
  FixedWidthCrt(const BigInteger& q, const BigInteger& half, const std::vector<BigInteger>& terms,
                size_t term_count)
      : width_(q.limbs.size()),
        term_count_(term_count),
        q_(padded(q, width_)),
        half_(padded(half, width_)),
        terms_(term_count * width_, 0) {
    for (size_t l = 0; l < term_count; ++l) {
      const std::vector<uint64_t>& limbs = terms[l].limbs;
      for (size_t i = 0; i < limbs.size(); ++i) {
        terms_[i * term_count + l] = limbs[i];
      }
    }
    const uint64_t top = q_[width_ - 1];
    shift_ = static_cast<unsigned>(__builtin_clzll(top));
    q_top_normalised_ = top << shift_;
    if (shift_ != 0 && width_ >= 2) {
      q_top_normalised_ |= q_[width_ - 2] >> (64 - shift_);
    }
  }

  static std::vector<uint64_t> padded(const BigInteger& value, size_t width) {
    std::vector<uint64_t> words(width, 0);
    std::copy(value.limbs.begin(), value.limbs.end(), words.begin());
    return words;
  }

  // Quotient of the top two words of S by the top word of Q, both shifted so
  // that Q's top bit is set: at most 2 above floor(S / Q) (Knuth's bound).
  uint64_t estimate_quotient(const uint64_t* s) const {
    const size_t w = width_;
    uint64_t top = s[w];
    uint64_t next = s[w - 1];
    if (shift_ != 0) {
      const uint64_t below = w >= 2 ? s[w - 2] : 0;
      top = (top << shift_) | (next >> (64 - shift_));
      next = (next << shift_) | (below >> (64 - shift_));
    }
    if (top >= q_top_normalised_) {
      return UINT64_MAX;
    }
    uint64_t remainder = 0;
    return divide_wide(top, next, q_top_normalised_, remainder);
  }

  // s -= factor * Q over W + 1 words, two's complement.
  void subtract_multiple_of_q(uint64_t* s, uint64_t factor) const {
    uint64_t carry = 0;
    uint64_t borrow = 0;
    for (size_t i = 0; i < width_; ++i) {
      const unsigned __int128 p = static_cast<unsigned __int128>(factor) * q_[i] + carry;
      const uint64_t low = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
      const uint64_t next_borrow = borrow_out(s[i], low, borrow);
      s[i] = s[i] - low - borrow;
      borrow = next_borrow;
    }
    s[width_] -= carry + borrow;
  }

  void add_q(uint64_t* s) const {
    uint64_t carry = 0;
    for (size_t i = 0; i < width_; ++i) {
      const unsigned __int128 sum = static_cast<unsigned __int128>(s[i]) + q_[i] + carry;
      s[i] = static_cast<uint64_t>(sum);
      carry = static_cast<uint64_t>(sum >> 64);
    }
    s[width_] += carry;
  }

  void subtract_q(uint64_t* s) const {
    uint64_t borrow = 0;
    for (size_t i = 0; i < width_; ++i) {
      const uint64_t next_borrow = borrow_out(s[i], q_[i], borrow);
      s[i] = s[i] - q_[i] - borrow;
      borrow = next_borrow;
    }
    s[width_] -= borrow;
  }

  // Borrow out of a - b - borrow_in.
  static uint64_t borrow_out(uint64_t a, uint64_t b, uint64_t borrow_in) {
    return static_cast<uint64_t>(a < b) | static_cast<uint64_t>(a - b < borrow_in);
  }

  // Compares the low W words of a and b.
  int compare_words(const uint64_t* a, const uint64_t* b) const {
    for (size_t i = width_; i-- > 0;) {
      if (a[i] != b[i]) {
        return a[i] < b[i] ? -1 : 1;
      }
    }
    return 0;
  }

  size_t width_;
  size_t term_count_;
  std::vector<uint64_t> q_;
  std::vector<uint64_t> half_;
  std::vector<uint64_t> terms_;  // word i of term l at i * term_count_ + l
  unsigned shift_ = 0;               // leading zero bits of Q's top word
  uint64_t q_top_normalised_ = 0;    // top word of Q << shift_
};

}  // namespace tensor_engine
