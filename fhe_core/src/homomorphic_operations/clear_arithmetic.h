#pragma once

#include <ATen/ATen.h>

#include <cstdint>

#include "context_utils/src/context/context_data.h"

namespace homomorphic_operations {

// Arithmetic of client blocks. CKKS: floating point, delivered as float64.
// RBGV: modulo the plaintext modulus t on integer tensors (floating or complex
// ones are rejected), delivered as centred int64 residues. Arguments are never
// modified.

// x + c with broadcasting.
at::Tensor clear_add(const context_utils::ContextData& context, const at::Tensor& x, const at::Tensor& c);

// x * c with broadcasting.
at::Tensor clear_mul(const context_utils::ContextData& context, const at::Tensor& x, const at::Tensor& c);

// Contracts axis `axis` of x with axis 1 of the matrix w [out, in] and puts the
// output axis first: result[o, p..., q...] = sum_i w[o, i] * x[p..., i, q...].
// Formed as broadcast products and sums over the contracted axis, a slice of
// output rows at a time so that scratch memory stays bounded; RBGV reduces
// every product and partial sum modulo t, so nothing can overflow.
at::Tensor clear_mat_mul(const context_utils::ContextData& context, const at::Tensor& x, const at::Tensor& w,
                         int64_t axis);

}  // namespace homomorphic_operations
