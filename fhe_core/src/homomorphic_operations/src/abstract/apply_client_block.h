#pragma once

#include <string>
#include <string_view>

namespace homomorphic_operations {

// Runs one client block's clear operations on a serialized tensor.
std::string apply_client_block(std::string_view block, std::string_view context, std::string_view tensor);

}  // namespace homomorphic_operations
