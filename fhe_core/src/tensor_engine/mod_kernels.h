#pragma once

#include <ATen/ATen.h>

#include <vector>

namespace tensor_engine {

// Shapes aligned at their last dimension; each result size is the largest.
std::vector<int64_t> broadcast_shape(const std::vector<at::IntArrayRef>& shapes);

// Picks the tensor that receives a kernel's result: `out` if given, else the
// first input when in_place and its sizes equal `shape`, else a new tensor.
at::Tensor prepare_output(const at::Tensor& first, bool in_place, at::IntArrayRef shape,
                          const c10::optional<at::Tensor>& out);

// (a + b) mod q for residues in [0, q), q < 2^62; one conditional subtraction.
at::Tensor mod_add(const at::Tensor& a, const at::Tensor& b, const at::Tensor& q, bool in_place);

// (a * b) mod q through an exact signed 128-bit product and remainder.
at::Tensor mod_mul(const at::Tensor& a, const at::Tensor& b, const at::Tensor& q, bool in_place,
                   const c10::optional<at::Tensor>& out = c10::nullopt);

// x + q where x < 0, else x.
at::Tensor mod_nonneg(const at::Tensor& x, const at::Tensor& q, bool in_place,
                      const c10::optional<at::Tensor>& out = c10::nullopt);

}  // namespace tensor_engine
