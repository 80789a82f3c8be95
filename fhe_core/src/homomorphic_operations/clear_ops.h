#pragma once

#include <ATen/ATen.h>

#include <cstdint>

#include "context_utils/src/context/context_data.h"
#include "serialization/hom_op.pb.h"

namespace homomorphic_operations {

// Applies one client-block operation (a HomOpType value) in the clear and
// returns the new tensor; reads only the parameter member of that operation.
// Types without a clear form throw std::invalid_argument.
at::Tensor ApplyClear(int32_t op_type, const tesvora_proto::ApplyClearParams& params,
                      const context_utils::ContextData& context, const at::Tensor& x);

}  // namespace homomorphic_operations
