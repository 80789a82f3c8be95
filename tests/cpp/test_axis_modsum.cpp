/*
 * Tests axis_modsum, which sums a tensor along one axis modulo a modulus per line and keeps that
 * axis with size 1. It is checked against column_sums, which adds exactly in 128 bits and reduces
 * once at the end. The cases cover wrap-around, residues near 2^62 whose sums overflow int64,
 * moduli broadcast per line, and empty or non-int64 inputs. foreach_reduced_elt is also driven
 * directly with plain_sum, on its serial path and with two threads, so that a missed or repeated
 * output element changes the result.
 */
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/TensorIterator.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tensor_engine/src/axis_modsum/axis_modsum.h"

namespace {

using tensor_engine::axis_modsum;
using tensor_engine::foreach_reduced_elt;

at::Tensor long_tensor(const std::vector<int64_t>& values) {
  return at::tensor(values, at::kLong);
}

// Values are rng() modulo bound, so they lie in [0, bound); bound must be positive. A fixed seed
// makes every run draw the same tensor.
at::Tensor random_below(at::IntArrayRef shape, int64_t bound, std::mt19937_64& rng) {
  at::Tensor out = at::empty(shape, at::kLong);
  int64_t* data = out.data_ptr<int64_t>();
  for (int64_t i = 0; i < out.numel(); ++i) {
    data[i] = static_cast<int64_t>(rng() % static_cast<uint64_t>(bound));
  }
  return out;
}

// Independent reference: the exact sum of each line along axis 0 of a
// [k, rows] tensor, reduced once at the end.
std::vector<int64_t> column_sums(const at::Tensor& x, int64_t q) {
  // The accessor needs a two-dimensional int64 tensor. The 128-bit sum of 4096 values below 2^62
  // stays below 2^74, so the single reduction at the end is exact.
  auto acc = x.accessor<int64_t, 2>();
  std::vector<int64_t> sums(static_cast<size_t>(x.size(1)));
  for (int64_t j = 0; j < x.size(1); ++j) {
    unsigned __int128 sum = 0;
    for (int64_t i = 0; i < x.size(0); ++i) {
      sum += static_cast<uint64_t>(acc[i][j]);
    }
    sums[static_cast<size_t>(j)] = static_cast<int64_t>(sum % static_cast<uint64_t>(q));
  }
  return sums;
}

// A reduction iterator like the one axis_modsum builds.
at::TensorIterator reduction_iterator(const at::Tensor& out, const at::Tensor& x,
                                      const at::Tensor& q) {
  return at::TensorIteratorConfig()
      .add_owned_output(out)
      .add_owned_input(x)
      .add_owned_input(q)
      .is_reduction(true)
      .resize_outputs(false)
      .build();
}

// Adds the plain sum of its line plus a marker to the output element, so a
// repeated or missed visit shows in the result.
void plain_sum(at::TensorIteratorBase& sub) {
  // Each call covers one sub-iterator. If a line were split across two calls, the marker would be
  // added twice, giving 2000000 instead of 1000000.
  int64_t sum = 0;
  sub.serial_for_each(
      [&sum](char** data, const int64_t* strides, int64_t size0, int64_t size1) {
        for (int64_t j = 0; j < size1; ++j) {
          for (int64_t i = 0; i < size0; ++i) {
            // serial_for_each passes the strides of all three operands for the inner dimension,
            // then for the outer one. With the operands ordered out, x, q, strides[1] is x's inner
            // stride and strides[4] is x's outer stride.
            sum += *reinterpret_cast<const int64_t*>(data[1] + i * strides[1] + j * strides[4]);
          }
        }
      },
      {0, sub.numel()});
  *static_cast<int64_t*>(sub.data_ptr(0)) += sum + 1000000;
}

TEST(AxisModsum, PartialSumsWrapAtTheModulus) {
  // The running sums go 3, then 8 mod 7 = 1, then 1 + 6 = 7 mod 7 = 0. The reduced axis stays in
  // the output as size 1.
  const at::Tensor r = axis_modsum(long_tensor({3, 5, 6}).reshape({3, 1}), long_tensor({7}), 0);
  EXPECT_EQ(r.sizes(), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(r.item<int64_t>(), 0);
}

TEST(AxisModsum, TwoLargestResidues) {
  const int64_t q = (int64_t{1} << 62) - 57;
  const at::Tensor x = long_tensor({q - 1, 1, q - 1, 2}).reshape({2, 2});
  // The moduli broadcast along the last axis, one per column. Column 0 gives (q-1)+(q-1) = 2q-2 ≡
  // q-2; column 1 gives 1+2 = 3 mod 5 = 3.
  const at::Tensor r = axis_modsum(x, long_tensor({q, 5}), 0);
  EXPECT_TRUE(at::equal(r, long_tensor({q - 2, 3}).reshape({1, 2})));
}

TEST(AxisModsum, ModulusPerLineAlongTheLastAxis) {
  // [k, n, 1] contraction as the client blocks lay it out, axis -3.
  std::mt19937_64 rng(5);
  // Column j is drawn below moduli[j], and q reshaped to [3, 1] broadcasts each modulus over its
  // own column. Axis -3 is the leading axis of the [50, 3, 1] tensor.
  const std::vector<int64_t> moduli = {97, 65537, (int64_t{1} << 61) - 1};
  at::Tensor x = at::empty({50, 3, 1}, at::kLong);
  for (int64_t j = 0; j < 3; ++j) {
    x.select(1, j).copy_(random_below({50, 1}, moduli[static_cast<size_t>(j)], rng));
  }
  const at::Tensor q = long_tensor(moduli).reshape({3, 1});
  const at::Tensor r = axis_modsum(x, q, -3);
  ASSERT_EQ(r.sizes(), (std::vector<int64_t>{1, 3, 1}));
  for (int64_t j = 0; j < 3; ++j) {
    const std::vector<int64_t> expected =
        column_sums(x.select(1, j), moduli[static_cast<size_t>(j)]);
    EXPECT_EQ(r[0][j][0].item<int64_t>(), expected[0]) << "line " << j;
  }
}

TEST(AxisModsum, SumThatWouldOverflowInt64IsExact) {
  std::mt19937_64 rng(6);
  const int64_t q = (int64_t{1} << 62) - 87;
  // The exact column sums reach about 4096 · 2^62 = 2^74, far beyond int64, so each result shows
  // whether reduction happens along the way.
  const at::Tensor x = random_below({4096, 8}, q, rng);
  const at::Tensor r = axis_modsum(x, long_tensor({q}), 0);
  EXPECT_EQ(r.sizes(), (std::vector<int64_t>{1, 8}));
  const std::vector<int64_t> expected = column_sums(x, q);
  EXPECT_EQ(std::vector<int64_t>(r.data_ptr<int64_t>(), r.data_ptr<int64_t>() + 8), expected);
}

TEST(AxisModsum, SingleOutputElementSumsEverything) {
  std::mt19937_64 rng(7);
  const int64_t q = 1000003;
  // With axis 0 reduced and the other axes of size 1, all 300 values go into one output element.
  const at::Tensor x = random_below({300, 1, 1}, q, rng);
  const at::Tensor r = axis_modsum(x, long_tensor({q}), 0);
  EXPECT_EQ(r.numel(), 1);
  EXPECT_EQ(r.item<int64_t>(), column_sums(x.reshape({300, 1}), q)[0]);
}

TEST(AxisModsum, ZeroSizedNonReducedDimensionGivesAnEmptyOutput) {
  // A zero-sized remaining axis produces an empty [1, 0] result rather than an error.
  const at::Tensor r = axis_modsum(at::empty({4, 0}, at::kLong), long_tensor({7}), 0);
  EXPECT_EQ(r.sizes(), (std::vector<int64_t>{1, 0}));
}

TEST(AxisModsum, RejectsOperandsThatAreNotInt64) {
  EXPECT_THROW(axis_modsum(at::ones({3, 2}, at::kInt), at::tensor({7}, at::kInt), 0), c10::Error);
}

TEST(ForeachReducedElt, SerialAndSplitPathsVisitEveryOutputOnce) {
  // At least two threads are needed for the parallel pass to split the work at all; the assertion
  // stops the test if the runtime refuses.
  at::set_num_threads(2);
  ASSERT_GT(at::get_num_threads(), 1);
  std::mt19937_64 rng(8);
  const at::Tensor x = random_below({64, 1024}, 1000, rng);  // 65536 elements
  const at::Tensor q = long_tensor({7});
  // Each output element should receive its column sum plus the marker exactly once.
  const at::Tensor expected = x.sum(0, true) + 1000000;
  for (const bool parallelize : {false, true}) {
    at::Tensor out = at::zeros({1, 1024}, at::kLong);
    auto iter = reduction_iterator(out, x, q);
    // 64 · 1024 = 65536 elements, at least GRAIN_SIZE, so the parallel pass has enough work to
    // split.
    ASSERT_GE(iter.numel(), at::internal::GRAIN_SIZE);
    foreach_reduced_elt(iter, plain_sum, parallelize);
    EXPECT_TRUE(at::equal(out, expected)) << "parallelize " << parallelize;
  }
}

TEST(AxisModsum, LargeInputTakesTheSplitPathWithTheSameResult) {
  at::set_num_threads(2);
  std::mt19937_64 rng(9);
  const int64_t q = (int64_t{1} << 62) - 57;
  // 256 · 512 = 131072 elements, large enough for axis_modsum to divide the work. The result must
  // still match the single-threaded reference.
  const at::Tensor x = random_below({256, 512, 1}, q, rng);  // 131072 elements
  const at::Tensor r = axis_modsum(x, long_tensor({q}), 0);
  const std::vector<int64_t> expected = column_sums(x.reshape({256, 512}), q);
  EXPECT_EQ(std::vector<int64_t>(r.data_ptr<int64_t>(), r.data_ptr<int64_t>() + 512), expected);
}

TEST(ForeachReducedElt, IteratorWithoutOutputFailsTheOutputCheck) {
  auto iter = at::TensorIteratorConfig().add_owned_input(long_tensor({1, 2})).build();
  // The iterator has no output operand, so foreach_reduced_elt must refuse it with c10::Error
  // before calling plain_sum.
  EXPECT_THROW(foreach_reduced_elt(iter, plain_sum, true), c10::Error);
}

}  // namespace
