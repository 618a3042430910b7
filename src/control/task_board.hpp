// TaskBoard: the tasks this daemon is running, whether it still admits new ones (not while it
// drains, nor while something holds back new work), and the drain that lets the running ones
// finish before the daemon stops.
//
// Thread-safe; one process-wide board. The task runner admits and ends its task here; the
// control channel reads it and starts the drain. The stopper runs outside the board's lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/suspension.hpp"

namespace velloquin::control {

struct RunningTask {
  std::string task_id;
  std::string job_id;
  std::string runtime;
  std::chrono::steady_clock::time_point started;
  std::string waiting;  // what the task waits for before it can go on; empty when it does not
};

class TaskBoard {
 public:
  // Admits a task, or says why not (draining, or holding back work). An admitted task must
  // end exactly once: hold a BoardEntry for it.
  std::optional<std::string> admit(const std::string& task_id, const std::string& job_id,
                                   const std::string& runtime);
  // The task has sent its final report.
  void ended(const std::string& task_id);
  std::vector<RunningTask> running() const;
  // What an admitted task waits for (empty: it no longer waits), for the status.
  void set_waiting(const std::string& task_id, std::string what);

  enum class Drain {
    kDraining,  // admission closed; the daemon stops when the running tasks are done
    kStopping,  // nothing left to wait for, or asked a second time: stopping now
  };
  Drain drain();
  bool draining() const;

  // Who holds back new work: the owner by hand, the active hours, the owner's own work on the
  // processor, the owner at the keyboard, a machine on battery or running hot. An empty reason
  // lifts that hold. Each change of the resulting state is logged once at INFO with its reason.
  enum class Hold { kOwner, kSchedule, kBusy, kUser, kBattery, kHeat };
  void hold(Hold who, std::string reason);
  // Why new work is held back now; empty when it is not.
  std::string hold_reason() const;

  // How the board stops the daemon (an orderly stop, as on SIGTERM). Set once at start-up.
  void set_stopper(std::function<void()> stop);
  // The owner asked the daemon to stop (a signal, Ctrl+C, or a drain that has nothing left to
  // wait for); status says so until the process ends.
  void stopping_by_owner();
  bool stopping() const;

  // Whether running tasks are suspended: set while work is held back, in the order of the holds.
  Suspension& suspension() { return suspension_; }

 private:
  void stop();
  std::string hold_reason_locked() const;

  mutable std::mutex mutex_;
  Suspension suspension_;
  std::vector<RunningTask> running_;
  bool draining_ = false;
  bool stopping_ = false;
  std::string owner_hold_;
  std::string schedule_hold_;
  std::string busy_hold_;
  std::string user_hold_;
  std::string battery_hold_;
  std::string heat_hold_;
  std::function<void()> stopper_;
};

TaskBoard& task_board();

// Ends an admitted task on the process-wide board when its runner is done, whichever way.
class BoardEntry {
 public:
  explicit BoardEntry(std::string task_id) : task_id_(std::move(task_id)) {}
  ~BoardEntry() { task_board().ended(task_id_); }
  BoardEntry(const BoardEntry&) = delete;
  BoardEntry& operator=(const BoardEntry&) = delete;

 private:
  std::string task_id_;
};

}  // namespace velloquin::control
