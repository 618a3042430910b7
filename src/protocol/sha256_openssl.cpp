// SHA-256 through OpenSSL's EVP interface.
#include <span>

#include <openssl/evp.h>

#include "base/text.hpp"
#include "protocol/sha256.hpp"

namespace velloquin::protocol {

struct Sha256::Impl {
  // The context is freed by EVP_MD_CTX_free when the Impl is destroyed.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // The context is set up for SHA-256 here, so update() can be called right after construction.
  EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

std::string Sha256::hex() {
  // The buffer fits any EVP digest. For SHA-256, len comes back as 32, which gives 64 hex
  // characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), digest, &len);
  return base::to_hex(std::span<const std::uint8_t>(digest, len));
}

std::string sha256_hex(std::string_view bytes) {
  // The one-shot form goes through the streamed object instead of a separate OpenSSL call.
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

}  // namespace velloquin::protocol
