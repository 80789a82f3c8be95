#pragma once

#include <string>

namespace homomorphic_operations {

// Runs one client block's clear operations on a serialized tensor.
std::string apply_client_block(const std::string& block, const std::string& context,
                               const std::string& tensor);

}  // namespace homomorphic_operations
