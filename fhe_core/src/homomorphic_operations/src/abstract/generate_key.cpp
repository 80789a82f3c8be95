#include "homomorphic_operations/src/abstract/generate_key.h"

#include <stdexcept>

namespace homomorphic_operations {

GeneratedKeys generate_key(const std::string&, const std::string&) {
  throw std::runtime_error("generate_key is not available yet");
}

}  // namespace homomorphic_operations
