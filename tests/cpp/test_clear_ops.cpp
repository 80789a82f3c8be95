/*
 * Tests the clear-side helpers: centring and reducing modulo a plaintext modulus t read from a
 * context, ApplyClear leaving its input alone, clear_mat_mul's sliced contraction matching one
 * broadcast product, and conversion of a client query message into plain structs. rbgv builds a
 * context whose only set field is a single-entry plaintext modulus list, and values flattens a
 * tensor into a vector so results can be compared with expected lists.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "homomorphic_operations/clear_arithmetic.h"
#include "homomorphic_operations/clear_ops.h"
#include "homomorphic_operations/client_query.h"
#include "encryption_schemes/plaintext_modulus.h"

namespace {

using encryption_schemes::center_mod_t;
using encryption_schemes::reduce_mod_t;

at::Tensor longs(const std::vector<int64_t>& v) { return at::tensor(v, at::kLong); }

// Only pt_mod_state.active_q_list is set; is_ckks keeps its default.
context_utils::ContextData rbgv(int64_t t) {
  context_utils::ContextData context;
  context.pt_mod_state.active_q_list = longs({t});
  return context;
}

std::vector<int64_t> values(const at::Tensor& x) {
  // Made contiguous so the raw pointer range walks the elements in row-major order.
  const at::Tensor dense = x.contiguous();
  return {dense.data_ptr<int64_t>(), dense.data_ptr<int64_t>() + dense.numel()};
}

// Residues above t/2 become r - t, and a residue of exactly t/2 stays. For t = 8, 4 stays 4 and 5
// becomes -3. For t = 7, 4 exceeds 3.5 and becomes -3. For t = 2^62 - 1 = 2h + 1, h stays and h +
// 1 becomes -h.
TEST(PlaintextModulus, CentresStrictlyAboveTheExactHalf) {
  constexpr int64_t kLargest = (int64_t{1} << 62) - 1;
  struct Case {
    int64_t t;
    std::vector<int64_t> residues, centred;
  };
  for (const Case& c : {Case{7, {0, 3, 4, 6}, {0, 3, -3, -1}}, Case{8, {0, 4, 5, 7}, {0, 4, -3, -1}},
                        Case{1, {0}, {0}}, Case{2, {0, 1}, {0, 1}},
                        Case{kLargest, {kLargest / 2, kLargest / 2 + 1, kLargest - 1},
                             {kLargest / 2, -(kLargest / 2), -1}}}) {
    const at::Tensor y = longs(c.residues);
    EXPECT_EQ(values(center_mod_t(rbgv(c.t), y)), c.centred) << "t = " << c.t;
    // center_mod_t returns a new tensor; the residues passed in are unchanged.
    EXPECT_EQ(values(y), c.residues) << "input kept, t = " << c.t;
  }
}

TEST(PlaintextModulus, ReducesInPlaceWithFlooredRemainder) {
  const at::Tensor x = longs({-1, -7, 13, std::numeric_limits<int64_t>::min()});
  const at::Tensor result = reduce_mod_t(rbgv(7), x);
  // The result is the very tensor passed in, reduced into [0, t) with a floored remainder: -1
  // gives 6, -7 gives 0 and 13 gives 6.
  EXPECT_TRUE(result.is_same(x));
  EXPECT_EQ(values(x), (std::vector<int64_t>{6, 0, 6, 6}));  // 2^63 = 8^21 = 1 mod 7

  // A single modulus acts as a scalar: zero-dimensional inputs stay so.
  const at::Tensor scalar = at::scalar_tensor(-1, at::kLong);
  EXPECT_EQ(reduce_mod_t(rbgv(7), scalar).dim(), 0);
  EXPECT_EQ(scalar.item<int64_t>(), 6);
}

TEST(PlaintextModulus, RejectsAnythingButOnePositiveModulus) {
  context_utils::ContextData unloaded;
  context_utils::ContextData two = rbgv(17);
  two.pt_mod_state.active_q_list = longs({17, 19});
  // Each of these throws: no modulus list, t of 0 or negative, t = 2^62 (one above the largest
  // value accepted above), and two moduli.
  for (const auto& context : {unloaded, rbgv(0), rbgv(-5), rbgv(int64_t{1} << 62), two}) {
    EXPECT_THROW(reduce_mod_t(context, longs({1})), std::invalid_argument);
    EXPECT_THROW(center_mod_t(context, longs({1})), std::invalid_argument);
  }
}

TEST(ApplyClear, LeavesItsInputUnchanged) {
  const at::Tensor x = longs({-1, 20});
  // Squares with no parameters. (-1)^2 = 1 stays, and 400 reduces to 9, which centres to -8.
  const at::Tensor y = homomorphic_operations::ApplyClear(tesvora_proto::Square, {}, rbgv(17), x);
  EXPECT_EQ(values(y), (std::vector<int64_t>{1, -8}));  // 400 = 9 mod 17, above 8.5
  EXPECT_EQ(values(x), (std::vector<int64_t>{-1, 20}));
}

// Large matrices are contracted a slice of output rows at a time; the result
// must be what one broadcast product and sum give (bit for bit in floating
// point, and equal to exact integer sums modulo t).
TEST(ClearMatMul, SlicedContractionEqualsTheWholeProduct) {
  at::manual_seed(7);
  const int64_t out = 19, lead = 64, d = 16384;  // 8 MiB per output row: several slices
  const at::Tensor x = at::randn({lead, d}, at::kDouble);
  const at::Tensor w = at::randn({out, d}, at::kDouble);
  context_utils::ContextData ckks;
  ckks.is_ckks = true;
  // x becomes [lead, d, 1] and w becomes [out, 1, d, 1]. Their product summed over d gives [out,
  // lead, 1], so entry (o, p) is the dot product of w row o with x row p.
  const at::Tensor whole = at::mul(x.unsqueeze(-1), w.unsqueeze(-1).unsqueeze(-3)).sum(-2).reshape({out, lead});
  // at::equal demands identical bits, not closeness within a tolerance.
  EXPECT_TRUE(at::equal(homomorphic_operations::clear_mat_mul(ckks, x, w, -1), whole));

  const int64_t t = 65537;
  const at::Tensor xi = at::randint(-40000, 40000, {lead, d}, at::kLong);
  const at::Tensor wi = at::randint(-40000, 40000, {out, d}, at::kLong);
  const std::vector<int64_t> got = values(homomorphic_operations::clear_mat_mul(rbgv(t), xi, wi, -1));
  const int64_t* xs = xi.data_ptr<int64_t>();
  const int64_t* ws = wi.data_ptr<int64_t>();
  for (int64_t o = 0; o < out; ++o) {
    for (int64_t p = 0; p < lead; ++p) {
      __int128 sum = 0;
      // The sum is kept in 128 bits so it is exact before the reduction.
      for (int64_t i = 0; i < d; ++i) sum += static_cast<__int128>(ws[o * d + i]) * xs[p * d + i];
      // C++ % truncates toward zero, so a negative remainder gets t added. Values above t / 2 =
      // 32768 are then moved down by t, as in the centring above.
      int64_t r = static_cast<int64_t>(sum % t);
      if (r < 0) r += t;
      if (r > t / 2) r -= t;
      ASSERT_EQ(got[o * lead + p], r) << o << ", " << p;
    }
  }
}

TEST(ClientQuery, ConvertsBlocksAndKeyTypesAsReceived) {
  tesvora_proto::QueryClientSequentialHomOp message;
  // Key types are stored as raw ints, in message order, including values such as 9.
  for (int key : {2, 0, 9}) message.add_key_types(static_cast<tesvora_proto::AuxKeyType>(key));
  auto* first = message.add_client_blocks();
  first->set_block_index(4);
  first->set_is_last(true);
  first->add_op_types(tesvora_proto::Softmax);
  // 42 is not a named op type; it must still be copied as its number.
  first->add_op_types(static_cast<tesvora_proto::HomOpType>(42));
  first->add_apply_clear_params_list()->mutable_softmax()->set_dim(-1);
  message.add_client_blocks();

  const auto query = homomorphic_operations::to_client_sequential_hom_op(message);
  // The original message is changed after conversion. The query must still see dim -1, which shows
  // the parameters were copied rather than referenced.
  first->mutable_apply_clear_params_list(0)->mutable_softmax()->set_dim(5);  // the copy is deep

  EXPECT_EQ(query.key_types, (std::vector<int32_t>{2, 0, 9}));
  ASSERT_EQ(query.client_blocks.size(), 2u);
  const auto& block = query.client_blocks[0];
  EXPECT_EQ(block.block_index, 4);
  EXPECT_TRUE(block.is_last);
  EXPECT_EQ(block.op_types, (std::vector<int32_t>{tesvora_proto::Softmax, 42}));
  ASSERT_EQ(block.apply_clear_params_list.size(), 1u);
  EXPECT_EQ(block.apply_clear_params_list[0].softmax().dim(), -1);
  // The second block was added empty and converts to empty lists.
  EXPECT_TRUE(query.client_blocks[1].op_types.empty());
}

}  // namespace
