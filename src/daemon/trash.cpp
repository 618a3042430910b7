// Emptying the trash on the blocking pool: entries that cannot go yet are tried again later.
#include "daemon/trash.hpp"

#include <algorithm>
#include <vector>

namespace velloquin::daemon {

namespace fs = std::filesystem;

void Trash::empty(const fs::path& entry) {
  std::vector<fs::path> tries;
  {
    const std::lock_guard lock(mutex_);
    const auto n = static_cast<std::ptrdiff_t>(std::min(left_.size(), kRetriesPerCall));
    tries.assign(left_.begin(), left_.begin() + n);
    left_.erase(left_.begin(), left_.begin() + n);
  }
  tries.push_back(entry);
  // Deleting happens outside the lock: a slow folder must not hold up other deletions.
  std::vector<fs::path> stayed;
  for (const fs::path& path : tries) {
    if (!remove_(path)) stayed.push_back(path);
  }
  if (stayed.empty()) return;
  const std::lock_guard lock(mutex_);
  for (fs::path& path : stayed) {
    if (left_.size() >= kMaxRemembered) break;
    left_.push_back(std::move(path));
  }
}

std::size_t Trash::left_behind() const {
  const std::lock_guard lock(mutex_);
  return left_.size();
}

}  // namespace velloquin::daemon
