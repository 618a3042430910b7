// ActiveTaskMap: the running tasks by id, with their job id and cancellation sender. The task
// runner inserts and removes its own entry; the session cancels through it. The lock is held
// only for single operations and the cancellation walk, never across a suspension.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/watch.hpp"

namespace velloquin::daemon {

class ActiveTaskMap {
 public:
  // Replaces an entry with the same task id.
  void insert(const std::string& task_id, std::string job_id, base::Watch<bool>::Sender cancel);
  void remove(const std::string& task_id);
  // Sets the signal of every entry of `job_id` (and `task_id` when given) that still has a
  // listener. Returns how many were signalled.
  std::size_t cancel_matching(const std::string& job_id, const std::optional<std::string>& task_id);
  std::size_t cancel_all();
  std::vector<std::string> task_ids() const;

 private:
  struct Entry {
    std::string job_id;
    base::Watch<bool>::Sender cancel;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace velloquin::daemon
