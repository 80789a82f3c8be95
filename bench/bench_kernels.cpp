/*
 * Times the modular kernels and CRT lifting on 8192 rows of residues modulo three primes. Inputs
 * come from a seeded mt19937_64, so every run sees the same numbers. crt_state builds the product
 * Q of the moduli and, for each q, the term (Q/q)·((Q/q)^-1 mod q) that the lifts add up. The CRT
 * benchmarks take argument 0 for residues of arbitrary values or 1 for residues of small signed
 * values, and crt_input makes that choice.
 */
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "context_utils/src/context/context_data.h"
#include "tensor_engine/big_integer.h"
#include "tensor_engine/crt_reconstruct.h"
#include "tensor_engine/mod_kernels.h"
#include "tensor_engine/src/axis_modsum/axis_modsum.h"

namespace {

using tensor_engine::BigInteger;

// The number of rows in each residue tensor. Items processed are counted per row or per residue as
// noted at each benchmark.
constexpr int64_t kRows = 8192;
// Three ~50-bit primes, as in a small decryption modulus chain.
const std::vector<int64_t> kModuli = {1125899906842597, 1125899906842589, 1125899906842573};

// Returns a rows × moduli.size() tensor whose column l holds rng() reduced modulo moduli[l].
at::Tensor random_residues(int64_t rows, const std::vector<int64_t>& moduli, uint64_t seed) {
  std::mt19937_64 rng(seed);
  at::Tensor x = at::empty({rows, static_cast<int64_t>(moduli.size())}, at::kLong);
  // The freshly made tensor is contiguous, so entry (i, l) sits at i * columns + l.
  int64_t* data = x.data_ptr<int64_t>();
  for (int64_t i = 0; i < rows; ++i) {
    for (size_t l = 0; l < moduli.size(); ++l) {
      data[i * static_cast<int64_t>(moduli.size()) + static_cast<int64_t>(l)] =
          static_cast<int64_t>(rng() % static_cast<uint64_t>(moduli[l]));
    }
  }
  return x;
}

// Residues of values below 2^40 in magnitude, as decryption produces them.
at::Tensor small_value_residues(int64_t rows, const std::vector<int64_t>& moduli, uint64_t seed) {
  std::mt19937_64 rng(seed);
  at::Tensor x = at::empty({rows, static_cast<int64_t>(moduli.size())}, at::kLong);
  int64_t* data = x.data_ptr<int64_t>();
  for (int64_t i = 0; i < rows; ++i) {
    // The top 40 bits of rng() lie in [0, 2^40), and subtracting 2^39 gives v in [-2^39, 2^39).
    const int64_t v = static_cast<int64_t>(rng() >> 24) - (int64_t{1} << 39);
    for (size_t l = 0; l < moduli.size(); ++l) {
      // Since |v| < 2^39 is far below each ~2^50 modulus, one addition of q brings a negative v
      // into [0, q). For example, with q = 7, v = -3 would give 4.
      data[i * static_cast<int64_t>(moduli.size()) + static_cast<int64_t>(l)] = v < 0 ? v + moduli[l] : v;
    }
  }
  return x;
}

// Argument 0: residues of any value; 1: decryption results.
at::Tensor crt_input(const benchmark::State& bench, uint64_t seed) {
  // The benchmark's argument 0 selects uniform residues, and any other value selects small-value
  // residues.
  return bench.range(0) == 0 ? random_residues(kRows, kModuli, seed) : small_value_residues(kRows, kModuli, seed);
}

// A one-limb BigInteger holding v.
BigInteger big(uint64_t v) {
  BigInteger b;
  b.limbs.push_back(v);
  return b;
}

// Square-and-multiply in 128 bits, so products of two values below m cannot overflow. For example,
// power_mod(3, 5, 7) reads the bits of 5 = 101b: result becomes 3, b becomes 2, then b becomes 4,
// then result = 12 mod 7 = 5, which matches 243 mod 7.
uint64_t power_mod(uint64_t base, uint64_t exponent, uint64_t m) {
  unsigned __int128 result = 1;
  unsigned __int128 b = base % m;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) {
      result = result * b % m;
    }
    b = b * b % m;
  }
  return static_cast<uint64_t>(result);
}

context_utils::ModStateData crt_state() {
  context_utils::ModStateData state;
  // Starting from 1, the loop multiplies Q up to the product of all three moduli.
  state.active_q = big(1);
  for (const int64_t q : kModuli) {
    state.active_q = tensor_engine::big_mul(state.active_q, big(static_cast<uint64_t>(q)));
  }
  for (const int64_t q : kModuli) {
    const uint64_t m = static_cast<uint64_t>(q);
    // Q/q is an exact quotient because q is one of Q's factors.
    const BigInteger cofactor = tensor_engine::big_divmod(state.active_q, big(m)).first;
    // The remainder is below q and so fits in one limb.
    const uint64_t cofactor_mod = tensor_engine::big_divmod(cofactor, big(m)).second.limbs.at(0);
    // Fermat inverse: the moduli are prime.
    state.active_reconstruction_terms.push_back(
        tensor_engine::big_mul(cofactor, big(power_mod(cofactor_mod, m - 2, m))));
  }
  // The count, the list and the terms must agree, as the decryption checks in the encryption
  // scheme code require.
  state.active_len_q_list = static_cast<int32_t>(kModuli.size());
  state.active_q_list = at::tensor(kModuli, at::kLong);
  return state;
}

// Each iteration multiplies 8192 × 3 = 24576 residue pairs, which is the item count reported.
void BM_mod_mul(benchmark::State& bench) {
  const at::Tensor a = random_residues(kRows, kModuli, 1);
  const at::Tensor b = random_residues(kRows, kModuli, 2);
  const at::Tensor q = at::tensor(kModuli, at::kLong);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(tensor_engine::mod_mul(a, b, q, false));
  }
  bench.SetItemsProcessed(bench.iterations() * a.numel());
}
BENCHMARK(BM_mod_mul)->Unit(benchmark::kMicrosecond);

void BM_mod_add(benchmark::State& bench) {
  const at::Tensor a = random_residues(kRows, kModuli, 3);
  const at::Tensor b = random_residues(kRows, kModuli, 4);
  const at::Tensor q = at::tensor(kModuli, at::kLong);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(tensor_engine::mod_add(a, b, q, false));
  }
  bench.SetItemsProcessed(bench.iterations() * a.numel());
}
BENCHMARK(BM_mod_add)->Unit(benchmark::kMicrosecond);

// A single-modulus tensor of shape 1024 × 1024 × 1. Axis -3 is its first axis, so each iteration
// sums 1024 rows for each of 1024 columns.
void BM_axis_modsum(benchmark::State& bench) {
  const int64_t t = 65537;
  const at::Tensor x = random_residues(1024 * 1024, {t}, 5).reshape({1024, 1024, 1});
  const at::Tensor q = at::tensor({t}, at::kLong);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(tensor_engine::axis_modsum(x, q, -3));
  }
  bench.SetItemsProcessed(bench.iterations() * x.numel());
}
BENCHMARK(BM_axis_modsum)->Unit(benchmark::kMillisecond);

// The lift targets the full product Q, and each row counts as one item.
void BM_crt_reconstruct(benchmark::State& bench) {
  const context_utils::ModStateData state = crt_state();
  const at::Tensor x = random_residues(kRows, kModuli, 6);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(tensor_engine::crt_reconstruct(state, x, state.active_q));
  }
  bench.SetItemsProcessed(bench.iterations() * kRows);
}
BENCHMARK(BM_crt_reconstruct)->Unit(benchmark::kMillisecond);

void BM_crt_centered_to_double(benchmark::State& bench) {
  const context_utils::ModStateData state = crt_state();
  const at::Tensor x = crt_input(bench, 7);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(tensor_engine::crt_centered_to_double(state, x));
  }
  bench.SetItemsProcessed(bench.iterations() * kRows);
}
BENCHMARK(BM_crt_centered_to_double)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_crt_centered_mod_t(benchmark::State& bench) {
  const context_utils::ModStateData state = crt_state();
  const at::Tensor x = crt_input(bench, 8);
  // RBGV decryption lifts with correction 1.
  const int32_t correction = bench.range(0) == 0 ? -3 : 1;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(tensor_engine::crt_centered_mod_t(state, x, correction, 65537));
  }
  bench.SetItemsProcessed(bench.iterations() * kRows);
}
BENCHMARK(BM_crt_centered_mod_t)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
