#pragma once

#include <ATen/ATen.h>

#include <string_view>

#include "serialization/generic.pb.h"

namespace serialization {

// Overwrites the holder with a dense row-major encoding of the tensor.
void tensor_to_holder(const at::Tensor& tensor, tesvora_proto::TensorHolder& holder);

// Decodes a holder into a tensor that owns its storage. Rejects holders whose
// data is shorter than the elements their sizes and strides address.
at::Tensor tensor_from_holder(const tesvora_proto::TensorHolder& holder);

// The same tensor, but a holder the caller gives up lends its data bytes to
// the tensor instead of having them copied, when they are laid out row-major;
// the holder is left without data.
at::Tensor tensor_from_holder(tesvora_proto::TensorHolder&& holder);

at::Tensor tensor_from_bytes(std::string_view bytes);

}  // namespace serialization
