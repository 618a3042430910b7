// Bounds-checked reader over a byte span with LEB128 decoding. The first failure is sticky:
// later reads return 0 and the caller checks ok() once per logical item.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace velloquin::wasm {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes, std::size_t base_offset = 0)
      : bytes_(bytes), base_(base_offset) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }
  std::size_t offset() const { return base_ + pos_; }  // absolute, counting base_offset
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ >= bytes_.size(); }

  void fail(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
      error_offset_ = offset();
    }
    pos_ = bytes_.size();
  }

  std::uint8_t u8() {
    if (pos_ >= bytes_.size()) {
      fail("unexpected end");
      return 0;
    }
    return bytes_[pos_++];
  }

  std::uint32_t u32_fixed() {
    if (remaining() < 4) {
      fail("unexpected end");
      return 0;
    }
    std::uint32_t v;
    std::memcpy(&v, bytes_.data() + pos_, 4);
    pos_ += 4;
    return v;
  }

  std::uint64_t u64_fixed() {
    if (remaining() < 8) {
      fail("unexpected end");
      return 0;
    }
    std::uint64_t v;
    std::memcpy(&v, bytes_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }

  std::uint32_t var_u32() { return static_cast<std::uint32_t>(leb(32, false)); }
  std::int32_t var_s32() {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(leb(32, true)));
  }
  std::int64_t var_s33() { return static_cast<std::int64_t>(leb(33, true)); }
  std::int64_t var_s64() { return static_cast<std::int64_t>(leb(64, true)); }

  std::span<const std::uint8_t> take(std::size_t n) {
    if (remaining() < n) {
      fail("unexpected end");
      return {};
    }
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  void skip(std::size_t n) { (void)take(n); }

  // Bytes already read, by positions relative to this reader.
  std::span<const std::uint8_t> slice(std::size_t from, std::size_t to) const {
    return bytes_.subspan(from, to - from);
  }

 private:
  // Reads an LEB128 number of at most `bits` significant bits. Rejects encodings longer
  // than ceil(bits/7) bytes and unused bits in the last byte that are not a sign/zero fill.
  std::uint64_t leb(unsigned bits, bool is_signed) {
    std::uint64_t result = 0;
    unsigned shift = 0;
    const unsigned max_bytes = (bits + 6) / 7;
    for (unsigned i = 0;; ++i) {
      if (pos_ >= bytes_.size()) {
        fail(i == 0 ? "unexpected end" : "unexpected end of LEB128 number");
        return 0;
      }
      std::uint8_t b = bytes_[pos_++];
      if (i + 1 == max_bytes) {
        // The last allowed byte: the continuation bit must be clear and the bits beyond
        // `bits` must be zero (unsigned) or copies of the sign bit (signed).
        if (b & 0x80) {
          fail("integer representation too long");
          return 0;
        }
        unsigned used = bits - shift;  // meaningful bits in this byte, 1..7
        if (used < 7) {
          std::uint8_t extra = static_cast<std::uint8_t>(b >> used) & 0x7F;
          if (is_signed) {
            bool sign = (b >> (used - 1)) & 1;
            auto want = static_cast<std::uint8_t>(sign ? (0x7F >> used) : 0);
            if (extra != want) {
              fail("integer too large");
              return 0;
            }
          } else if (extra != 0) {
            fail("integer too large");
            return 0;
          }
        }
      }
      result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        if (is_signed && shift < 64 && (b & 0x40)) result |= ~std::uint64_t{0} << shift;
        return result;
      }
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t base_ = 0;
  std::size_t pos_ = 0;
  std::string error_;
  std::size_t error_offset_ = 0;
};

}  // namespace velloquin::wasm
