// The running tasks and the drain.
#include "control/task_board.hpp"

#include <algorithm>

namespace velloquin::control {

std::optional<std::string> TaskBoard::admit(const std::string& task_id, const std::string& job_id,
                                            const std::string& runtime) {
  std::lock_guard lock(mutex_);
  if (draining_) return "Worker is draining: it takes no new tasks";
  running_.push_back({task_id, job_id, runtime, std::chrono::steady_clock::now()});
  return std::nullopt;
}

void TaskBoard::ended(const std::string& task_id) {
  bool stop_now = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(running_.begin(), running_.end(),
                           [&](const RunningTask& t) { return t.task_id == task_id; });
    if (it == running_.end()) return;
    running_.erase(it);
    stop_now = draining_ && running_.empty();
  }
  if (stop_now) stop();
}

std::vector<RunningTask> TaskBoard::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

TaskBoard::Drain TaskBoard::drain() {
  Drain step;
  {
    std::lock_guard lock(mutex_);
    step = draining_ || running_.empty() ? Drain::kStopping : Drain::kDraining;
    draining_ = true;
  }
  if (step == Drain::kStopping) stop();
  return step;
}

bool TaskBoard::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

void TaskBoard::set_stopper(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  stopper_ = std::move(stop);
}

void TaskBoard::stop() {
  std::function<void()> stopper;
  {
    std::lock_guard lock(mutex_);
    stopper = stopper_;
  }
  if (stopper) stopper();
}

TaskBoard& task_board() {
  // Never destroyed: task runners abandoned at exit may still end their tasks.
  static TaskBoard* const board = new TaskBoard();
  return *board;
}

}  // namespace velloquin::control
