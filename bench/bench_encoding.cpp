/*
 * Times CKKS and RBGV encoding and decoding on a ring of 8192 slots. Every benchmark builds the
 * same context from transform records for the single prime 65537, and builds its input before the
 * timed loop. Decode benchmarks first encode once to get an input of the right form. The RBGV
 * loops hand each call a fresh clone of the input, and that copy is timed along with the call.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_tables.h"
#include "encryption_schemes/ckks_scheme.h"
#include "encryption_schemes/rbgv_scheme.h"

namespace {

// CKKS inputs hold kN / 2 values and RBGV inputs hold kN values.
constexpr int64_t kN = 8192;
// make_transform needs t = 1 mod 2n: 65536 is divisible by 2 * 8192 = 16384, giving the
// root-search exponent 65536 / 16384 = 4.
constexpr int64_t kPlainModulus = 65537;

// What the encoders read: the scale, t and the transform records modulo t.
context_utils::ContextData encoding_context() {
  context_utils::ContextData context;
  context.n = static_cast<int32_t>(kN);
  // A scale of 2^40 for the CKKS encoder.
  context.pt_scale = int64_t{1} << 40;
  // The transform is built with one limb, so every table has a single row for t.
  const bench_tables::Transform t = bench_tables::make_transform(kN, {kPlainModulus});
  context.pt_pack_params = t.params;
  context.pt_pack_state = t.state;
  // The records' modulus state goes into both pt_pack_state and pt_mod_state, so both name the
  // same single modulus t.
  context.pt_mod_state = t.state.mod_state;
  return context;
}

void BM_CkksEncode(benchmark::State& state) {
  const context_utils::ContextData context = encoding_context();
  // rand draws from [0, 1), so the inputs lie in [-1, 1).
  const at::Tensor x = at::rand({kN / 2}, at::kDouble) * 2 - 1;
  encryption_schemes::_CKKS ckks;
  for (auto _ : state) benchmark::DoNotOptimize(ckks.encode(context, x, std::nullopt));
}
BENCHMARK(BM_CkksEncode)->Unit(benchmark::kMicrosecond);

void BM_CkksDecode(benchmark::State& state) {
  const context_utils::ContextData context = encoding_context();
  encryption_schemes::_CKKS ckks;
  // The encoded values are converted to double before they are decoded.
  const at::Tensor y = ckks.encode(context, at::rand({kN / 2}, at::kDouble) * 2 - 1, std::nullopt).to(at::kDouble);
  for (auto _ : state) benchmark::DoNotOptimize(ckks.decode(context, y, std::nullopt));
}
BENCHMARK(BM_CkksDecode)->Unit(benchmark::kMicrosecond);

void BM_RbgvEncode(benchmark::State& state) {
  const context_utils::ContextData context = encoding_context();
  // randint excludes its upper bound, so the values run from -100 to 99.
  const at::Tensor x = at::randint(-100, 100, {kN}, at::kLong);
  encryption_schemes::_RBGV rbgv;
  for (auto _ : state) benchmark::DoNotOptimize(rbgv.encode(context, x.clone(), std::nullopt));
}
BENCHMARK(BM_RbgvEncode)->Unit(benchmark::kMicrosecond);

void BM_RbgvDecode(benchmark::State& state) {
  const context_utils::ContextData context = encoding_context();
  encryption_schemes::_RBGV rbgv;
  const at::Tensor y = rbgv.encode(context, at::randint(-100, 100, {kN}, at::kLong), std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(rbgv.decode(context, y.clone(), std::nullopt));
}
BENCHMARK(BM_RbgvDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
