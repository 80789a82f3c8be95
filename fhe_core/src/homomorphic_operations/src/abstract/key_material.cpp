/*
 * Samples the binary secret key and derives the plaintext that each auxiliary key type encrypts,
 * together with the row count used for size estimates. All material is built from the NTT-form
 * key: permuted copies for base keys, permutation powers for full keys, the key itself for
 * identity, and the key stacked with its square for square keys.
 */
#include "homomorphic_operations/src/abstract/key_material.h"

#include <stdexcept>
#include <string>

#include "context_utils/src/context/ring_tables.h"
#include "serialization/generic.pb.h"
#include "tensor_engine/mod_kernels.h"
#include "tensor_engine/ntt.h"
#include "tensor_engine/sampling.h"
#include "tensor_engine/slot_permutations.h"

namespace homomorphic_operations {

using namespace tensor_engine;

std::pair<at::Tensor, at::Tensor> sample_secret_key(const ContextData& context) {
  if (context.n <= 0) throw std::invalid_argument("the context's ring dimension must be positive");
  context_utils::require_slot_order_for_n(context);
  at::Tensor s = at::empty({context.n}, at::TensorOptions().dtype(at::kLong));
  // Entries are drawn from [0, 2), giving the binary key.
  fill_uniform(s, 0, 2);
  const context_utils::StateData state = context.init_state;
  // The clone keeps the returned key apart from the tensor given to the transform. That tensor is
  // unsqueezed to [n, 1] and transformed along axis -2, yielding the [n, k] form.
  at::Tensor transformed = ntt_forward(s.clone().unsqueeze(-1), context.crt_params, state.crt_state, -2);
  return {transformed, s};
}

at::Tensor key_permutations(const ContextData& context) {
  const at::Tensor& table = context.perms_base_crt;
  if (table.dim() != 2) throw std::invalid_argument("the context's slot permutation table must have two axes");
  return context.is_ckks ? table.slice(0, 1) : table;
}

int64_t key_material_rows(const ContextData& context, int32_t key_type) {
  switch (key_type) {
    case tesvora_proto::BASE_KEY: return key_permutations(context).size(0);
    case tesvora_proto::FULL_KEY: {
      const int64_t rows = key_permutations(context).size(0);
      // The full key holds 2^rows copies, so 3 permutations give 8. More than 40 permutations are
      // refused.
      if (rows > 40) {
        throw std::length_error("a full key over " + std::to_string(rows) +
                                " slot permutations would hold 2^" + std::to_string(rows) + " keys");
      }
      return int64_t{1} << rows;
    }
    case tesvora_proto::IDENTITY_KEY: return 1;
    case tesvora_proto::SQUARE_KEY: return 2;
    default: throw std::invalid_argument("Invalid key type");
  }
}

at::Tensor key_material(const ContextData& context, const at::Tensor& transformed_key, int32_t key_type) {
  switch (key_type) {
    case tesvora_proto::BASE_KEY:
      return apply_slot_permutations(transformed_key.clone(), key_permutations(context));
    case tesvora_proto::FULL_KEY:
      return permutation_powers(transformed_key, key_permutations(context));
    case tesvora_proto::IDENTITY_KEY:
      return transformed_key;
    case tesvora_proto::SQUARE_KEY: {
      const at::Tensor& q = context.init_state.mod_state.active_q_list;
      // The rows are the key and its elementwise square modulo the active moduli, giving [2, n,
      // k].
      return at::stack({transformed_key, mod_mul(transformed_key, transformed_key, q, false)});
    }
    default: throw std::invalid_argument("Invalid key type");
  }
}

}  // namespace homomorphic_operations
