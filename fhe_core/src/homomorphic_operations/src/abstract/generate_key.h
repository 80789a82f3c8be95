#pragma once

#include <string>
#include <string_view>

namespace homomorphic_operations {

struct GeneratedKeys {
  std::string transformed_key;  // TensorHolder of the evaluation-form key
  std::string secret_key;       // TensorHolder of the sampled binary key
  std::string aux_keys;         // CKKS_AuxKey or RBGV_AuxKey
};

GeneratedKeys generate_key(std::string_view query, std::string_view context);

}  // namespace homomorphic_operations
