/*
 * Tests BigInteger, a sign flag plus little-endian 64-bit limbs, and its free functions: decimal
 * reading and writing, signed add, multiply, truncated divmod, shift, conversions and centered
 * lift. Small operands are checked against __int128 arithmetic. Large ones are checked through
 * residues modulo two primes and the identity n = q·d + r. Several cases fix how a zero result
 * keeps a negative flag.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tensor_engine/big_integer.h"

namespace {

using tensor_engine::big_add;
using tensor_engine::big_divmod;
using tensor_engine::big_mul;
using tensor_engine::BigInteger;
using tensor_engine::centered_lift;
using tensor_engine::compare_magnitudes;
using tensor_engine::shift_left;
using tensor_engine::to_double;
using tensor_engine::to_int32;

// Independent views of a BigInteger for checks.
__int128 as_int128(const BigInteger& v) {
  // Only values of up to two limbs fit in __int128. Limbs are folded in from the most significant,
  // then the sign is applied.
  EXPECT_LE(v.limbs.size(), 2u);
  unsigned __int128 m = 0;
  for (size_t i = v.limbs.size(); i-- > 0;) {
    m = (m << 64) | v.limbs[i];
  }
  return v.negative ? -static_cast<__int128>(m) : static_cast<__int128>(m);
}

std::string int128_text(__int128 v) {
  if (v == 0) {
    return "0";
  }
  const bool negative = v < 0;
  // Negating through unsigned __int128 also handles the lowest __int128, whose signed negation
  // would overflow.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  while (m != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return negative ? "-" + digits : digits;
}

// Signed value modulo a 61-bit prime, in [0, p).
uint64_t residue(const BigInteger& v, uint64_t p) {
  unsigned __int128 r = 0;
  for (size_t i = v.limbs.size(); i-- > 0;) {
    // r stays below p < 2^61, so (r << 64) | limb is below 2^125 and never overflows 128 bits.
    r = ((r << 64) | v.limbs[i]) % p;
  }
  const uint64_t m = static_cast<uint64_t>(r);
  // A negative value with a nonzero residue m maps to p - m. For example, -3 becomes p - 3.
  return v.negative && m != 0 ? p - m : m;
}

constexpr uint64_t kPrimes[] = {2305843009213693951ull, 2305843009213693921ull};

BigInteger random_big(size_t limbs, bool negative, std::mt19937_64& rng) {
  BigInteger v;
  v.negative = negative;
  for (size_t i = 0; i < limbs; ++i) {
    v.limbs.push_back(rng());
  }
  // The top limb is forced nonzero so the value is normalised: its limb count equals limbs. The
  // product-size and bit_length checks below depend on this.
  if (!v.limbs.empty() && v.limbs.back() == 0) {
    v.limbs.back() = 1;
  }
  return v;
}

BigInteger negated(const BigInteger& v) {
  BigInteger r = v;
  r.negative = !r.negative;
  return r;
}

TEST(BigIntegerText, ReadsAndWritesSignedDecimal) {
  const BigInteger v = BigInteger::from_text("-12345678901234567890123");
  EXPECT_TRUE(v.negative);
  EXPECT_EQ(v.limbs.size(), 2u);
  // 12345678901234567890123 exceeds 2^64, which is why two limbs are expected.
  EXPECT_EQ(as_int128(v), -(static_cast<__int128>(12345678901234567890ull) * 1000 + 123));
  EXPECT_EQ(v.to_text(), "-12345678901234567890123");
}

TEST(BigIntegerText, TolerantReading) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"0", "0"},   {"000", "0"}, {"", "0"},         {"-", "0"},
      {"-0", "0"},  {"12x9", "12"}, {"007", "7"},    {"18446744073709551616", "18446744073709551616"},
      {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456"},
  };
  for (const auto& c : cases) {
    // Reading takes an optional leading '-' followed by digits, and stops at the first non-digit:
    // "12x9" reads as 12. Empty, "-" and "-0" all read as zero and are written as "0".
    EXPECT_EQ(BigInteger::from_text(c.text).to_text(), c.written) << c.text;
  }
  EXPECT_TRUE(BigInteger::from_text("000").is_zero());
  // 2^64 needs a second limb: low limb 0, high limb 1.
  EXPECT_EQ(BigInteger::from_text("18446744073709551616").limbs, (std::vector<uint64_t>{0, 1}));
}

TEST(BigIntegerText, RoundTripOfLargeValues) {
  std::mt19937_64 rng(11);
  for (size_t limbs = 1; limbs < 12; ++limbs) {
    // Lengths 1 to 11, with even lengths negative, exercise both signs across multi-limb decimal
    // conversion.
    const BigInteger v = random_big(limbs, limbs % 2 == 0, rng);
    const BigInteger back = BigInteger::from_text(v.to_text());
    EXPECT_EQ(back.limbs, v.limbs);
    EXPECT_EQ(back.negative, v.negative);
  }
}

TEST(BigInteger, FromInt64) {
  // Zero is stored with no limbs. INT64_MIN's magnitude 2^63 still fits in one limb.
  EXPECT_TRUE(BigInteger::from_int64(0).limbs.empty());
  const BigInteger lowest = BigInteger::from_int64(INT64_MIN);
  EXPECT_TRUE(lowest.negative);
  EXPECT_EQ(lowest.limbs, std::vector<uint64_t>{uint64_t{1} << 63});
  EXPECT_EQ(BigInteger::from_int64(-5).to_text(), "-5");
}

TEST(BigInteger, BitLengthAndComparison) {
  EXPECT_EQ(BigInteger().bit_length(), 0u);
  EXPECT_EQ(BigInteger::from_int64(1).bit_length(), 1u);
  EXPECT_EQ(BigInteger::from_text("18446744073709551616").bit_length(), 65u);
  // compare_magnitudes ignores signs and returns -1, 0 or 1. Here |-9| > |5| gives 1.
  EXPECT_EQ(compare_magnitudes(BigInteger::from_int64(-9), BigInteger::from_int64(5)), 1);
  EXPECT_EQ(compare_magnitudes(BigInteger::from_int64(5), BigInteger::from_int64(-5)), 0);
  EXPECT_EQ(compare_magnitudes(BigInteger::from_int64(5), BigInteger::from_text("18446744073709551616")),
            -1);
}

TEST(BigInteger, AddOfOppositesKeepsTheFirstSign) {
  const BigInteger five = BigInteger::from_int64(5);
  // The sign flags are passed separately from the values, so subtraction is an add with the second
  // flag flipped. A result of zero keeps the first operand's sign: 5 + (-5) is positive zero,
  // while -5 + 5 is negative zero.
  const BigInteger zero = big_add(five, false, five, true);
  EXPECT_TRUE(zero.is_zero());
  EXPECT_FALSE(zero.negative);
  const BigInteger negative_zero = big_add(five, true, five, false);
  EXPECT_TRUE(negative_zero.is_zero());
  EXPECT_TRUE(negative_zero.negative);
  int32_t out = 99;
  // A negative zero still converts to the int32 value 0.
  EXPECT_TRUE(to_int32(negative_zero, out));
  EXPECT_EQ(out, 0);
  const BigInteger lifted =
      centered_lift(negative_zero, BigInteger::from_int64(15), BigInteger::from_int64(7));
  EXPECT_TRUE(lifted.is_zero());
  EXPECT_TRUE(lifted.negative);
}

TEST(BigInteger, TruncatedDivision) {
  const struct {
    int64_t n, d, q, r;
  } cases[] = {{-7, 2, -3, -1}, {7, -2, -3, 1}, {7, 2, 3, 1}, {-7, -2, 3, -1}, {3, 5, 0, 3}, {-6, 3, -2, 0}};
  for (const auto& c : cases) {
    const auto [q, r] = big_divmod(BigInteger::from_int64(c.n), BigInteger::from_int64(c.d));
    EXPECT_EQ(as_int128(q), c.q) << c.n << " / " << c.d;
    EXPECT_EQ(as_int128(r), c.r) << c.n << " % " << c.d;
  }
  // The remainder keeps the dividend's sign even when it is zero.
  EXPECT_TRUE(big_divmod(BigInteger::from_int64(-6), BigInteger::from_int64(3)).second.negative);
}

TEST(BigInteger, ToInt32Bounds) {
  const struct {
    int64_t value;
    bool fits;
  } cases[] = {{-2147483648LL, true}, {2147483647LL, true}, {-2147483649LL, false},
               {2147483648LL, false}, {0, true},            {-1, true}};
  for (const auto& c : cases) {
    int32_t out = 12345;
    EXPECT_EQ(to_int32(BigInteger::from_int64(c.value), out), c.fits) << c.value;
    // out is written only when the value fits the int32 range. Otherwise the earlier 12345 must
    // survive.
    EXPECT_EQ(out, c.fits ? c.value : 12345) << c.value;
  }
  int32_t out = 7;
  EXPECT_FALSE(to_int32(BigInteger::from_text("-18446744073709551616"), out));
  EXPECT_EQ(out, 7);
}

TEST(BigInteger, ToDoubleRoundsOnce) {
  // 2^64 + 1 rounds to 2^64, and -2^128 converts exactly.
  EXPECT_EQ(to_double(BigInteger::from_text("18446744073709551617")), 0x1p64);
  EXPECT_EQ(to_double(BigInteger::from_text("-340282366920938463463374607431768211456")), -0x1p128);
  EXPECT_EQ(to_double(BigInteger::from_int64(-3)), -3.0);
  // Doubles near 2^64 are 2^12 apart: 2^64 + 2^11 + 1 rounds up, the midpoint
  // 2^64 + 2^11 rounds to even.
  EXPECT_EQ(to_double(BigInteger::from_text("18446744073709553665")), 0x1p64 + 0x1p12);
  EXPECT_EQ(to_double(BigInteger::from_text("18446744073709553664")), 0x1p64);
}

TEST(BigInteger, CenteredLift) {
  const BigInteger q = BigInteger::from_int64(15);
  // big_divmod truncates 15 / 2, so half is 7.
  const BigInteger half = big_divmod(q, BigInteger::from_int64(2)).first;
  EXPECT_EQ(as_int128(half), 7);
  // Values above half move down by q, so 8 becomes 8 - 15 = -7. Exactly half, 7, stays 7. The
  // negative -9 is returned unchanged.
  EXPECT_EQ(as_int128(centered_lift(BigInteger::from_int64(8), q, half)), -7);
  EXPECT_EQ(as_int128(centered_lift(BigInteger::from_int64(7), q, half)), 7);
  EXPECT_EQ(as_int128(centered_lift(BigInteger::from_int64(-9), q, half)), -9);
  EXPECT_EQ(as_int128(centered_lift(BigInteger(), BigInteger::from_int64(1), BigInteger())), 0);
}

TEST(BigInteger, SmallOperandsMatchInt128) {
  std::mt19937_64 rng(12);
  std::uniform_int_distribution<int64_t> dist(-(int64_t{1} << 62), int64_t{1} << 62);
  for (int i = 0; i < 2000; ++i) {
    // Shifting by a random 0..61 bits spreads magnitudes from tiny to about 2^62. Products then
    // stay below 2^124, so __int128 can check them.
    const int64_t a = dist(rng) >> (rng() % 62);
    const int64_t b = dist(rng) >> (rng() % 62);
    const BigInteger ba = BigInteger::from_int64(a);
    const BigInteger bb = BigInteger::from_int64(b);
    EXPECT_EQ(as_int128(big_add(ba, ba.negative, bb, bb.negative)), static_cast<__int128>(a) + b);
    EXPECT_EQ(as_int128(big_add(ba, ba.negative, bb, !bb.negative)), static_cast<__int128>(a) - b);
    const BigInteger product = big_mul(ba, bb);
    const __int128 expected = static_cast<__int128>(a) * b;
    ASSERT_EQ(as_int128(product), expected);
    EXPECT_EQ(product.to_text(), int128_text(expected));
    // Or-ing in 1 makes d odd and therefore never zero. __int128 division truncates in the same
    // way big_divmod does.
    const int64_t d = (b >> (rng() % 40)) | 1;
    const auto [q, r] = big_divmod(product, BigInteger::from_int64(d));
    ASSERT_EQ(as_int128(q), expected / d);
    ASSERT_EQ(as_int128(r), expected % d);
    EXPECT_EQ(BigInteger::from_text(int128_text(expected)).to_text(), int128_text(expected));
  }
}

// Products checked modulo two primes; sizes straddle the Karatsuba threshold
// and include very unbalanced operands.
TEST(BigInteger, LargeProductsAgreeModuloPrimes) {
  std::mt19937_64 rng(13);
  const std::pair<size_t, size_t> sizes[] = {{1, 30},  {20, 20}, {20, 21}, {21, 21}, {21, 100},
                                             {100, 21}, {64, 64}, {65, 47}, {200, 150}};
  for (const auto& [la, lb] : sizes) {
    const BigInteger a = random_big(la, rng() % 2 == 0, rng);
    const BigInteger b = random_big(lb, rng() % 2 == 0, rng);
    const BigInteger product = big_mul(a, b);
    EXPECT_EQ(product.negative, a.negative != b.negative);
    // The product has la + lb limbs, or one fewer when the top carry is zero, and must stay
    // normalised.
    EXPECT_TRUE(product.limbs.size() == la + lb || product.limbs.size() == la + lb - 1);
    EXPECT_NE(product.limbs.back(), 0u);
    for (const uint64_t p : kPrimes) {
      // Agreement of residues modulo both primes checks the multi-limb product without needing a
      // second big multiplier.
      const unsigned __int128 expected = static_cast<unsigned __int128>(residue(a, p)) * residue(b, p) % p;
      EXPECT_EQ(residue(product, p), static_cast<uint64_t>(expected)) << la << "x" << lb;
    }
    // (a * b) / b == a exactly.
    const auto [q, r] = big_divmod(product, b);
    EXPECT_EQ(q.limbs, a.limbs) << la << "x" << lb;
    EXPECT_EQ(q.negative, a.negative);
    EXPECT_TRUE(r.is_zero());
  }
}

TEST(BigInteger, DivmodIdentityOnLargeOperands) {
  std::mt19937_64 rng(14);
  for (int i = 0; i < 40; ++i) {
    const BigInteger n = random_big(1 + rng() % 8, rng() % 2 == 0, rng);
    const BigInteger d = random_big(1 + rng() % 5, rng() % 2 == 0, rng);
    const auto [q, r] = big_divmod(n, d);
    // |r| < |d|, and a nonzero r has n's sign. Rebuilding q·d + r with big_add must give n back
    // exactly.
    EXPECT_LT(compare_magnitudes(r, d), 0);
    EXPECT_TRUE(r.is_zero() || r.negative == n.negative);
    const BigInteger qd = big_mul(q, d);
    const BigInteger back = big_add(qd, qd.negative, r, r.negative);
    EXPECT_EQ(back.limbs, n.limbs);
    EXPECT_EQ(back.negative, n.negative);
  }
}

TEST(BigInteger, ShiftLeftMultipliesByAPowerOfTwo) {
  std::mt19937_64 rng(15);
  // 63, 64 and 65 bits fall just below, on and just above a limb boundary; 0 and 200 cover no
  // shift and a multi-limb shift.
  for (const uint64_t bits : {0ull, 1ull, 63ull, 64ull, 65ull, 200ull}) {
    BigInteger v = random_big(3, true, rng);
    const BigInteger before = v;
    shift_left(v, bits);
    EXPECT_TRUE(v.negative);
    // A shift must add exactly bits to the bit length and multiply the residue by 2^bits mod p.
    // The sign is left as it was.
    EXPECT_EQ(v.bit_length(), before.bit_length() + bits);
    for (const uint64_t p : kPrimes) {
      unsigned __int128 power = 1;
      for (uint64_t i = 0; i < bits; ++i) {
        power = power * 2 % p;
      }
      EXPECT_EQ(residue(v, p), static_cast<uint64_t>(residue(before, p) * power % p)) << bits;
    }
  }
  BigInteger zero;
  // Shifting zero adds no limbs, so the value is still zero.
  shift_left(zero, 100);
  EXPECT_TRUE(zero.is_zero());
}

TEST(BigInteger, SubtractionAcrossLimbs) {
  const BigInteger two_64 = BigInteger::from_text("18446744073709551616");
  const BigInteger one = BigInteger::from_int64(1);
  // 2^64 - 1 borrows from the high limb. That limb then drops, leaving the single limb UINT64_MAX.
  const BigInteger d = big_add(two_64, false, one, true);
  EXPECT_EQ(d.limbs, std::vector<uint64_t>{UINT64_MAX});
  // 1 - 2^64 has the same magnitude and takes the negative sign, because the second magnitude is
  // larger.
  const BigInteger e = big_add(one, false, two_64, true);
  EXPECT_TRUE(e.negative);
  EXPECT_EQ(e.limbs, std::vector<uint64_t>{UINT64_MAX});
  // UINT64_MAX + 1 carries into a new limb, giving {0, 1}.
  const BigInteger s = big_add(d, false, one, false);
  EXPECT_EQ(s.limbs, (std::vector<uint64_t>{0, 1}));
}

}  // namespace
