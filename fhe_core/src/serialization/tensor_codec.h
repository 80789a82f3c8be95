#pragma once

#include <ATen/ATen.h>

#include <string>

#include "serialization/generic.pb.h"

namespace serialization {

// Overwrites the holder with a dense row-major encoding of the tensor.
void tensor_to_holder(const at::Tensor& tensor, tesvora_proto::TensorHolder& holder);

// Decodes a holder into a tensor that owns its storage. Rejects holders whose
// data is shorter than the elements their sizes and strides address.
at::Tensor tensor_from_holder(const tesvora_proto::TensorHolder& holder);

at::Tensor tensor_from_bytes(const std::string& bytes);

}  // namespace serialization
