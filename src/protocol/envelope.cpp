// Envelope encoding and decoding with the frame cap and version check.
#include "protocol/envelope.hpp"

#include <array>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "protocol/msgpack.hpp"

namespace velloquin::protocol {
namespace {

using base::Error;
using base::Result;

// This order is the position of each field in the array form and the index of each slot in the
// fields arrays.
constexpr std::array<std::string_view, 6> kFields = {"v", "id", "ts", "from", "type", "payload"};

// Only an unsigned number no larger than max is accepted. A negative or too-large integer is
// reported as an invalid value, and any other type as an invalid type; for example, -1 for "v" is
// an invalid value.
Result<std::uint64_t> as_uint(const JsonValue& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  if (v.is_number_unsigned() || v.is_number_integer()) {
    return Error("invalid value: " + describe_json(v) + ", expected " + std::string(expected));
  }
  return Error("invalid type: " + describe_json(v) + ", expected " + std::string(expected));
}

Result<std::string> as_text(const JsonValue& v) {
  if (v.is_string()) return v.get<std::string>();
  return Error("invalid type: " + describe_json(v) + ", expected a string");
}

// All six fields must be present. Missing fields are reported in kFields order, and the payload is
// taken as any JSON without checks.
Result<MessageEnvelope> from_fields(std::array<std::optional<JsonValue>, 6>& f) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!f[i]) return Error("missing field `" + std::string(kFields[i]) + "`");
  }
  MessageEnvelope e;
  // Limiting v to u32 makes the cast below lossless.
  auto v = as_uint(*f[0], UINT32_MAX, "u32");
  if (!v) return v.error();
  e.v = static_cast<std::uint32_t>(*v);
  auto id = as_text(*f[1]);
  if (!id) return id.error();
  e.id = std::move(id).value();
  auto ts = as_uint(*f[2], UINT64_MAX, "u64");
  if (!ts) return ts.error();
  e.ts = *ts;
  auto from = as_text(*f[3]);
  if (!from) return from.error();
  e.from = std::move(from).value();
  auto type = as_text(*f[4]);
  if (!type) return type.error();
  e.type = std::move(type).value();
  e.payload = std::move(*f[5]);
  return e;
}

// Accepts either a 6-element array in kFields order or a map with the names in any order. Unknown
// map keys are skipped and duplicates are refused.
Result<MessageEnvelope> decode_fields(std::string_view bytes) {
  MsgpackReader in(bytes);
  bool is_map = false;
  auto count = in.map_or_array_header(&is_map);
  if (!count) return count.error();
  std::array<std::optional<JsonValue>, 6> fields;
  if (!is_map) {
    if (*count != kFields.size()) {
      return Error("invalid length " + std::to_string(*count) +
                   ", expected struct MessageEnvelope with 6 elements");
    }
    for (auto& slot : fields) {
      auto value = in.value(2);
      if (!value) return value.error();
      slot = std::move(value).value();
    }
  } else {
    for (std::size_t i = 0; i < *count; ++i) {
      auto key = in.string();
      if (!key) return key.error();
      // Values of unknown keys are still read in full: binary or extension data is refused
      // wherever it appears.
      auto value = in.value(2);
      if (!value) return value.error();
      for (std::size_t k = 0; k < kFields.size(); ++k) {
        if (*key != kFields[k]) continue;
        if (fields[k]) return Error("duplicate field `" + *key + "`");
        // The names are distinct, so at most one slot takes the value.
        fields[k] = std::move(value).value();
      }
    }
  }
  // Any bytes left after the counted items make the frame invalid rather than being ignored.
  if (!in.at_end()) {
    return Error("trailing bytes after the envelope at offset " + std::to_string(in.offset()));
  }
  return from_fields(fields);
}

}  // namespace

// Stamps the current protocol version, a fresh UUID v4 and the wall clock in milliseconds.
MessageEnvelope new_envelope(std::string type, std::string from, JsonValue payload) {
  MessageEnvelope e;
  e.v = kProtocolVersion;
  e.id = base::new_uuid_v4();
  e.ts = base::unix_time_ms();
  e.from = std::move(from);
  e.type = std::move(type);
  e.payload = std::move(payload);
  return e;
}

// Always writes the map form with keys in kFields order. The size is checked only after the whole
// payload has been encoded.
Result<std::string> encode_envelope(const MessageEnvelope& envelope) {
  std::string out;
  MsgpackWriter w(out);
  w.map_header(6);
  w.str("v");
  w.uint(envelope.v);
  w.str("id");
  w.str(envelope.id);
  w.str("ts");
  w.uint(envelope.ts);
  w.str("from");
  w.str(envelope.from);
  w.str("type");
  w.str(envelope.type);
  w.str("payload");
  w.json(envelope.payload);
  if (out.size() > kMaxControlFrameBytes) {
    return Error("FRAME_TOO_LARGE: control frame " + std::to_string(out.size()) +
                 " bytes exceeds " + std::to_string(kMaxControlFrameBytes) + " byte limit");
  }
  return out;
}

Result<MessageEnvelope> decode_envelope(std::string_view bytes) {
  // Checks the size before parsing, so an oversize frame is refused without being decoded.
  if (bytes.size() > kMaxControlFrameBytes) {
    return Error("FRAME_TOO_LARGE: incoming control frame " + std::to_string(bytes.size()) +
                 " bytes exceeds " + std::to_string(kMaxControlFrameBytes) + " byte limit");
  }
  auto decoded = decode_fields(bytes);
  if (!decoded) return decoded.error().wrap("failed to decode MessagePack envelope");
  // The version is checked only after a successful decode, so a malformed frame of another version
  // reports the decode error instead.
  if (decoded->v != kProtocolVersion) {
    return Error("UNSUPPORTED_PROTOCOL_VERSION: received v=" + std::to_string(decoded->v) +
                 ", expected v=" + std::to_string(kProtocolVersion));
  }
  return decoded;
}

}  // namespace velloquin::protocol
