/*
 * Builds the auxiliary keys a query asks for. For each requested type, the plaintext material is
 * sized, checked against the message limit, encrypted under the transformed key with the scheme
 * the context selects, and stored in its slot. The set is then written into the scheme's
 * auxiliary-key message by reflection.
 */
#include "homomorphic_operations/src/abstract/aux_keys.h"

#include <stdexcept>
#include <string>

#include "encryption_schemes/g_crt_scheme.h"
#include "homomorphic_operations/src/abstract/key_material.h"
#include "serialization/generic.pb.h"
#include "serialization/key_aux.pb.h"
#include "serialization/message_limits.h"

namespace homomorphic_operations {

using encryption_schemes::Ciphertext;
using encryption_schemes::CKKS_Ciphertext;
using encryption_schemes::RBGV_Ciphertext;

namespace {

// Estimates the bytes of one key type's ciphertext as 2 × 8 × n × rows × k × gadget × k, computed
// in double so that large counts cannot wrap. For example, n 4, rows 2, k 3 and gadget 1 give
// 1152.
double key_bytes(const ContextData& context, int64_t rows) {
  const double n = context.n;
  const double k = context.init_state.mod_state.active_len_q_list;
  const double gadget = context.pt_g_params.g_exp;
  return 2.0 * 8.0 * n * static_cast<double>(rows) * k * gadget * k;
}

// The auxiliary keys travel as one message: a request that cannot be written
// is refused before memory and time are spent on it.
void check_message_size(const std::array<double, 4>& slot_bytes) {
  double total = 0;
  for (double bytes : slot_bytes) total += bytes;
  // (A negative estimate comes from a bad gadget length, refused later.)
  const uint64_t bytes = total <= 0 ? 0 : total >= 1e19 ? UINT64_MAX : static_cast<uint64_t>(total);
  serialization::require_fits_message(bytes, "the requested auxiliary keys");
}

// Member number = key type + 1 in both auxiliary-key messages.
template <typename MessageT, typename CiphertextT>
std::unique_ptr<google::protobuf::MessageLite> write_aux_keys(const AuxKeySet& keys) {
  auto message = std::make_unique<MessageT>();
  std::array<bool, 4> written{};
  for (int32_t type : keys.key_types) {
    // A type requested twice is written only once.
    if (written[type]) continue;
    written[type] = true;
    // Reflection picks the member by its number, so one template serves both message types. The
    // dynamic_cast below throws std::bad_cast if a slot holds the other scheme's ciphertext.
    auto* field = MessageT::descriptor()->FindFieldByNumber(type + 1);
    auto* member = message->GetReflection()->MutableMessage(message.get(), field);
    *static_cast<decltype(std::declval<CiphertextT>().to_message())*>(member) =
        dynamic_cast<const CiphertextT&>(*keys.slots[type]).to_message();
  }
  return message;
}

}  // namespace

std::unique_ptr<Ciphertext> encrypt_key_material(const ContextData& context, at::Tensor material,
                                                 const at::Tensor& transformed_key) {
  // Identity material [n, k] gains a leading axis, so every type is encrypted as [m, n, k].
  if (material.dim() < 3) material = material.unsqueeze(0);
  const auto sizes = material.sizes().vec();
  const auto pt_shape =
      encryption_schemes::build_pt_shape(material.size(1), std::vector<int64_t>(sizes.begin(), sizes.end() - 1), 1);
  const context_utils::StateData state = context.init_state;
  if (context.is_ckks) {
    encryption_schemes::_CKKS_G_CRT scheme;
    encryption_schemes::_CKKS& ckks = scheme;
    return std::make_unique<CKKS_Ciphertext>(
        ckks.encrypt_ckks(context, transformed_key, material, pt_shape, state, std::vector<double>{1.0}));
  }
  encryption_schemes::_RBGV_G_CRT scheme;
  encryption_schemes::_RBGV& rbgv = scheme;
  return std::make_unique<RBGV_Ciphertext>(rbgv.encrypt(context, transformed_key, material, pt_shape, state, false), 1);
}

AuxKeySet make_aux_keys(const ContextData& context, const at::Tensor& transformed_key,
                        const std::vector<int32_t>& key_types) {
  AuxKeySet keys;
  keys.is_ckks = context.is_ckks;
  std::array<double, 4> slot_bytes{};
  for (int32_t type : key_types) {
    // Types outside BASE_KEY..SQUARE_KEY are refused before they index the four-entry arrays.
    if (type < tesvora_proto::BASE_KEY || type > tesvora_proto::SQUARE_KEY) {
      throw std::invalid_argument("Invalid key type");
    }
    // The estimate is assigned, not added, so a repeated type is counted once in the running total
    // that check_message_size tests before this type is encrypted.
    slot_bytes[type] = key_bytes(context, key_material_rows(context, type));
    check_message_size(slot_bytes);

    auto ct = encrypt_key_material(context, key_material(context, transformed_key, type), transformed_key);
    if (type == tesvora_proto::BASE_KEY) {
      // The permutation axis goes first.
      ct->a = ct->a.movedim(0, -4);
      ct->b = ct->b.movedim(0, -4);
    }
    // A repeated type replaces the earlier ciphertext but is listed again; write_aux_keys skips
    // the repeat.
    keys.slots[type] = std::move(ct);
    keys.key_types.push_back(type);
  }
  return keys;
}

std::unique_ptr<google::protobuf::MessageLite> aux_keys_to_message(const AuxKeySet& keys) {
  return keys.is_ckks ? write_aux_keys<tesvora_proto::CKKS_AuxKey, CKKS_Ciphertext>(keys)
                      : write_aux_keys<tesvora_proto::RBGV_AuxKey, RBGV_Ciphertext>(keys);
}

}  // namespace homomorphic_operations
