// ActiveTaskMap: the running tasks by run (task id and attempt), with their job id and
// cancellation sender. The task runner inserts and removes its own entry; the session cancels
// through it. The lock is held only for single operations and the cancellation walk, never
// across a suspension.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/watch.hpp"
#include "scheduler/resource_guard.hpp"

namespace velloquin::daemon {

using scheduler::RunKey;

class ActiveTaskMap {
 public:
  // False, changing nothing, when the run is already registered: its entry (and so the only
  // way to cancel it) belongs to the runner that registered it first.
  [[nodiscard]] bool insert(const RunKey& run, std::string job_id,
                            base::Watch<bool>::Sender cancel);
  void remove(const RunKey& run);
  // Sets the signal of every entry of `job_id` (and `task_id`, any attempt, when given) that
  // still has a listener. Returns how many were signalled.
  std::size_t cancel_matching(const std::string& job_id, const std::optional<std::string>& task_id);
  std::size_t cancel_all();

 private:
  struct Entry {
    std::string job_id;
    base::Watch<bool>::Sender cancel;
  };
  mutable std::mutex mutex_;
  std::map<RunKey, Entry> entries_;
};

}  // namespace velloquin::daemon
