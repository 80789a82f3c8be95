#pragma once

#include <ATen/ATen.h>

#include "serialization/hom_op.pb.h"

namespace homomorphic_operations {

// Shape and activation operations of client blocks: the tensor library's own,
// identical for both schemes.

// im2col: [N, C, H, W] (or [C, H, W]) to [N, C*kH*kW, Lh*Lw]. Entries 0 and 1
// of kernel_size, padding and stride are used; fewer than two is an error.
at::Tensor clear_unfold(const at::Tensor& x, const tesvora_proto::UnfoldApplyClearParams& params);

at::Tensor clear_reshape(const at::Tensor& x, const tesvora_proto::ReshapeApplyClearParams& params);

at::Tensor clear_softmax(const at::Tensor& x, const tesvora_proto::SoftmaxApplyClearParams& params);

at::Tensor clear_relu(const at::Tensor& x);

// Both bounds are always applied, lower first: min(max(x, min_val), max_val).
at::Tensor clear_clamp(const at::Tensor& x, const tesvora_proto::ClampApplyClearParams& params);

}  // namespace homomorphic_operations
