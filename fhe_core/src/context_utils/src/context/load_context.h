#pragma once

#include <string_view>

#include "context_utils/src/context/context_data.h"
#include "serialization/context.pb.h"

namespace context_utils {

ContextData load_context(std::string_view serialized_context);

// Conversions of messages into records. A message the caller gives up lends
// its tensor bytes to the record instead of having them copied.
GParamsData to_data(const tesvora_proto::GParams& message);
CrtParamsData to_data(const tesvora_proto::CrtParams& message);
ModStateData to_data(const tesvora_proto::ModState& message);
CrtStateData to_data(const tesvora_proto::CrtState& message);
StateData to_data(const tesvora_proto::State& message);
GParamsData to_data(tesvora_proto::GParams&& message);
CrtParamsData to_data(tesvora_proto::CrtParams&& message);
ModStateData to_data(tesvora_proto::ModState&& message);
CrtStateData to_data(tesvora_proto::CrtState&& message);
StateData to_data(tesvora_proto::State&& message);

// The reverse conversions, used when a ciphertext carries its state.
void to_message(const ModStateData& data, tesvora_proto::ModState& message);
void to_message(const CrtStateData& data, tesvora_proto::CrtState& message);
void to_message(const StateData& data, tesvora_proto::State& message);

}  // namespace context_utils
