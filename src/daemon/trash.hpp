// Deleting finished workspaces once they are moved aside. On Windows without POSIX delete
// semantics (older systems, wine) a deleted name stays while another name of its file is open,
// so a workspace whose input link another task still reads may not go at once: what a deletion
// leaves behind is tried again with later ones instead of waiting for the next start.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>

namespace velloquin::daemon {

class Trash {
 public:
  // True when the path and everything below it are gone (a missing path is gone).
  using Remove = std::function<bool(const std::filesystem::path&)>;
  explicit Trash(Remove remove) : remove_(std::move(remove)) {}

  // Deletes `entry`, first trying again the oldest few that earlier deletions left behind, so
  // one that never goes costs every later call little. Safe to call from several threads.
  void empty(const std::filesystem::path& entry);

  std::size_t left_behind() const;

  static constexpr std::size_t kRetriesPerCall = 4;
  // Beyond this many, what stays is left for the sweep at the next start.
  static constexpr std::size_t kMaxRemembered = 1024;

 private:
  Remove remove_;
  mutable std::mutex mutex_;
  std::deque<std::filesystem::path> left_;
};

}  // namespace velloquin::daemon
