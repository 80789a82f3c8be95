#pragma once

#include <ATen/ATen.h>
#include <google/protobuf/message_lite.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "context_utils/src/context/context_data.h"
#include "encryption_schemes/ciphertext.h"

namespace homomorphic_operations {

using context_utils::ContextData;

// The auxiliary keys of one call, one slot per key type, in request order.
struct AuxKeySet {
  bool is_ckks = false;
  std::array<std::unique_ptr<encryption_schemes::Ciphertext>, 4> slots;
  std::vector<int32_t> key_types;
};

// Gadget/CRT encryption of key material [m, n, k] under the transformed key.
std::unique_ptr<encryption_schemes::Ciphertext> encrypt_key_material(const ContextData& context, at::Tensor material,
                                                                     const at::Tensor& transformed_key);

AuxKeySet make_aux_keys(const ContextData& context, const at::Tensor& transformed_key,
                        const std::vector<int32_t>& key_types);

// CKKS_AuxKey or RBGV_AuxKey with exactly the requested members.
std::unique_ptr<google::protobuf::MessageLite> aux_keys_to_message(const AuxKeySet& keys);

}  // namespace homomorphic_operations
