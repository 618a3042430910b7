// What an admitted run holds from its admission to its final report, in one object: its
// reservation of capacity, its registry entry with its cancellation signal, and its workspace.
// Every path out of the runner releases all of them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/watch.hpp"
#include "daemon/task_runner.hpp"
#include "scheduler/resource_guard.hpp"

namespace velloquin::daemon {

// A run's folders under tasks/.
struct Workspace {
  std::filesystem::path task_dir;
  std::filesystem::path input_dir;
  std::filesystem::path output_path;
};

class TaskLease {
 public:
  // Admits the run of `m`: capacity reserved and registered with a fresh cancellation signal.
  // The error's code is a TaskFailure: kDuplicate for a run that is already here,
  // kNoEligibleWorker when the capacity is taken.
  static base::Result<std::unique_ptr<TaskLease>> take(const TaskDeps& deps,
                                                       const protocol::TaskManifest& m);
  TaskLease(const TaskLease&) = delete;
  TaskLease& operator=(const TaskLease&) = delete;
  // Releases what end() has not (the daemon stopping while the runner waits).
  ~TaskLease();

  // Set by the session's cancellation of the run.
  base::Watch<bool>::Receiver cancel() const { return cancel_; }

  // Makes the run's folders, which are the lease's from then on (one that was already there
  // belongs to another run and is refused, never shared).
  base::Result<Workspace> make_workspace(const protocol::TaskManifest& m);

  // Gives the capacity back, unregisters, and moves the workspace out of tasks/ at once to be
  // deleted on the blocking pool. Before the final report, so a task is gone from heartbeats
  // once its report is out. Idempotent.
  boost::asio::awaitable<void> end();

 private:
  TaskLease(const TaskDeps& deps, scheduler::RunKey run);
  std::optional<std::filesystem::path> release();

  TaskDeps deps_;
  scheduler::RunKey run_;
  bool reserved_ = false;
  bool registered_ = false;
  base::Watch<bool>::Receiver cancel_;
  std::optional<std::filesystem::path> workspace_;
};

}  // namespace velloquin::daemon
