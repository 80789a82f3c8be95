/*
 * Times the forward and inverse negacyclic transforms on n = 8192 with one or three limbs, and
 * times uniform and Gaussian sampling of 8192 values. The transform records come from bench_tables
 * for the first `limbs` primes of kPrimes. Tables and inputs are built before the timed loop, so
 * only the kernel calls are measured.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_tables.h"
#include "tensor_engine/ntt.h"
#include "tensor_engine/sampling.h"

namespace {

// The ring dimension; kPrimes are 1 mod 2 * 8192, as the root search in make_transform needs.
constexpr int64_t kN = 8192;
// Primes q = 1 mod 2^14 just below 2^50.
const std::vector<uint64_t> kPrimes = {1125899906826241, 1125899906629633, 1125899905744897};

// Takes the first `limbs` primes, where `limbs` is the benchmark argument, which is 1 or 3 here.
bench_tables::Transform make_transform(int64_t limbs) {
  return bench_tables::make_transform(kN, std::vector<uint64_t>(kPrimes.begin(), kPrimes.begin() + limbs));
}

// Both transforms overwrite an input of the output shape with residues, so
// the same tensor stays a valid input across iterations.
void BM_NttForward(benchmark::State& state) {
  const bench_tables::Transform t = make_transform(state.range(0));
  // The values are drawn below kPrimes[2], the smallest of the three, so each value is a valid
  // residue for every limb.
  const at::Tensor x = at::randint(0, static_cast<int64_t>(kPrimes[2]), {kN, state.range(0)}, at::kLong);
  // Axis -2 is the kN axis of the {kN, limbs} input.
  for (auto _ : state) benchmark::DoNotOptimize(tensor_engine::ntt_forward(x, t.params, t.state, -2));
}
BENCHMARK(BM_NttForward)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_NttInverse(benchmark::State& state) {
  const bench_tables::Transform t = make_transform(state.range(0));
  const at::Tensor x = at::randint(0, static_cast<int64_t>(kPrimes[2]), {kN, state.range(0)}, at::kLong);
  for (auto _ : state) benchmark::DoNotOptimize(tensor_engine::ntt_inverse(x, t.params, t.state));
}
BENCHMARK(BM_NttInverse)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_SampleUniformMod(benchmark::State& state) {
  const at::Tensor x = at::empty({kN}, at::kLong);
  // The sampler writes into x, so no result is kept.
  for (auto _ : state) tensor_engine::sample_uniform_mod(x, static_cast<int64_t>(kPrimes[0]));
}
BENCHMARK(BM_SampleUniformMod)->Unit(benchmark::kMicrosecond);

void BM_SampleGaussian(benchmark::State& state) {
  // Gaussian samples of standard deviation 3 for kN entries.
  for (auto _ : state) benchmark::DoNotOptimize(tensor_engine::sample_gaussian({kN}, 3));
}
BENCHMARK(BM_SampleGaussian)->Unit(benchmark::kMicrosecond);

}  // namespace
