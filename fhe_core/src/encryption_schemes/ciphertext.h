/*
 * Declares the ciphertext types that are shared by the encryption schemes. The base class is a
 * plain value type with public fields, and subclasses override copy_with so that copies and index
 * results keep their dynamic kind. The CKKS kind records the scales its plaintext was encoded
 * with, and the RBGV kind records an integer factor. Each kind converts to and from its own
 * protobuf message.
 */
#pragma once

#include <ATen/ATen.h>

#include <memory>
#include <optional>
#include <vector>

#include "context_utils/src/context/context_data.h"
#include "encryption_schemes/pt_shape.h"
#include "serialization/ciphertexts.pb.h"

namespace encryption_schemes {

using context_utils::StateData;

class Ciphertext {
 public:
  // The uniform tensor of the pair; b is derived from it by the scheme's encryption step.
  at::Tensor a;
  at::Tensor b;
  PtShape pt_shape;
  // Empty after reset_state or after loading a message without a state; while it is empty,
  // copy_with and index need a state argument or they throw.
  std::optional<StateData> state;

  Ciphertext() = default;
  Ciphertext(at::Tensor a, at::Tensor b, PtShape pt_shape, StateData state);
  Ciphertext(const Ciphertext&) = default;
  Ciphertext(Ciphertext&&) = default;
  Ciphertext& operator=(const Ciphertext&) = default;
  Ciphertext& operator=(Ciphertext&&) = default;
  virtual ~Ciphertext() = default;

  // A new ciphertext of this kind; fields not given are copied from this one.
  virtual std::unique_ptr<Ciphertext> copy_with(std::optional<at::Tensor> a,
                                                std::optional<at::Tensor> b,
                                                std::optional<PtShape> pt_shape,
                                                std::optional<StateData> state) const;
  // Applies the same indices to a and b and keeps the layout and state.
  virtual std::unique_ptr<Ciphertext> index(const std::vector<at::indexing::TensorIndex>& indices) const;
  virtual void reset_state();
  virtual void set_state(const StateData& new_state);

  // Reading a message the caller gives up takes its tensor bytes instead of
  // copying them.
  void from_message(const tesvora_proto::Ciphertext& message);
  // Leaves the message's tensor holders moved from.
  void from_message(tesvora_proto::Ciphertext&& message);
  tesvora_proto::Ciphertext to_message() const;

 protected:
  // The state a copy gets: the given one, else ours (which must exist).
  StateData state_for_copy(std::optional<StateData> given) const;
};

class CKKS_Ciphertext : public Ciphertext {
 public:
  // The scales the plaintext was multiplied by, in order; decoding divides by each of them in
  // turn, and an empty list means no scaling.
  std::vector<double> pt_scale;

  CKKS_Ciphertext() = default;
  CKKS_Ciphertext(Ciphertext base, std::vector<double> scales);

  std::unique_ptr<Ciphertext> copy_with(std::optional<at::Tensor> a, std::optional<at::Tensor> b,
                                        std::optional<PtShape> pt_shape,
                                        std::optional<StateData> state) const override;
  virtual void load_message(const tesvora_proto::CKKS_Ciphertext& message);
  void load_message(tesvora_proto::CKKS_Ciphertext&& message);
  tesvora_proto::CKKS_Ciphertext to_message() const;
};

class RBGV_Ciphertext : public Ciphertext {
 public:
  // Defaults to 1 for a ciphertext built without a factor; it is stored in messages as a 32-bit
  // value.
  int32_t correction_factor = 1;

  RBGV_Ciphertext() = default;
  RBGV_Ciphertext(Ciphertext base, int32_t correction);

  std::unique_ptr<Ciphertext> copy_with(std::optional<at::Tensor> a, std::optional<at::Tensor> b,
                                        std::optional<PtShape> pt_shape,
                                        std::optional<StateData> state) const override;
  void load_message(const tesvora_proto::RBGV_Ciphertext& message);
  void load_message(tesvora_proto::RBGV_Ciphertext&& message);
  tesvora_proto::RBGV_Ciphertext to_message() const;
};

}  // namespace encryption_schemes
