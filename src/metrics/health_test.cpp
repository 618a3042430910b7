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
    EXPECT_EQ(v.text.find("stuck") != std::string::npos, !c.healthy) << c.name << ": " << v.text;
  }
}

TEST(DaemonMetricsLabels, BoundTheLabelSets) {
  struct Case {
    const char* in;
    const char* runtime;
    const char* outcome;
  };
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
