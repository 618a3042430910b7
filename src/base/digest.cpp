// What the SHA-256 of every system shares: its hex forms.
#include "base/digest.hpp"

#include "base/text.hpp"

namespace velloquin::base {

std::string Sha256::hex() {
  const Sha256Digest digest = finish();
  return to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string sha256_hex(std::string_view data) {
  const Sha256Digest digest = sha256(data);
  return to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace velloquin::base
