/*
 * Tests SlotGather, which is built from a permutation array and its length and then called with a
 * source and a destination buffer. Each case fills the source with random words and checks that
 * every dst[j] equals src[perm[j]]. Bit reversals of every power-of-two size from 1 to 32768 must
 * also report is_bit_reversal. Shuffled orders, and bit reversals with two entries swapped, must
 * not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "tensor_engine/slot_gather.h"

namespace {

// bits is the smallest count with 2^bits >= n, and each j maps to j with those low bits mirrored.
// For n=8, bits=3, so 1 (001) gives 4 (100) and 6 (110) gives 3 (011). For n=1, bits is 0 and perm
// is {0}.
std::vector<int64_t> bit_reversal(int64_t n) {
  int bits = 0;
  while ((int64_t{1} << bits) < n) ++bits;
  std::vector<int64_t> perm(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    int64_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((j >> b) & 1) << (bits - 1 - b);
    perm[static_cast<size_t>(j)] = r;
  }
  return perm;
}

// dst[j] = src[perm[j]], entry by entry.
void expect_gathered(const std::vector<int64_t>& perm) {
  const int64_t n = static_cast<int64_t>(perm.size());
  std::vector<uint64_t> src(perm.size()), dst(perm.size(), 0);
  // Seeding with n makes each size's source data reproducible.
  std::mt19937_64 rng(static_cast<uint64_t>(n));
  for (uint64_t& v : src) v = rng();
  tensor_engine::SlotGather(perm.data(), n)(src.data(), dst.data());
  for (int64_t j = 0; j < n; ++j) {
    ASSERT_EQ(dst[static_cast<size_t>(j)], src[static_cast<size_t>(perm[static_cast<size_t>(j)])])
        << "n=" << n << " j=" << j;
  }
}

TEST(SlotGather, BitReversalEverySize) {
  for (int64_t n = 1; n <= (int64_t{1} << 15); n *= 2) {
    const std::vector<int64_t> perm = bit_reversal(n);
    EXPECT_TRUE(tensor_engine::SlotGather(perm.data(), n).is_bit_reversal());
    expect_gathered(perm);
  }
}

TEST(SlotGather, OtherOrdersTakeThePlainRoute) {
  for (int64_t n : {64, 1024, 8192}) {
    std::vector<int64_t> shuffled(static_cast<size_t>(n));
    std::iota(shuffled.begin(), shuffled.end(), 0);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(7));
    // A bit reversal with two entries swapped is not one.
    std::vector<int64_t> almost = bit_reversal(n);
    // For n >= 64, positions 3 and n-1 differ, so the array is still a permutation but no longer a
    // bit reversal.
    std::swap(almost[3], almost[static_cast<size_t>(n - 1)]);
    for (const auto& perm : {shuffled, almost}) {
      EXPECT_FALSE(tensor_engine::SlotGather(perm.data(), n).is_bit_reversal());
      expect_gathered(perm);
    }
  }
}

}  // namespace
