// Request signing and manifest verification: HMAC-SHA256 under the room token.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "protocol/task_records.hpp"

namespace velloquin::protocol {

using base::unix_time_secs;

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// 64 lower-case hex characters over "METHOD\npath\ntimestamp\nroom".
std::string sign_request(std::string_view key, std::string_view method, std::string_view path,
                         std::uint64_t timestamp, std::string_view room_id);

// The twelve-line canonical text the coordinator signs (resources, metadata and the inputs'
// `shared` flags are not part of it).
std::string canonical_manifest(const TaskManifest& manifest);

// True only when `signature` (hex in either case, white space around it ignored) is the
// 32-byte HMAC of the canonical manifest. Compares without an early exit.
bool verify_manifest(std::string_view key, const TaskManifest& manifest,
                     std::string_view signature);

}  // namespace velloquin::protocol
