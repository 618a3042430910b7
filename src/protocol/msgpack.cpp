// MessagePack writer and reader over JsonValue.
#include "protocol/msgpack.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "base/text.hpp"

namespace velloquin::protocol {
namespace {

using base::Error;
using base::Result;

constexpr int kScalar = 0;
constexpr int kArray = 1;
constexpr int kMap = 2;

Error at(std::string what, std::size_t offset) {
  return Error(what + " at offset " + std::to_string(offset));
}

}  // namespace

// Writes the low `bytes` bytes of v, most significant first. For example, be(300, 2) emits 0x01
// then 0x2c.
void MsgpackWriter::be(std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
}

void MsgpackWriter::nil() { byte(0xc0); }
void MsgpackWriter::boolean(bool v) { byte(v ? 0xc3 : 0xc2); }

// Picks the shortest form. 100 is one byte, 200 is 0xcc plus 1 byte, 300 is 0xcd plus 2 bytes,
// 70000 is 0xce plus 4 bytes, and anything above 0xffffffff is 0xcf plus 8 bytes.
void MsgpackWriter::uint(std::uint64_t v) {
  if (v <= 0x7f) {
    byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    byte(0xcc);
    be(v, 1);
  } else if (v <= 0xffff) {
    byte(0xcd);
    be(v, 2);
  } else if (v <= 0xffffffff) {
    byte(0xce);
    be(v, 4);
  } else {
    byte(0xcf);
    be(v, 8);
  }
}

void MsgpackWriter::sint(std::int64_t v) {
  if (v >= 0) {
    uint(static_cast<std::uint64_t>(v));
    return;
  }
  // The two's-complement bits are written as they are, and be() keeps only the low bytes. For
  // example, -1 becomes the single byte 0xff.
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    byte(static_cast<std::uint8_t>(bits));
  } else if (v >= INT8_MIN) {
    byte(0xd0);
    be(bits, 1);
  } else if (v >= INT16_MIN) {
    byte(0xd1);
    be(bits, 2);
  } else if (v >= INT32_MIN) {
    byte(0xd2);
    be(bits, 4);
  } else {
    byte(0xd3);
    be(bits, 8);
  }
}

// Always 9 bytes, even when a float 32 would hold the value exactly.
void MsgpackWriter::float64(double v) {
  byte(0xcb);
  be(std::bit_cast<std::uint64_t>(v), 8);
}

// There is no check above 32 bits, so the 4-byte length holds only the low bits of a larger size.
void MsgpackWriter::str(std::string_view v) {
  const std::size_t n = v.size();
  if (n <= 31) {
    byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    byte(0xd9);
    be(n, 1);
  } else if (n <= 0xffff) {
    byte(0xda);
    be(n, 2);
  } else {
    byte(0xdb);
    be(n, 4);
  }
  out_.append(v);
}

// MessagePack has no 8-bit count form for arrays or maps, so 16 elements already take 0xdc and 2
// count bytes.
void MsgpackWriter::array_header(std::size_t n) {
  if (n <= 15) {
    byte(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    byte(0xdc);
    be(n, 2);
  } else {
    byte(0xdd);
    be(n, 4);
  }
}

void MsgpackWriter::map_header(std::size_t n) {
  if (n <= 15) {
    byte(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    byte(0xde);
    be(n, 2);
  } else {
    byte(0xdf);
    be(n, 4);
  }
}

// Objects are written in the JsonValue's own key iteration order. Binary and discarded values have
// no form here, so they become nil.
void MsgpackWriter::json(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
    case JsonValue::value_t::binary:
      nil();
      return;
    case JsonValue::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case JsonValue::value_t::number_unsigned:
      uint(v.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_integer:
      sint(v.get<std::int64_t>());
      return;
    case JsonValue::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d)) {
        float64(d);
      } else {
        nil();
      }
      return;
    }
    case JsonValue::value_t::string:
      str(v.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::array:
      array_header(v.size());
      for (const JsonValue& e : v) json(e);
      return;
    case JsonValue::value_t::object:
      map_header(v.size());
      for (const auto& [key, value] : v.items()) {
        str(key);
        json(value);
      }
      return;
  }
}

bool MsgpackReader::take(std::size_t n, std::string_view* out) {
  // This compares against remaining() instead of computing pos_ + n, so a huge n cannot wrap
  // around the bounds check.
  if (n > remaining()) return false;
  *out = bytes_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool MsgpackReader::take_be(int bytes, std::uint64_t* out) {
  std::string_view raw;
  if (!take(static_cast<std::size_t>(bytes), &raw)) return false;
  std::uint64_t v = 0;
  for (char c : raw) v = v << 8 | static_cast<unsigned char>(c);
  *out = v;
  return true;
}

// Returns a scalar value with *kind set to kScalar. For a container header, it sets *kind and
// *count and returns an empty placeholder, and the caller fills in the elements.
Result<JsonValue> MsgpackReader::scalar_or_header(std::uint8_t tag, std::size_t* count, int* kind) {
  // The caller has already consumed the tag, so error offsets point back at it.
  const std::size_t start = pos_ - 1;
  *kind = kScalar;
  std::uint64_t n = 0;
  auto truncated = [&] { return at("unexpected end of input", start); };
  auto read_str = [&](std::uint64_t len) -> Result<JsonValue> {
    std::string_view raw;
    if (!take(len, &raw)) return truncated();
    if (!base::is_valid_utf8(raw)) return at("string is not valid UTF-8", start);
    return JsonValue(std::string(raw));
  };
  auto header = [&](int k, std::uint64_t len) -> Result<JsonValue> {
    // Every element takes at least one byte (two for a map entry): a count the rest of the
    // buffer cannot hold is refused before anything is allocated for it.
    const std::uint64_t min_bytes = k == kMap ? len * 2 : len;
    // The len test comes first so that len * 2 cannot wrap. For example, a map claiming 10 entries
    // with 15 bytes left is refused, because it needs at least 20.
    if (len > remaining() || min_bytes > remaining()) return truncated();
    *kind = k;
    *count = static_cast<std::size_t>(len);
    return JsonValue();
  };
  // The fixint and fixstr ranges are tested before the switch, because their tags carry the value
  // or length in their low bits.
  if (tag <= 0x7f) return JsonValue(static_cast<std::uint64_t>(tag));
  // The tags 0xe0 to 0xff reinterpreted as int8 give -32 to -1.
  if (tag >= 0xe0) return JsonValue(static_cast<std::int64_t>(static_cast<std::int8_t>(tag)));
  if ((tag & 0xe0) == 0xa0) return read_str(tag & 0x1fu);
  if ((tag & 0xf0) == 0x90) return header(kArray, tag & 0x0fu);
  if ((tag & 0xf0) == 0x80) return header(kMap, tag & 0x0fu);
  switch (tag) {
    case 0xc0:
      return JsonValue(nullptr);
    case 0xc2:
      return JsonValue(false);
    case 0xc3:
      return JsonValue(true);
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      if (!take_be(1 << (tag - 0xcc), &n)) return truncated();
      return JsonValue(n);
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const int width = 1 << (tag - 0xd0);
      if (!take_be(width, &n)) return truncated();
      // Sign-extend from the encoded width.
      const int shift = 64 - 8 * width;
      // For width 1 the shift is 56. For example, n = 0xff moves to the top byte, becomes negative
      // as int64, and the arithmetic shift back gives -1.
      const auto v = static_cast<std::int64_t>(n << shift) >> shift;
      // A non-negative value is stored as unsigned, so 5 read from 0xd3 form compares and
      // type-checks like 5 read from a fixint.
      if (v >= 0) return JsonValue(static_cast<std::uint64_t>(v));
      return JsonValue(v);
    }
    case 0xca: {
      if (!take_be(4, &n)) return truncated();
      // A float 32 is widened to double. The writer never emits this form, but the reader accepts
      // it.
      return JsonValue(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(n))));
    }
    case 0xcb: {
      if (!take_be(8, &n)) return truncated();
      return JsonValue(std::bit_cast<double>(n));
    }
    case 0xd9:
    case 0xda:
    case 0xdb: {
      if (!take_be(1 << (tag - 0xd9), &n)) return truncated();
      return read_str(n);
    }
    case 0xdc:
    case 0xdd: {
      if (!take_be(tag == 0xdc ? 2 : 4, &n)) return truncated();
      return header(kArray, n);
    }
    case 0xde:
    case 0xdf: {
      if (!take_be(tag == 0xde ? 2 : 4, &n)) return truncated();
      return header(kMap, n);
    }
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return at("binary values are not allowed", start);
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return at("extension values are not allowed", start);
    // Every other tag is handled above, so only 0xc1 reaches here.
    default:
      return at("reserved byte 0xc1", start);
  }
}

// The reader walks the value iteratively. Each frame is an open container with its count of unread
// elements, and a map alternates between reading a key and reading its value.
Result<JsonValue> MsgpackReader::value(std::size_t depth) {
  struct Frame {
    JsonValue* node;
    std::size_t remaining;
    bool is_map;
    bool want_key;
    std::string key;
  };
  std::vector<Frame> stack;
  JsonValue root;

  // Reads one item into `slot` (a scalar, or an empty container that is then opened).
  auto read_item = [&](JsonValue* slot) -> Result<void> {
    std::string_view tag_byte;
    if (!take(1, &tag_byte)) return at("unexpected end of input", pos_);
    std::size_t count = 0;
    int kind = kScalar;
    auto got = scalar_or_header(static_cast<std::uint8_t>(tag_byte[0]), &count, &kind);
    if (!got) return got.error();
    if (kind == kScalar) {
      *slot = std::move(got).value();
      return {};
    }
    // Before the push, the stack holds the containers already open in this call. Starting at depth
    // 1, the 1024th container passes, because 1 + 1023 is not over 1024, and the 1025th fails.
    if (depth + stack.size() > kMaxNestingDepth) {
      return at("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels", pos_ - 1);
    }
    *slot = kind == kMap ? JsonValue::object() : JsonValue::array();
    stack.push_back({slot, count, kind == kMap, true, {}});
    return {};
  };

  if (auto r = read_item(&root); !r) return r.error();
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.remaining == 0) {
      stack.pop_back();
      continue;
    }
    if (top.is_map && top.want_key) {
      const std::size_t key_at = pos_;
      auto key = string();
      // Any failure reading the key is reported with this one message, including truncation.
      if (!key) return at("map key is not a string", key_at);
      // The key is inserted before its value is read, so contains() also catches a repeat whose
      // first value is still being read.
      if (top.node->contains(*key)) return at("duplicate field `" + *key + "`", key_at);
      top.key = std::move(key).value();
      top.want_key = false;
      continue;
    }
    --top.remaining;
    JsonValue* slot = nullptr;
    if (top.is_map) {
      top.want_key = true;
      // Map elements are std::map nodes, so this pointer stays valid while sibling keys are added.
      slot = &(*top.node)[top.key];
    } else {
      // Array slots live in the vector, but only the top frame's container grows. A parent array
      // is not appended to again until its child frame is popped, so the child's node pointer
      // stays valid.
      top.node->push_back(nullptr);
      slot = &top.node->back();
    }
    // `top` may dangle after read_item pushes a frame; nothing below touches it.
    if (auto r = read_item(slot); !r) return r.error();
  }
  return root;
}

Result<std::size_t> MsgpackReader::map_or_array_header(bool* is_map) {
  const std::size_t start = pos_;
  std::string_view tag_byte;
  if (!take(1, &tag_byte)) return at("unexpected end of input", start);
  std::size_t count = 0;
  int kind = kScalar;
  auto got = scalar_or_header(static_cast<std::uint8_t>(tag_byte[0]), &count, &kind);
  if (!got) return got.error();
  // pos_ is not restored here, so after this error the tag byte has been consumed.
  if (kind == kScalar) return at("expected a map or an array", start);
  *is_map = kind == kMap;
  return count;
}

Result<std::string> MsgpackReader::string() {
  const std::size_t start = pos_;
  std::string_view tag_byte;
  if (!take(1, &tag_byte)) return at("unexpected end of input", start);
  const auto tag = static_cast<std::uint8_t>(tag_byte[0]);
  const bool is_str = (tag & 0xe0) == 0xa0 || (tag >= 0xd9 && tag <= 0xdb);
  if (!is_str) {
    // Rewinds on a non-string tag, so the cursor is left at the value that was not a string.
    pos_ = start;
    return at("expected a string", start);
  }
  std::size_t count = 0;
  int kind = kScalar;
  auto got = scalar_or_header(tag, &count, &kind);
  if (!got) return got.error();
  return got->get<std::string>();
}

}  // namespace velloquin::protocol
