// JsonValue: the dynamic value of payloads. Objects keep their keys in ascending byte order
// (nlohmann's default std::map), which is the order the coordinator expects on the wire.
#pragma once

#include <nlohmann/json.hpp>

namespace velloquin::protocol {

using JsonValue = nlohmann::json;

// A float for a record field: not-finite values become null, as the wire requires.
inline JsonValue json_float(double value) {
  return std::isfinite(value) ? JsonValue(value) : JsonValue(nullptr);
}

}  // namespace velloquin::protocol
