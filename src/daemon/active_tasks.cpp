// ActiveTaskMap.
#include "daemon/active_tasks.hpp"

namespace velloquin::daemon {

bool ActiveTaskMap::insert(const RunKey& run, std::string job_id,
                           base::Watch<bool>::Sender cancel) {
  std::lock_guard lock(mutex_);
  // An existing run keeps its entry and the call returns false.
  return entries_.try_emplace(run, Entry{std::move(job_id), std::move(cancel)}).second;
}

void ActiveTaskMap::remove(const RunKey& run) {
  std::lock_guard lock(mutex_);
  entries_.erase(run);
}

std::size_t ActiveTaskMap::cancel_matching(const std::string& job_id,
                                           const std::optional<std::string>& task_id) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& [run, entry] : entries_) {
    if (entry.job_id != job_id || (task_id && *task_id != run.task_id)) continue;
    // Entries with no listener are skipped; one counts only when set reports success.
    if (entry.cancel.has_receivers() && entry.cancel.set(true)) ++n;
  }
  return n;
}

// Same rule as cancel_matching, over every entry whatever its job.
std::size_t ActiveTaskMap::cancel_all() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& [run, entry] : entries_) {
    if (entry.cancel.has_receivers() && entry.cancel.set(true)) ++n;
  }
  return n;
}

}  // namespace velloquin::daemon
