#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tensor_engine {

// Signed arbitrary-precision integer: sign flag and normalised magnitude of
// 64-bit limbs, least significant first (zero is the empty sequence).
struct BigInteger {
  bool negative = false;
  std::vector<uint64_t> limbs;

  static BigInteger from_int64(int64_t value);
  // Reads signed decimal text; stops at the first non-digit, never fails.
  static BigInteger from_text(std::string_view text);
  std::string to_text() const;

  bool is_zero() const { return limbs.empty(); }
  size_t bit_length() const;
  void normalise();
};

int compare_magnitudes(const BigInteger& a, const BigInteger& b);
BigInteger big_add(const BigInteger& a, bool a_negative, const BigInteger& b, bool b_negative);
BigInteger big_mul(const BigInteger& a, const BigInteger& b);
void shift_left(BigInteger& a, uint64_t bits);
// Truncated division: the remainder takes the sign of the dividend.
// The divisor is consumed; it must not be zero.
std::pair<BigInteger, BigInteger> big_divmod(const BigInteger& dividend, BigInteger divisor);
double to_double(const BigInteger& a);
bool to_int32(const BigInteger& a, int32_t& out);
BigInteger centered_lift(const BigInteger& v, const BigInteger& q, const BigInteger& half);

}  // namespace tensor_engine
