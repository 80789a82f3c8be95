#pragma once

#include <ATen/ATen.h>

namespace tensor_engine {

// x (slots on axis -2) gathered by every row of `perms` [P, n]:
// result[p, ..., j, l] = x[..., perms[p][j], l], shape [P, ...shape of x].
at::Tensor apply_slot_permutations(const at::Tensor& x, const at::Tensor& perms);

// All 2^b compositions of the b rows of `perms` applied to x, built by
// doubling: entry k is x permuted by the rows whose bit is set in k, lowest
// bit first. Shape [2^b, ...shape of x]; at most 30 rows.
at::Tensor permutation_powers(const at::Tensor& x, const at::Tensor& perms);

}  // namespace tensor_engine
