// CNG: one algorithm provider per kind, opened once and shared (providers are thread-safe;
// hash objects are not, and each Sha256 has its own).
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/digest.hpp"

// clang-format off
#include <windows.h>  // before bcrypt.h, which needs its types
#include <bcrypt.h>
// clang-format on

namespace velloquin::base {
namespace {

BCRYPT_ALG_HANDLE provider(bool hmac) {
  auto open = [](ULONG flags) {
    BCRYPT_ALG_HANDLE h = nullptr;
    // Without it nothing here can work: a process that cannot hash must not go on unverified.
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) {
      std::abort();
    }
    return h;
  };
  static const BCRYPT_ALG_HANDLE plain = open(0);
  static const BCRYPT_ALG_HANDLE keyed = open(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return hmac ? keyed : plain;
}

// CNG takes buffers as PUCHAR and lengths as ULONG; data longer than that goes in pieces.
void hash_data(BCRYPT_HASH_HANDLE h, std::string_view data) {
  auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
  for (std::size_t done = 0; done < data.size();) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, ULONG_MAX));
    BCryptHashData(h, bytes + done, n, 0);
    done += n;
  }
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!BCRYPT_SUCCESS(
          BCryptCreateHash(provider(false), &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { hash_data(state_->hash, data); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  BCRYPT_HASH_HANDLE h = nullptr;
  // An empty key still needs a valid address.
  static UCHAR empty = 0;
  auto* key_bytes = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider(true), &h, nullptr, 0, key_bytes,
                                       static_cast<ULONG>(key.size()), 0))) {
    std::abort();
  }
  hash_data(h, message);
  Sha256Digest out{};
  BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(h);
  return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace velloquin::base
