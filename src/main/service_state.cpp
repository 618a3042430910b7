/*
 * Turns the service manager's controls and the daemon's progress into the report the service gives
 * back, and hands one stop to the daemon. Every state change goes through enter, which sets the
 * state, wait hint, checkpoint and accepted controls together, so they cannot disagree. on_control
 * decides from the current state and returns the action the daemon must take. The on_* progress
 * calls move pending states to settled ones. StopLatch keeps a stop until the daemon gives it a
 * stopper, then runs that stopper once.
 */
#include "main/service_state.hpp"

#include <utility>

namespace velloquin::main {

// A non-zero hint marks a pending state, whose checkpoint restarts at 1; a settled state gets
// checkpoint 0. Preshutdown is offered only when a drain time was set.
void ServiceStateMachine::enter(ServiceState state, std::uint32_t wait_hint_ms) {
  const bool pending = wait_hint_ms != 0;
  report_.state = state;
  report_.wait_hint_ms = wait_hint_ms;
  report_.checkpoint = pending ? 1 : 0;
  switch (state) {
    case ServiceState::kRunning:
    case ServiceState::kPaused:
      report_.accepts = kAcceptsStop | kAcceptsShutdown | kAcceptsPauseContinue;
      if (drain_ms_ != 0) report_.accepts |= kAcceptsPreshutdown;
      break;
    case ServiceState::kStartPending:
      report_.accepts = kAcceptsStop | kAcceptsShutdown;
      break;
    default:
      report_.accepts = kAcceptsNothing;
  }
}

// A control the current state does not take leaves the report untouched and returns kNone.
ServiceAction ServiceStateMachine::on_control(ServiceControl control) {
  const ServiceState now = report_.state;
  switch (control) {
    case ServiceControl::kStop:
    case ServiceControl::kShutdown:
      if (now == ServiceState::kStopPending || now == ServiceState::kStopped) break;
      enter(ServiceState::kStopPending, kStopHintMs);
      return ServiceAction::kStop;
    case ServiceControl::kPreshutdown:
      // Before the shutdown itself: the running tasks may finish, within the drain time.
      if (drain_ms_ == 0 || (now != ServiceState::kRunning && now != ServiceState::kPaused)) break;
      // The hint covers the drain and then the stop: a drain of 120,000 ms gives 150,000.
      enter(ServiceState::kStopPending, drain_ms_ + kStopHintMs);
      return ServiceAction::kDrain;
    case ServiceControl::kPause:
      if (now != ServiceState::kRunning) break;
      enter(ServiceState::kPausePending, kPauseHintMs);
      return ServiceAction::kPause;
    case ServiceControl::kContinue:
      if (now != ServiceState::kPaused) break;
      enter(ServiceState::kContinuePending, kPauseHintMs);
      return ServiceAction::kResume;
    case ServiceControl::kInterrogate:
      break;
  }
  return ServiceAction::kNone;
}

void ServiceStateMachine::on_progress() {
  if (report_.wait_hint_ms != 0) ++report_.checkpoint;
}

void ServiceStateMachine::on_serving(bool paused) {
  // A stop that came while starting stays the state: the daemon is being stopped.
  if (report_.state != ServiceState::kStartPending) return;
  enter(paused ? ServiceState::kPaused : ServiceState::kRunning, 0);
}

void ServiceStateMachine::on_paused() {
  if (report_.state == ServiceState::kPausePending) enter(ServiceState::kPaused, 0);
}

void ServiceStateMachine::on_resumed() {
  if (report_.state == ServiceState::kContinuePending) enter(ServiceState::kRunning, 0);
}

void ServiceStateMachine::on_stopped(std::uint32_t exit_code) {
  enter(ServiceState::kStopped, 0);
  // Set after enter, because enter does not touch the exit code.
  report_.exit_code = exit_code;
}

// The stopper is copied under the lock and run after it is released, so a stopper that calls
// request again takes the lock freely and returns at delivered_.
void StopLatch::request() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (!stopper_ || delivered_) return;
    delivered_ = true;
    stop = stopper_;
  }
  stop();
}

void StopLatch::set_stopper(std::function<void()> stopper) {
  std::function<void()> stop;
  {
    std::lock_guard lock(mutex_);
    stopper_ = std::move(stopper);
    // Delivers a stop that was asked before this handover; a second handover after delivery runs
    // nothing.
    if (!requested_ || delivered_ || !stopper_) return;
    delivered_ = true;
    stop = stopper_;
  }
  stop();
}

bool StopLatch::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace velloquin::main
