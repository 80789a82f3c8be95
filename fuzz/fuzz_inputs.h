#pragma once

// Turns one fuzz input into the arguments of an operation and runs it. Shared
// by the fuzz targets and the regression test, so a saved input replays
// exactly as the fuzzer ran it.
//
// An input is the operation's byte strings in argument order, separated by
// kSeparator. A separator rather than length prefixes keeps bytes that the
// mutator inserts inside one message in that message. Missing parts are
// empty; the last part keeps any further separators.
//
// enc takes one more part in front, its two scalars: byte 0 bit 0 is
// omit_state, bit 1 says an axis is given, bytes 1..4 are the axis as a
// little-endian int32 (missing bytes read as zero).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encryption_schemes/dec.h"
#include "encryption_schemes/enc.h"
#include "homomorphic_operations/src/abstract/apply_client_block.h"
#include "homomorphic_operations/src/abstract/generate_key.h"

namespace fuzz_inputs {

inline constexpr std::string_view kSeparator = "#FUZZ-PART#";

inline std::vector<std::string> split_parts(std::string_view input, size_t count) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < count) {
    const size_t cut = input.find(kSeparator);
    if (cut == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, cut));
    input.remove_prefix(cut + kSeparator.size());
  }
  parts.emplace_back(input);
  parts.resize(count);
  return parts;
}

struct EncScalars {
  bool omit_state = false;
  std::optional<int32_t> axis;
};

inline EncScalars decode_enc_scalars(std::string_view bytes) {
  const auto byte = [&bytes](size_t i) -> uint32_t {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
  };
  EncScalars scalars;
  scalars.omit_state = byte(0) & 1;
  if (byte(0) & 2) {
    const uint32_t bits = byte(1) | byte(2) << 8 | byte(3) << 16 | byte(4) << 24;
    scalars.axis = static_cast<int32_t>(bits);
  }
  return scalars;
}

inline void enc(std::string_view input) {
  const auto p = split_parts(input, 4);
  const EncScalars scalars = decode_enc_scalars(p[0]);
  encryption_schemes::enc(p[1], p[2], p[3], scalars.omit_state, scalars.axis);
}

inline void dec(std::string_view input) {
  const auto p = split_parts(input, 3);
  encryption_schemes::dec(p[0], p[1], p[2]);
}

inline void generate_key(std::string_view input) {
  const auto p = split_parts(input, 2);
  homomorphic_operations::generate_key(p[0], p[1]);
}

inline void apply_client_block(std::string_view input) {
  const auto p = split_parts(input, 3);
  homomorphic_operations::apply_client_block(p[0], p[1], p[2]);
}

// Every malformed input must end in an exception; anything else (a crash, a
// sanitizer report, a hang, an exhausted memory limit) is a finding.
template <typename Operation>
bool run_guarded(Operation operation, std::string_view input) {
  try {
    operation(input);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct NamedOperation {
  const char* name;  // also the folder name of its regression inputs
  void (*run)(std::string_view);
};

inline constexpr NamedOperation kOperations[] = {
    {"enc", enc},
    {"dec", dec},
    {"generate_key", generate_key},
    {"apply_client_block", apply_client_block},
};

}  // namespace fuzz_inputs
