/*
 * Checks the two transposes between coefficient-major limbs and limb-major lines.
 * deinterleave_residues reads value j*L + l, reduces it from (-q_l, q_l) into [0, q_l) and stores
 * it at l*n + j, returning false when any value falls outside that range; interleave_limbs moves
 * the lines back to coefficient-major order without changing them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tensor_engine/limb_interleave.h"

namespace {

using tensor_engine::deinterleave_residues;
using tensor_engine::interleave_limbs;

// Limb l is reduced by kModuli[l], so chain lengths up to five can be tested.
const std::vector<int64_t> kModuli = {1125899906826241, 65537, 4611686018427387847, 12289, 1125899905744897};

// Values in (-q, q) of each limb, coefficient-major.
std::vector<int64_t> interleaved_values(int64_t n, int64_t L, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> in(static_cast<size_t>(n * L));
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t l = 0; l < L; ++l) {
      const int64_t q = kModuli[static_cast<size_t>(l)];
      const int64_t v = static_cast<int64_t>(rng() % static_cast<uint64_t>(q));
      // Both edges of the range, and negative values.
      const int64_t edge = j % 5 == 0 ? q - 1 : j % 5 == 1 ? 1 - q : 0;
      in[static_cast<size_t>(j * L + l)] = edge != 0 ? edge : (rng() % 2 == 0 ? v : -v);
    }
  }
  return in;
}

TEST(LimbInterleave, SplitsAndReducesEveryChainLength) {
  for (int64_t L = 1; L <= 5; ++L) {
    for (int64_t n : {1, 8, 24, 8192}) {
      // Each (n, L) pair gets its own seed, e.g. n = 24, L = 3 uses 243.
      const std::vector<int64_t> in = interleaved_values(n, L, static_cast<uint64_t>(n * 10 + L));
      std::vector<uint64_t> lines(in.size());
      ASSERT_TRUE(deinterleave_residues(in.data(), n, L, kModuli.data(), lines.data()));
      for (int64_t j = 0; j < n; ++j) {
        for (int64_t l = 0; l < L; ++l) {
          const int64_t q = kModuli[static_cast<size_t>(l)];
          const int64_t v = in[static_cast<size_t>(j * L + l)];
          // For v = 1 - q the expected residue is ((1 - q) + q) % q = 1.
          ASSERT_EQ(lines[static_cast<size_t>(l * n + j)], static_cast<uint64_t>(((v % q) + q) % q))
              << "L=" << L << " n=" << n << " j=" << j << " l=" << l;
        }
      }
      // And back: the residues land where they came from.
      std::vector<int64_t> out(in.size(), -1);
      interleave_limbs(lines.data(), n, L, out.data());
      for (int64_t j = 0; j < n; ++j) {
        for (int64_t l = 0; l < L; ++l) {
          ASSERT_EQ(out[static_cast<size_t>(j * L + l)], static_cast<int64_t>(lines[static_cast<size_t>(l * n + j)]));
        }
      }
    }
  }
}

TEST(LimbInterleave, ReportsValuesOutsideTheSymmetricRange) {
  for (int64_t L = 1; L <= 4; ++L) {
    for (const int64_t bad : {int64_t{0}, int64_t{-1}}) {
      std::vector<int64_t> in = interleaved_values(64, L, 3);
      // q itself, or -q - 1, in the last limb of one coefficient.
      const int64_t q = kModuli[static_cast<size_t>(L - 1)];
      // Coefficient 37 of 64, last limb: both q and -q - 1 lie outside (-q, q), and the call must
      // report it.
      in[static_cast<size_t>(37 * L + L - 1)] = bad == 0 ? q : -q - 1;
      std::vector<uint64_t> lines(in.size());
      EXPECT_FALSE(deinterleave_residues(in.data(), 64, L, kModuli.data(), lines.data())) << L;
    }
  }
}

}  // namespace
