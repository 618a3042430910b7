// The message envelope: one per binary WebSocket message, in both directions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/json_value.hpp"

namespace velloquin::protocol {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxControlFrameBytes = 262'144;  // the coordinator's frame cap

struct MessageEnvelope {
  std::uint32_t v = kProtocolVersion;
  std::string id;
  std::uint64_t ts = 0;
  std::string from;
  std::string type;
  JsonValue payload;
};

// A fresh envelope: version 1, a new random id, the current time. Records convert themselves
// to JsonValue with their `to_json` before they get here, so this cannot fail.
MessageEnvelope new_envelope(std::string type, std::string from, JsonValue payload);

// Fails with "FRAME_TOO_LARGE: control frame {n} bytes exceeds 262144 byte limit" when the
// encoding is longer than the frame cap.
base::Result<std::string> encode_envelope(const MessageEnvelope& envelope);

// Accepts the map form (keys in any order, unknown keys skipped) and the six-element array
// form; refuses frames over the cap before decoding, and versions other than 1.
base::Result<MessageEnvelope> decode_envelope(std::string_view bytes);

}  // namespace velloquin::protocol
