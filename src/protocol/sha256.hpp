// SHA-256, whole or streamed, as lower-case hex: artifact digests, module cache keys, names.
// Over the system's own SHA-256 (base/digest.hpp), so it has no platform twin of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velloquin::protocol {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest of everything given so far, as 64 hex characters; the object is spent after it.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace velloquin::protocol
