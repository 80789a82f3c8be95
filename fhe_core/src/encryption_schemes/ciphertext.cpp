/*
 * Ciphertext value types: a base holding the tensor pair a and b, a plaintext layout and an
 * optional state, and two subclasses that add a list of scales or a 32-bit integer factor.
 * copy_with builds a new object of the caller's dynamic kind with only the given fields replaced.
 * Each subclass runs the base version first and moves its result into a new subclass object that
 * carries its own extra field, so index and copies keep the subclass. Serialization goes through
 * protobuf messages: each subclass message wraps the base message, and loading reads that base
 * part through from_message.
 */
#include "encryption_schemes/ciphertext.h"

#include <utility>

#include "context_utils/src/context/load_context.h"
#include "serialization/tensor_codec.h"

namespace encryption_schemes {

using serialization::tensor_from_holder;
using serialization::tensor_to_holder;

Ciphertext::Ciphertext(at::Tensor a_, at::Tensor b_, PtShape pt_shape_, StateData state_)
    : a(std::move(a_)), b(std::move(b_)), pt_shape(std::move(pt_shape_)), state(std::move(state_)) {}

// A given state is moved out and wins; otherwise state.value() throws std::bad_optional_access, so
// copying a ciphertext whose state was reset needs an explicit state.
StateData Ciphertext::state_for_copy(std::optional<StateData> given) const {
  if (given) return std::move(*given);
  return state.value();
}

std::unique_ptr<Ciphertext> Ciphertext::copy_with(std::optional<at::Tensor> a_,
                                                  std::optional<at::Tensor> b_,
                                                  std::optional<PtShape> pt_shape_,
                                                  std::optional<StateData> state_) const {
  // The state is resolved before anything is built, so a missing state throws before any tensor is
  // copied.
  StateData s = state_for_copy(std::move(state_));
  // Fields not given are copied as at::Tensor handles, which share storage with this ciphertext's
  // tensors.
  return std::make_unique<Ciphertext>(a_ ? *a_ : a, b_ ? *b_ : b, pt_shape_ ? *pt_shape_ : pt_shape,
                                      std::move(s));
}

std::unique_ptr<Ciphertext> Ciphertext::index(const std::vector<at::indexing::TensorIndex>& indices) const {
  // Both tensors take the same indices, while pt_shape and state stay as they are; copy_with is
  // virtual, so a CKKS or RBGV ciphertext comes back as its own kind with its scales or factor.
  return copy_with(a.index(indices), b.index(indices), std::nullopt, std::nullopt);
}

void Ciphertext::reset_state() { state.reset(); }

void Ciphertext::set_state(const StateData& new_state) { state = new_state; }

void Ciphertext::from_message(tesvora_proto::Ciphertext&& message) {
  // The tensor holders are moved out of the message, which is why this overload takes the message
  // by rvalue.
  a = tensor_from_holder(std::move(*message.mutable_a()));
  b = tensor_from_holder(std::move(*message.mutable_b()));
  pt_shape = PtShape::from_message(message.pt_shape());
  // The state is only overwritten when the message carries one, so a message without a state
  // leaves any earlier state in place.
  if (message.has_state()) state = context_utils::to_data(std::move(*message.mutable_state()));
}

void Ciphertext::from_message(const tesvora_proto::Ciphertext& message) {
  // Copies the whole message, then reads the copy through the moving overload.
  from_message(tesvora_proto::Ciphertext(message));
}

tesvora_proto::Ciphertext Ciphertext::to_message() const {
  tesvora_proto::Ciphertext message;
  tensor_to_holder(a, *message.mutable_a());
  tensor_to_holder(b, *message.mutable_b());
  pt_shape.to_message(*message.mutable_pt_shape());
  // A state is written only when present, which matches the has_state check on load.
  if (state) context_utils::to_message(*state, *message.mutable_state());
  return message;
}

CKKS_Ciphertext::CKKS_Ciphertext(Ciphertext base, std::vector<double> scales)
    : Ciphertext(std::move(base)), pt_scale(std::move(scales)) {}

std::unique_ptr<Ciphertext> CKKS_Ciphertext::copy_with(std::optional<at::Tensor> a_,
                                                       std::optional<at::Tensor> b_,
                                                       std::optional<PtShape> pt_shape_,
                                                       std::optional<StateData> state_) const {
  auto base = Ciphertext::copy_with(std::move(a_), std::move(b_), std::move(pt_shape_), std::move(state_));
  // The base object's fields are moved into the subclass object, and pt_scale is copied from this
  // one.
  return std::make_unique<CKKS_Ciphertext>(std::move(*base), pt_scale);
}

void CKKS_Ciphertext::load_message(tesvora_proto::CKKS_Ciphertext&& message) {
  from_message(std::move(*message.mutable_ciphertext()));
  // The loaded scales are appended rather than replacing the list, so a ciphertext that already
  // holds {s} and reads a message with {s} ends up with {s, s}.
  pt_scale.insert(pt_scale.end(), message.pt_scale().begin(), message.pt_scale().end());
}

void CKKS_Ciphertext::load_message(const tesvora_proto::CKKS_Ciphertext& message) {
  load_message(tesvora_proto::CKKS_Ciphertext(message));
}

tesvora_proto::CKKS_Ciphertext CKKS_Ciphertext::to_message() const {
  tesvora_proto::CKKS_Ciphertext message;
  *message.mutable_ciphertext() = Ciphertext::to_message();
  // Each scale becomes one repeated entry, in order, so loading restores the same sequence.
  for (double s : pt_scale) message.add_pt_scale(s);
  return message;
}

RBGV_Ciphertext::RBGV_Ciphertext(Ciphertext base, int32_t correction)
    : Ciphertext(std::move(base)), correction_factor(correction) {}

std::unique_ptr<Ciphertext> RBGV_Ciphertext::copy_with(std::optional<at::Tensor> a_,
                                                       std::optional<at::Tensor> b_,
                                                       std::optional<PtShape> pt_shape_,
                                                       std::optional<StateData> state_) const {
  auto base = Ciphertext::copy_with(std::move(a_), std::move(b_), std::move(pt_shape_), std::move(state_));
  return std::make_unique<RBGV_Ciphertext>(std::move(*base), correction_factor);
}

void RBGV_Ciphertext::load_message(tesvora_proto::RBGV_Ciphertext&& message) {
  from_message(std::move(*message.mutable_ciphertext()));
  // The value is cut to 32 bits and read as signed: for example, 4294967295 becomes -1.
  correction_factor = static_cast<int32_t>(static_cast<uint32_t>(message.correction_factor()));
}

void RBGV_Ciphertext::load_message(const tesvora_proto::RBGV_Ciphertext& message) {
  load_message(tesvora_proto::RBGV_Ciphertext(message));
}

tesvora_proto::RBGV_Ciphertext RBGV_Ciphertext::to_message() const {
  tesvora_proto::RBGV_Ciphertext message;
  *message.mutable_ciphertext() = Ciphertext::to_message();
  message.set_correction_factor(correction_factor);
  return message;
}

}  // namespace encryption_schemes
