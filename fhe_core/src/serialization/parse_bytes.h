#pragma once

#include <google/protobuf/message_lite.h>

#include <climits>
#include <string>
#include <string_view>

namespace serialization {

// Parses a message straight from the caller's bytes. As with ParseFromString,
// a failed parse is not reported and leaves what was decoded before the fault.
// Inputs beyond the int-sized array interface (2 GiB) take the string route.
inline void parse_bytes(std::string_view bytes, google::protobuf::MessageLite& message) {
  if (bytes.size() <= static_cast<size_t>(INT_MAX)) {
    (void)message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  } else {
    (void)message.ParseFromString(std::string(bytes));
  }
}

}  // namespace serialization
