#pragma once

#include <cstdint>

namespace tensor_engine {

// Quotients and remainders of two-word numbers by one fixed modulus q > 0
// through a precomputed reciprocal (Moeller-Granlund division by an invariant
// integer): three multiplications instead of a hardware 128-by-64 division,
// with the same exact result.
class InvariantModulus {
 public:
  explicit InvariantModulus(uint64_t q)
      : q_(q),
        shift_(__builtin_clzll(q)),
        d_(q << shift_),
        v_(static_cast<uint64_t>(((static_cast<unsigned __int128>(~d_) << 64) | ~uint64_t{0}) / d_)) {}

  // (high * 2^64 + low) / q and its remainder; requires high < q.
  uint64_t divide(uint64_t high, uint64_t low, uint64_t& remainder) const {
    // Normalise so that the divisor's top bit is set; high < q keeps the
    // shifted high word below d_.
    const uint64_t u1 = shift_ == 0 ? high : (high << shift_) | (low >> (64 - shift_));
    const uint64_t u0 = low << shift_;
    const unsigned __int128 p = static_cast<unsigned __int128>(v_) * u1 +
                                ((static_cast<unsigned __int128>(u1) << 64) | u0);
    uint64_t quotient = static_cast<uint64_t>(p >> 64) + 1;
    uint64_t r = u0 - quotient * d_;
    if (r > static_cast<uint64_t>(p)) {
      --quotient;
      r += d_;
    }
    if (r >= d_) {
      ++quotient;
      r -= d_;
    }
    remainder = r >> shift_;
    return quotient;
  }

  // (high * 2^64 + low) mod q; requires high < q.
  uint64_t reduce(uint64_t high, uint64_t low) const {
    uint64_t remainder = 0;
    divide(high, low, remainder);
    return remainder;
  }

  // (a * b) mod q for factors whose product has a high word below q, as any
  // two residues in [0, q) have.
  uint64_t mul(uint64_t a, uint64_t b) const {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return reduce(static_cast<uint64_t>(product >> 64), static_cast<uint64_t>(product));
  }

  uint64_t modulus() const { return q_; }

 private:
  uint64_t q_;
  int shift_;
  uint64_t d_;  // q << shift_
  uint64_t v_;  // floor((2^128 - 1) / d_) - 2^64
};

}  // namespace tensor_engine
