#include "encryption_schemes/enc.h"

#include "context_utils/src/context/load_context.h"
#include "encryption_schemes/ckks_scheme.h"
#include "encryption_schemes/rbgv_scheme.h"
#include "serialization/tensor_codec.h"

namespace encryption_schemes {

std::string enc(const std::string& context_bytes, const std::string& transformed_key_bytes,
                const std::string& plaintext_bytes, bool omit_state, std::optional<int32_t> axis) {
  const at::Tensor transformed_key = serialization::tensor_from_bytes(transformed_key_bytes);
  at::Tensor x = serialization::tensor_from_bytes(plaintext_bytes);
  const ContextData context = context_utils::load_context(context_bytes);

  const int64_t n_slots = context.is_ckks ? context.n / 2 : context.n;
  const PtShape pt_shape = build_pt_shape(n_slots, x.sizes().vec(), axis);
  x = to_internal_layout(x, pt_shape);

  if (context.is_ckks) {
    _CKKS scheme;
    at::Tensor m = scheme.encode(context, x, std::nullopt);
    CKKS_Ciphertext ct = scheme.encrypt_ckks(context, transformed_key, m, pt_shape, std::nullopt, std::nullopt);
    if (omit_state) ct.reset_state();
    return ct.to_message().SerializeAsString();
  }
  _RBGV scheme;
  at::Tensor m = scheme.encode(context, x, std::nullopt);
  RBGV_Ciphertext ct(scheme.encrypt(context, transformed_key, m, pt_shape, std::nullopt, false), 1);
  if (omit_state) ct.reset_state();
  return ct.to_message().SerializeAsString();
}

}  // namespace encryption_schemes
