/*
 * Turns a serialized Context into ContextData and turns state records back into messages. The
 * overloads that take an rvalue move each tensor holder into tensor_from_holder, so the record
 * takes over its bytes. The const overloads copy the message once and then call the rvalue
 * overload. load_context owns its parsed message, so it moves out every sub-message.
 */
#include "context_utils/src/context/load_context.h"

#include <google/protobuf/stubs/common.h>

#include <utility>

#include "serialization/parse_bytes.h"
#include "serialization/tensor_codec.h"

namespace context_utils {

using serialization::tensor_from_holder;
using serialization::tensor_to_holder;

namespace {

// The holder field of a message that is being given up.
at::Tensor take(tesvora_proto::TensorHolder* holder) { return tensor_from_holder(std::move(*holder)); }

}  // namespace

// Each take leaves a moved-from holder behind, so the message must not be read for that field
// afterwards.
GParamsData to_data(tesvora_proto::GParams&& message) {
  GParamsData data;
  data.g_exp = message.g_exp();
  data.g_base_bits = message.g_base_bits();
  data.g_vec = take(message.mutable_g_vec());
  return data;
}

CrtParamsData to_data(tesvora_proto::CrtParams&& message) {
  CrtParamsData data;
  data.m = message.m();
  data.n = message.n();
  data.logn = message.logn();
  data.perm = take(message.mutable_perm());
  data.perm_pairs = take(message.mutable_perm_pairs());
  return data;
}

ModStateData to_data(tesvora_proto::ModState&& message) {
  ModStateData data;
  // The big modulus travels as text and is rebuilt with from_text.
  data.active_q = BigInteger::from_text(message.active_q().data());
  data.active_len_q_list = message.active_len_q_list();
  data.active_q_list = take(message.mutable_active_q_list());
  data.active_rows = take(message.mutable_active_rows());
  data.active_cols = take(message.mutable_active_cols());
  // Terms keep their message order, which is the order of the modulus list.
  data.active_reconstruction_terms.reserve(message.active_reconstruction_terms_size());
  for (const auto& term : message.active_reconstruction_terms()) {
    data.active_reconstruction_terms.push_back(BigInteger::from_text(term.data()));
  }
  return data;
}

CrtStateData to_data(tesvora_proto::CrtState&& message) {
  CrtStateData data;
  // The nested state is moved out in the same way, so no tensor is copied.
  data.mod_state = to_data(std::move(*message.mutable_mod_state()));
  data.active_psi_arr = take(message.mutable_active_psi_arr());
  data.active_psi_inv_arr = take(message.mutable_active_psi_inv_arr());
  data.active_n_inv_list = take(message.mutable_active_n_inv_list());
  return data;
}

StateData to_data(tesvora_proto::State&& message) {
  StateData data;
  data.mod_state = to_data(std::move(*message.mutable_mod_state()));
  data.crt_state = to_data(std::move(*message.mutable_crt_state()));
  return data;
}

// A shared message is copied once, as its tensors would be.
GParamsData to_data(const tesvora_proto::GParams& message) { return to_data(tesvora_proto::GParams(message)); }
// The copy is the only one made, and the rvalue overload then takes its tensors over.
CrtParamsData to_data(const tesvora_proto::CrtParams& message) {
  return to_data(tesvora_proto::CrtParams(message));
}
ModStateData to_data(const tesvora_proto::ModState& message) {
  return to_data(tesvora_proto::ModState(message));
}
CrtStateData to_data(const tesvora_proto::CrtState& message) {
  return to_data(tesvora_proto::CrtState(message));
}
StateData to_data(const tesvora_proto::State& message) { return to_data(tesvora_proto::State(message)); }

void to_message(const ModStateData& data, tesvora_proto::ModState& message) {
  message.mutable_active_q()->set_data(data.active_q.to_text());
  message.set_active_len_q_list(data.active_len_q_list);
  tensor_to_holder(data.active_q_list, *message.mutable_active_q_list());
  tensor_to_holder(data.active_rows, *message.mutable_active_rows());
  tensor_to_holder(data.active_cols, *message.mutable_active_cols());
  // Clearing first keeps a reused message from gaining a second set of terms.
  message.clear_active_reconstruction_terms();
  for (const auto& term : data.active_reconstruction_terms) {
    message.add_active_reconstruction_terms()->set_data(term.to_text());
  }
}

void to_message(const CrtStateData& data, tesvora_proto::CrtState& message) {
  to_message(data.mod_state, *message.mutable_mod_state());
  tensor_to_holder(data.active_psi_arr, *message.mutable_active_psi_arr());
  tensor_to_holder(data.active_psi_inv_arr, *message.mutable_active_psi_inv_arr());
  tensor_to_holder(data.active_n_inv_list, *message.mutable_active_n_inv_list());
}

void to_message(const StateData& data, tesvora_proto::State& message) {
  to_message(data.mod_state, *message.mutable_mod_state());
  to_message(data.crt_state, *message.mutable_crt_state());
}

ContextData load_context(std::string_view serialized_context) {
  // Checks that the linked protobuf library matches the headers this code was built against.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  tesvora_proto::Context message;
  serialization::parse_bytes(serialized_context, message);
  // A mutable reference, so each sub-message can be moved out below.
  tesvora_proto::Params& params = *message.mutable_params();

  ContextData context;
  context.n = params.n();
  context.logn = params.logn();
  context.err_std = params.err_std();
  context.sk_std = params.sk_std();
  context.pt_scale = params.pt_scale();
  context.g_params = to_data(std::move(*params.mutable_g_params()));
  context.pt_g_params = to_data(std::move(*params.mutable_pt_g_params()));
  context.crt_params = to_data(std::move(*params.mutable_crt_params()));
  context.pt_pack_params = to_data(std::move(*params.mutable_pt_pack_params()));
  context.pt_mod_state = to_data(std::move(*params.mutable_pt_mod_state()));
  context.pt_pack_state = to_data(std::move(*params.mutable_pt_pack_state()));
  context.n_range = take(params.mutable_n_range());
  // Only the new_idxs tensor of perms_base_crt is kept.
  context.perms_base_crt = take(params.mutable_perms_base_crt()->mutable_new_idxs());
  context.xi = {params.xi().real(), params.xi().imag()};
  // The initial state comes from the top-level message, not from params.
  context.init_state = to_data(std::move(*message.mutable_init_state()));
  context.is_ckks = message.is_ckks();
  return context;
}

}  // namespace context_utils
