#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

#include "tensor_engine/random_stream.h"

namespace tensor_engine {

// Initialises libsodium on first use in the process; throws
// std::runtime_error "Failed to initialize Libsodium!" when that fails.
void ensure_sodium();

// Sets every element of the int64 tensor x (any strides) to an independent
// uniform integer in [lo, hi), drawing one libsodium value per element in
// element order. A range of width 0 or 1 yields lo everywhere.
void fill_uniform(at::Tensor& x, int32_t lo, int32_t hi);

// Sets every element of the int64 tensor x (any strides, written in place) to
// an independent uniform residue in [0, q), q > 0. Above 2^31 - 1 the 64-bit
// words come from `stream`, else from fill_uniform; without a stream, one with
// a fresh key is used.
void sample_uniform_mod(at::Tensor x, int64_t q);
void sample_uniform_mod(at::Tensor x, int64_t q, RandomStream& stream);

// New float32 tensor of `shape` with independent N(0, sigma^2) samples
// (single-precision Box-Muller, one 8-byte word of `stream` per pair of
// samples; without a stream, one with a fresh key is used).
at::Tensor sample_gaussian(std::vector<int64_t> shape, int32_t sigma);
at::Tensor sample_gaussian(std::vector<int64_t> shape, int32_t sigma, RandomStream& stream);

}  // namespace tensor_engine
