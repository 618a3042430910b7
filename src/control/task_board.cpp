// The running tasks and the drain.
#include "control/task_board.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "control/suspension.hpp"
#include "metrics/daemon_metrics.hpp"

namespace velloquin::control {
namespace {

const base::Logger& log() { return base::logger("velloquin_daemon::control"); }

// An empty `now` means every hold has been lifted; `before` then names what was holding.
void log_hold_changed(const std::string& now, const std::string& before) {
  if (now.empty()) {
    VQ_INFO(log(), "Taking work again", {"was", before});
  } else {
    VQ_INFO(log(), "Holding back work: new tasks are refused", {"reason", now});
  }
}

}  // namespace

// A draining board refuses before any hold is looked at; an admitted task is recorded with its
// start time and an empty `waiting`.
std::optional<std::string> TaskBoard::admit(const std::string& task_id, const std::string& job_id,
                                            const std::string& runtime) {
  std::lock_guard lock(mutex_);
  if (draining_) return "Worker is draining: it takes no new tasks";
  if (auto reason = hold_reason_locked(); !reason.empty()) {
    return "Worker is holding back work: " + reason;
  }
  running_.push_back({task_id, job_id, runtime, std::chrono::steady_clock::now(), {}});
  return std::nullopt;
}

// Only the first entry with this id is removed; an unknown or already ended id returns at once, so
// a repeated end never triggers a second stop.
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
  // Called after the lock is released: stop() takes mutex_ itself and would deadlock under it.
  if (stop_now) stop();
}

void TaskBoard::set_waiting(const std::string& task_id, std::string what) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const RunningTask& t) { return t.task_id == task_id; });
  if (it != running_.end()) it->waiting = std::move(what);
}

std::vector<RunningTask> TaskBoard::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

TaskBoard::Drain TaskBoard::drain() {
  Drain step;
  {
    std::lock_guard lock(mutex_);
    // A second drain, or a board with nothing running, stops now; e.g. two tasks running gives
    // kDraining, and asking again gives kStopping.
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

void TaskBoard::hold(Hold who, std::string reason) {
  std::string before;
  std::string now;
  {
    std::lock_guard lock(mutex_);
    before = hold_reason_locked();
    (who == Hold::kOwner      ? owner_hold_
     : who == Hold::kSchedule ? schedule_hold_
     : who == Hold::kBusy     ? busy_hold_
     : who == Hold::kUser     ? user_hold_
     : who == Hold::kBattery  ? battery_hold_
                              : heat_hold_) = std::move(reason);
    now = hold_reason_locked();
    // Inside the lock: two quick changes reach the running tasks in the order they were made.
    suspension_.set(!now.empty());
  }
  // Suspension::set above ignores an unchanged value, and here metrics and the log are also
  // touched only when the combined reason changes.
  if (now == before) return;
  metrics::daemon_metrics().paused.set(now.empty() ? 0 : 1);
  log_hold_changed(now, before);
}

std::string TaskBoard::hold_reason() const {
  std::lock_guard lock(mutex_);
  return hold_reason_locked();
}

// Joins the non-empty reasons in a fixed order (owner, schedule, busy, user, battery, heat) with
// "; ", whatever order they were set in: owner "paused" plus schedule "off hours" gives "paused;
// off hours".
std::string TaskBoard::hold_reason_locked() const {
  std::string out;
  for (const std::string* reason :
       {&owner_hold_, &schedule_hold_, &busy_hold_, &user_hold_, &battery_hold_, &heat_hold_}) {
    if (reason->empty()) continue;
    out += (out.empty() ? "" : "; ") + *reason;
  }
  return out;
}

void TaskBoard::set_stopper(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  stopper_ = std::move(stop);
}

void TaskBoard::stopping_by_owner() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

bool TaskBoard::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void TaskBoard::stop() {
  std::function<void()> stopper;
  {
    std::lock_guard lock(mutex_);
    // Marked stopping even when no stopper has been set.
    stopping_ = true;
    stopper = stopper_;
  }
  // The stopper is copied under the lock and called outside it, so it may call back into the
  // board.
  if (stopper) stopper();
}

TaskBoard& task_board() {
  // Never destroyed: task runners abandoned at exit may still end their tasks.
  static TaskBoard* const board = new TaskBoard();
  return *board;
}

}  // namespace velloquin::control
