// The content-addressed cache's policy: the directory listing is the whole state; no lock.
// Blocking file work: callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace velloquin::networking {

namespace cache {
// Moves a verified temporary file to its digest name unless another download got there first.
void insert(const std::filesystem::path& temp, const std::filesystem::path& cached);
// Makes `destination` hold the cached content: a hard link, or a copy across volumes.
base::Result<void> place_input(const std::filesystem::path& cached,
                               const std::filesystem::path& destination);
// Deletes the oldest files until the directory fits `cap_bytes`; never `keep` or ".part" files.
void evict_lru(const std::filesystem::path& dir, const std::string& keep, std::uint64_t cap_bytes);
// Makes room on a full disk: deletes the oldest cached files that no task uses (a running
// task's input is a hard link to its cached file, so deleting that one frees nothing) until
// `wanted` bytes are free or none is left; never ".part" files. Returns the bytes deleted.
std::uint64_t relieve_full_disk(const std::filesystem::path& dir, std::uint64_t wanted);
}  // namespace cache

}  // namespace velloquin::networking
