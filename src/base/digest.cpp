// What the SHA-256 of every system shares: whole digests and hex forms.
#include "base/digest.hpp"

#include "base/text.hpp"

namespace velloquin::base {

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string Sha256::hex() {
  const Sha256Digest digest = finish();
  return to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string sha256_hex(std::string_view data) {
  const Sha256Digest digest = sha256(data);
  return to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace velloquin::base
