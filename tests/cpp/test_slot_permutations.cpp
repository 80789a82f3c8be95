/*
 * Checks apply_slot_permutations and permutation_powers against a loop-based reference that
 * gathers along the second-to-last axis. apply_slot_permutations puts one output per table row on
 * a new leading axis. permutation_powers gives 2^rows entries, where entry k applies the rows
 * named by k's set bits, lowest bit first. Further cases cover an empty table, a 31-row table that
 * must be rejected, and entries outside the slot axis, which both functions must reject.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tensor_engine/slot_permutations.h"

namespace {

using tensor_engine::apply_slot_permutations;
using tensor_engine::permutation_powers;

// Rows of independent random permutations of n slots.
at::Tensor random_permutations(int64_t rows, int64_t n) {
  std::vector<at::Tensor> perms;
  for (int64_t r = 0; r < rows; ++r) perms.push_back(at::randperm(n, at::kLong));
  // With zero rows there is nothing to stack, so the [0, n] result is built directly.
  return rows == 0 ? at::empty({0, n}, at::kLong) : at::stack(perms);
}

// y[..., j, l] = x[..., perm[j], l] by explicit loops over a [batch, n, k] view.
at::Tensor gathered(const at::Tensor& x, const at::Tensor& perm) {
  // Folding all leading axes into one batch axis lets a single triple loop serve both 2-D and 4-D
  // inputs. The final view restores the caller's shape.
  const at::Tensor x3 = x.reshape({-1, x.size(-2), x.size(-1)});
  at::Tensor y3 = at::empty_like(x3);
  const auto xa = x3.accessor<int64_t, 3>();
  auto ya = y3.accessor<int64_t, 3>();
  const auto pa = perm.accessor<int64_t, 1>();
  for (int64_t b = 0; b < x3.size(0); ++b) {
    for (int64_t j = 0; j < x3.size(1); ++j) {
      for (int64_t l = 0; l < x3.size(2); ++l) ya[b][j][l] = xa[b][pa[j]][l];
    }
  }
  return y3.view(x.sizes());
}

TEST(ApplySlotPermutations, GathersEachRowAlongTheSlotAxis) {
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{8, 3}, std::vector<int64_t>{2, 5, 8, 3}}) {
    const at::Tensor x = at::randint(0, 1000, shape, at::kLong);
    const at::Tensor perms = random_permutations(4, 8);
    const at::Tensor out = apply_slot_permutations(x, perms);
    // The row count is prepended to the input shape. Shape {2,5,8,3} with 4 rows gives
    // {4,2,5,8,3}.
    std::vector<int64_t> expected_shape{4};
    expected_shape.insert(expected_shape.end(), shape.begin(), shape.end());
    ASSERT_EQ(out.sizes(), expected_shape);
    for (int64_t p = 0; p < 4; ++p) EXPECT_TRUE(at::equal(out[p], gathered(x, perms[p]))) << "row " << p;
  }
}

TEST(PermutationPowers, EntryKComposesTheRowsOfItsSetBitsLowestFirst) {
  const at::Tensor x = at::randint(0, 1000, {16, 2}, at::kLong);
  const at::Tensor perms = random_permutations(3, 16);
  const at::Tensor out = permutation_powers(x, perms);
  ASSERT_EQ(out.sizes(), (std::vector<int64_t>{8, 16, 2}));
  for (int64_t k = 0; k < 8; ++k) {
    at::Tensor expected = x;
    for (int64_t i = 0; i < 3; ++i) {
      // For k=5 (binary 101), this gathers by row 0 and then by row 2.
      if ((k >> i) & 1) expected = gathered(expected, perms[i]);
    }
    EXPECT_TRUE(at::equal(out[k], expected)) << "entry " << k;
  }
  // Row 3 is row 1 further permuted by row 1 of the table.
  EXPECT_TRUE(at::equal(out[3], gathered(out[1], perms[1])));
}

TEST(PermutationPowers, EmptyTableGivesTheInputAlone) {
  const at::Tensor x = at::randint(0, 1000, {16, 2}, at::kLong);
  const at::Tensor out = permutation_powers(x, at::empty({0, 16}, at::kLong));
  ASSERT_EQ(out.sizes(), (std::vector<int64_t>{1, 16, 2}));
  EXPECT_TRUE(at::equal(out[0], x));
}

TEST(PermutationPowers, RejectsMoreRowsThanTheCountCanHold) {
  const at::Tensor x = at::zeros({4, 1}, at::kLong);
  // A 31-row table would call for 2^31 entries.
  EXPECT_THROW(permutation_powers(x, at::zeros({31, 4}, at::kLong)), std::invalid_argument);
}

TEST(SlotPermutations, RejectEntriesOutsideTheSlotAxis) {
  const at::Tensor x = at::zeros({4, 2}, at::kLong);
  for (int64_t bad : {int64_t{4}, int64_t{-1}}) {
    at::Tensor perms = random_permutations(2, 4);
    // 4 is one past the last slot and -1 is negative. Either value must throw, not wrap or read
    // out of range.
    perms[1][2] = bad;
    EXPECT_THROW(apply_slot_permutations(x, perms), std::invalid_argument) << bad;
    EXPECT_THROW(permutation_powers(x, perms), std::invalid_argument) << bad;
  }
}

}  // namespace
