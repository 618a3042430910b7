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

// What a value is, for error messages: "integer `5`", "string \"x\"", "map", ...
inline std::string describe_json(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case JsonValue::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case JsonValue::value_t::string:
      return "string " + v.dump();
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace velloquin::protocol
