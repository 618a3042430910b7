// What a Windows service tells the service manager, as a pure state machine: which state it
// reports, with which checkpoint, wait hint and accepted controls, and what the daemon must do
// on each control. The Windows glue feeds it the manager's controls and the daemon's progress
// and reports what it says; no system call happens here, so every path is tested anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace velloquin::main {

enum class ServiceState {
  kStartPending,
  kRunning,
  kPausePending,
  kPaused,
  kContinuePending,
  kStopPending,
  kStopped,
};

enum class ServiceControl { kStop, kShutdown, kPreshutdown, kPause, kContinue, kInterrogate };

// Bit set of the controls the service takes in its current state.
enum ServiceAccepts : std::uint32_t {
  kAcceptsNothing = 0,
  kAcceptsStop = 1,
  kAcceptsShutdown = 2,
  kAcceptsPauseContinue = 4,
  kAcceptsPreshutdown = 8,  // only when the owner gave running tasks time at shutdown
};

// What the daemon must do after a control or a step of its own.
// kDrain: take no new work, let the running tasks finish within the drain time, then stop.
enum class ServiceAction { kNone, kStop, kDrain, kPause, kResume };

struct ServiceReport {
  ServiceState state = ServiceState::kStartPending;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t accepts = kAcceptsNothing;
  std::uint32_t exit_code = 0;  // service-specific; non-zero only once stopped after a failure
};

class ServiceStateMachine {
 public:
  // How long each pending state may go without progress before the manager may give up.
  static constexpr std::uint32_t kStartHintMs = 30'000;
  static constexpr std::uint32_t kStopHintMs = 30'000;
  static constexpr std::uint32_t kPauseHintMs = 5'000;

  ServiceReport report() const { return report_; }

  // The time running tasks get to finish when the machine shuts down; 0 (the default): the
  // shutdown stops them at once. Set before the daemon serves.
  void set_drain_ms(std::uint32_t ms) { drain_ms_ = ms; }

  // A control from the manager. STOP and SHUTDOWN are taken while starting too (discovery can
  // take a while and a machine going down must not wait for it); the daemon is then stopped as
  // soon as it can be. A control the current state does not take changes nothing.
  ServiceAction on_control(ServiceControl control);
  // A pending state made progress: the checkpoint moves on, so the manager keeps waiting.
  void on_progress();
  // The daemon serves now. RUNNING, or PAUSED when a pause kept from an earlier run holds it.
  void on_serving(bool paused);
  void on_paused();
  void on_resumed();
  // The daemon's run has ended; `exit_code` is 0 after an orderly stop.
  void on_stopped(std::uint32_t exit_code);

 private:
  void enter(ServiceState state, std::uint32_t wait_hint_ms);

  ServiceReport report_{ServiceState::kStartPending, 1, kStartHintMs,
                        kAcceptsStop | kAcceptsShutdown, 0};
  std::uint32_t drain_ms_ = 0;
};

// Hands a stop request to the daemon whenever it can take one: a stop asked before the daemon
// has handed over its stopper is kept and delivered on the handover. Thread-safe; the stopper
// runs at most once and outside the lock.
class StopLatch {
 public:
  void request();
  void set_stopper(std::function<void()> stopper);
  bool requested() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> stopper_;
  bool requested_ = false;
  bool delivered_ = false;
};

}  // namespace velloquin::main
