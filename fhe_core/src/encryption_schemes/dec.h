#pragma once

#include <string>

namespace encryption_schemes {

// Decrypts and decodes a serialized ciphertext with the sampled secret key;
// returns a serialized TensorHolder in the plaintext's external shape.
std::string dec(const std::string& context, const std::string& secret_key,
                const std::string& ciphertext);

}  // namespace encryption_schemes
