#pragma once

#include <ATen/ATen.h>

#include "context_utils/src/context/context_data.h"

namespace encryption_schemes {

// The RBGV plaintext modulus t as a zero-dimensional int64 tensor, so that it
// broadcasts like a scalar against any shape. Throws std::invalid_argument
// unless the context holds exactly one modulus in (0, 2^62): the modular
// kernels need the sum of two residues to fit in 64 bits.
at::Tensor plaintext_modulus(const context_utils::ContextData& context);

// x mod t with every entry in [0, t); overwrites and returns x.
at::Tensor reduce_mod_t(const context_utils::ContextData& context, at::Tensor x);

// Residues in [0, t) to the centred range: y - t wherever y > t/2 (the exact
// half), else y. Returns a new tensor.
at::Tensor center_mod_t(const context_utils::ContextData& context, const at::Tensor& y);

}  // namespace encryption_schemes
