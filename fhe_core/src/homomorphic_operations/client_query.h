#pragma once

#include <cstdint>
#include <vector>

#include "serialization/hom_op.pb.h"

namespace homomorphic_operations {

// One client block as the operations use it. Operation and key types are kept
// as received, undeclared values included: their consumers reject them.
struct ClientBlock {
  int32_t block_index = 0;
  bool is_last = false;
  std::vector<int32_t> op_types;
  std::vector<tesvora_proto::ApplyClearParams> apply_clear_params_list;
};

struct ClientSequentialHomOp {
  std::vector<ClientBlock> client_blocks;
  std::vector<int32_t> key_types;
};

// The two lists are copied as they are; their lengths are compared only when
// the block is applied.
ClientBlock to_client_block(const tesvora_proto::QueryClientBlock& message);

ClientSequentialHomOp to_client_sequential_hom_op(
    const tesvora_proto::QueryClientSequentialHomOp& message);

}  // namespace homomorphic_operations
