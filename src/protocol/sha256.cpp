// Hex digests over the system's SHA-256 (base/digest.hpp).
#include "protocol/sha256.hpp"

#include <span>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace velloquin::protocol {

// The object holds only the running state of the base digest.
struct Sha256::Impl {
  base::Sha256 digest;
};

// The moves are defaulted on the unique_ptr, so a moved-from object has a null impl_ and must not
// be updated or finished.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { impl_->digest.update(data); }

std::string Sha256::hex() {
  // finish() closes the running digest, which is why the header calls the object spent after
  // hex().
  const base::Sha256Digest digest = impl_->digest.finish();
  return base::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// A one-shot hash that needs no Sha256 object.
std::string sha256_hex(std::string_view bytes) {
  const base::Sha256Digest digest = base::sha256(bytes);
  return base::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace velloquin::protocol
