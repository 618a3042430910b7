/*
 * Checks SessionHealth verdicts and the metric label bounds by driving each case's calls at fixed
 * steady-clock points and comparing the result. In the stuck cases, a fresh SessionHealth with a 2
 * s heartbeat is driven from t0 and then checked at an offset, so the three-interval rule works
 * out to a 6 s limit. The refusal test walks one instance through fail, back-off, reconnect and
 * connect, checking what the verdict and last_error() report at each step. The label test feeds
 * one input to both runtime_label and outcome_label, because a code that counts as an outcome does
 * not count as a runtime.
 */
#include "metrics/health.hpp"

#include <gtest/gtest.h>

#include "metrics/daemon_metrics.hpp"

namespace velloquin::metrics {
namespace {

using namespace std::chrono_literals;
using State = SessionHealth::State;

TEST(SessionHealth, StuckAfterThreeIntervalsWithoutProgress) {
  // Heartbeat every 2 s: a state turns unhealthy once it is more than 6 s overdue.
  const auto t0 = SessionHealth::Clock::time_point{} + 1000s;
  struct Case {
    const char* name;
    // A captureless lambda converts to this function pointer, which lets every case share one
    // struct type in the array.
    void (*drive)(SessionHealth&, SessionHealth::Clock::time_point);
    std::chrono::seconds at;
    bool healthy;
    State state;
  };
  const Case cases[] = {
      {"starting", [](SessionHealth&, auto) {}, 100s, true, State::kStarting},
      {"connecting briefly", [](SessionHealth& h, auto t) { h.connecting(t); }, 6s, true,
       State::kConnecting},
      {"connection attempt hangs", [](SessionHealth& h, auto t) { h.connecting(t); }, 7s, false,
       State::kConnecting},
      {"connected and quiet", [](SessionHealth& h, auto t) { h.connected(t); }, 7s, false,
       State::kConnected},
      {"connected with frames",
       [](SessionHealth& h, auto t) {
         h.connected(t);
         // The last frame at t0 + 5s moves the mark, so at t0 + 11s the session is 6 s late,
         // exactly 3 × 2 s, and still healthy.
         h.progressed(t + 5s);
       },
       11s, true, State::kConnected},
      {"long back-off is normal", [](SessionHealth& h, auto t) { h.backing_off(16s, t); }, 22s,
       true, State::kBackingOff},
      {"back-off overrun", [](SessionHealth& h, auto t) { h.backing_off(16s, t); }, 23s, false,
       State::kBackingOff},
      {"progress while backing off is ignored",
       [](SessionHealth& h, auto t) {
         h.backing_off(1s, t);
         // The back-off ends at t0 + 1s and progress is ignored outside kConnected, so at t0 + 8s
         // the session is 7 s overdue and unhealthy.
         h.progressed(t + 6s);
       },
       8s, false, State::kBackingOff},
  };
  for (const Case& c : cases) {
    SessionHealth h;
    h.set_heartbeat_interval_sec(2);
    c.drive(h, t0);
    const auto v = h.check(t0 + c.at);
    EXPECT_EQ(v.healthy, c.healthy) << c.name << ": " << v.text;
    EXPECT_EQ(v.state, c.state) << c.name;
    // The "stuck" suffix must appear exactly when the verdict is unhealthy, because no refusal is
    // involved in these cases.
    EXPECT_EQ(v.text.find("stuck") != std::string::npos, !c.healthy) << c.name << ": " << v.text;
  }
}

TEST(SessionHealth, RefusalIsUnhealthyUntilAConnectionWorks) {
  const auto t0 = SessionHealth::Clock::time_point{} + 1000s;
  const auto wall = std::chrono::system_clock::time_point{} + 5000s;
  SessionHealth h;
  // A failure without refusal leaves health to the timing rules alone, so an ordinary back-off
  // still counts as healthy.
  h.failed("connection refused", false, wall);
  h.backing_off(1s, t0);
  EXPECT_TRUE(h.check(t0).healthy) << "an unreachable coordinator may come back";

  h.failed("the coordinator refused this worker (401 Unauthorized)", true, wall + 1s);
  // The back-off is well within its 16 s, but the refusal alone makes the verdict unhealthy and
  // replaces the "stuck" text.
  h.backing_off(16s, t0 + 1s);
  const auto refused = h.check(t0 + 2s);
  EXPECT_FALSE(refused.healthy);
  EXPECT_EQ(refused.text, "backing off, refused by the coordinator");
  h.connecting(t0 + 17s);
  EXPECT_FALSE(h.check(t0 + 17s).healthy) << "still refused while trying again";
  EXPECT_EQ(h.last_error().at, wall + 1s);
  EXPECT_TRUE(h.last_error().refused);

  // connected() clears the refused flag, so the verdict depends on timing again, and the error
  // text and its time are kept.
  h.connected(t0 + 18s);
  EXPECT_TRUE(h.check(t0 + 18s).healthy);
  // The last error stays on show, no longer as a refusal in force.
  EXPECT_EQ(h.last_error().text, "the coordinator refused this worker (401 Unauthorized)");
  EXPECT_FALSE(h.last_error().refused);
}

TEST(DaemonMetricsLabels, BoundTheLabelSets) {
  struct Case {
    const char* in;
    const char* runtime;
    const char* outcome;
  };
  // Each input is checked as both a runtime and an outcome: runtime names pass only through
  // runtime_label, failure codes only through outcome_label, and an empty string, a code with a
  // space or a code longer than 40 characters maps to "other" in both.
  const Case cases[] = {{"wasm", "wasm", "other"},
                        {"python", "python", "other"},
                        {"TIMEOUT", "other", "TIMEOUT"},
                        {"NO_ELIGIBLE_WORKER", "other", "NO_ELIGIBLE_WORKER"},
                        {"", "other", "other"},
                        {"bad code", "other", "other"},
                        {"A_VERY_LONG_CODE_THAT_NOBODY_SHOULD_EVER_SEND", "other", "other"}};
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_label(c.in), c.runtime) << c.in;
    EXPECT_EQ(outcome_label(c.in), c.outcome) << c.in;
  }
}

}  // namespace
}  // namespace velloquin::metrics
