#pragma once

#include <ATen/ATen.h>

#include <utility>
#include <vector>

#include "context_utils/src/context/context_data.h"
#include "tensor_engine/big_integer.h"

namespace tensor_engine {

// One value per row of x [..., L]: (sum_l x[.., l] * T_l) mod m, in [0, m),
// T_l being the state's reconstruction terms. Callers pass m = Q.
std::vector<BigInteger> crt_reconstruct(const context_utils::ModStateData& state,
                                        const at::Tensor& x, const BigInteger& m);

// Decryption's per-coefficient work, row by row of x [..., L]: reconstruct
// modulo Q, centre into (-Q/2, Q/2] and evaluate as a double.
// Returns a float64 tensor of x's shape without its last axis.
at::Tensor crt_centered_to_double(const context_utils::ModStateData& state, const at::Tensor& x);

// RBGV form: with v the centred value, r = (v * correction) mod t in [0, t)
// and quotient (v * correction - r) / t (0 where it does not fit in 32 bits).
// Returns (quotients, residues), int64 tensors of x's shape without its last axis.
std::pair<at::Tensor, at::Tensor> crt_centered_mod_t(const context_utils::ModStateData& state,
                                                     const at::Tensor& x, int32_t correction,
                                                     int32_t t);

}  // namespace tensor_engine
