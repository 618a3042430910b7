// TaskBoard: the tasks this daemon is running, whether it still admits new ones, and the drain
// that lets the running ones finish before the daemon stops.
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

namespace velloquin::control {

struct RunningTask {
  std::string task_id;
  std::string job_id;
  std::string runtime;
  std::chrono::steady_clock::time_point started;
};

class TaskBoard {
 public:
  // Admits a task, or says why not (the daemon is draining).
  std::optional<std::string> admit(const std::string& task_id, const std::string& job_id,
                                   const std::string& runtime);
  // The task has sent its final report (or was never admitted: then nothing changes).
  void ended(const std::string& task_id);
  std::vector<RunningTask> running() const;

  enum class Drain {
    kDraining,  // admission closed; the daemon stops when the running tasks are done
    kStopping,  // nothing left to wait for, or asked a second time: stopping now
  };
  Drain drain();
  bool draining() const;

  // How the board stops the daemon (an orderly stop, as on SIGTERM). Set once at start-up.
  void set_stopper(std::function<void()> stop);

 private:
  void stop();

  mutable std::mutex mutex_;
  std::vector<RunningTask> running_;
  bool draining_ = false;
  std::function<void()> stopper_;
};

TaskBoard& task_board();

}  // namespace velloquin::control
