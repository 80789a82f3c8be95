#include <benchmark/benchmark.h>

#include <ATen/ATen.h>

#include "homomorphic_operations/clear_ops.h"
#include "serialization/tensor_codec.h"

namespace {

constexpr int64_t kSize = 1024;
constexpr int64_t kPlaintextModulus = 65537;

// A constant matrix product as a client block meets it: the matrix is decoded
// from its holder on every call, as the block's parameters are.
void BM_ApplyClearMatMul(benchmark::State& state, bool is_ckks) {
  context_utils::ContextData context;
  context.is_ckks = is_ckks;
  context.pt_mod_state.active_q_list = at::tensor({kPlaintextModulus}, at::kLong);

  const at::Tensor w = is_ckks ? at::randn({kSize, kSize}, at::kDouble)
                               : at::randint(kPlaintextModulus, {kSize, kSize}, at::kLong);
  const at::Tensor x = is_ckks ? at::randn({kSize}, at::kDouble)
                               : at::randint(kPlaintextModulus, {kSize}, at::kLong);
  tesvora_proto::ApplyClearParams params;
  serialization::tensor_to_holder(w, *params.mutable_const_mat_mul()->mutable_data());

  for (auto _ : state) {
    benchmark::DoNotOptimize(
        homomorphic_operations::ApplyClear(tesvora_proto::MatMulBaseKey, params, context, x));
  }
  state.SetItemsProcessed(state.iterations() * kSize * kSize);
}

BENCHMARK_CAPTURE(BM_ApplyClearMatMul, rbgv_t65537_1024x1024, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApplyClearMatMul, ckks_1024x1024, true)->Unit(benchmark::kMillisecond);

}  // namespace
