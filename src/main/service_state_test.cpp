/*
 * Drives ServiceStateMachine through scripted runs and checks StopLatch's once-only delivery. The
 * first test is a table: each case builds a fresh machine with its drain time. It feeds events in
 * order, each a manager control or a daemon step, and after each event checks the action returned
 * and the state reported. The other tests follow the checkpoint, wait hint and accepted controls
 * of one run, and the drain time's effect on both.
 */
#include "main/service_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velloquin::main {
namespace {

using S = ServiceState;
using C = ServiceControl;
using A = ServiceAction;

// One step of a run: a control from the manager, or something the daemon did.
enum class Step { kServing, kServingPaused, kPaused, kResumed, kProgress, kStopped, kControl };

// Only control events produce an action, so daemon steps always expect kNone; control is ignored
// for them.
struct Event {
  Step step;
  C control = C::kInterrogate;
  A expect_action = A::kNone;
  S expect_state = S::kStartPending;
};

// Builds an event that sends the manager control c and expects action and then state.
Event control(C c, A action, S state) { return {Step::kControl, c, action, state}; }
// Builds an event for a daemon step, whose action is always kNone.
Event daemon(Step step, S state) { return {step, C::kInterrogate, A::kNone, state}; }

struct Case {
  std::string name;
  std::vector<Event> events;
  std::uint32_t drain_ms = 0;
};

TEST(ServiceStateMachine, FollowsTheManagersControlsAndTheDaemonsProgress) {
  // The cases cover stop and shutdown alike, pause and continue with repeats refused, and a stop
  // while starting that survives on_serving. They also cover a start kept paused, a failed start,
  // and preshutdown, which drains only with a drain time and only while running or paused.
  const std::vector<Case> cases = {
      {"start then stop",
       {daemon(Step::kServing, S::kRunning), control(C::kStop, A::kStop, S::kStopPending),
        daemon(Step::kStopped, S::kStopped)}},
      {"machine shutdown stops like stop",
       {daemon(Step::kServing, S::kRunning), control(C::kShutdown, A::kStop, S::kStopPending),
        daemon(Step::kStopped, S::kStopped)}},
      {"pause and continue",
       {daemon(Step::kServing, S::kRunning), control(C::kPause, A::kPause, S::kPausePending),
        daemon(Step::kPaused, S::kPaused), control(C::kPause, A::kNone, S::kPaused),
        control(C::kContinue, A::kResume, S::kContinuePending), daemon(Step::kResumed, S::kRunning),
        control(C::kContinue, A::kNone, S::kRunning)}},
      {"stop while paused",
       {daemon(Step::kServing, S::kRunning), control(C::kPause, A::kPause, S::kPausePending),
        daemon(Step::kPaused, S::kPaused), control(C::kStop, A::kStop, S::kStopPending)}},
      {"stop while starting is kept through the daemon's start",
       {control(C::kStop, A::kStop, S::kStopPending), daemon(Step::kServing, S::kStopPending),
        control(C::kStop, A::kNone, S::kStopPending), daemon(Step::kStopped, S::kStopped)}},
      {"pause while starting is not taken",
       {control(C::kPause, A::kNone, S::kStartPending), daemon(Step::kServing, S::kRunning)}},
      {"a pause kept from an earlier run starts paused",
       {daemon(Step::kServingPaused, S::kPaused),
        control(C::kContinue, A::kResume, S::kContinuePending)}},
      {"a second stop while stopping asks nothing more",
       {daemon(Step::kServing, S::kRunning), control(C::kStop, A::kStop, S::kStopPending),
        control(C::kShutdown, A::kNone, S::kStopPending)}},
      {"a failed start stops from start pending",
       {daemon(Step::kStopped, S::kStopped), control(C::kStop, A::kNone, S::kStopped)}},
      {"preshutdown drains when the owner gave tasks time",
       {daemon(Step::kServing, S::kRunning), control(C::kPreshutdown, A::kDrain, S::kStopPending),
        control(C::kShutdown, A::kNone, S::kStopPending), daemon(Step::kStopped, S::kStopped)},
       60'000},
      {"preshutdown drains a paused service too",
       {daemon(Step::kServingPaused, S::kPaused),
        control(C::kPreshutdown, A::kDrain, S::kStopPending)},
       60'000},
      {"preshutdown is not taken while starting",
       {control(C::kPreshutdown, A::kNone, S::kStartPending),
        control(C::kShutdown, A::kStop, S::kStopPending)},
       60'000},
      {"without a drain time preshutdown changes nothing and shutdown stops",
       {daemon(Step::kServing, S::kRunning), control(C::kPreshutdown, A::kNone, S::kRunning),
        control(C::kShutdown, A::kStop, S::kStopPending)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStateMachine machine;
    machine.set_drain_ms(c.drain_ms);
    EXPECT_EQ(machine.report().state, S::kStartPending);
    // The step index in the trace tells which event of a case failed.
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Event& e = c.events[i];
      A action = A::kNone;
      switch (e.step) {
        case Step::kControl:
          action = machine.on_control(e.control);
          break;
        case Step::kServing:
          machine.on_serving(false);
          break;
        case Step::kServingPaused:
          machine.on_serving(true);
          break;
        case Step::kPaused:
          machine.on_paused();
          break;
        case Step::kResumed:
          machine.on_resumed();
          break;
        case Step::kProgress:
          machine.on_progress();
          break;
        case Step::kStopped:
          machine.on_stopped(0);
          break;
      }
      EXPECT_EQ(action, e.expect_action);
      EXPECT_EQ(machine.report().state, e.expect_state);
    }
  }
}

// Follows the checkpoint: start pending begins at 1 and two progress calls give 3. Serving resets
// it to 0, with no hint, and progress then leaves it at 0. Stop restarts it at 1 with the stop
// hint, and one more progress gives 2.
TEST(ServiceStateMachine, PendingStatesGiveHintsAndMoveTheirCheckpoint) {
  ServiceStateMachine machine;
  auto r = machine.report();
  EXPECT_EQ(r.wait_hint_ms, ServiceStateMachine::kStartHintMs);
  EXPECT_EQ(r.checkpoint, 1u);
  EXPECT_EQ(r.accepts, kAcceptsStop | kAcceptsShutdown);
  machine.on_progress();
  machine.on_progress();
  EXPECT_EQ(machine.report().checkpoint, 3u);

  machine.on_serving(false);
  r = machine.report();
  EXPECT_EQ(r.wait_hint_ms, 0u);
  EXPECT_EQ(r.checkpoint, 0u);
  EXPECT_EQ(r.accepts, kAcceptsStop | kAcceptsShutdown | kAcceptsPauseContinue);
  machine.on_progress();  // a settled state has no checkpoint to move
  EXPECT_EQ(machine.report().checkpoint, 0u);

  machine.on_control(ServiceControl::kStop);
  r = machine.report();
  EXPECT_EQ(r.wait_hint_ms, ServiceStateMachine::kStopHintMs);
  EXPECT_EQ(r.checkpoint, 1u);
  EXPECT_EQ(r.accepts, kAcceptsNothing);  // a second stop has nothing left to do
  machine.on_progress();
  EXPECT_EQ(machine.report().checkpoint, 2u);

  // on_stopped keeps the exit code it is given; 7 stands for a failed run.
  machine.on_stopped(7);
  r = machine.report();
  EXPECT_EQ(r.state, ServiceState::kStopped);
  EXPECT_EQ(r.exit_code, 7u);
  EXPECT_EQ(r.wait_hint_ms, 0u);
  EXPECT_EQ(r.accepts, kAcceptsNothing);
}

// The drain time reaches the manager twice: as the control it accepts, and as the stop's hint.
TEST(ServiceStateMachine, ADrainTimeIsAcceptedAndHinted) {
  ServiceStateMachine machine;
  // With the drain time set before serving, the running state offers preshutdown.
  machine.set_drain_ms(120'000);
  machine.on_serving(false);
  EXPECT_EQ(machine.report().accepts,
            kAcceptsStop | kAcceptsShutdown | kAcceptsPauseContinue | kAcceptsPreshutdown);
  EXPECT_EQ(machine.on_control(ServiceControl::kPreshutdown), ServiceAction::kDrain);
  // 120,000 ms of drain plus the 30,000 ms stop hint is 150,000.
  EXPECT_EQ(machine.report().wait_hint_ms, 120'000 + ServiceStateMachine::kStopHintMs);
  EXPECT_EQ(machine.report().accepts, kAcceptsNothing);
}

TEST(StopLatch, DeliversAStopAskedBeforeOrAfterTheHandoverExactlyOnce) {
  // Both orders must run the stopper exactly once: on the handover when the stop came first, on
  // the first request otherwise. Later requests run nothing more.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "asked before the handover" : "asked after");
    StopLatch latch;
    int stops = 0;
    if (before) latch.request();
    EXPECT_EQ(stops, 0);
    latch.set_stopper([&] { ++stops; });
    EXPECT_EQ(stops, before ? 1 : 0);
    latch.request();
    latch.request();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(latch.requested());
  }
  // A handover with no request runs nothing and leaves requested false.
  StopLatch idle;
  int stops = 0;
  idle.set_stopper([&] { ++stops; });
  EXPECT_EQ(stops, 0);
  EXPECT_FALSE(idle.requested());
}

}  // namespace
}  // namespace velloquin::main
