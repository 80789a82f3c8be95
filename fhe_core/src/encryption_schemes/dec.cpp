/*
 * Entry point for decryption. dec parses the key and the context, then picks the scheme from the
 * context's CKKS flag. decrypt_message parses the ciphertext bytes into the matching message type
 * and loads it into a ciphertext object. It then decrypts through the scheme and serializes the
 * plaintext as a TensorHolder. The state must be filled in before decrypt runs, because decrypt
 * reads it.
 */
#include "encryption_schemes/dec.h"

#include <utility>

#include "context_utils/src/context/load_context.h"
#include "encryption_schemes/ckks_scheme.h"
#include "encryption_schemes/rbgv_scheme.h"
#include "serialization/message_limits.h"
#include "serialization/parse_bytes.h"
#include "serialization/tensor_codec.h"

namespace encryption_schemes {
namespace {

// The message type must be the one that CiphertextT::load_message accepts, and SchemeT must be
// able to decrypt that kind of ciphertext.
template <typename CiphertextT, typename MessageT, typename SchemeT>
std::string decrypt_message(const ContextData& context, const at::Tensor& secret_key,
                            std::string_view ciphertext_bytes) {
  MessageT message;
  serialization::parse_bytes(ciphertext_bytes, message);
  CiphertextT ciphertext;
  ciphertext.load_message(std::move(message));
  // A ciphertext sent without its state is read under the initial one.
  if (!ciphertext.state) ciphertext.set_state(context.init_state);
  SchemeT scheme;
  // Passing true asks for the external layout, so padding slots are dropped and the tensor gets
  // back its original shape.
  const at::Tensor plaintext = scheme.decrypt(context, secret_key, ciphertext, true);
  tesvora_proto::TensorHolder holder;
  serialization::tensor_to_holder(plaintext, holder);
  return serialization::serialize_checked(holder);
}

}  // namespace

std::string dec(std::string_view context_bytes, std::string_view secret_key_bytes, std::string_view ciphertext_bytes) {
  const at::Tensor secret_key = serialization::tensor_from_bytes(secret_key_bytes);
  const ContextData context = context_utils::load_context(context_bytes);
  // Any context that is not CKKS is treated as RBGV, because there is no third branch.
  if (context.is_ckks) {
    return decrypt_message<CKKS_Ciphertext, tesvora_proto::CKKS_Ciphertext, _CKKS>(context, secret_key,
                                                                                   ciphertext_bytes);
  }
  return decrypt_message<RBGV_Ciphertext, tesvora_proto::RBGV_Ciphertext, _RBGV>(context, secret_key, ciphertext_bytes);
}

}  // namespace encryption_schemes
