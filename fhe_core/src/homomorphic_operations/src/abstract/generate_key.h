#pragma once

#include <string>

namespace homomorphic_operations {

struct GeneratedKeys {
  std::string transformed_key;  // TensorHolder of the evaluation-form key
  std::string secret_key;       // TensorHolder of the sampled binary key
  std::string aux_keys;         // CKKS_AuxKey or RBGV_AuxKey
};

GeneratedKeys generate_key(const std::string& query, const std::string& context);

}  // namespace homomorphic_operations
