// SHA-256, HMAC-SHA256 and random bytes from the system's own cryptography: OpenSSL on Linux
// (digest_openssl.cpp), CNG on Windows (digest_win32.cpp). Safe from any thread; a Sha256 object
// belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velloquin::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A digest over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;  // a fresh digest takes the place of this one

  void update(std::string_view data);
  // The digest of everything given so far; the object is spent afterwards.
  Sha256Digest finish();
  // finish() as 64 lower-case hex characters: artifact digests, module cache keys, names.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Fills `out` from the system's cryptographic random source; false when it fails.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace velloquin::base
