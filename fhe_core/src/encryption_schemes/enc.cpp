/*
 * Entry point for encryption. It parses the key, plaintext and context, maps the plaintext's shape
 * onto ring slots and checks the projected ciphertext size against the message limit. Only after
 * that does it reshape, encode and encrypt the plaintext under the scheme the context selects. enc
 * only serializes what enc_message builds. With omit_state the state is cleared before conversion,
 * and dec then reads such a ciphertext under the context's initial state.
 */
#include "encryption_schemes/enc.h"

#include "context_utils/src/context/load_context.h"
#include "context_utils/src/context/ring_tables.h"
#include "encryption_schemes/ckks_scheme.h"
#include "encryption_schemes/rbgv_scheme.h"
#include "serialization/message_limits.h"
#include "serialization/tensor_codec.h"

namespace encryption_schemes {

std::unique_ptr<google::protobuf::MessageLite> enc_message(std::string_view context_bytes,
                                                           std::string_view transformed_key_bytes,
                                                           std::string_view plaintext_bytes, bool omit_state,
                                                           std::optional<int32_t> axis) {
  const at::Tensor transformed_key = serialization::tensor_from_bytes(transformed_key_bytes);
  at::Tensor x = serialization::tensor_from_bytes(plaintext_bytes);
  const ContextData context = context_utils::load_context(context_bytes);

  // CKKS gets n/2 slots per ring element and RBGV gets one per coefficient. For example, n = 8192
  // gives 4096 slots or 8192 slots.
  const int64_t n_slots = context.is_ckks ? context.n / 2 : context.n;
  const PtShape pt_shape = build_pt_shape(n_slots, x.sizes().vec(), axis);
  context_utils::require_slot_order_for_n(context);
  // Two polynomials of n coefficients per modulus for every n_slots values:
  // refused before the randomness is drawn if they could not be sent.
  std::vector<int64_t> ciphertext_shape{2};
  // This is internal_shape without its slot axis, [pre, c, post], so the projected ciphertext is
  // [2, pre, c, post, n, L].
  ciphertext_shape.insert(ciphertext_shape.end(), pt_shape.internal_shape.begin(), pt_shape.internal_shape.end() - 1);
  ciphertext_shape.push_back(context.n);
  ciphertext_shape.push_back(context.init_state.mod_state.active_len_q_list);
  // The bytes are counted as dense int64 entries. One block over 8192 coefficients and 3 moduli is
  // 2*8192*3*8 = 393216 bytes.
  serialization::require_fits_message(serialization::dense_bytes(ciphertext_shape, sizeof(int64_t)), "the ciphertext");
  // The reshape and padding happen only after the size check, so an oversized input is refused
  // before it is copied.
  x = to_internal_layout(x, pt_shape);

  if (context.is_ckks) {
    _CKKS scheme;
    at::Tensor m = scheme.encode(context, x, std::nullopt);
    // No state and no scales are passed, so this path relies on encrypt_ckks's handling of nullopt
    // for both.
    CKKS_Ciphertext ct = scheme.encrypt_ckks(context, transformed_key, m, pt_shape, std::nullopt, std::nullopt);
    if (omit_state) ct.reset_state();
    return std::make_unique<tesvora_proto::CKKS_Ciphertext>(ct.to_message());
  }
  _RBGV scheme;
  at::Tensor m = scheme.encode(context, x, std::nullopt);
  RBGV_Ciphertext ct(scheme.encrypt(context, transformed_key, m, pt_shape, std::nullopt, false), 1);
  if (omit_state) ct.reset_state();
  return std::make_unique<tesvora_proto::RBGV_Ciphertext>(ct.to_message());
}

std::string enc(std::string_view context, std::string_view transformed_key, std::string_view plaintext, bool omit_state,
                std::optional<int32_t> axis) {
  return serialization::serialize_checked(*enc_message(context, transformed_key, plaintext, omit_state, axis));
}

}  // namespace encryption_schemes
