#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tensor_engine/ntt.h"
#include "tensor_engine/sampling.h"

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr int64_t kN = 8192;
constexpr int kLogN = 13;
// Primes q = 1 mod 2^14 just below 2^50.
constexpr u64 kPrimes[] = {1125899906826241, 1125899906629633, 1125899905744897};

u64 pow_mod(u64 base, u64 exp, u64 q) {
  u64 result = 1;
  for (; exp > 0; exp >>= 1) {
    if (exp & 1) result = static_cast<u64>(static_cast<u128>(result) * base % q);
    base = static_cast<u64>(static_cast<u128>(base) * base % q);
  }
  return result;
}

int64_t bit_reverse(int64_t i) {
  int64_t r = 0;
  for (int b = 0; b < kLogN; ++b) r |= ((i >> b) & 1) << (kLogN - 1 - b);
  return r;
}

// Context records for the first `limbs` primes: bit-reversed powers of a
// primitive 2n-th root of unity and of its inverse.
struct Transform {
  context_utils::CrtParamsData params;
  context_utils::CrtStateData state;
};

Transform make_transform(int64_t limbs) {
  Transform t;
  at::Tensor psi_arr = at::empty({limbs, kN}, at::kLong);
  at::Tensor psi_inv_arr = at::empty({limbs, kN}, at::kLong);
  at::Tensor n_inv = at::empty({limbs}, at::kLong);
  at::Tensor q_list = at::empty({limbs}, at::kLong);
  for (int64_t l = 0; l < limbs; ++l) {
    const u64 q = kPrimes[l];
    u64 psi = 0;
    for (u64 g = 2; psi == 0; ++g) {
      const u64 candidate = pow_mod(g, (q - 1) / (2 * kN), q);
      if (pow_mod(candidate, kN, q) == q - 1) psi = candidate;
    }
    const u64 psi_inv = pow_mod(psi, q - 2, q);
    for (int64_t i = 0; i < kN; ++i) {
      psi_arr[l][i] = static_cast<int64_t>(pow_mod(psi, bit_reverse(i), q));
      psi_inv_arr[l][i] = static_cast<int64_t>(pow_mod(psi_inv, bit_reverse(i), q));
    }
    n_inv[l] = static_cast<int64_t>(pow_mod(kN, q - 2, q));
    q_list[l] = static_cast<int64_t>(q);
  }
  at::Tensor perm = at::empty({kN}, at::kLong);
  for (int64_t i = 0; i < kN; ++i) perm[i] = bit_reverse(i);
  t.params.n = kN;
  t.params.logn = kLogN;
  t.params.perm = perm;
  t.state.mod_state.active_q_list = q_list;
  t.state.mod_state.active_len_q_list = static_cast<int32_t>(limbs);
  t.state.active_psi_arr = psi_arr;
  t.state.active_psi_inv_arr = psi_inv_arr;
  t.state.active_n_inv_list = n_inv;
  return t;
}

// Both transforms overwrite an input of the output shape with residues, so
// the same tensor stays a valid input across iterations.
void BM_NttForward(benchmark::State& state) {
  const Transform t = make_transform(state.range(0));
  const at::Tensor x = at::randint(0, static_cast<int64_t>(kPrimes[2]), {kN, state.range(0)}, at::kLong);
  for (auto _ : state) benchmark::DoNotOptimize(tensor_engine::ntt_forward(x, t.params, t.state, -2));
}
BENCHMARK(BM_NttForward)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_NttInverse(benchmark::State& state) {
  const Transform t = make_transform(state.range(0));
  const at::Tensor x = at::randint(0, static_cast<int64_t>(kPrimes[2]), {kN, state.range(0)}, at::kLong);
  for (auto _ : state) benchmark::DoNotOptimize(tensor_engine::ntt_inverse(x, t.params, t.state));
}
BENCHMARK(BM_NttInverse)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_SampleUniformMod(benchmark::State& state) {
  const at::Tensor x = at::empty({kN}, at::kLong);
  for (auto _ : state) tensor_engine::sample_uniform_mod(x, static_cast<int64_t>(kPrimes[0]));
}
BENCHMARK(BM_SampleUniformMod)->Unit(benchmark::kMicrosecond);

void BM_SampleGaussian(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tensor_engine::sample_gaussian({kN}, 3));
}
BENCHMARK(BM_SampleGaussian)->Unit(benchmark::kMicrosecond);

}  // namespace
