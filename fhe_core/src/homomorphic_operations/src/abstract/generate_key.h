#pragma once

#include <google/protobuf/message_lite.h>

#include <memory>
#include <string_view>

namespace homomorphic_operations {

// Messages rather than bytes: the auxiliary keys run to tens of megabytes, and
// the binding serializes them straight into the Python objects.
struct GeneratedKeys {
  std::unique_ptr<google::protobuf::MessageLite> transformed_key;  // TensorHolder of the evaluation-form key
  std::unique_ptr<google::protobuf::MessageLite> secret_key;       // TensorHolder of the sampled binary key
  std::unique_ptr<google::protobuf::MessageLite> aux_keys;         // CKKS_AuxKey or RBGV_AuxKey
};

GeneratedKeys generate_key(std::string_view query, std::string_view context);

}  // namespace homomorphic_operations
