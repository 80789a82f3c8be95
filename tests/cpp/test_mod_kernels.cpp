/*
 * Exercises the elementwise modular kernels mod_add, mod_mul and mod_nonneg and the shape helper
 * broadcast_shape on int64 ATen tensors. The modulus tensor q holds one modulus per last-axis
 * column and broadcasts against the operands like any other input. Results are checked against
 * 128-bit or plain int64 reference loops, against worked single-element cases, and for where they
 * land: with the in-place flag a first input of the full broadcast shape is overwritten and
 * returned, a smaller one leaves the kernel to allocate, and an explicit out tensor is the one
 * written. Bad dtypes, shapes and overlaps raise c10::Error.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tensor_engine/mod_kernels.h"

namespace {

using tensor_engine::broadcast_shape;
using tensor_engine::mod_add;
using tensor_engine::mod_mul;
using tensor_engine::mod_nonneg;

// Four moduli just below 2^62: a sum of two residues stays below 2^63 and fits int64, while a
// product needs 128 bits.
const std::vector<int64_t> kLargeModuli = {(int64_t{1} << 62) - 57, (int64_t{1} << 62) - 87,
                                          (int64_t{1} << 62) - 117, 4611686018326724609};

at::Tensor long_tensor(const std::vector<int64_t>& values) {
  return at::tensor(values, at::kLong);
}

// [rows, L] residues, column l uniform in [0, moduli[l]).
at::Tensor random_residues(int64_t rows, const std::vector<int64_t>& moduli, std::mt19937_64& rng) {
  at::Tensor out = at::empty({rows, static_cast<int64_t>(moduli.size())}, at::kLong);
  // The accessor checks that out is two-dimensional int64 and indexes it by row and column.
  auto acc = out.accessor<int64_t, 2>();
  for (int64_t i = 0; i < rows; ++i) {
    for (size_t l = 0; l < moduli.size(); ++l) {
      acc[i][l] = static_cast<int64_t>(rng() % static_cast<uint64_t>(moduli[l]));
    }
  }
  return out;
}

// Shapes align from the right as in NumPy: {4, 1, 3} and {5, 3} give {4, 5, 3}, and the empty
// scalar shape adds nothing.
TEST(BroadcastShape, AlignsAtTheLastDimension) {
  const std::vector<int64_t> a = {4, 1, 3};
  const std::vector<int64_t> b = {5, 3};
  const std::vector<int64_t> c = {};
  EXPECT_EQ(broadcast_shape({a, b, c}), (std::vector<int64_t>{4, 5, 3}));
  EXPECT_EQ(broadcast_shape({c}), std::vector<int64_t>{});
}

TEST(ModMul, ExactProductsNearTwoToThe62) {
  std::mt19937_64 rng(1);
  const at::Tensor q = long_tensor(kLargeModuli);
  const at::Tensor a = random_residues(3000, kLargeModuli, rng);
  const at::Tensor b = random_residues(3000, kLargeModuli, rng);
  // q of shape [4] broadcasts over the rows, so column l is reduced by kLargeModuli[l]; false asks
  // for a new tensor.
  const at::Tensor r = mod_mul(a, b, q, false);
  ASSERT_EQ(r.sizes(), a.sizes());
  auto ra = r.accessor<int64_t, 2>();
  auto aa = a.accessor<int64_t, 2>();
  auto ba = b.accessor<int64_t, 2>();
  for (int64_t i = 0; i < a.size(0); ++i) {
    for (size_t l = 0; l < kLargeModuli.size(); ++l) {
      // Residues are non-negative, so the reference product is taken in unsigned 128 bits.
      const unsigned __int128 p = static_cast<unsigned __int128>(aa[i][l]) * ba[i][l];
      ASSERT_EQ(static_cast<uint64_t>(ra[i][l]), static_cast<uint64_t>(p % kLargeModuli[l]));
    }
  }
}

TEST(ModAdd, RandomResiduesNearTwoToThe62) {
  std::mt19937_64 rng(2);
  const at::Tensor q = long_tensor(kLargeModuli);
  const at::Tensor a = random_residues(3000, kLargeModuli, rng);
  const at::Tensor b = random_residues(3000, kLargeModuli, rng);
  const at::Tensor r = mod_add(a, b, q, false);
  auto ra = r.accessor<int64_t, 2>();
  auto aa = a.accessor<int64_t, 2>();
  auto ba = b.accessor<int64_t, 2>();
  for (int64_t i = 0; i < a.size(0); ++i) {
    for (size_t l = 0; l < kLargeModuli.size(); ++l) {
      // Plain int64 addition is exact here because both addends are below 2^62.
      ASSERT_EQ(ra[i][l], (aa[i][l] + ba[i][l]) % kLargeModuli[l]);
    }
  }
}

// One scalar case; nonneg cases leave b unused.
struct ElementCase {
  const char* name;
  int64_t a;
  int64_t b;
  int64_t q;
  int64_t expected;
};

TEST(ModKernels, ElementEdgeCases) {
  const int64_t big = kLargeModuli[0];
  // mod_add subtracts q at most once from a sum of residues: 6 + 6 = 12 gives 5, and 2(big - 1)
  // gives big - 2.
  const std::vector<ElementCase> add_cases = {
      {"sum equal to q", 3, 4, 7, 0},
      {"both q-1", 6, 6, 7, 5},
      {"both q-1 near 2^62", big - 1, big - 1, big, big - 2},
      {"zero", 0, 0, 7, 0},
  };
  for (const auto& c : add_cases) {
    EXPECT_EQ(mod_add(long_tensor({c.a}), long_tensor({c.b}), long_tensor({c.q}), false).item<int64_t>(),
              c.expected)
        << c.name;
  }
  // mod_mul keeps the sign of the product as C++ % does: -10 * 1 with q = 7 gives -3, and -3 * -5
  // = 15 gives 1.
  const std::vector<ElementCase> mul_cases = {
      {"zero factor", 0, 5, 7, 0},
      {"both q-1", 6, 6, 7, 1},
      {"both q-1 near 2^62", big - 1, big - 1, big, 1},
      {"negative factor keeps the product's sign", -1, 1, 7, -1},
      {"negative factor, larger product", -10, 1, 7, -3},
      {"both negative", -3, -5, 7, 1},
  };
  for (const auto& c : mul_cases) {
    EXPECT_EQ(mod_mul(long_tensor({c.a}), long_tensor({c.b}), long_tensor({c.q}), false).item<int64_t>(),
              c.expected)
        << c.name;
  }
  // mod_nonneg adds q once to a negative value and leaves the rest alone: -7 gives 0, -8 only
  // reaches -1, and 9 stays 9 although it exceeds q.
  const std::vector<ElementCase> nonneg_cases = {
      {"minus q", -7, 0, 7, 0},
      {"minus q minus one", -8, 0, 7, -1},
      {"minus one", -1, 0, 7, 6},
      {"zero", 0, 0, 7, 0},
      {"positive unchanged", 9, 0, 7, 9},
  };
  for (const auto& c : nonneg_cases) {
    EXPECT_EQ(mod_nonneg(long_tensor({c.a}), long_tensor({c.q}), false).item<int64_t>(), c.expected)
        << c.name;
  }
}

TEST(ModKernels, InPlaceWritesIntoTheFirstInputOfTheFullShape) {
  const at::Tensor q = long_tensor({7, 11, 13});
  const at::Tensor a = long_tensor({1, 2, 3, 4, 5, 6}).reshape({2, 3});
  const at::Tensor b = long_tensor({6, 10, 12, 6, 10, 12}).reshape({2, 3});
  // a already has the broadcast shape [2, 3], so the sum is written into a and a itself is
  // returned.
  const at::Tensor r = mod_add(a, b, q, true);
  EXPECT_TRUE(r.is_same(a));
  EXPECT_TRUE(at::equal(a, long_tensor({0, 1, 2, 3, 4, 5}).reshape({2, 3})));

  // This call reads the a just overwritten: {0, 1, 2, 3, 4, 5} times b, e.g. 2 * 12 = 24 mod 13 =
  // 11 and 5 * 12 = 60 mod 13 = 8.
  const at::Tensor m = mod_mul(a, b, q, true);
  EXPECT_TRUE(m.is_same(a));
  EXPECT_TRUE(at::equal(a, long_tensor({0, 10, 11, 4, 7, 8}).reshape({2, 3})));

  const at::Tensor x = long_tensor({-7, -1, 5});
  // x of shape [3] matches q, so it is updated in place: -7 + 7 = 0, -1 + 11 = 10, and 5 is
  // unchanged.
  EXPECT_TRUE(mod_nonneg(x, q, true).is_same(x));
  EXPECT_TRUE(at::equal(x, long_tensor({0, 10, 5})));
}

TEST(ModKernels, BroadcastColumnAgainstModuliGivesANewTensor) {
  const at::Tensor q = long_tensor({7, 11, 13});
  const at::Tensor a = long_tensor({5, 12}).reshape({2, 1});
  const at::Tensor a_before = a.clone();
  // A [2, 1] column cannot hold the [2, 3] result, so even with the in-place flag a new tensor is
  // returned and a is untouched.
  const at::Tensor r = mod_mul(a, a, q, true);
  EXPECT_FALSE(r.is_same(a));
  EXPECT_TRUE(at::equal(a, a_before));
  // 25 mod (7, 11, 13) and 144 mod (7, 11, 13)
  EXPECT_TRUE(at::equal(r, long_tensor({4, 3, 12, 4, 1, 1}).reshape({2, 3})));

  const at::Tensor s = mod_add(a, a, q, true);
  EXPECT_FALSE(s.is_same(a));
  // one conditional subtraction: 10 -> 3 | 10 | 10 and 24 -> 17 | 13 | 11
  EXPECT_TRUE(at::equal(s, long_tensor({3, 10, 10, 17, 13, 11}).reshape({2, 3})));
}

TEST(ModKernels, ExplicitOutIsWrittenAndReturnedEvenInPlace) {
  const at::Tensor q = long_tensor({7, 11});
  const at::Tensor a = long_tensor({3, 4, 5, 6}).reshape({2, 2});
  const at::Tensor a_before = a.clone();
  at::Tensor out = at::zeros({2, 2}, at::kLong);
  // The explicit out is written and returned while a, despite the in-place flag, keeps its values:
  // 9 mod 7 = 2, 16 mod 11 = 5, 25 mod 7 = 4, 36 mod 11 = 3.
  const at::Tensor r = mod_mul(a, a, q, true, out);
  EXPECT_TRUE(r.is_same(out));
  EXPECT_TRUE(at::equal(a, a_before));
  EXPECT_TRUE(at::equal(out, long_tensor({2, 5, 4, 3}).reshape({2, 2})));

  at::Tensor out2 = at::zeros({2}, at::kLong);
  const at::Tensor x = long_tensor({-3, 4});
  // Same for mod_nonneg: -3 + 7 = 4 goes to out2 and x stays {-3, 4}.
  EXPECT_TRUE(mod_nonneg(x, q, true, out2).is_same(out2));
  EXPECT_TRUE(at::equal(out2, long_tensor({4, 4})));
  EXPECT_TRUE(at::equal(x, long_tensor({-3, 4})));
}

TEST(ModKernels, StridedAndLargeOperandsMatchAnElementLoop) {
  std::mt19937_64 rng(3);
  const std::vector<int64_t> moduli = {kLargeModuli[0], kLargeModuli[1], kLargeModuli[2]};
  // Transposed operands take the strided path; 40000 rows exceed one chunk.
  const at::Tensor a = random_residues(40000, moduli, rng).t().contiguous().t();
  const at::Tensor b = random_residues(40000, moduli, rng);
  const at::Tensor q = long_tensor(moduli);
  // Guards the premise: without it the strided path would go untested.
  ASSERT_FALSE(a.is_contiguous());
  const at::Tensor product = mod_mul(a, b, q, false);
  const at::Tensor sum = mod_add(a, b, q, false);
  auto pa = product.accessor<int64_t, 2>();
  auto sa = sum.accessor<int64_t, 2>();
  auto aa = a.accessor<int64_t, 2>();
  auto ba = b.accessor<int64_t, 2>();
  for (int64_t i = 0; i < a.size(0); ++i) {
    for (size_t l = 0; l < moduli.size(); ++l) {
      const unsigned __int128 p = static_cast<unsigned __int128>(aa[i][l]) * ba[i][l];
      ASSERT_EQ(static_cast<uint64_t>(pa[i][l]), static_cast<uint64_t>(p % moduli[l]));
      ASSERT_EQ(sa[i][l], (aa[i][l] + ba[i][l]) % moduli[l]);
    }
  }
}

// Every operand must be int64: all-int32 calls and an int32 a with an int64 q are rejected alike.
TEST(ModKernels, RejectsOperandsThatAreNotInt64) {
  const at::Tensor q32 = at::tensor({7}, at::kInt);
  const at::Tensor a32 = at::tensor({3, 4}, at::kInt);
  const at::Tensor q = long_tensor({7});
  EXPECT_THROW(mod_mul(a32, a32, q32, true), c10::Error);
  EXPECT_THROW(mod_add(a32, a32, q32, true), c10::Error);
  EXPECT_THROW(mod_nonneg(a32, q32, true), c10::Error);
  EXPECT_THROW(mod_mul(a32, a32, q, false), c10::Error);
}

TEST(ModKernels, RejectsShapesThatDoNotBroadcastAndLeavesOutUnchanged) {
  at::Tensor out = at::full({2, 3}, 9, at::kLong);
  // Shapes [3] and [2] do not broadcast; the error must come before out is touched, so it still
  // holds nines.
  EXPECT_THROW(mod_mul(long_tensor({1, 2, 3}), long_tensor({1, 2}), long_tensor({7}), false, out),
               c10::Error);
  EXPECT_TRUE(at::equal(out, at::full({2, 3}, 9, at::kLong)));
}

TEST(ModKernels, RejectsPartialOverlapBetweenOutAndInput) {
  at::Tensor a = long_tensor({1, 2, 3, 4});
  // out is a[1..3] and the input a[0..2]: they share storage shifted by one element, so writing
  // out[i] would overwrite input element i + 1 before it is read.
  at::Tensor out = a.narrow(0, 1, 3);
  EXPECT_THROW(mod_mul(a.narrow(0, 0, 3), long_tensor({1, 1, 1}), long_tensor({7}), false, out),
               c10::Error);
}

}  // namespace
