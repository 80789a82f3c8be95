/*
 * Dispatches one client-block operation to its clear implementation. Arithmetic operands are
 * decoded from the parameter's TensorHolder on every call, and shape and activation operations
 * receive their parameter message as it is. The caller's loop feeds each result into the next
 * operation, so the operations compose in list order.
 */
#include "homomorphic_operations/clear_ops.h"

#include <stdexcept>

#include "homomorphic_operations/clear_arithmetic.h"
#include "homomorphic_operations/clear_standard_ops.h"
#include "serialization/tensor_codec.h"

namespace homomorphic_operations {

at::Tensor ApplyClear(int32_t op_type, const tesvora_proto::ApplyClearParams& params,
                      const context_utils::ContextData& context, const at::Tensor& x) {
  using serialization::tensor_from_holder;
  switch (op_type) {
    case tesvora_proto::ConstAdd:
      return clear_add(context, x, tensor_from_holder(params.const_add().data()));
    case tesvora_proto::ConstMul:
      return clear_mul(context, x, tensor_from_holder(params.const_mul().data()));
    // Squaring reuses the elementwise product with x as both operands, so it follows clear_mul's
    // scheme rules.
    case tesvora_proto::Square:
      return clear_mul(context, x, x);
    // Both matrix-multiply key variants read const_mat_mul and compute the same clear product.
    case tesvora_proto::MatMulBaseKey:
    case tesvora_proto::MatMulFullKey:
      return clear_mat_mul(context, x, tensor_from_holder(params.const_mat_mul().data()),
                           params.const_mat_mul().pt_mul_axis());
    case tesvora_proto::Unfold:
      return clear_unfold(x, params.unfold());
    case tesvora_proto::Reshape:
      return clear_reshape(x, params.reshape());
    case tesvora_proto::Softmax:
      return clear_softmax(x, params.softmax());
    case tesvora_proto::ReLU:
      return clear_relu(x);
    case tesvora_proto::Clamp:
      return clear_clamp(x, params.clamp());
    default:
      throw std::invalid_argument("ApplyClear not implemented for HomOpType");
  }
}

}  // namespace homomorphic_operations
