#include "homomorphic_operations/src/abstract/apply_client_block.h"

#include <stdexcept>

namespace homomorphic_operations {

std::string apply_client_block(const std::string&, const std::string&, const std::string&) {
  throw std::runtime_error("apply_client_block is not available yet");
}

}  // namespace homomorphic_operations
