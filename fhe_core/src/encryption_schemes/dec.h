#pragma once

#include <string>
#include <string_view>

namespace encryption_schemes {

// Decrypts and decodes a serialized ciphertext with the sampled secret key;
// returns a serialized TensorHolder in the plaintext's external shape.
std::string dec(std::string_view context, std::string_view secret_key, std::string_view ciphertext);

}  // namespace encryption_schemes
