// ActiveTaskMap.
#include "daemon/active_tasks.hpp"

namespace velloquin::daemon {

void ActiveTaskMap::insert(const std::string& task_id, std::string job_id,
                           base::Watch<bool>::Sender cancel) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(task_id, Entry{std::move(job_id), std::move(cancel)});
}

void ActiveTaskMap::remove(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(task_id);
}

std::size_t ActiveTaskMap::cancel_matching(const std::string& job_id,
                                           const std::optional<std::string>& task_id) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& [id, entry] : entries_) {
    if (entry.job_id != job_id || (task_id && *task_id != id)) continue;
    if (entry.cancel.has_receivers() && entry.cancel.set(true)) ++n;
  }
  return n;
}

std::size_t ActiveTaskMap::cancel_all() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& [id, entry] : entries_) {
    if (entry.cancel.has_receivers() && entry.cancel.set(true)) ++n;
  }
  return n;
}

std::vector<std::string> ActiveTaskMap::task_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

}  // namespace velloquin::daemon
