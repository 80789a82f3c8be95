/*
 * Converts parsed query messages into plain structs, copying every repeated field element by
 * element. Nothing is validated here, so malformed block or key types surface later, where they
 * are used.
 */
#include "homomorphic_operations/client_query.h"

namespace homomorphic_operations {

ClientBlock to_client_block(const tesvora_proto::QueryClientBlock& message) {
  ClientBlock block;
  block.block_index = message.block_index();
  block.is_last = message.is_last();
  block.op_types.assign(message.op_types().begin(), message.op_types().end());
  block.apply_clear_params_list.assign(message.apply_clear_params_list().begin(),
                                       message.apply_clear_params_list().end());
  return block;
}

ClientSequentialHomOp to_client_sequential_hom_op(
    const tesvora_proto::QueryClientSequentialHomOp& message) {
  ClientSequentialHomOp query;
  // Reserving the block count avoids regrowth while each block is converted in message order.
  query.client_blocks.reserve(message.client_blocks_size());
  for (const auto& block : message.client_blocks()) query.client_blocks.push_back(to_client_block(block));
  query.key_types.assign(message.key_types().begin(), message.key_types().end());
  return query;
}

}  // namespace homomorphic_operations
