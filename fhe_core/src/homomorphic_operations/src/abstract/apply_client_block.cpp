/*
 * Decodes the context, the input tensor and the block message, then threads the tensor through the
 * block's operations in order, each output feeding the next, and encodes the final tensor. An
 * empty operation list returns the input re-encoded, and parameter entries past the last operation
 * are ignored.
 */
#include "homomorphic_operations/src/abstract/apply_client_block.h"

#include <stdexcept>

#include "context_utils/src/context/load_context.h"
#include "homomorphic_operations/clear_ops.h"
#include "homomorphic_operations/client_query.h"
#include "serialization/hom_op.pb.h"
#include "serialization/message_limits.h"
#include "serialization/parse_bytes.h"
#include "serialization/tensor_codec.h"

namespace homomorphic_operations {

std::string apply_client_block(std::string_view block, std::string_view context, std::string_view tensor) {
  const context_utils::ContextData context_data = context_utils::load_context(context);
  at::Tensor x = serialization::tensor_from_bytes(tensor);

  tesvora_proto::QueryClientBlock message;
  serialization::parse_bytes(block, message);
  const ClientBlock client_block = to_client_block(message);

  const auto& params = client_block.apply_clear_params_list;
  for (size_t i = 0; i < client_block.op_types.size(); ++i) {
    // Every operation needs its entry, even one that reads no parameters.
    if (i >= params.size()) throw std::out_of_range("Index out of range");
    x = ApplyClear(client_block.op_types[i], params[i], context_data, x);
  }

  tesvora_proto::TensorHolder holder;
  serialization::tensor_to_holder(x, holder);
  // Refuses a result over the 2 GiB message limit instead of returning empty bytes.
  return serialization::serialize_checked(holder);
}

}  // namespace homomorphic_operations
