// SHA-256, HMAC-SHA256 and random bytes from OpenSSL's libcrypto (Linux).
#include <climits>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/digest.hpp"

namespace velloquin::base {

// Holds the OpenSSL digest context behind the pimpl; its deleter frees the context when the Sha256
// is destroyed or replaced by move assignment.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// Every new Sha256 starts a fresh SHA-256 digest, so assigning Sha256() to an object restarts it.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // OpenSSL writes the 32 digest bytes straight into out and the count into len.
  EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  // OpenSSL refuses a null key pointer even for an empty key; any valid address will do.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  // One call keys, hashes and finishes; the key length is narrowed to the int that HMAC takes.
  HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    // RAND_bytes takes an int count, so a buffer longer than INT_MAX is filled in several calls;
    // an empty span skips the loop and returns true.
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace velloquin::base
