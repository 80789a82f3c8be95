#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace encryption_schemes {

// Encodes and encrypts a serialized plaintext tensor under the transformed
// secret key; returns a serialized CKKS_Ciphertext or RBGV_Ciphertext.
std::string enc(std::string_view context, std::string_view transformed_key, std::string_view plaintext,
                bool omit_state, std::optional<int32_t> axis);

// The same ciphertext as a message, for callers that serialize it straight
// into a buffer of their own (a ciphertext is close to a megabyte).
std::unique_ptr<google::protobuf::MessageLite> enc_message(std::string_view context,
                                                           std::string_view transformed_key,
                                                           std::string_view plaintext, bool omit_state,
                                                           std::optional<int32_t> axis);

}  // namespace encryption_schemes
