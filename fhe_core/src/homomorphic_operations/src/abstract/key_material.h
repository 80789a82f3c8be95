#pragma once

#include <ATen/ATen.h>

#include <utility>

#include "context_utils/src/context/context_data.h"

namespace homomorphic_operations {

using context_utils::ContextData;

// (transformed key [n, k], sampled binary key [n]).
std::pair<at::Tensor, at::Tensor> sample_secret_key(const ContextData& context);

// The slot permutations the keys are made for; CKKS leaves out the first row.
at::Tensor key_permutations(const ContextData& context);

// Number of key copies [m] the material of a key type holds.
int64_t key_material_rows(const ContextData& context, int32_t key_type);

// The plaintext of an auxiliary key: [m, n, k] (identity: [n, k]).
at::Tensor key_material(const ContextData& context, const at::Tensor& transformed_key, int32_t key_type);

}  // namespace homomorphic_operations
