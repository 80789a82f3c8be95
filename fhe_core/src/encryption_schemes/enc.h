#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace encryption_schemes {

// Encodes and encrypts a serialized plaintext tensor under the transformed
// secret key; returns a serialized CKKS_Ciphertext or RBGV_Ciphertext.
std::string enc(const std::string& context, const std::string& transformed_key,
                const std::string& plaintext, bool omit_state, std::optional<int32_t> axis);

}  // namespace encryption_schemes
