#pragma once

#include <c10/util/ArrayRef.h>
#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace serialization {

// One protobuf message holds at most 2 GiB. Nothing we decode or compute may
// be larger than one message could carry densely, so that a small message
// (broadcast strides, wide padding, a long key table) cannot make us
// allocate without bound, and no result is built that could not be sent.
inline constexpr uint64_t kMaxMessageBytes = 2147483647;

// Bytes of a dense tensor of this shape, saturating at 2^64 - 1.
inline uint64_t dense_bytes(c10::IntArrayRef shape, uint64_t element_bytes) {
  unsigned __int128 total = element_bytes;
  for (int64_t size : shape) {
    if (size <= 0) return 0;
    total *= static_cast<uint64_t>(size);
    if (total > UINT64_MAX) total = UINT64_MAX;
  }
  return static_cast<uint64_t>(total);
}

inline void require_fits_message(uint64_t bytes, const std::string& what) {
  if (bytes > kMaxMessageBytes) {
    const std::string amount = bytes == UINT64_MAX ? "over 16 EiB" : std::to_string(bytes >> 20) + " MiB";
    throw std::length_error(what + " would take " + amount + ", more than the 2 GiB one message can hold");
  }
}

// The library would log and hand back nothing for a message over its limit.
inline std::string serialize_checked(const google::protobuf::MessageLite& message) {
  require_fits_message(message.ByteSizeLong(), "the result");
  return message.SerializeAsString();
}

}  // namespace serialization
