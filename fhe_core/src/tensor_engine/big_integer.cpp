/*
 * Signed arbitrary-precision arithmetic on little-endian vectors of 64-bit limbs. Helpers in the
 * anonymous namespace work on bare magnitudes (compare, add, subtract, schoolbook and Karatsuba
 * multiply, one-bit right shift). The public BigInteger functions wrap them and carry the sign
 * flag separately. Most helpers trim their results so that the top limb is nonzero, and compare
 * and bit_length rely on that to read size as magnitude.
 */
#include "tensor_engine/big_integer.h"

#include <algorithm>
#include <cmath>

namespace tensor_engine {
namespace {

using Magnitude = std::vector<uint64_t>;

// Operands with more limbs than this on both sides use Karatsuba.
constexpr size_t kKaratsubaThreshold = 20;

// Drops high zero limbs so that zero becomes the empty vector.
void trim(Magnitude& m) {
  while (!m.empty() && m.back() == 0) {
    m.pop_back();
  }
}

// A longer vector is larger only because both are trimmed.
int compare(const Magnitude& a, const Magnitude& b) {
  if (a.size() != b.size()) {
    return a.size() < b.size() ? -1 : 1;
  }
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return 0;
}

Magnitude add(const Magnitude& a, const Magnitude& b) {
  const Magnitude& longer = a.size() >= b.size() ? a : b;
  const Magnitude& shorter = a.size() >= b.size() ? b : a;
  Magnitude sum(longer.size());
  uint64_t carry = 0;
  for (size_t i = 0; i < longer.size(); ++i) {
    const uint64_t x = longer[i];
    const uint64_t y = i < shorter.size() ? shorter[i] : 0;
    const uint64_t partial = x + y;
    const uint64_t total = partial + carry;
    // At most one of the two overflows can happen (x + y wraps to at most 2^64 - 2), so carry
    // stays 0 or 1.
    carry = static_cast<uint64_t>(partial < x) + static_cast<uint64_t>(total < partial);
    sum[i] = total;
  }
  if (carry != 0) {
    sum.push_back(carry);
  }
  return sum;
}

// a -= b for |a| >= |b|.
void subtract_in_place(Magnitude& a, const Magnitude& b) {
  uint64_t borrow = 0;
  // Stops once b is used up and no borrow remains; the higher limbs of a are unchanged.
  for (size_t i = 0; i < a.size() && (i < b.size() || borrow != 0); ++i) {
    const uint64_t y = i < b.size() ? b[i] : 0;
    const uint64_t partial = a[i] - y;
    // As in add, at most one term is 1: partial < borrow needs partial == 0, that is a[i] == y.
    const uint64_t next_borrow = static_cast<uint64_t>(a[i] < y) +
                                 static_cast<uint64_t>(partial < borrow);
    a[i] = partial - borrow;
    borrow = next_borrow;
  }
  trim(a);
}

Magnitude subtract(Magnitude a, const Magnitude& b) {
  subtract_in_place(a, b);
  return a;
}

// Product limbs and carries are kept apart so the inner loop has no carry chain.
Magnitude multiply_schoolbook(const Magnitude& a, const Magnitude& b) {
  if (a.empty() || b.empty()) {
    return {};
  }
  // The extra limb gives carries[i + j + 2] room: its largest index is a.size() + b.size().
  const size_t length = a.size() + b.size() + 1;
  Magnitude product(length, 0);
  Magnitude carries(length, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) {
      const unsigned __int128 p = static_cast<unsigned __int128>(a[i]) * b[j];
      const uint64_t low = static_cast<uint64_t>(p);
      const uint64_t high = static_cast<uint64_t>(p >> 64);
      product[i + j] += low;
      // An unsigned sum that wraps is smaller than the addend, so each comparison records one
      // overflow one limb up.
      carries[i + j + 1] += static_cast<uint64_t>(product[i + j] < low);
      product[i + j + 1] += high;
      carries[i + j + 2] += static_cast<uint64_t>(product[i + j + 1] < high);
    }
  }
  Magnitude result = add(product, carries);
  trim(result);
  return result;
}

Magnitude shifted_limbs(const Magnitude& a, size_t limbs) {
  if (a.empty()) {
    return {};
  }
  // Prepending zero limbs multiplies by 2^(64 * limbs); zero stays empty to remain trimmed.
  Magnitude result(limbs, 0);
  result.insert(result.end(), a.begin(), a.end());
  return result;
}

Magnitude multiply(const Magnitude& a, const Magnitude& b);

Magnitude multiply_karatsuba(const Magnitude& a, const Magnitude& b) {
  // half = ceil(max / 2); for example, 21 and 30 limbs give half = 15, and 21 limbs split as 15
  // low and 6 high.
  const size_t half = (std::max(a.size(), b.size()) + 1) / 2;
  const auto split = [half](const Magnitude& m) {
    const size_t cut = std::min(half, m.size());
    Magnitude low(m.begin(), m.begin() + cut);
    Magnitude high(m.begin() + cut, m.end());
    // The low part can end in zero limbs taken from the middle of m; the high part is already
    // trimmed because m is.
    trim(low);
    return std::make_pair(low, high);
  };
  const auto [a0, a1] = split(a);
  const auto [b0, b1] = split(b);
  const Magnitude z0 = multiply(a0, b0);
  const Magnitude z2 = multiply(a1, b1);
  // (a0 + a1)(b0 + b1) - z2 - z0 = a0 b1 + a1 b0 is never negative, so the subtract precondition
  // holds.
  const Magnitude z1 = subtract(subtract(multiply(add(a0, a1), add(b0, b1)), z2), z0);
  Magnitude result = add(add(shifted_limbs(z2, 2 * half), shifted_limbs(z1, half)), z0);
  trim(result);
  return result;
}

// Sub-products choose their method by the size of the first factor.
Magnitude multiply(const Magnitude& a, const Magnitude& b) {
  // An empty b goes to the schoolbook path, which returns zero; a high half can be empty when b is
  // short.
  if (a.size() > kKaratsubaThreshold && !b.empty()) {
    return multiply_karatsuba(a, b);
  }
  return multiply_schoolbook(a, b);
}

void shift_right_one(Magnitude& m) {
  for (size_t i = 0; i < m.size(); ++i) {
    const uint64_t next = i + 1 < m.size() ? m[i + 1] : 0;
    // Each limb takes the low bit of the next limb as its top bit.
    m[i] = (m[i] >> 1) | (next << 63);
  }
  trim(m);
}

}  // namespace

BigInteger BigInteger::from_int64(int64_t value) {
  BigInteger result;
  result.negative = value < 0;
  const uint64_t magnitude =
      value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  if (magnitude != 0) {
    result.limbs.push_back(magnitude);
  }
  return result;
}

BigInteger BigInteger::from_text(std::string_view text) {
  BigInteger result;
  size_t position = 0;
  if (!text.empty() && text[0] == '-') {
    result.negative = true;
    position = 1;
  }
  for (; position < text.size(); ++position) {
    const char c = text[position];
    if (c < '0' || c > '9') {
      break;
    }
    uint64_t carry = static_cast<uint64_t>(c - '0');
    for (uint64_t& limb : result.limbs) {
      // Multiplies the magnitude by 10 and adds the digit, limb by limb; for example, "12" gives
      // [1] and then [12].
      const unsigned __int128 p = static_cast<unsigned __int128>(limb) * 10 + carry;
      limb = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    if (carry != 0) {
      result.limbs.push_back(carry);
    }
    result.normalise();
  }
  return result;
}

std::string BigInteger::to_text() const {
  if (is_zero()) {
    return "0";
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  Magnitude magnitude = limbs;
  std::string text;
  while (!magnitude.empty()) {
    // Long division by 10 over 32-bit halves keeps each partial dividend in 64 bits.
    uint64_t remainder = 0;
    for (size_t i = magnitude.size(); i-- > 0;) {
      // remainder < 10, so the partial dividend stays below 10 * 2^32, and its quotient by 10 fits
      // in 32 bits.
      const uint64_t high = (remainder << 32) | (magnitude[i] >> 32);
      remainder = high % 10;
      const uint64_t low = (remainder << 32) | (magnitude[i] & 0xffffffffu);
      remainder = low % 10;
      magnitude[i] = ((high / 10) << 32) | (low / 10);
    }
    // remainder is below 10, so only the decimal digits of kDigits are used; digits come out least
    // significant first and are reversed below.
    text.push_back(kDigits[remainder]);
    trim(magnitude);
  }
  if (negative) {
    text.push_back('-');
  }
  std::reverse(text.begin(), text.end());
  return text;
}

size_t BigInteger::bit_length() const {
  if (limbs.empty()) {
    return 0;
  }
  // Needs a nonzero top limb (__builtin_clzll(0) is undefined); for example, [1] gives 64 - 63 =
  // 1.
  return 64 * limbs.size() - static_cast<size_t>(__builtin_clzll(limbs.back()));
}

void BigInteger::normalise() { trim(limbs); }

int compare_magnitudes(const BigInteger& a, const BigInteger& b) { return compare(a.limbs, b.limbs); }

// The signs are passed separately, so a caller can subtract by flipping b_negative. Equal
// magnitudes with opposite signs reach the last branch and give empty limbs with a_negative.
BigInteger big_add(const BigInteger& a, bool a_negative, const BigInteger& b, bool b_negative) {
  BigInteger result;
  if (a_negative == b_negative) {
    result.limbs = add(a.limbs, b.limbs);
    result.negative = a_negative;
  } else if (compare(a.limbs, b.limbs) < 0) {
    result.limbs = subtract(b.limbs, a.limbs);
    result.negative = b_negative;
  } else {
    result.limbs = subtract(a.limbs, b.limbs);
    result.negative = a_negative;
  }
  return result;
}

BigInteger big_mul(const BigInteger& a, const BigInteger& b) {
  BigInteger result;
  result.negative = a.negative != b.negative;
  if (a.limbs.size() > kKaratsubaThreshold && b.limbs.size() > kKaratsubaThreshold) {
    result.limbs = multiply_karatsuba(a.limbs, b.limbs);
  } else {
    result.limbs = multiply_schoolbook(a.limbs, b.limbs);
  }
  return result;
}

void shift_left(BigInteger& a, uint64_t bits) {
  if (a.limbs.empty()) {
    return;
  }
  const size_t limb_shift = static_cast<size_t>(bits / 64);
  const unsigned bit_shift = static_cast<unsigned>(bits % 64);
  Magnitude shifted(limb_shift, 0);
  shifted.reserve(limb_shift + a.limbs.size() + 1);
  // Handled apart because limb >> 64 is undefined.
  if (bit_shift == 0) {
    shifted.insert(shifted.end(), a.limbs.begin(), a.limbs.end());
  } else {
    uint64_t carry = 0;
    for (const uint64_t limb : a.limbs) {
      shifted.push_back((limb << bit_shift) | carry);
      carry = limb >> (64 - bit_shift);
    }
    if (carry != 0) {
      shifted.push_back(carry);
    }
  }
  a.limbs = std::move(shifted);
}

std::pair<BigInteger, BigInteger> big_divmod(const BigInteger& dividend, BigInteger divisor) {
  BigInteger quotient;
  BigInteger remainder = dividend;
  if (compare(remainder.limbs, divisor.limbs) < 0) {
    return {quotient, remainder};
  }
  // Aligns the divisor's top bit with the dividend's. For 13 / 3: shift = 4 - 2 = 2, so the
  // divisor becomes 12; bit 2 subtracts (remainder 1) and bits 1 and 0 do not, giving quotient 4
  // and remainder 1.
  const size_t shift = dividend.bit_length() - divisor.bit_length();
  shift_left(divisor, shift);
  quotient.limbs.assign(shift / 64 + 1, 0);
  for (size_t bit = shift + 1; bit-- > 0;) {
    if (compare(remainder.limbs, divisor.limbs) >= 0) {
      subtract_in_place(remainder.limbs, divisor.limbs);
      quotient.limbs[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    shift_right_one(divisor.limbs);
  }
  quotient.normalise();
  // The shifts leave divisor.negative unchanged, so this is the caller's sign. On the early return
  // the quotient is zero and the remainder is the dividend with its sign.
  quotient.negative = dividend.negative != divisor.negative;
  remainder.negative = dividend.negative;
  return {quotient, remainder};
}

double to_double(const BigInteger& a) {
  double d = 0.0;
  for (size_t i = a.limbs.size(); i-- > 0;) {
    // Horner evaluation from the top limb: d = d * 2^64 + limb.
    d = std::fma(d, 0x1p64, static_cast<double>(a.limbs[i]));
  }
  return a.negative ? -d : d;
}

bool to_int32(const BigInteger& a, int32_t& out) {
  constexpr uint64_t kNegativeLimit = uint64_t{1} << 31;
  // -2^31 fits in int32 but 2^31 does not, hence the limit differs by sign.
  const uint64_t limit = a.negative ? kNegativeLimit : kNegativeLimit - 1;
  if (a.limbs.size() > 1 || (!a.limbs.empty() && a.limbs[0] > limit)) {
    return false;
  }
  const int64_t magnitude = a.limbs.empty() ? 0 : static_cast<int64_t>(a.limbs[0]);
  out = static_cast<int32_t>(a.negative ? -magnitude : magnitude);
  return true;
}

BigInteger centered_lift(const BigInteger& v, const BigInteger& q, const BigInteger& half) {
  // Signed v > half, where a negative-flagged v never counts as greater.
  const bool half_below_zero = half.negative && !half.is_zero();
  const bool above_half = !v.negative && (half_below_zero || compare(v.limbs, half.limbs) > 0);
  if (above_half) {
    // v - q; for example, q = 7, half = 3 and v = 5 give -2, while v = 3 is kept.
    return big_add(v, v.negative, q, !q.negative);
  }
  return v;
}

}  // namespace tensor_engine
