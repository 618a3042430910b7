// Our MessagePack codec. The writer uses the exact forms the coordinator expects (shortest
// integers, float 64 always, shortest strings); the reader turns bytes into JsonValue with an
// explicit stack, so hostile nesting cannot exhaust the native stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/json_value.hpp"

namespace velloquin::protocol {

// Deepest nesting of arrays and maps the reader accepts, counting every container of the
// frame (the envelope's own map included).
inline constexpr std::size_t kMaxNestingDepth = 1024;

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out) : out_(out) {}

  void nil();
  void boolean(bool v);
  void uint(std::uint64_t v);
  void sint(std::int64_t v);  // non-negative values take the unsigned forms
  void float64(double v);
  void str(std::string_view v);
  void array_header(std::size_t n);
  void map_header(std::size_t n);
  // Writes a JsonValue: objects as maps in their key order, not-finite floats as nil.
  void json(const JsonValue& v);

 private:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void be(std::uint64_t v, int bytes);
  std::string& out_;
};

// A cursor over one MessagePack buffer.
class MsgpackReader {
 public:
  explicit MsgpackReader(std::string_view bytes) : bytes_(bytes) {}

  // Reads one complete value of the JSON model: nil, bool, integers, floats, strings (valid
  // UTF-8), arrays, maps with string keys (a key repeated in one map is an error). Binary and
  // extension values fail. `depth` is the nesting level the value starts at (1 for a top
  // value); a container beyond kMaxNestingDepth fails.
  base::Result<JsonValue> value(std::size_t depth = 1);

  // Container headers: the element count, or an error if the next value is not that kind.
  base::Result<std::size_t> map_or_array_header(bool* is_map);
  base::Result<std::string> string();

  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  base::Result<JsonValue> scalar_or_header(std::uint8_t tag, std::size_t* count, int* kind);
  bool take(std::size_t n, std::string_view* out);
  bool take_be(int bytes, std::uint64_t* out);

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace velloquin::protocol
