// Remainders through the precomputed reciprocal against 128-bit division.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "tensor_engine/invariant_modulus.h"
#include "tensor_engine/mod_arithmetic.h"

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// The moduli cover 1, where every remainder is 0, small values, exact powers of two, values just
// below 2^62 and 2^63, and UINT64_MAX, so the reciprocal is checked across the whole word range.
const u64 kModuli[] = {1, 2, 3, 65537, u64{1} << 31, (u64{1} << 50) - 27, 1125899906826241,
                       (u64{1} << 62) - 57, u64{1} << 62, (u64{1} << 63) - 1, u64{1} << 63, UINT64_MAX};

TEST(InvariantModulus, ReducesLikeWideDivision) {
  std::mt19937_64 rng(3);
  for (u64 q : kModuli) {
    const tensor_engine::InvariantModulus m(q);
    EXPECT_EQ(m.modulus(), q);
    for (int i = 0; i < 20000; ++i) {
      // Edge words as well as random ones; the high word must be below q.
      const u64 high = i % 4 == 0 ? q - 1 : rng() % q;
      // Every eighth step uses an all-ones or all-zero low word, pushing the 128-bit value to the
      // ends of its range.
      const u64 low = i % 8 == 1 ? UINT64_MAX : i % 8 == 2 ? 0 : rng();
      const u128 value = (static_cast<u128>(high) << 64) | low;
      // The reference is plain unsigned 128-bit division; the operands are printed on failure.
      ASSERT_EQ(m.reduce(high, low), static_cast<u64>(value % q)) << q << " " << high << " " << low;
    }
  }
}

TEST(InvariantModulus, ProductsMatchTheSignedKernelRule) {
  std::mt19937_64 rng(4);
  for (u64 q : kModuli) {
    // Moduli above INT64_MAX cannot be the signed modulus the kernels take, so they are skipped.
    if (q > static_cast<u64>(INT64_MAX)) continue;
    const tensor_engine::InvariantModulus m(q);
    const auto qs = static_cast<int64_t>(q);
    for (int i = 0; i < 20000; ++i) {
      // Residues, then any signed factors (whose remainder takes the sign of
      // the product).
      const int64_t a = i % 3 == 0 ? static_cast<int64_t>(rng()) : static_cast<int64_t>(rng() % q);
      const int64_t b = i % 5 == 0 ? static_cast<int64_t>(rng()) : static_cast<int64_t>(rng() % q);
      const __int128 product = static_cast<__int128>(a) * b;
      // __int128 % truncates toward zero, so -10 * 1 with q = 7 expects -3; both mul_mod
      // overloads, by InvariantModulus and by plain q, must give that.
      const auto expected = static_cast<int64_t>(product % static_cast<__int128>(qs));
      ASSERT_EQ(tensor_engine::mul_mod(a, b, m), expected) << q << " " << a << " " << b;
      ASSERT_EQ(tensor_engine::mul_mod(a, b, qs), expected) << q << " " << a << " " << b;
    }
  }
}

TEST(FloorMod, IsTheFlooredRemainder) {
  for (int64_t q : {int64_t{1}, int64_t{7}, int64_t{1} << 40, INT64_MAX}) {
    const __int128 wide_q = q;
    for (__int128 wide : {__int128{0}, __int128{5}, __int128{-1}, -wide_q, -wide_q - 1, wide_q, wide_q + 1,
                          __int128{INT64_MIN}, __int128{INT64_MAX}, __int128{INT64_MIN} + 1}) {
      // For q = INT64_MAX the candidate q + 1 does not fit int64 and is skipped, while -q - 1 is
      // exactly INT64_MIN and stays.
      if (wide > INT64_MAX || wide < INT64_MIN) continue;
      const auto v = static_cast<int64_t>(wide);
      const __int128 r = wide % q;
      // A negative truncated remainder is lifted by one q: v = -8, q = 7 gives r = -1 and expects
      // 6.
      ASSERT_EQ(tensor_engine::floor_mod(v, q), static_cast<int64_t>(r < 0 ? r + q : r)) << v << " " << q;
    }
  }
}

}  // namespace
