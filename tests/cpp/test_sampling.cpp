#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>

#include "tensor_engine/sampling.h"

namespace {

using tensor_engine::fill_uniform;
using tensor_engine::sample_gaussian;
using tensor_engine::sample_uniform_mod;

std::set<int64_t> distinct(const at::Tensor& x) {
  const at::Tensor c = x.contiguous();
  return std::set<int64_t>(c.data_ptr<int64_t>(), c.data_ptr<int64_t>() + c.numel());
}

TEST(FillUniform, CoversExactlyTheHalfOpenRange) {
  struct Case {
    int32_t lo, hi;
  };
  for (const Case& c : {Case{0, 2}, Case{-3, 4}, Case{5, 6}, Case{5, 5}}) {
    at::Tensor x = at::full({4000}, 99, at::kLong);
    fill_uniform(x, c.lo, c.hi);
    std::set<int64_t> expected;
    for (int64_t v = c.lo; v < std::max(c.hi, c.lo + 1); ++v) expected.insert(v);
    // A width of 0 or 1 leaves only lo; 4000 draws hit every value of a
    // range of at most 7 except with negligible probability.
    EXPECT_EQ(distinct(x), expected) << c.lo << ".." << c.hi;
  }
}

TEST(SampleUniformMod, StaysBelowTheModulusOnBothPaths) {
  for (int64_t q : {int64_t{2}, int64_t{3}, int64_t{2147483647}, int64_t{2147483648},
                    int64_t{1125899906826241}, (int64_t{1} << 62) - 57, INT64_MAX}) {
    at::Tensor x = at::full({20000}, -1, at::kLong);
    sample_uniform_mod(x, q);
    const int64_t lo = x.min().item<int64_t>();
    const int64_t hi = x.max().item<int64_t>();
    EXPECT_GE(lo, 0) << q;
    EXPECT_LT(hi, q) << q;
    // Both halves of [0, q) are hit unless the sampler is badly skewed.
    EXPECT_LT(lo, q / 2 + 1) << q;
    EXPECT_GE(hi, q / 2) << q;
  }
}

TEST(SampleUniformMod, FillsOnlyTheGivenColumnOfAStridedTensor) {
  for (int64_t q : {int64_t{65537}, (int64_t{1} << 62) - 57}) {
    at::Tensor base = at::full({3, 64, 4}, -1, at::kLong);
    // A column of a transposed tensor cannot be flattened without a copy.
    for (const at::Tensor& t : {base, base.transpose(0, 1)}) {
      t.fill_(-1);
      sample_uniform_mod(t.select(-1, 2), q);
      const at::Tensor column = t.select(-1, 2);
      EXPECT_GE(column.min().item<int64_t>(), 0) << q;
      EXPECT_LT(column.max().item<int64_t>(), q) << q;
      EXPECT_GT(distinct(column).size(), 150u) << q;
      const at::Tensor others = at::cat({t.narrow(-1, 0, 2), t.narrow(-1, 3, 1)}, -1);
      EXPECT_TRUE(at::equal(others, at::full_like(others, -1))) << q;
    }
  }
}

TEST(SampleUniformMod, LeavesEmptyTensorsAlone) {
  at::Tensor x = at::empty({0, 3}, at::kLong);
  EXPECT_NO_THROW(sample_uniform_mod(x, 7));
  EXPECT_NO_THROW(sample_uniform_mod(x, int64_t{1} << 40));
}

TEST(SampleUniformMod, RejectsNonPositiveModuliAndOtherTypes) {
  at::Tensor x = at::zeros({4}, at::kLong);
  EXPECT_THROW(sample_uniform_mod(x, 0), std::invalid_argument);
  EXPECT_THROW(sample_uniform_mod(x, -5), std::invalid_argument);
  EXPECT_THROW(sample_uniform_mod(at::zeros({4}, at::kInt), 7), std::invalid_argument);
}

TEST(SampleGaussian, HasTheRequestedShapeIncludingOddAndEmptyCounts) {
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{3, 5}, std::vector<int64_t>{1},
                                            std::vector<int64_t>{0}, std::vector<int64_t>{2, 0, 4}}) {
    const at::Tensor e = sample_gaussian(shape, 3);
    EXPECT_EQ(e.scalar_type(), at::kFloat);
    EXPECT_EQ(e.sizes(), shape);
    EXPECT_TRUE(e.isfinite().all().item<bool>());
  }
}

TEST(SampleGaussian, MatchesTheNormalDistributionRoughly) {
  const float sigma = 3.0f;
  const at::Tensor e = sample_gaussian({1 << 20}, 3).to(at::kDouble);
  // With 2^20 samples the standard error of the mean is 0.003 and of the
  // standard deviation 0.002; the bounds are many of those away.
  EXPECT_NEAR(e.mean().item<double>(), 0.0, 0.05);
  EXPECT_NEAR(e.std().item<double>(), sigma, 0.05);
  EXPECT_NEAR((e.abs() < sigma).to(at::kDouble).mean().item<double>(), 0.6827, 0.01);
  // Box-Muller in single precision cannot exceed about 6.7637 sigma.
  EXPECT_LE(e.abs().max().item<double>(), 6.764 * sigma);
}

}  // namespace
